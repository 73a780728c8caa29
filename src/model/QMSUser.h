#pragma once
// The user who runs the application. On Linux an administrator is a member of the group "sudo"
// or "admin" (the groups that may use sudo on Debian and Ubuntu).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMSUser {
public:
    // Names of the process's groups (effective group first, then the supplementary ones), or
    // nullopt when the group list cannot be read.
    using GroupNamesSource = std::function<std::optional<std::vector<std::string>>()>;

    // The shared record of the logged-in user, made once (thread-safe).
    static std::shared_ptr<QMSUser> currentUser();
    // A record whose groups come from source (tests inject group lists this way).
    explicit QMSUser(GroupNamesSource source);

    // True when the effective group or one of the supplementary groups is "sudo" or "admin";
    // false otherwise, also when the group list cannot be read.
    bool isMemberOfAdminGroup() const;
    // True when names contains one of the administrators' groups.
    static bool isAdminGroupList(const std::vector<std::string> &names);
    // The process's own groups by name, read from the system (groups without a name are left out).
    static std::optional<std::vector<std::string>> processGroupNames();

    // True when this user may bind the local TCP port without an administrator's help: the shared
    // record asks processMayBindPort; one made from a group list may bind from 1024 up only,
    // unless given a check of its own.
    bool mayBindPort(long port) const;
    // Replaces the check mayBindPort makes (tests); not thread-safe against callers.
    void setPortBindingCheck(std::function<bool(long)> check) { portBindingCheck_ = std::move(check); }
    // True when this process may bind the local TCP port itself, without an administrator's help:
    // ports from the kernel's first unprivileged one (usually 1024) up always, lower ones when it
    // runs as root or holds CAP_NET_BIND_SERVICE.
    static bool processMayBindPort(long port);
    // The same decision from the effective user id, the text of /proc/self/status (its CapEff
    // line) and the kernel's net.ipv4.ip_unprivileged_port_start.
    static bool mayBindPort(long port, unsigned effectiveUID, const std::string &processStatus, long firstUnprivilegedPort);

    // The login name of the effective user (empty when it has no passwd entry).
    std::string userName() const;
    // The user's full name (first field of the passwd comment), else the login name.
    std::string fullName() const;

private:
    GroupNamesSource source_;
    std::function<bool(long)> portBindingCheck_;
};
