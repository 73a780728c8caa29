// The security-key signer against a stand-in libfido2 loaded at run time: device listing,
// the PIN round, the touch notifications, the credential on a second device, the checks on
// the signature's form, and a signature over a credential enrolled with ssh-keygen that OpenSSH's
// own verifier accepts.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "tunnel/FakeSecurityKey.h"
#include "tunnel/QMSFIDO2Signer.h"

using foundation::Data;

namespace {

struct FakeFIDO2 {
    void (*reset)() = nullptr;
    void (*addDevice)(const char *, const char *, int, int, int, const unsigned char *, size_t) = nullptr;
    void (*setManifestResult)(int) = nullptr;
    const char *(*lastPIN)() = nullptr;
    int (*cancelCalls)() = nullptr;
    void (*signWithKey)(const char *) = nullptr;
};

// The static is filled once, on the first call, and shared by the tests. A failed load returns the
// struct with its pointers null, and that result is kept: later calls do not try again.
FakeFIDO2 &fake() {
    static FakeFIDO2 f = [] {
        FakeFIDO2 out;
        QMSSetFIDO2LibraryPathForTesting(TALLOWGATE_FAKE_FIDO2_PATH);
        if (!QMSLoadFIDO2()) return out;
        // RTLD_NOLOAD gives a handle only to a library that is already in the process. The control
        // functions therefore act on the same copy the signer calls, with the same device list.
        // The handle is not closed, which keeps the pointers valid.
        void *handle = ::dlopen(TALLOWGATE_FAKE_FIDO2_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return out;
        out.reset = reinterpret_cast<void (*)()>(::dlsym(handle, "fake_fido2_reset"));
        out.addDevice = reinterpret_cast<decltype(out.addDevice)>(::dlsym(handle, "fake_fido2_add_device"));
        out.setManifestResult = reinterpret_cast<void (*)(int)>(::dlsym(handle, "fake_fido2_set_manifest_result"));
        out.lastPIN = reinterpret_cast<const char *(*)()>(::dlsym(handle, "fake_fido2_last_pin"));
        out.cancelCalls = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_fido2_cancel_calls"));
        out.signWithKey = reinterpret_cast<void (*)(const char *)>(::dlsym(handle, "fake_fido2_sign_with_key"));
        return out;
    }();
    return f;
}

class QMSFIDO2SignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test calls through a null
        // reset.
        ASSERT_TRUE(fake().reset) << "the stand-in libfido2 did not load";
        // The device list lives in the library and outlasts a test, so each test starts by
        // clearing it.
        fake().reset();
    }
    // The predicate never turns true, so the main loop runs for the full 0.02 s and work a test
    // left queued there is drained before the next test starts.
    void TearDown() override { foundation::RunLoop::main().runUntil([] { return false; }, 0.02); }

    // 64 bytes is the length of an Ed25519 signature. The signer looks at the form and not at the
    // mathematics, so a repeated byte will do.
    static Data ed25519Signature() { return Data(64, 0xAB); }
};

}  // namespace

TEST_F(QMSFIDO2SignerTest, ListsOpenableDevicesAndReportsFailures) {
    // No device at all is a successful, empty listing, not an error.
    EXPECT_EQ(QMSFIDO2Signer::connectedDevices()->size(), 0u);

    // After the path and product name come the result of opening the device, its answer to a first
    // signing request, its answer once a PIN is supplied, and the signature to return.
    fake().addDevice("/dev/fake0", "Key One", 0, 0, 0, nullptr, 0);
    auto devices = QMSFIDO2Signer::connectedDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    const foundation::Dictionary *d = (*devices)[0].asDictionary();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->string("path"), "/dev/fake0");
    EXPECT_EQ(d->string("product"), "Key One");
    EXPECT_EQ(d->string("manufacturer"), "Fake");

    fake().reset();
    // The device is listed but refuses to open. With no other device to show, the listing fails
    // with code 4 and does not come back empty, as it would with nothing plugged in.
    fake().addDevice("/dev/fake0", "Broken", -1, 0, 0, nullptr, 0);
    auto failed = QMSFIDO2Signer::connectedDevices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4);

    fake().reset();
    // A failure of the enumeration itself keeps the library's own code, here -2, while the
    // description is a fixed text.
    fake().setManifestResult(-2);
    auto listing = QMSFIDO2Signer::connectedDevices();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, -2);
    EXPECT_EQ(listing.error().localizedDescription(), "Unable to detect FIDO2 security keys.");
}

TEST_F(QMSFIDO2SignerTest, NoDeviceGivesCode2) {
    auto signer = QMSFIDO2Signer::create();
    // The second argument picks the key type: 0 expects an Ed25519 signature and 1 an ECDSA one.
    // The last is the callback that supplies a PIN.
    auto result = signer->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, QMSFIDOErrorDomain);
    EXPECT_EQ(result.error().code, 2);
}

