// Host-key trust: unit cases over fixed key blobs and an unconnected session, and peer cases
// against sshd with every supported host-key type, cross-checked with OpenSSH's ssh-keygen.

#include "tunnel/QMSHostKeyVerification.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSKnownHostsFile.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/TunnelTestSupport.h"

using foundation::Data;

namespace {

// The preset UUID has upper-case letters, so a test can see whether a name was lower-cased. The
// connection UUID has digits alone and looks the same either way, which is why the import test
// brings its own.
const std::string kPresetUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kConnectionUUID = "11111111-2222-4333-8444-555555555555";

// A fixed Ed25519 public-key blob; seed varies the key bytes.
Data ed25519Blob(std::uint8_t seed) {
    // The SSH wire form: a four-byte length of 11, the type name, then a four-byte length of 32
    // for the key. The explicit count of 19 (4 + 11 + 4) is needed because the text contains zero
    // bytes. With the key the blob is 51 bytes, the size some tests pass as a plain number.
    const std::string prefix = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    Data blob(prefix.begin(), prefix.end());
    // The sum wraps at 256: seed 60 with i = 31 gives 277, stored as 21. Two different seeds
    // therefore differ in all 32 bytes.
    for (int i = 0; i < 32; ++i) blob.push_back(std::uint8_t(seed + i * 7));
    return blob;
}

using tunneltest::readFile;

bool pathExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Calls the verification directly with made-up keys, so no server is needed. The session is never
// connected; it is there because verification refuses to work without one. Trust carries over
// between calls of one test through the known-hosts files in the temporary home.
class HostKeyTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        // The base class goes first, so the temporary home is set up before anything else in the
        // test runs.
        TempHomeTest::SetUp();
        session_ = tunnel::makeSession();
        ASSERT_TRUE(session_);
    }

    // The target hop of a connection that uses a host preset.
    QMSHostKeyCheck presetCheck() {
        QMSHostKeyCheck check;
        check.checkedHostUUID = kPresetUUID;
        check.checkedHostIsHostPreset = true;
        check.checkedHostIsTransportConnection = false;
        check.ownerUUID = kConnectionUUID;
        check.transportConnectionUUID = kConnectionUUID;
        // Counts how often a confirmation was used up. The callback holds a pointer to the
        // fixture, so a check must not outlive its test.
        check.consumeConfirmedFingerprint = [this] { ++consumed_; };
        return check;
    }
    // The target hop of a connection without a preset.
    QMSHostKeyCheck ownCheck() {
        // Starts from the preset check and changes just the checked host, so owner and checked
        // host are now the same connection and trust belongs in that connection's own file.
        QMSHostKeyCheck check = presetCheck();
        check.checkedHostUUID = kConnectionUUID;
        check.checkedHostIsHostPreset = false;
        check.checkedHostIsTransportConnection = true;
        return check;
    }

    // Passes key and type separately, so a test can pair a valid blob with an unsupported type. An
    // empty Data gives length 0, the case of a key that could not be read.
    foundation::Expected<void> verify(const Data &key, const QMSHostKeyCheck &check, int type = LIBSSH2_HOSTKEY_TYPE_ED25519) {
        return QMSHostKeyVerification::verifyHostKey(session_.get(), key.data(), key.size(), type, check);
    }

    tunnel::SessionHandle session_;
    int consumed_ = 0;
};

}  // namespace

