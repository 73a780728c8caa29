#pragma once
// How a log view opens a new proxy rule prefilled from a log entry. The main window controller
// implements it (it owns the Rules pane); a view without one does nothing.

#include <memory>
#include <string>

class QMSProxyRuleOpener {
public:
    virtual ~QMSProxyRuleOpener() = default;
    // Opens the rule editor for a new rule, inserted first, with these fields filled in and the
    // proxy whose log reference is proxyReference chosen ("": none).
    virtual void beginProxyRule(const std::string &application, const std::string &targetHost, const std::string &targetPort,
                                const std::string &proxyReference) = 0;
};
