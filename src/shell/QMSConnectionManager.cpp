#include "shell/QMSConnectionManager.h"

std::shared_ptr<QMSConnectionManager> QMSConnectionManager::initWithConnections(
    const std::shared_ptr<QMSConnections> &tree) {
    struct Made : QMSConnectionManager {};
    auto manager = std::make_shared<Made>();
    manager->connections_ = tree;
    return manager;
}
