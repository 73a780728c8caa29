#include "tunnel/QMSFIDO2Signer.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/QMSLocalization.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "tunnel/QMSAuthenticationPrompter.h"
#include "tunnel/QMSLibSSH2Transport.h"

using foundation::Data;
using foundation::Error;
using foundation::Expected;

namespace {

// libfido2's results and options used here.
constexpr int FIDO_OK = 0;
constexpr int FIDO_ERR_INVALID_PARAM = -5;
constexpr int FIDO_ERR_INVALID_SIG = -6;
constexpr int FIDO_ERR_INTERNAL = -9;
constexpr int FIDO_ERR_PIN_INVALID = 0x31;
constexpr int FIDO_ERR_PIN_REQUIRED = 0x36;
constexpr int FIDO_DISABLE_U2F_FALLBACK = 0x02;
constexpr int FIDO_OPT_OMIT = 0;
constexpr int FIDO_OPT_FALSE = 1;
constexpr int FIDO_OPT_TRUE = 2;

struct FIDO2Library {
    void *handle = nullptr;
    bool loaded = false;
    void (*init)(int) = nullptr;
    void *(*dev_info_new)(size_t) = nullptr;
    void (*dev_info_free)(void **, size_t) = nullptr;
    int (*dev_info_manifest)(void *, size_t, size_t *) = nullptr;
    const void *(*dev_info_ptr)(const void *, size_t) = nullptr;
    const char *(*dev_info_path)(const void *) = nullptr;
    const char *(*dev_info_product_string)(const void *) = nullptr;
    const char *(*dev_info_manufacturer_string)(const void *) = nullptr;
    int16_t (*dev_info_vendor)(const void *) = nullptr;
    int16_t (*dev_info_product)(const void *) = nullptr;
    void *(*dev_new)() = nullptr;
    void (*dev_free)(void **) = nullptr;
    int (*dev_open)(void *, const char *) = nullptr;
    int (*dev_close)(void *) = nullptr;
    int (*dev_cancel)(void *) = nullptr;
    int (*dev_set_timeout)(void *, int) = nullptr;
    bool (*dev_is_fido2)(const void *) = nullptr;
    void *(*assert_new)() = nullptr;
    void (*assert_free)(void **) = nullptr;
    int (*assert_set_rp)(void *, const char *) = nullptr;
    int (*assert_set_clientdata_hash)(void *, const unsigned char *, size_t) = nullptr;
    int (*assert_allow_cred)(void *, const unsigned char *, size_t) = nullptr;
    int (*assert_set_up)(void *, int) = nullptr;
    int (*assert_set_uv)(void *, int) = nullptr;
    int (*dev_get_assert)(void *, void *, const char *) = nullptr;
    size_t (*assert_count)(const void *) = nullptr;
    const unsigned char *(*assert_sig_ptr)(const void *, size_t) = nullptr;
    size_t (*assert_sig_len)(const void *, size_t) = nullptr;
    uint8_t (*assert_flags)(const void *, size_t) = nullptr;
    uint32_t (*assert_sigcount)(const void *, size_t) = nullptr;
};

std::mutex gLibraryMutex;
bool gLoadAttempted = false;
std::string gTestLibraryPath;
FIDO2Library gLibrary;

template <class F>
bool lookUp(void *handle, const char *name, F &slot) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    return slot != nullptr;
}