TEST_F(QMSFIDO2SignerTest, CredentialOnTheSecondDeviceSignsAndTouchIsAnnounced) {
    const Data sig = ed25519Signature();
    // 0x2e says that this device does not hold the credential. It must not end the search: the
    // signer goes on to the next device.
    fake().addDevice("/dev/fake0", "First", 0, 0x2e, 0x2e, nullptr, 0);
    // The empty product name is deliberate: deviceName() then falls back to "Security key",
    // checked below.
    fake().addDevice("/dev/fake1", "", 0, 0, 0, sig.data(), sig.size());
    auto signer = QMSFIDO2Signer::create();
    int notifications = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSFIDO2TouchNotification, signer.get(), [&](const foundation::Notification &) { ++notifications; });
    auto result = signer->signData(Data{1, 2, 3}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_TRUE(result) << result.error().localizedDescription();
    // An Ed25519 signature comes back whole, as a single part; an ECDSA one is split in two.
    EXPECT_EQ(result->parts, std::vector<Data>{sig});
    EXPECT_EQ(result->counter, 42u);
    EXPECT_EQ(result->flags, 0x05);
    EXPECT_EQ(signer->deviceName(), "Security key");
    // Notifications are delivered through the main loop, so the count only rises while the loop is
    // pumped, for at most 2 s here.
    foundation::RunLoop::main().runUntil([&] { return notifications == 4; }, 2);
    EXPECT_EQ(notifications, 4);  // waiting and done, on each of the two devices
    EXPECT_FALSE(signer->isWaitingForTouch());
}

TEST_F(QMSFIDO2SignerTest, PINIsAskedOnceAndARejectedPINIsReported) {
    const Data sig = ed25519Signature();
    // The device first answers 0x36, which makes the signer ask for a PIN, and then 0, so the
    // retry with the PIN succeeds.
    fake().addDevice("/dev/fake0", "Key", 0, 0x36, 0, sig.data(), sig.size());
    int asked = 0;
    auto signer = QMSFIDO2Signer::create();
    auto result = signer->signData(Data{1}, 0, 1, "ssh:", Data{9}, [&]() -> std::optional<std::string> {
        ++asked;
        return std::string("123456");
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(asked, 1);
    EXPECT_STREQ(fake().lastPIN(), "123456");

    fake().reset();
    // Same first answer, but the retry gives 0x31. That code is passed on to the caller under a
    // description of its own.
    fake().addDevice("/dev/fake0", "Key", 0, 0x36, 0x31, nullptr, 0);
    auto rejected = QMSFIDO2Signer::create()->signData(Data{1}, 0, 1, "ssh:", Data{9},
                                                       []() -> std::optional<std::string> { return "0000"; });
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, 0x31);
    EXPECT_EQ(rejected.error().localizedDescription(), "The security key PIN was rejected.");

    // No PIN given: the signer cancels itself.
    auto unanswered = QMSFIDO2Signer::create();
    // The device added above still wants a PIN, and a null callback counts as no answer. The
    // result is code 3, the same code an explicit cancel() gives.
    auto cancelled = unanswered->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, 3);
    EXPECT_TRUE(unanswered->isCancelled());
}

TEST_F(QMSFIDO2SignerTest, SignatureOfTheWrongFormIsRefused) {
    // One byte short of the 64 that Ed25519 needs, so the signer has to refuse it although the
    // device reported success.
    const Data shortSig(63, 0x01);
    fake().addDevice("/dev/fake0", "Key", 0, 0, 0, shortSig.data(), shortSig.size());
    auto ed = QMSFIDO2Signer::create()->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(ed);
    EXPECT_EQ(ed.error().code, -6);

    // An ECDSA signature arrives from the device as DER holding two integers. The signer unpacks
    // them, so the values 5 and 7 come back as two separate parts.
    const Data der{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    fake().reset();
    fake().addDevice("/dev/fake0", "Key", 0, 0, 0, der.data(), der.size());
    auto ecdsa = QMSFIDO2Signer::create()->signData(Data{1}, 1, 1, "ssh:", Data{9}, nullptr);
    ASSERT_TRUE(ecdsa);
    ASSERT_EQ(ecdsa->parts.size(), 2u);
    EXPECT_EQ(ecdsa->parts[0], Data{0x05});
    EXPECT_EQ(ecdsa->parts[1], Data{0x07});
}

TEST_F(QMSFIDO2SignerTest, CancelledSignerDoesNotTouchDevices) {
    fake().addDevice("/dev/fake0", "Key", 0, 0, 0, nullptr, 0);
    auto signer = QMSFIDO2Signer::create();
    // Cancelling before the call is remembered: signData() returns code 3 even though a device is
    // present.
    signer->cancel();
    auto result = signer->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 3);
    EXPECT_EQ(result.error().localizedDescription(), "Security key authentication was cancelled.");
}

