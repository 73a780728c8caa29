#pragma once
// Local accounts with a password, for tests that sign in to the real sshd with a password or
// through PAM. Making accounts needs root (as in CI): call SKIP_UNLESS_ROOT first.
//
// Every step runs under one machine-wide lock, so test processes started in parallel create an
// account once and set its password once. The password is random per machine and account, kept
// in a root-only 0600 file under /var/lib/tallowgate-tests/accounts that the tests read; nothing in the
// repository knows it. The accounts never sign in through the machine's own sshd: before one is
// made, a drop-in /etc/ssh/sshd_config.d/tallowgate-tests.conf denies every tallowgate-* account
// there (the fixtures' sshd reads only its own configuration), and the running system sshd, if
// any, is told to reread its configuration.

#include <optional>
#include <string>

namespace testsupport {

// The shared test account.
inline constexpr const char *kSSHTestUserName = "tallowgate-sshtest";
// Every test account's name starts with this (the system sshd denies them all).
inline constexpr const char *kTestAccountPrefix = "tallowgate-";

// Makes sure the shared account exists with this machine's password; false (test failed, with the
// reason) otherwise.
bool ensureSSHTestUser();
// The shared account's password, read by ensureSSHTestUser() (empty before).
std::string sshTestUserPassword();

// Makes sure the account name (kTestAccountPrefix + lower-case letters, digits and '-', no home
// folder, shell /bin/sh) exists and has its password; checks both afterwards. An account that
// appeared meanwhile ("already exists") counts as made. The password, or nullopt (test failed).
std::optional<std::string> ensureTestAccount(const std::string &name);
// Removes the account and its password file; an account that is already gone counts as removed.
bool removeTestAccount(const std::string &name);

// The sshd_config drop-in that keeps test accounts off the system sshd.
inline constexpr const char *kSystemSSHDDropIn = "/etc/ssh/sshd_config.d/tallowgate-tests.conf";

}  // namespace testsupport