bool loadLocked() {
    if (gLoadAttempted) return gLibrary.loaded;
    gLoadAttempted = true;
    gLibrary = FIDO2Library();
    void *handle = nullptr;
    if (!gTestLibraryPath.empty()) handle = ::dlopen(gTestLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen("libfido2.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (std::getenv("FIDO2_POC_DIAGNOSTICS")) {
            const char *reason = ::dlerror();
            std::fprintf(stderr, "libfido2: %s\n", reason ? reason : "unavailable");
        }
        return false;
    }
    FIDO2Library &l = gLibrary;
    l.handle = handle;
    bool ok = lookUp(handle, "fido_init", l.init) && lookUp(handle, "fido_dev_info_new", l.dev_info_new) &&
              lookUp(handle, "fido_dev_info_free", l.dev_info_free) &&
              lookUp(handle, "fido_dev_info_manifest", l.dev_info_manifest) &&
              lookUp(handle, "fido_dev_info_ptr", l.dev_info_ptr) && lookUp(handle, "fido_dev_info_path", l.dev_info_path) &&
              lookUp(handle, "fido_dev_info_product_string", l.dev_info_product_string) &&
              lookUp(handle, "fido_dev_info_manufacturer_string", l.dev_info_manufacturer_string) &&
              lookUp(handle, "fido_dev_info_vendor", l.dev_info_vendor) &&
              lookUp(handle, "fido_dev_info_product", l.dev_info_product) && lookUp(handle, "fido_dev_new", l.dev_new) &&
              lookUp(handle, "fido_dev_free", l.dev_free) && lookUp(handle, "fido_dev_open", l.dev_open) &&
              lookUp(handle, "fido_dev_close", l.dev_close) && lookUp(handle, "fido_dev_cancel", l.dev_cancel) &&
              lookUp(handle, "fido_dev_set_timeout", l.dev_set_timeout) &&
              lookUp(handle, "fido_dev_is_fido2", l.dev_is_fido2) && lookUp(handle, "fido_assert_new", l.assert_new) &&
              lookUp(handle, "fido_assert_free", l.assert_free) && lookUp(handle, "fido_assert_set_rp", l.assert_set_rp) &&
              lookUp(handle, "fido_assert_set_clientdata_hash", l.assert_set_clientdata_hash) &&
              lookUp(handle, "fido_assert_allow_cred", l.assert_allow_cred) &&
              lookUp(handle, "fido_assert_set_up", l.assert_set_up) && lookUp(handle, "fido_assert_set_uv", l.assert_set_uv) &&
              lookUp(handle, "fido_dev_get_assert", l.dev_get_assert) &&
              lookUp(handle, "fido_assert_count", l.assert_count) &&
              lookUp(handle, "fido_assert_sig_ptr", l.assert_sig_ptr) &&
              lookUp(handle, "fido_assert_sig_len", l.assert_sig_len) &&
              lookUp(handle, "fido_assert_flags", l.assert_flags) && lookUp(handle, "fido_assert_sigcount", l.assert_sigcount);
    if (!ok) return false;
    l.init(FIDO_DISABLE_U2F_FALLBACK);
    l.loaded = true;
    return true;
}

const FIDO2Library *library() {
    std::lock_guard lock(gLibraryMutex);
    return loadLocked() ? &gLibrary : nullptr;
}

std::string assertionErrorText(int result) {
    switch (result) {
    case 0x05:
    case 0x2f:
    case 0x3a: return QMSFIDO2TimedOutText;
    case 0x31:
    case 0x32: return QMSFIDO2PINRejectedText;
    case 0x2d:
    case 0x27: return QMSFIDO2CancelledText;
    default: return QMSFIDO2SignFailedText;
    }
}

