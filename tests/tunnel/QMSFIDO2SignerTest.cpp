// The security-key signer against a stand-in libfido2 loaded at run time: device listing,
// the PIN round, the touch notifications, the credential on a second device, and the checks on
// the signature's form.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "tunnel/QMSFIDO2Signer.h"

using foundation::Data;

namespace {

struct FakeFIDO2 {
    void (*reset)() = nullptr;
    void (*addDevice)(const char *, const char *, int, int, int, const unsigned char *, size_t) = nullptr;
    void (*setManifestResult)(int) = nullptr;
    const char *(*lastPIN)() = nullptr;
    int (*cancelCalls)() = nullptr;
};

FakeFIDO2 &fake() {
    static FakeFIDO2 f = [] {
        FakeFIDO2 out;
        QMSSetFIDO2LibraryPathForTesting(TALLOWGATE_FAKE_FIDO2_PATH);
        if (!QMSLoadFIDO2()) return out;
        void *handle = ::dlopen(TALLOWGATE_FAKE_FIDO2_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return out;
        out.reset = reinterpret_cast<void (*)()>(::dlsym(handle, "fake_fido2_reset"));
        out.addDevice = reinterpret_cast<decltype(out.addDevice)>(::dlsym(handle, "fake_fido2_add_device"));
        out.setManifestResult = reinterpret_cast<void (*)(int)>(::dlsym(handle, "fake_fido2_set_manifest_result"));
        out.lastPIN = reinterpret_cast<const char *(*)()>(::dlsym(handle, "fake_fido2_last_pin"));
        out.cancelCalls = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_fido2_cancel_calls"));
        return out;
    }();
    return f;
}

class QMSFIDO2SignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake().reset) << "the stand-in libfido2 did not load";
        fake().reset();
    }
    void TearDown() override { foundation::RunLoop::main().runUntil([] { return false; }, 0.02); }

    static Data ed25519Signature() { return Data(64, 0xAB); }
};

}  // namespace

TEST_F(QMSFIDO2SignerTest, ListsOpenableDevicesAndReportsFailures) {
    EXPECT_EQ(QMSFIDO2Signer::connectedDevices()->size(), 0u);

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
    fake().addDevice("/dev/fake0", "Broken", -1, 0, 0, nullptr, 0);
    auto failed = QMSFIDO2Signer::connectedDevices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4);

    fake().reset();
    fake().setManifestResult(-2);
    auto listing = QMSFIDO2Signer::connectedDevices();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, -2);
    EXPECT_EQ(listing.error().localizedDescription(), "Unable to detect FIDO2 security keys.");
}

TEST_F(QMSFIDO2SignerTest, NoDeviceGivesCode2) {
    auto signer = QMSFIDO2Signer::create();
    auto result = signer->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, QMSFIDOErrorDomain);
    EXPECT_EQ(result.error().code, 2);
}

TEST_F(QMSFIDO2SignerTest, CredentialOnTheSecondDeviceSignsAndTouchIsAnnounced) {
    const Data sig = ed25519Signature();
    fake().addDevice("/dev/fake0", "First", 0, 0x2e, 0x2e, nullptr, 0);
    fake().addDevice("/dev/fake1", "", 0, 0, 0, sig.data(), sig.size());
    auto signer = QMSFIDO2Signer::create();
    int notifications = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSFIDO2TouchNotification, signer.get(), [&](const foundation::Notification &) { ++notifications; });
    auto result = signer->signData(Data{1, 2, 3}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_TRUE(result) << result.error().localizedDescription();
    EXPECT_EQ(result->parts, std::vector<Data>{sig});
    EXPECT_EQ(result->counter, 42u);
    EXPECT_EQ(result->flags, 0x05);
    EXPECT_EQ(signer->deviceName(), "Security key");
    foundation::RunLoop::main().runUntil([&] { return notifications == 4; }, 2);
    EXPECT_EQ(notifications, 4);  // waiting and done, on each of the two devices
    EXPECT_FALSE(signer->isWaitingForTouch());
}

TEST_F(QMSFIDO2SignerTest, PINIsAskedOnceAndARejectedPINIsReported) {
    const Data sig = ed25519Signature();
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
    fake().addDevice("/dev/fake0", "Key", 0, 0x36, 0x31, nullptr, 0);
    auto rejected = QMSFIDO2Signer::create()->signData(Data{1}, 0, 1, "ssh:", Data{9},
                                                       []() -> std::optional<std::string> { return "0000"; });
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, 0x31);
    EXPECT_EQ(rejected.error().localizedDescription(), "The security key PIN was rejected.");

    // No PIN given: the signer cancels itself.
    auto unanswered = QMSFIDO2Signer::create();
    auto cancelled = unanswered->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, 3);
    EXPECT_TRUE(unanswered->isCancelled());
}

TEST_F(QMSFIDO2SignerTest, SignatureOfTheWrongFormIsRefused) {
    const Data shortSig(63, 0x01);
    fake().addDevice("/dev/fake0", "Key", 0, 0, 0, shortSig.data(), shortSig.size());
    auto ed = QMSFIDO2Signer::create()->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(ed);
    EXPECT_EQ(ed.error().code, -6);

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
    signer->cancel();
    auto result = signer->signData(Data{1}, 0, 1, "ssh:", Data{9}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 3);
    EXPECT_EQ(result.error().localizedDescription(), "Security key authentication was cancelled.");
}
