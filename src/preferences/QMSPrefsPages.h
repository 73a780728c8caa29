#pragma once
// The pages of the main window that other libraries build: each comes from a factory that the
// application installs before the window loads. A page without a factory shows a plain empty
// page that says so, and its operations do nothing.
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"

class QMSConnectionViewController;

// One page: its view controller and what the window asks of it.
struct QMSPrefsPage {
    std::shared_ptr<appkit::ViewController> controller;
    // Runs each time the page is shown (the DNS pane reloads its settings, the Rules pane its
    // configuration).
    std::function<void()> reload;
    // Re-applies the page's texts in the interface language.
    std::function<void()> refreshLocalizedContent;
    // Rules pane only: a new rule for proxyID (none: no proxy preset), and a new rule prefilled
    // from a log entry (proxyReference: the log reference of its proxy, "" for none); sheets go on
    // window.
    std::function<void(const std::optional<std::string> &proxyID, const std::shared_ptr<appkit::Window> &window)> beginAddingRule;
    std::function<void(const std::string &application, const std::string &targetHost, const std::string &targetPort,
                       const std::string &proxyReference, const std::shared_ptr<appkit::Window> &window)>
        beginRule;
};

using QMSPrefsPageFactory = std::function<QMSPrefsPage()>;

// The factories the main window takes its other libraries' pages from.
struct QMSPrefsPageFactories {
    QMSPrefsPageFactory dns;         // the Proxy tab's DNS sub-pane
    QMSPrefsPageFactory rules;       // the Proxy tab's Rules sub-pane
    QMSPrefsPageFactory automation;  // the Automation tab
    QMSPrefsPageFactory info;        // the Info tab
    // Scrolls the connections pane's related logs to the newest entry when its auto-scroll is on
    // (the related-logs panel's own operation); nothing without it.
    std::function<void(QMSConnectionViewController &)> scrollRelatedLogsToLatest;
};

// A page that only says it is not available; its operations do nothing.
QMSPrefsPage QMSPlaceholderPrefsPage(const std::string &title);

// The page factory gives, or the placeholder titled title when there is none.
QMSPrefsPage QMSMakePrefsPage(const QMSPrefsPageFactory &factory, const std::string &title);