std::string text(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

Error QMSFIDOError(long code, const std::string &english) {
    return Error::make(QMSFIDOErrorDomain, code, QMSLocalizedString(english));
}

bool QMSLoadFIDO2() { return library() != nullptr; }

void QMSSetFIDO2LibraryPathForTesting(std::string path) {
    std::lock_guard lock(gLibraryMutex);
    gTestLibraryPath = std::move(path);
    // A fresh load with the new path; the old handle stays open (its symbols may still be in use).
    gLoadAttempted = false;
}

std::optional<std::vector<Data>> QMSFIDO2ECDSASignatureParts(const Data &der) {
    const size_t size = der.size();
    if (size < 8 || der[0] != 0x30) return std::nullopt;
    size_t header = 2;
    size_t length = der[1];
    if (der[1] == 0x81) {
        if (size == 8) return std::nullopt;
        length = der[2];
        header = 3;
    }
    if (header + length != size) return std::nullopt;
    std::vector<Data> parts;
    size_t at = header;
    for (int i = 0; i < 2; ++i) {
        if (at + 2 > size || der[at] != 0x02) return std::nullopt;
        size_t n = der[at + 1];
        if (n < 1 || n > 33 || at + 2 + n > size) return std::nullopt;
        const unsigned char *content = der.data() + at + 2;
        if (content[0] >= 0x80) return std::nullopt;
        size_t skip = (n > 1 && content[0] == 0) ? 1 : 0;
        parts.emplace_back(content + skip, content + n);
        at += 2 + n;
        if (i == 0 && size - at < 2) return std::nullopt;
    }
    if (at != size) return std::nullopt;
    return parts;
}

// ---- Signer ---------------------------------------------------------------------------------------

std::shared_ptr<QMSFIDO2Signer> QMSFIDO2Signer::create() { return std::shared_ptr<QMSFIDO2Signer>(new QMSFIDO2Signer()); }

bool QMSFIDO2Signer::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool QMSFIDO2Signer::isWaitingForTouch() const {
    std::lock_guard lock(mutex_);
    return waitingForTouch_;
}

std::string QMSFIDO2Signer::deviceName() const {
    std::lock_guard lock(mutex_);
    return deviceName_;
}

void QMSFIDO2Signer::setTouchWaiting(bool waiting) {
    {
        std::lock_guard lock(mutex_);
        waitingForTouch_ = waiting;
    }
    auto self = shared_from_this();
    foundation::DispatchQueue::main().async(
        [self] { foundation::NotificationCenter::defaultCenter().post(QMSFIDO2TouchNotification, self.get()); });
}

void QMSFIDO2Signer::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Only a signer with a device open needs the library; an announcer never loads it.
        if (activeDevice_)
            if (const FIDO2Library *l = library()) l->dev_cancel(activeDevice_);
        handler = std::move(cancellationHandler_);
        cancellationHandler_ = nullptr;
    }
    if (handler) handler();
}

void QMSFIDO2Signer::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancellationHandler_ = std::move(handler);
}

void QMSFIDO2Signer::setDeviceName(std::string name) {
    std::lock_guard lock(mutex_);
    deviceName_ = std::move(name);
}

Expected<foundation::Array> QMSFIDO2Signer::connectedDevices() {
    const FIDO2Library *l = library();
    if (!l) return QMSFIDOError(1, QMSFIDO2UnavailableText);
    void *list = l->dev_info_new(16);
    size_t found = 0;
    int result = list ? l->dev_info_manifest(list, 16, &found) : FIDO_ERR_INTERNAL;
    if (result != FIDO_OK) {
        if (list) l->dev_info_free(&list, 16);
        return QMSFIDOError(result, QMSFIDO2DetectFailedText);
    }
    foundation::Array devices;
    size_t failures = 0;
    for (size_t i = 0; i < found; ++i) {
        const void *info = l->dev_info_ptr(list, i);
        const char *path = info ? l->dev_info_path(info) : nullptr;
        if (!info || !path) continue;
        void *device = l->dev_new();
        if (!device) {
            ++failures;
            continue;
        }
        if (l->dev_open(device, path) != FIDO_OK) {
            ++failures;
            l->dev_free(&device);
            continue;
        }
        const bool fido2 = l->dev_is_fido2(device);
        l->dev_close(device);
        l->dev_free(&device);
        if (!fido2) continue;
        foundation::Dictionary d;
        d.set("path", text(path));
        d.set("manufacturer", text(l->dev_info_manufacturer_string(info)));
        d.set("product", text(l->dev_info_product_string(info)));
        d.set("vendorID", long(l->dev_info_vendor(info)));
        d.set("productID", long(l->dev_info_product(info)));
        devices.push_back(foundation::Value(d));
    }
    l->dev_info_free(&list, 16);
    if (devices.empty() && failures > 0) return QMSFIDOError(4, QMSFIDO2AccessFailedText);
    return devices;
}