TEST(HostKeyNamesTest, FingerprintPathTypeAndEntryName) {
    // SHA-256 of the empty input, Base64 without padding.
    EXPECT_EQ(QMSHostKeyFingerprint(reinterpret_cast<const unsigned char *>(""), 0),
              "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    Data key = ed25519Blob(1);
    // A SHA-256 digest has 32 bytes, which Base64 writes as 44 characters with one padding sign,
    // so 43 remain without it.
    EXPECT_EQ(QMSHostKeyFingerprint(key.data(), key.size()).size(), 43u);

    // The index is the libssh2 session key type, 0 to 7. The session and known-hosts constants are
    // numbered differently, so a type cannot be passed on unchanged. The last place, 7, lies past
    // Ed25519 and must map to unknown, as must -1 below.
    const int expected[] = {LIBSSH2_KNOWNHOST_KEY_UNKNOWN, LIBSSH2_KNOWNHOST_KEY_SSHRSA, LIBSSH2_KNOWNHOST_KEY_SSHDSS,
                            LIBSSH2_KNOWNHOST_KEY_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_384, LIBSSH2_KNOWNHOST_KEY_ECDSA_521,
                            LIBSSH2_KNOWNHOST_KEY_ED25519, LIBSSH2_KNOWNHOST_KEY_UNKNOWN};
    for (int type = 0; type <= 7; ++type) EXPECT_EQ(QMSKnownHostKeyTypeForSessionType(type), expected[type]) << type;
    EXPECT_EQ(QMSKnownHostKeyTypeForSessionType(-1), LIBSSH2_KNOWNHOST_KEY_UNKNOWN);

    EXPECT_EQ(QMSKnownHostsEntryName(kPresetUUID), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // A plain TEST has no home fixture, so a temporary one is made before the path is asked for.
    // The file name keeps the UUID as written, unlike the entry name inside the file, which is
    // lower case.
    testsupport::TempHome home;
    EXPECT_EQ(QMSKnownHostsPathForUUID(kPresetUUID),
              foundation::paths::applicationSupport() + "/" + kPresetUUID + ".known_hosts");
}

TEST_F(HostKeyTest, NonStrictConnectionWithoutPresetIsNotChecked) {
    QMSHostKeyCheck check = ownCheck();
    check.ownerStrictHostKeys = false;
    EXPECT_TRUE(verify(ed25519Blob(1), check));
    // The same empty key with type 0 fails for a strict connection, so success here proves that
    // the check returns before it looks at either. The missing file shows that nothing was
    // recorded as trusted.
    EXPECT_TRUE(verify({}, check, 0));  // not even the key is looked at
    EXPECT_FALSE(pathExists(QMSKnownHostsPathForUUID(kConnectionUUID)));
    // A host preset is checked whatever the owner says.
    QMSHostKeyCheck preset = presetCheck();
    // The owner's setting covers its own host alone. A preset keeps its own trust, so an unknown
    // key still has to be confirmed.
    preset.ownerStrictHostKeys = false;
    auto result = verify(ed25519Blob(1), preset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, QMSSSHUnknownHostKeyErrorCode);
}

// Follows one key through its life: refused and not stored, refused again under a wrong
// confirmation, stored under the right one, and finally accepted from the file with no
// confirmation.
TEST_F(HostKeyTest, UnknownThenConfirmedThenTrusted) {
    Data key = ed25519Blob(3);
    std::string fingerprint = QMSHostKeyFingerprint(key.data(), key.size());
    std::string path = QMSKnownHostsPathForUUID(kPresetUUID);

    auto first = verify(key, presetCheck());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(QMSLibSSH2ErrorDomain, QMSSSHUnknownHostKeyErrorCode));
    // The error text is the bare fingerprint, without "SHA256:", in the same form that
    // confirmedFingerprint expects. A caller can hand it back unchanged once the user agrees.
    EXPECT_EQ(first.error().localizedDescription(), fingerprint);
    // For a preset the error names the host it is about, so a caller can tell which hop needs the
    // confirmation. The changed-key test below shows that a connection's own host carries no such
    // entry.
    EXPECT_EQ(first.error().userInfo.string(QMSLibSSH2JumpHostUUIDKey), kPresetUUID);
    EXPECT_FALSE(pathExists(path));

    // A confirmation of another fingerprint does not trust the key.
    QMSHostKeyCheck wrong = presetCheck();
    wrong.confirmedFingerprint = QMSHostKeyFingerprint(ed25519Blob(4).data(), 51);
    EXPECT_EQ(verify(key, wrong).error().code, QMSSSHUnknownHostKeyErrorCode);
    // A confirmation that does not match is not used up, so the callback must not have run.
    EXPECT_EQ(consumed_, 0);

    QMSHostKeyCheck confirmed = presetCheck();
    confirmed.confirmedFingerprint = fingerprint;
    ASSERT_TRUE(verify(key, confirmed));
    EXPECT_EQ(consumed_, 1);
    // Compares the whole file, so a second entry, a header or a missing line end would fail here
    // too.
    EXPECT_EQ(readFile(path), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d ssh-ed25519 " + foundation::base64Encode(key) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masks off the file-type bits. The file has to be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // This check has no confirmed fingerprint, so the entry just written is the sole reason it can
    // pass.
    EXPECT_TRUE(verify(key, presetCheck()));
    EXPECT_EQ(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID), "SHA256:" + fingerprint);
}

TEST_F(HostKeyTest, ChangedKeyFailsUntilConfirmedAndThenReplacesTheEntry) {
    Data oldKey = ed25519Blob(10), newKey = ed25519Blob(20);
    QMSHostKeyCheck confirm = ownCheck();
    confirm.confirmedFingerprint = QMSHostKeyFingerprint(oldKey.data(), oldKey.size());
    // Confirming the old key puts it in the file. Without this step the new key would count as
    // unknown and not as changed.
    ASSERT_TRUE(verify(oldKey, confirm));

    auto changed = verify(newKey, ownCheck());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, QMSSSHChangedHostKeyErrorCode);
    // The text describes the key now offered, not the stored one, because that is the key a user
    // would have to confirm.
    EXPECT_EQ(changed.error().localizedDescription(), QMSHostKeyFingerprint(newKey.data(), newKey.size()));
    EXPECT_FALSE(changed.error().userInfo.contains(QMSLibSSH2JumpHostUUIDKey));

    confirm.confirmedFingerprint = QMSHostKeyFingerprint(newKey.data(), newKey.size());
    ASSERT_TRUE(verify(newKey, confirm));
    std::string text = readFile(QMSKnownHostsPathForUUID(kConnectionUUID));
    // The old entry must be gone, not joined by a second one: with both in the file the old key
    // would go on being accepted. The next check confirms this, as the old key now counts as the
    // changed one.
    EXPECT_EQ(text, QMSKnownHostsEntryName(kConnectionUUID) + " ssh-ed25519 " + foundation::base64Encode(newKey) + "\n");
    EXPECT_EQ(verify(oldKey, ownCheck()).error().code, QMSSSHChangedHostKeyErrorCode);
}

