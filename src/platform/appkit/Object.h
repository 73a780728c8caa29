#pragma once
// The root of the toolkit's retained objects: a class name for dumps, and the one change hook
// through which every property setter reports, so a presenter can mirror the tree later.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace appkit {

class Object;

// Receives every property change of every toolkit object (main thread only).
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    // object's property (its getter name without "is", e.g. "frame", "hidden", "title") was set.
    virtual void objectDidChange(Object &object, std::string_view property) = 0;
};

// Registers an observer of all property changes; it must stay alive until removed.
void addChangeObserver(ChangeObserver *observer);
void removeChangeObserver(ChangeObserver *observer);

// How much a diagnostic of the toolkit matters: a warning (something the user misses) or a
// note (a warning taken back, a state reached).
enum class LogLevel { Info, Warning };

// Where the toolkit writes its own diagnostics (default: standard error, each line prefixed
// "appkit: "). nullptr restores it. A program with a log of its own installs one of these two
// (the second also gets each line's level); the last one set is used.
void setLogHandler(std::function<void(const std::string &)> handler);
void setLogHandler(std::function<void(LogLevel, const std::string &)> handler);
void setLogHandler(std::nullptr_t);
// Writes one diagnostic line (a warning unless level says otherwise) through the log handler.
void log(const std::string &message);
void log(LogLevel level, const std::string &message);

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;
    // The dynamic class name without the "appkit::" namespace ("Button", "QMSRowView").
    std::string className() const;
    // This object as shared_ptr<T>, or nullptr when it is not a T or not owned by a shared_ptr.
    template <class T>
    std::shared_ptr<T> sharedAs() {
        auto w = weak_from_this().lock();
        return std::dynamic_pointer_cast<T>(w);
    }

protected:
    Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    // Reports a property change to every ChangeObserver.
    void propertyDidChange(std::string_view property);
};

// Declares a stored property with getter and a setter that reports through the change hook.
#define APPKIT_PROPERTY_EX(Type, member, getter, Setter, name, ...)                                  \
private:                                                                                             \
    Type member{__VA_ARGS__};                                                                        \
                                                                                                     \
public:                                                                                              \
    const Type &getter() const { return member; }                                                    \
    void Setter(Type value) {                                                                        \
        member = std::move(value);                                                                   \
        propertyDidChange(name);                                                                     \
    }
#define APPKIT_PROPERTY(Type, getter, Setter, ...) APPKIT_PROPERTY_EX(Type, getter##_, getter, Setter, #getter, __VA_ARGS__)

}  // namespace appkit
