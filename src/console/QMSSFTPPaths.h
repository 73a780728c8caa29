#pragma once
// Path text as the SFTP browser handles it on both sides: "/"-separated, absolute.

#include <string>

// The last component ("/" for the root itself).
inline std::string QMSSFTPLastPathComponent(const std::string &path) {
    if (path == "/") return path;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path without its last component ("/" for a child of the root, empty without a "/").
inline std::string QMSSFTPParentPath(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// folder + "/" + name (no doubled "/").
inline std::string QMSSFTPJoinPath(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}