TEST_F(HostKeyTest, KeyReadAndTypeFailures) {
    auto noKey = verify({}, ownCheck());
    ASSERT_FALSE(noKey);
    EXPECT_TRUE(noKey.error().is(QMSLibSSH2ErrorDomain, 1));
    EXPECT_EQ(noKey.error().localizedDescription(), QMSHostKeyReadFailedText);
    // 0 is the unknown type, while 7 and 99 lie past the last known one. The blob itself is valid,
    // so the type alone causes the failure.
    for (int type : {LIBSSH2_HOSTKEY_TYPE_UNKNOWN, 7, 99}) {
        auto unsupported = verify(ed25519Blob(1), ownCheck(), type);
        ASSERT_FALSE(unsupported);
        EXPECT_EQ(unsupported.error().localizedDescription(), QMSHostKeyUnsupportedTypeText);
    }
    // Key and type are valid here, so the missing session is the one thing that can fail. The
    // temporary blob lives until the end of the full expression, which keeps its data pointer good
    // during the call.
    auto withoutSession = QMSHostKeyVerification::verifyHostKey(nullptr, ed25519Blob(1).data(), 51,
                                                               LIBSSH2_HOSTKEY_TYPE_ED25519, ownCheck());
    ASSERT_FALSE(withoutSession);
    EXPECT_EQ(withoutSession.error().localizedDescription(), QMSHostKeyVerificationInitFailedText);
}

