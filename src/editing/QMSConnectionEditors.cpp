#include "editing/QMSConnectionEditors.h"

#include "connections/QMSConnectionViewController.h"

QMSConnectionEditors::QMSConnectionEditors(const std::shared_ptr<QMSConnectionViewController> &pane) : pane_(pane) {}

void QMSConnectionEditors::install() {
    QMSConnectionViewController::setConnectionEditingFactory([](QMSConnectionViewController &pane) {
        return std::make_shared<QMSConnectionEditors>(pane.sharedAs<QMSConnectionViewController>());
    });
}

void QMSConnectionEditors::setupConnectionWindowControllers() {
    if (localForward_) return;
    localForward_ = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    remoteForward_ = QMSConnectionWindowController::make<QMSRemoteForwardWindowController>();
    proxy_ = QMSConnectionWindowController::make<QMSProxyWindowController>();
    for (auto editor : {std::static_pointer_cast<QMSConnectionWindowController>(localForward_),
                        std::static_pointer_cast<QMSConnectionWindowController>(remoteForward_),
                        std::static_pointer_cast<QMSConnectionWindowController>(proxy_)})
        editor->connectionController = pane_;
}

std::shared_ptr<QMSConnectionWindowController> QMSConnectionEditors::editorForType(ConnectionType type) const {
    switch (type) {
    case ConnectionTypeLocalForward: return localForward_;
    case ConnectionTypeRemoteForward: return remoteForward_;
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy: return proxy_;
    default: return nullptr;
    }
}

std::shared_ptr<appkit::Object> QMSConnectionEditors::connectionEditorController() const {
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
        if (auto editor = editorForType(type); editor && editor->embeddedEditorView()) return editor;
    return nullptr;
}

bool QMSConnectionEditors::isDetailEditorActive() const { return connectionEditorController() != nullptr; }

void QMSConnectionEditors::setEditorConfigValue(const std::string &key, const foundation::Value &value) {
    if (auto editor = std::static_pointer_cast<QMSConnectionWindowController>(connectionEditorController()))
        editor->config.set(key, value);
}

void QMSConnectionEditors::refreshLocalizedContent() {
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
        if (auto editor = editorForType(type); editor && editor->groupedEditorLayoutPrepared) editor->refreshLocalizedContent();
}