Expected<QMSFIDO2Signer::Signature> QMSFIDO2Signer::signData(const Data &data, int algorithm, std::uint8_t flags,
                                                             const std::string &application, const Data &keyHandle,
                                                             const PINRequest &requestPIN) {
    if (isCancelled()) return QMSFIDOError(3, QMSFIDO2CancelledText);
    Expected<foundation::Array> devices = connectedDevices();
    if (!devices) return devices.error();
    if (devices->empty()) return QMSFIDOError(2, QMSFIDO2NoDeviceText);
    const FIDO2Library *l = library();
    const Data hash = crypto::sha256(crypto::Bytes(data.data(), data.size()));
    std::optional<Error> lastError;

    for (const auto &entry : *devices) {
        if (isCancelled()) break;
        const foundation::Dictionary *description = entry.asDictionary();
        const std::string path = description ? description->string("path") : std::string();
        void *device = l->dev_new();
        if (!device) continue;
        if (l->dev_open(device, path.c_str()) != FIDO_OK) {
            l->dev_free(&device);
            continue;
        }
        if (!l->dev_is_fido2(device)) {
            l->dev_close(device);
            l->dev_free(&device);
            continue;
        }
        l->dev_set_timeout(device, 30000);
        const std::string product = description ? description->string("product") : std::string();
        {
            std::lock_guard lock(mutex_);
            deviceName_ = product.empty() ? QMSLocalizedString("Security key") : product;
            activeDevice_ = device;
        }
        auto release = [&](void *assertion) {
            if (assertion) l->assert_free(&assertion);
            {
                std::lock_guard lock(mutex_);
                activeDevice_ = nullptr;
            }
            l->dev_close(device);
            l->dev_free(&device);
        };
        if (isCancelled()) {
            release(nullptr);
            break;
        }
        void *assertion = l->assert_new();
        int result = FIDO_OK;
        if (!assertion || l->assert_set_rp(assertion, application.c_str()) != FIDO_OK ||
            l->assert_set_clientdata_hash(assertion, hash.data(), hash.size()) != FIDO_OK ||
            l->assert_allow_cred(assertion, keyHandle.data(), keyHandle.size()) != FIDO_OK ||
            l->assert_set_up(assertion, (flags & 0x01) ? FIDO_OPT_TRUE : FIDO_OPT_FALSE) != FIDO_OK ||
            l->assert_set_uv(assertion, (flags & 0x04) ? FIDO_OPT_TRUE : FIDO_OPT_OMIT) != FIDO_OK) {
            result = FIDO_ERR_INVALID_PARAM;
        } else {
            setTouchWaiting(true);
            result = l->dev_get_assert(device, assertion, nullptr);
            setTouchWaiting(false);
            if ((result == FIDO_ERR_PIN_REQUIRED || result == FIDO_ERR_PIN_INVALID) && !isCancelled()) {
                std::optional<std::string> pin = requestPIN ? requestPIN() : std::nullopt;
                if (!pin || isCancelled()) {
                    cancel();
                } else {
                    setTouchWaiting(true);
                    result = l->dev_get_assert(device, assertion, pin->c_str());
                    setTouchWaiting(false);
                }
            }
            if (result == FIDO_OK) {
                if (l->assert_count(assertion) >= 1 && !isCancelled()) {
                    const unsigned char *sig = l->assert_sig_ptr(assertion, 0);
                    const size_t sigLength = l->assert_sig_len(assertion, 0);
                    Signature signature;
                    if (sig) signature.raw.assign(sig, sig + sigLength);
                    bool good = false;
                    if (algorithm == 0) {
                        good = sig && sigLength == 64;
                        if (good) signature.parts = {signature.raw};
                    } else if (auto parts = QMSFIDO2ECDSASignatureParts(signature.raw); parts && parts->size() == 2) {
                        signature.parts = *parts;
                        good = true;
                    }
                    if (good) {
                        signature.flags = l->assert_flags(assertion, 0);
                        signature.counter = l->assert_sigcount(assertion, 0);
                        release(assertion);
                        return signature;
                    }
                    result = FIDO_ERR_INVALID_SIG;
                } else {
                    result = 0;
                }
            }
        }
        lastError = QMSFIDOError(result, assertionErrorText(result));
        release(assertion);
        if (result != 0x22 && result != 0x2e) break;
    }
    if (isCancelled()) return QMSFIDOError(3, QMSFIDO2CancelledText);
    if (lastError) return *lastError;
    return QMSFIDOError(2, QMSFIDO2NoDeviceText);
}