TEST_F(HostKeyTest, ImportsOlderTrustFromTheConnectionsOwnFileUnlessReset) {
    Data key = ed25519Blob(30);
    // Trust in the connection's own file under its UUID exactly as written (upper case).
    std::string ownLine = kConnectionUUID + " ssh-ed25519 " + foundation::base64Encode(key) + "\n";
    QMSHostKeyCheck upper = presetCheck();
    // This UUID has upper-case letters, so the entry written below differs from its lower-case
    // form and tests the lookup under the name exactly as written.
    upper.ownerUUID = "ABCDEF01-2222-4333-8444-555555555555";
    upper.transportConnectionUUID = upper.ownerUUID;
    tempHome().writeFile("data/tallowgate/" + upper.ownerUUID + ".known_hosts",
                         upper.ownerUUID + " ssh-ed25519 " + foundation::base64Encode(key) + "\n");

    // The reset case has to run first. The import further down writes the preset's file, and from
    // then on the key would be trusted there without looking at the older one.
    QMSHostKeyCheck reset = upper;
    reset.hostTrustReset = true;
    EXPECT_EQ(verify(key, reset).error().code, QMSSSHUnknownHostKeyErrorCode);
    EXPECT_FALSE(pathExists(QMSKnownHostsPathForUUID(kPresetUUID)));

    // The matching key in the connection's file is accepted with no confirmation and copied to the
    // preset's file, now under the preset's lower-case name. Since no confirmation took part, the
    // counter stays at 0.
    ASSERT_TRUE(verify(key, upper));
    EXPECT_EQ(readFile(QMSKnownHostsPathForUUID(kPresetUUID)),
              QMSKnownHostsEntryName(kPresetUUID) + " ssh-ed25519 " + foundation::base64Encode(key) + "\n");
    EXPECT_EQ(consumed_, 0);
    // Another key in the own file is not imported.
    std::remove(QMSKnownHostsPathForUUID(kPresetUUID).c_str());
    // The preset's file was removed just before, because the imported key in it would make this
    // one count as changed. With no preset entry, a different key in the older file leaves it
    // merely unknown.
    EXPECT_EQ(verify(ed25519Blob(31), upper).error().code, QMSSSHUnknownHostKeyErrorCode);
}

TEST_F(HostKeyTest, TheTransportAnswersTheTrustedKeyOfAHostPresetOnly) {
    Data key = ed25519Blob(5);
    QMSHostKeyCheck confirmed = presetCheck();
    confirmed.confirmedFingerprint = QMSHostKeyFingerprint(key.data(), key.size());
    ASSERT_TRUE(verify(key, confirmed));
    auto host = QMSConnection::initWithName("gateway", ConnectionTypeHost, foundation::Dictionary{{"UUID", kPresetUUID}});
    // The transport takes a whole connection object and gives the same prefixed text as the direct
    // lookup by UUID.
    EXPECT_EQ(QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*host), "SHA256:" + QMSHostKeyFingerprint(key.data(), key.size()));
    // A forward with the same UUID, and a preset without one, have no trusted key of their own.
    auto forward = QMSConnection::initWithName("web", ConnectionTypeLocalForward, foundation::Dictionary{{"UUID", kPresetUUID}});
    EXPECT_EQ(QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*forward), std::nullopt);
    auto bare = QMSConnection::initWithName("bare", ConnectionTypeHost);
    EXPECT_EQ(QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*bare), std::nullopt);
}

TEST_F(HostKeyTest, JunkLinesAreKeptAndDoNotHideLaterEntries) {
    Data key = ed25519Blob(40), other = ed25519Blob(41);
    std::string name = QMSKnownHostsEntryName(kPresetUUID);
    // Mixes a comment, plain junk, a blank line, a marker line, control bytes and another host's
    // entry before the real one, and ends in a line without a line end. A reader that gave up at
    // the first bad line would miss the entry, and a rewrite from parsed entries would lose the
    // rest.
    std::string original = "# a comment\n"
                           "this is not a known hosts line\n"
                           "\n"
                           "@cert-authority *.example.org ssh-ed25519 " + foundation::base64Encode(other) + "\n"
                           "\x01\x02 garbage \xff\n"
                           "otherhost ssh-ed25519 " + foundation::base64Encode(other) + "\n"
                           + name + " ssh-ed25519 " + foundation::base64Encode(key) + "\n"
                           "truncated-without-line-end ssh-ed25519 AAAA";
    std::string path = tempHome().writeFile("data/tallowgate/" + kPresetUUID + ".known_hosts", original);
    // The entry after the junk lines is still found.
    EXPECT_TRUE(verify(key, presetCheck()));
    EXPECT_EQ(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID),
              "SHA256:" + QMSHostKeyFingerprint(key.data(), key.size()));

    // A confirmed change rewrites only the changed entry.
    Data newKey = ed25519Blob(42);
    QMSHostKeyCheck confirm = presetCheck();
    confirm.confirmedFingerprint = QMSHostKeyFingerprint(newKey.data(), newKey.size());
    ASSERT_TRUE(verify(newKey, confirm));
    std::string expected = original;
    // Cuts the old entry from the expected text. 13 is the length of " ssh-ed25519 " with both
    // spaces, and the final 1 is the line end.
    expected.replace(expected.find(name + " ssh-ed25519"), name.size() + 13 + foundation::base64Encode(key).size() + 1, "");
    // The new entry goes at the end, not in the old place. The leading line end closes the
    // truncated last line, which would otherwise run into the new entry and spoil it.
    expected += "\n" + name + " ssh-ed25519 " + foundation::base64Encode(newKey) + "\n";
    EXPECT_EQ(readFile(path), expected);
}

