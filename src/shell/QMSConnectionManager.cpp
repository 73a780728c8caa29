#include "shell/QMSConnectionManager.h"

namespace {

QMSConnectionManager::Factory &installedFactory() {
    static QMSConnectionManager::Factory factory;
    return factory;
}

}  // namespace

void QMSConnectionManager::setFactory(Factory factory) { installedFactory() = std::move(factory); }

std::shared_ptr<QMSConnectionManager> QMSConnectionManager::initWithConnections(
    const std::shared_ptr<QMSConnections> &tree) {
    if (const auto &factory = installedFactory()) {
        if (auto manager = factory(tree)) return manager;
    }
    // The base constructor is protected, so make_shared needs this local derived type.
    struct Made : QMSConnectionManager {};
    auto manager = std::make_shared<Made>();
    manager->connections_ = tree;
    return manager;
}
