#pragma once
// A local account with a known password, for tests that sign in to the real sshd with a
// password. Creating accounts needs root (as in CI); otherwise the test fails saying so.

#include <string>

namespace testsupport {

// The fixed name of the test account.
inline constexpr const char *kSSHTestUserName = "tallowgate-sshtest";
// The fixed password of the test account (a test fixture, never a real secret).
inline constexpr const char *kSSHTestUserPassword = "Tallowgate-test-pw-1";

// Creates the account when missing (no home folder, shell /bin/sh) and sets its password;
// false (test failed, with the reason) when not root or a tool failed.
bool ensureSSHTestUser();

}  // namespace testsupport
