/*
 * Keeps the program-wide list of change observers and the single log handler, and names objects by
 * their dynamic type. Both stores are function-local statics made on first use, so they are ready
 * even for calls made while other globals are still being initialised.
 */
#include "platform/appkit/Object.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <typeinfo>
#include <vector>

namespace appkit {

namespace {
std::vector<ChangeObserver *> &observers() {
    static std::vector<ChangeObserver *> list;
    return list;
}
std::function<void(LogLevel, const std::string &)> &logHandler() {
    static std::function<void(LogLevel, const std::string &)> handler;
    return handler;
}
}  // namespace

void addChangeObserver(ChangeObserver *observer) {
    // Null and repeated registrations are ignored, so one removal is enough.
    if (observer && std::find(observers().begin(), observers().end(), observer) == observers().end())
        observers().push_back(observer);
}

void removeChangeObserver(ChangeObserver *observer) {
    auto &list = observers();
    list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

void setLogHandler(std::function<void(const std::string &)> handler) {
    // An empty function must not be wrapped: the lambda would count as a set handler, and calling
    // it would throw std::bad_function_call.
    if (handler)
        logHandler() = [handler = std::move(handler)](LogLevel, const std::string &message) { handler(message); };
    else
        logHandler() = nullptr;
}

void setLogHandler(std::function<void(LogLevel, const std::string &)> handler) { logHandler() = std::move(handler); }

void setLogHandler(std::nullptr_t) { logHandler() = nullptr; }

void log(const std::string &message) { log(LogLevel::Warning, message); }

void log(LogLevel level, const std::string &message) {
    if (logHandler())
        logHandler()(level, message);
    else
        std::cerr << "appkit: " << message << std::endl;
}

std::string Object::className() const {
    const char *mangled = typeid(*this).name();
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below, which accepts null. If
    // demangling fails, the mangled name is used.
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    constexpr std::string_view prefix = "appkit::";
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    return name;
}

void Object::propertyDidChange(std::string_view property) {
    // Copy: an observer may add or remove observers while being told.
    auto list = observers();
    for (auto *o : list) o->objectDidChange(*this, property);
}

}  // namespace appkit
