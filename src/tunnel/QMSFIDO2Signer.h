#pragma once
// Signatures for OpenSSH security-key identities: finds the FIDO2 authenticators through
// libfido2, asks one for an assertion over the data libssh2 wants signed (asking for the key's
// PIN when the authenticator demands one), announces while it waits for a touch, and returns the
// signature parts in the form libssh2 expects.
//
// libfido2 is not linked: it is opened at run time (Debian's libfido2.so.1, or a path set for
// tests), and security keys simply do not work when it is missing.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class QMSLibSSH2Transport;

// Error domain of the signer.
inline constexpr const char *QMSFIDOErrorDomain = "app.tallowgate.fido2";
// Posted on the main queue each time the touch state changes; object: the signer.
inline constexpr const char *QMSFIDO2TouchNotification = "QMSFIDO2TouchNotification";

// Texts of the signer (English keys of the localisation tables).
inline constexpr const char *QMSFIDO2UnavailableText = "The FIDO2 library is unavailable.";
inline constexpr const char *QMSFIDO2NoDeviceText = "No FIDO2 security key was found.";
inline constexpr const char *QMSFIDO2CancelledText = "Security key authentication was cancelled.";
inline constexpr const char *QMSFIDO2AccessFailedText = "Unable to access FIDO2 security keys.";
inline constexpr const char *QMSFIDO2DetectFailedText = "Unable to detect FIDO2 security keys.";
inline constexpr const char *QMSFIDO2TimedOutText = "Security key authentication timed out.";
inline constexpr const char *QMSFIDO2PINRejectedText = "The security key PIN was rejected.";
inline constexpr const char *QMSFIDO2SignFailedText = "The security key could not sign this SSH request.";
inline constexpr const char *QMSFIDO2PINInstructionText = "Enter the PIN for your FIDO2 security key.";
inline constexpr const char *QMSFIDO2PINPromptText = "Security key PIN";

// An error in QMSFIDOErrorDomain with text (looked up in the localisation tables).
foundation::Error QMSFIDOError(long code, const std::string &text);
// [r, s] of a DER ECDSA signature (a single leading zero byte removed), or nullopt.
std::optional<std::vector<foundation::Data>> QMSFIDO2ECDSASignatureParts(const foundation::Data &der);

// Loads libfido2 once per process; true when every entry point was found.
bool QMSLoadFIDO2();
// Sets the library path tried before Debian's (tests load a fake); call before the first load.
void QMSSetFIDO2LibraryPathForTesting(std::string path);

class QMSFIDO2Signer : public std::enable_shared_from_this<QMSFIDO2Signer> {
public:
    // Returns the PIN, or nullopt when the user gave none.
    using PINRequest = std::function<std::optional<std::string>()>;

    struct Signature {
        foundation::Data raw;                    // the authenticator's signature bytes
        std::vector<foundation::Data> parts;     // [sig] for Ed25519, [r, s] for ECDSA
        std::uint8_t flags = 0;                  // authenticator flags of the assertion
        std::uint32_t counter = 0;               // signature counter
    };

    static std::shared_ptr<QMSFIDO2Signer> create();

    // The usable devices: dictionaries with "path", "manufacturer", "product", "vendorID",
    // "productID". Errors: 1 library missing, libfido2's result for a failed listing, 4 when
    // devices were found but none could be opened.
    static foundation::Expected<foundation::Array> connectedDevices();

    // Signs data with the credential keyHandle of application: algorithm 0 Ed25519, 1 ECDSA
    // P-256; flags bit 0 asks for user presence, bit 2 for user verification.
    foundation::Expected<Signature> signData(const foundation::Data &data, int algorithm, std::uint8_t flags,
                                             const std::string &application, const foundation::Data &keyHandle,
                                             const PINRequest &requestPIN);
    // Cancels from any thread; interrupts a pending touch wait and runs the cancellation handler.
    void cancel();
    // Runs once when the signer is cancelled (on the cancelling thread). A signer that only
    // announces another program's touch wait (OpenSSH's client) learns of the user's cancel so.
    void setCancellationHandler(std::function<void()> handler);
    // The name the touch alert shows, for a signer that opens no device itself.
    void setDeviceName(std::string name);
    // Stores the touch state and posts QMSFIDO2TouchNotification on the main queue.
    void setTouchWaiting(bool waiting);

    bool isCancelled() const;
    bool isWaitingForTouch() const;
    std::string deviceName() const;

private:
    QMSFIDO2Signer() = default;

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool waitingForTouch_ = false;
    std::string deviceName_;
    std::function<void()> cancellationHandler_;
    void *activeDevice_ = nullptr;  // a libfido2 device, not owned by the field
};

// libssh2's security-key signature record, mirrored so the signing logic builds with any
// libssh2: r and s are malloc'ed, as libssh2 frees them.
struct QMSSecurityKeySignatureInfo {
    std::uint8_t flags = 0;
    std::uint32_t counter = 0;
    unsigned char *sigR = nullptr;
    std::size_t sigRLength = 0;
    unsigned char *sigS = nullptr;
    std::size_t sigSLength = 0;
};

// The signing step libssh2's security-key callback runs for transport: 0 with info filled, or
// a libssh2 error code (-34 bad argument, -51 unsupported algorithm, -6 allocation, -19 not
// signed). Stores the signer's error as the transport's current FIDO2 error; a cancelled signer
// makes the transport stop.
int QMSSecurityKeySign(QMSLibSSH2Transport *transport, QMSSecurityKeySignatureInfo *info, const unsigned char *data,
                       std::size_t dataLength, int algorithm, std::uint8_t flags, const char *application,
                       const unsigned char *keyHandle, std::size_t keyHandleLength);