// A matching confirmation is used up before the outcome of the save is known, so the counter
// reaches 1 although the result is an error. The caller gets the save failure and not another
// unknown-key answer.
TEST_F(HostKeyTest, ASaveFailureConsumesTheConfirmationAndReportsIt) {
    Data key = ed25519Blob(50);
    // The support folder cannot be made: a file stands in its place.
    tempHome().writeFile("data/tallowgate", "not a folder");
    QMSHostKeyCheck confirm = presetCheck();
    confirm.confirmedFingerprint = QMSHostKeyFingerprint(key.data(), key.size());
    auto result = verify(key, confirm);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(QMSLibSSH2ErrorDomain, 1));
    EXPECT_EQ(result.error().localizedDescription(), QMSHostKeySaveFailedText);
    EXPECT_EQ(consumed_, 1);
}

TEST_F(HostKeyTest, TrustedFingerprintLookup) {
    Data key = ed25519Blob(60);
    EXPECT_FALSE(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID));  // no file
    // Writes the right key under the upper-case name. Unlike the import from a connection's own
    // file, this lookup does not try the UUID as written.
    tempHome().writeFile("data/tallowgate/" + kPresetUUID + ".known_hosts",
                         kPresetUUID + " ssh-ed25519 " + foundation::base64Encode(key) + "\n");
    // Only the lower-case name counts.
    EXPECT_FALSE(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID));
    tempHome().writeFile("data/tallowgate/" + kPresetUUID + ".known_hosts",
                         QMSKnownHostsEntryName(kPresetUUID) + " ssh-ed25519 " + foundation::base64Encode(key) + "\n");
    auto found = QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID);
    ASSERT_TRUE(found);
    // "SHA256:" has 7 characters and the unpadded digest 43.
    EXPECT_EQ(found->size(), 7u + 43u);
    // The file still holds a good entry, so the refusal comes from the first argument: a host that
    // is not a preset has no trusted key to report.
    EXPECT_FALSE(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(false, kPresetUUID));
    EXPECT_FALSE(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, ""));
}

namespace {

// Runs the full path against a real sshd, once per host-key type, and takes the key from the
// session instead of a made-up blob.
class HostKeyPeerTest : public testsupport::TempHomeTest,
                        public ::testing::WithParamInterface<testsupport::SSHKeyType> {};

// Connects to the server and completes the SSH handshake.
struct HandshakenSession {
    // The socket is declared before the session, so the session is destroyed first, while its
    // descriptor is still open.
    tunnel::FileDescriptor socket;
    tunnel::SessionHandle session;
    // Returns false if connecting, creating the session or the handshake fails. The host key can
    // be read from the session only after a completed handshake, so tests must assert this result
    // first.
    bool open(std::uint16_t port) {
        auto fd = QMSLibSSH2SocketOperations("ctx=hostkey").connectSocketToHost("127.0.0.1", port);
        if (!fd) return false;
        socket.reset(*fd);
        session = tunnel::makeSession();
        return session && libssh2_session_handshake(session.get(), socket.get()) == 0;
    }
    // Runs before the members are destroyed, so the disconnect message can still go out. The
    // session is null if open failed early.
    ~HandshakenSession() {
        if (session) libssh2_session_disconnect(session.get(), "test done");
    }
};

}  // namespace