// ---- Signing step of the libssh2 callback ---------------------------------------------------------

int QMSSecurityKeySign(QMSLibSSH2Transport *transport, QMSSecurityKeySignatureInfo *info, const unsigned char *data,
                       std::size_t dataLength, int algorithm, std::uint8_t flags, const char *application,
                       const unsigned char *keyHandle, std::size_t keyHandleLength) {
    constexpr int kInvalidArgument = -34;      // LIBSSH2_ERROR_INVAL
    constexpr int kAlgorithmUnsupported = -51; // LIBSSH2_ERROR_ALGO_UNSUPPORTED
    constexpr int kAllocation = -6;            // LIBSSH2_ERROR_ALLOC
    constexpr int kUnverified = -19;           // LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED
    constexpr int kHostKeyEd25519 = 6;         // LIBSSH2_HOSTKEY_TYPE_ED25519
    constexpr int kHostKeyECDSA256 = 3;        // LIBSSH2_HOSTKEY_TYPE_ECDSA_256
    if (!transport || !application || !keyHandle || !data || !info) return kInvalidArgument;
    int signerAlgorithm;
    if (algorithm == kHostKeyEd25519) signerAlgorithm = 0;
    else if (algorithm == kHostKeyECDSA256) signerAlgorithm = 1;
    else return kAlgorithmUnsupported;

    auto signer = QMSFIDO2Signer::create();
    transport->setCurrentFIDO2Signer(signer);
    QMSLibSSH2Transport *owner = transport;
    auto requestPIN = [owner]() -> std::optional<std::string> {
        foundation::Dictionary prompt;
        prompt.set(QMSSSHAuthenticationPromptTextKey, QMSLocalizedString(QMSFIDO2PINPromptText));
        prompt.set(QMSSSHAuthenticationPromptEchoKey, false);
        auto answer = owner->prompter().requestAuthenticationInput("", QMSLocalizedString(QMSFIDO2PINInstructionText),
                                                                   foundation::Array{foundation::Value(prompt)});
        if (!answer || answer->empty()) return std::nullopt;
        return answer->front();
    };
    std::string app(application);
    auto signature = signer->signData(Data(data, data + dataLength), signerAlgorithm, flags, app,
                                      Data(keyHandle, keyHandle + keyHandleLength), requestPIN);
    transport->setCurrentFIDO2Error(signature ? std::nullopt : std::optional<Error>(signature.error()));
    transport->setCurrentFIDO2Signer(nullptr);

    if (signature && !signature->parts.empty() && !signer->isCancelled() && !transport->isStopRequested()) {
        const Data &r = signature->parts[0];
        info->sigR = static_cast<unsigned char *>(std::malloc(r.empty() ? 1 : r.size()));
        if (!info->sigR) return kAllocation;
        std::memcpy(info->sigR, r.data(), r.size());
        info->sigRLength = r.size();
        if (signature->parts.size() > 1) {
            const Data &s = signature->parts[1];
            info->sigS = static_cast<unsigned char *>(std::malloc(s.empty() ? 1 : s.size()));
            if (!info->sigS) {
                std::free(info->sigR);
                info->sigR = nullptr;
                info->sigRLength = 0;
                return kAllocation;
            }
            std::memcpy(info->sigS, s.data(), s.size());
            info->sigSLength = s.size();
        }
        info->flags = signature->flags;
        info->counter = signature->counter;
        return 0;
    }
    if (signer->isCancelled()) transport->requestStopFlag();
    return kUnverified;
}
