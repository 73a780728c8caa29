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

    // The login name of the effective user (empty when it has no passwd entry).
    std::string userName() const;
    // The user's full name (first field of the passwd comment), else the login name.
    std::string fullName() const;

private:
    GroupNamesSource source_;
};