TEST_P(HostKeyPeerTest, FingerprintAndWrittenEntryAgreeWithOpenSSH) {
    testsupport::SSHServerOptions options;
    // The server offers a single key type, so the handshake has to settle on the type under test.
    options.hostKeyTypes = {GetParam()};
    testsupport::SSHServerFixture server(options);
    ASSERT_TRUE(server.start());

    // ssh-keygen's own SHA-256 fingerprint of the server's public key.
    auto listed = testsupport::runSSHKeygen({"-l", "-E", "sha256", "-f", server.hostPublicKeyPath(GetParam())});
    ASSERT_TRUE(listed);
    size_t at = listed->find("SHA256:");
    ASSERT_NE(at, std::string::npos) << *listed;
    // Skips the 7 characters of "SHA256:" and takes the 43 of the digest, which gives the bare
    // form used in the verification errors.
    std::string expected = listed->substr(at + 7, 43);

    QMSHostKeyCheck check;
    check.checkedHostUUID = kPresetUUID;
    check.checkedHostIsHostPreset = true;
    check.checkedHostIsTransportConnection = false;
    check.ownerUUID = kConnectionUUID;
    check.transportConnectionUUID = kConnectionUUID;
    bool consumed = false;
    check.consumeConfirmedFingerprint = [&] { consumed = true; };
    {
        // The inner scope ends the first connection before the next one starts, so the later
        // checks read the key from a new handshake.
        HandshakenSession s;
        ASSERT_TRUE(s.open(server.port())) << server.log();
        auto unknown = QMSHostKeyVerification::verifyHostKeyForSession(s.session.get(), check);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().code, QMSSSHUnknownHostKeyErrorCode);
        EXPECT_EQ(unknown.error().localizedDescription(), expected);
        // Feeds the reported fingerprint straight back as the confirmation, the same round trip a
        // caller makes after asking the user.
        check.confirmedFingerprint = unknown.error().localizedDescription();
    }
    {
        HandshakenSession s;
        ASSERT_TRUE(s.open(server.port()));
        ASSERT_TRUE(QMSHostKeyVerification::verifyHostKeyForSession(s.session.get(), check));
        EXPECT_TRUE(consumed);
    }
    std::string path = QMSKnownHostsPathForUUID(kPresetUUID);
    std::string name = QMSKnownHostsEntryName(kPresetUUID);
    int status = -1;
    // With -F, ssh-keygen looks a host up by name and exits with a nonzero status when it finds
    // none. Status 0 shows that OpenSSH can parse the file and knows the entry by its lower-case
    // name.
    auto found = testsupport::runSSHKeygen({"-F", name, "-f", path}, &status);
    ASSERT_TRUE(found);
    EXPECT_EQ(status, 0) << *found;
    EXPECT_NE(found->find("Host " + name + " found"), std::string::npos) << *found;
    // Here ssh-keygen works out the fingerprint from the written file, so a damaged key or a wrong
    // type name would show up even if the name lookup passed.
    auto fileFingerprint = testsupport::runSSHKeygen({"-l", "-E", "sha256", "-f", path});
    ASSERT_TRUE(fileFingerprint);
    EXPECT_NE(fileFingerprint->find("SHA256:" + expected), std::string::npos) << *fileFingerprint;

    // With the confirmation cleared, the third connection can pass only on the strength of the
    // stored entry.
    check.confirmedFingerprint.clear();
    {
        HandshakenSession s;
        ASSERT_TRUE(s.open(server.port()));
        EXPECT_TRUE(QMSHostKeyVerification::verifyHostKeyForSession(s.session.get(), check));
    }
    EXPECT_EQ(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, kPresetUUID), "SHA256:" + expected);
}

// The last argument names each case after its key type, so a failure shows the type instead of an
// index. GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllTypes, HostKeyPeerTest,
                         ::testing::Values(testsupport::SSHKeyType::Ed25519, testsupport::SSHKeyType::ECDSA256,
                                           testsupport::SSHKeyType::ECDSA384, testsupport::SSHKeyType::ECDSA521,
                                           testsupport::SSHKeyType::RSA),
                         [](const auto &info) { return testsupport::sshKeyTypeName(info.param); });