namespace {

// OpenSSH's wire forms: a length-prefixed string and a positive multiple-precision integer.
void putString(Data &out, const Data &bytes) {
    // The length goes first as four bytes, most significant first: "file" becomes 0 0 0 4 followed
    // by its four characters.
    const auto n = static_cast<std::uint32_t>(bytes.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void putString(Data &out, const std::string &text) { putString(out, Data(text.begin(), text.end())); }
Data mpint(Data bytes) {
    // Leading zeros are dropped, then one zero is put back if the top bit is set, since the number
    // would otherwise read as negative. So 00 05 becomes 05, 80 becomes 00 80, and zero becomes
    // empty. The length is left to putString().
    bytes.erase(bytes.begin(), std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
    if (!bytes.empty() && (bytes.front() & 0x80)) bytes.insert(bytes.begin(), 0);
    return bytes;
}

}  // namespace

// The in-process signer signs an SSHSIG message (what `ssh-keygen -Y sign` signs) with the
// credential that ssh-keygen enrolled through the fake middleware, after the key asked for its
// PIN; the stand-in libfido2 signs as an authenticator does, with that credential. OpenSSH's own
// verifier then accepts the signature: the signer hands the relying party, the client-data hash
// and the signature's parts over as OpenSSH expects them.
TEST_F(QMSFIDO2SignerTest, OpenSSHAcceptsTheSignatureOfAnEnrolledCredential) {
    ASSERT_TRUE(fake().signWithKey);
    tunneltest::FakeSecurityKey key;
    ASSERT_TRUE(key.enroll(""));
    fake().signWithKey(key.privateKeyPath().c_str());
    fake().addDevice("/dev/fake0", "Key", 0, 0x36, 0, nullptr, 0);

    const std::string message = "signed by the in-process signer\n", space = "file";
    const std::string messageHash = [&] {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(message.data());
        const Data hash = crypto::sha256(crypto::Bytes(bytes, message.size()));
        // The raw 32 digest bytes go into the message, not their hexadecimal form.
        return std::string(hash.begin(), hash.end());
    }();
    // The signed data starts with the bare magic, without a length. Then come the namespace, an
    // empty reserved field, the hash name and the hash, each with its length. The order is fixed
    // by the SSHSIG format.
    Data toSign{'S', 'S', 'H', 'S', 'I', 'G'};
    for (const std::string &field : {space, std::string(), std::string("sha256"), messageHash}) putString(toSign, field);

    auto signer = QMSFIDO2Signer::create();
    auto result = signer->signData(toSign, 1, 0x01, "ssh:", key.keyHandle(),
                                   [] { return std::optional<std::string>("2468"); });
    ASSERT_TRUE(result) << result.error().localizedDescription();
    ASSERT_EQ(result->parts.size(), 2u);
    EXPECT_STREQ(fake().lastPIN(), "2468");

    const std::string publicKeyLine = key.publicKeyLine();
    // The line reads type, base64 blob, then an optional comment. The blob starts after the first
    // blank and ends at the next blank or line end.
    const std::size_t blobStart = publicKeyLine.find(' ') + 1;
    const std::size_t blobEnd = publicKeyLine.find_first_of(" \n", blobStart);
    const auto publicKey = foundation::base64Decode(publicKeyLine.substr(blobStart, blobEnd - blobStart));
    ASSERT_TRUE(publicKey);
    // Three nested layers: the two numbers in `ecdsa`, the key type with flags and counter in
    // `signature`, and the whole in `file`, whose magic is followed by the version number 1 in
    // four bytes.
    Data ecdsa, signature, file{'S', 'S', 'H', 'S', 'I', 'G', 0, 0, 0, 1};
    putString(ecdsa, mpint(result->parts[0]));
    putString(ecdsa, mpint(result->parts[1]));
    putString(signature, std::string("sk-ecdsa-sha2-nistp256@openssh.com"));
    putString(signature, ecdsa);
    // Flags and counter follow the nested string without a length. The authenticator signed over
    // both, so they must be exactly what it reported; a counter of 42 is written as 0 0 0 42.
    signature.push_back(result->flags);
    for (int shift = 24; shift >= 0; shift -= 8) signature.push_back(std::uint8_t(result->counter >> shift));
    putString(file, *publicKey);
    // The message hash is left out of the file: the verifier computes it again from the message.
    // The other fields must match those in `toSign`.
    for (const std::string &field : {space, std::string(), std::string("sha256")}) putString(file, field);
    putString(file, signature);

    testsupport::TempFolder folder{"tallowgate-sshsig"};
    folder.write("message", message);
    folder.write("message.sig",
                 "-----BEGIN SSH SIGNATURE-----\n" + foundation::base64Encode(file) + "\n-----END SSH SIGNATURE-----\n");
    folder.write("allowed_signers", "signer@test " + publicKeyLine);
    // The folder goes in as $1, with "sh" filling $0, so its path needs no quoting inside the
    // script. ssh-keygen reads the message from standard input, hence the redirection, and exec
    // makes its exit status the shell's.
    auto verified = foundation::runProcess(
        "/bin/sh",
        {"-c", "exec ssh-keygen -Y verify -f \"$1/allowed_signers\" -I signer@test -n file -s \"$1/message.sig\" < \"$1/message\"",
         "sh", folder.path()},
        std::nullopt, 30);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->exitStatus, 0) << verified->standardOutput << verified->standardError;
    EXPECT_NE(verified->standardOutput.find("Good \"file\" signature for signer@test with ECDSA-SK key"),
              std::string::npos)
        << verified->standardOutput << verified->standardError;
}
