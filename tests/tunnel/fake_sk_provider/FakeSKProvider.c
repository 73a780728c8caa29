/* A security-key middleware for OpenSSH's client (its SecurityKeyProvider option), for tests
 * without hardware. It behaves as one FIDO2 key holding one ECDSA P-256 credential, and keeps
 * its state in files of the folder the library was loaded from, so a test copies the library
 * into a temp folder of its own and names that copy to ssh-keygen and ssh (the OpenSSH runner
 * starts ssh with an environment of its own, so no variable of the test would reach it):
 *
 *   key.pem       the credential's private key, written by sk_enroll
 *   handle        the credential's key handle, written by sk_enroll
 *   pin           when present, the key's PIN: a signature needs it (SSH_SK_ERR_PIN_REQUIRED
 *                 without one or with another)
 *   pin-received  the PIN of the last signing request that carried one
 *   waiting       while a signing request waits for the touch: the waiting process's id
 *   touched       the touch: a test creates it, the key consumes it
 *
 * A request for user presence waits up to 30 s for the touch, as a real key does. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

/* OpenSSH's middleware interface, version 10 (OpenSSH 9.1 and later). */
#define SSH_SK_USER_PRESENCE_REQD 0x01
#define SSH_SK_USER_VERIFICATION_REQD 0x04
#define SSH_SK_ECDSA 0x00
#define SSH_SK_ERR_GENERAL -1
#define SSH_SK_ERR_UNSUPPORTED -2
#define SSH_SK_ERR_PIN_REQUIRED -3
#define SSH_SK_ERR_DEVICE_NOT_FOUND -4
#define SSH_SK_VERSION_MAJOR 0x000a0000

struct sk_enroll_response {
    uint8_t flags;
    uint8_t *public_key;
    size_t public_key_len;
    uint8_t *key_handle;
    size_t key_handle_len;
    uint8_t *signature;
    size_t signature_len;
    uint8_t *attestation_cert;
    size_t attestation_cert_len;
    uint8_t *authdata;
    size_t authdata_len;
};

struct sk_sign_response {
    uint8_t flags;
    uint32_t counter;
    uint8_t *sig_r;
    size_t sig_r_len;
    uint8_t *sig_s;
    size_t sig_s_len;
};

struct sk_resident_key;
struct sk_option;

#define KEY_HANDLE_LENGTH 32
#define TOUCH_WAIT_MS 30000

/* <folder of this library>/<name>; false when it does not fit. */
static int state_path(const char *name, char *out, size_t size) {
    Dl_info info;
    if (dladdr((void *)state_path, &info) == 0 || !info.dli_fname) return 0;
    const char *slash = strrchr(info.dli_fname, '/');
    if (!slash) return 0;
    const int written = snprintf(out, size, "%.*s/%s", (int)(slash - info.dli_fname), info.dli_fname, name);
    return written > 0 && (size_t)written < size;
}

static int write_state(const char *name, const void *bytes, size_t length) {
    char path[4096];
    if (!state_path(name, path, sizeof path)) return 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const int ok = write(fd, bytes, length) == (ssize_t)length;
    return close(fd) == 0 && ok;
}

/* The file's bytes (at most size), or -1 when it cannot be read. */
static ssize_t read_state(const char *name, void *bytes, size_t size) {
    char path[4096];
    if (!state_path(name, path, sizeof path)) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, bytes, size);
    close(fd);
    return n;
}

static int state_exists(const char *name) {
    char path[4096];
    return state_path(name, path, sizeof path) && access(path, F_OK) == 0;
}

static void remove_state(const char *name) {
    char path[4096];
    if (state_path(name, path, sizeof path)) unlink(path);
}

/* Waits for the touch file and consumes it; false after the time-out. */
static int wait_for_touch(void) {
    char pid[24];
    write_state("waiting", pid, (size_t)snprintf(pid, sizeof pid, "%ld", (long)getpid()));
    int touched = 0;
    for (int waited = 0; waited < TOUCH_WAIT_MS && !touched; waited += 20) {
        if (state_exists("touched")) {
            remove_state("touched");
            touched = 1;
        } else {
            const struct timespec tick = {0, 20 * 1000 * 1000};
            nanosleep(&tick, NULL);
        }
    }
    remove_state("waiting");
    return touched;
}

static uint8_t *copy_bytes(const uint8_t *bytes, size_t length) {
    uint8_t *copy = malloc(length ? length : 1);
    if (copy && length) memcpy(copy, bytes, length);
    return copy;
}

uint32_t sk_api_version(void) { return SSH_SK_VERSION_MAJOR; }

int sk_enroll(uint32_t alg, const uint8_t *challenge, size_t challenge_len, const char *application, uint8_t flags,
              const char *pin, struct sk_option **options, struct sk_enroll_response **enroll_response) {
    (void)challenge, (void)challenge_len, (void)application, (void)pin, (void)options;
    if (!enroll_response) return SSH_SK_ERR_GENERAL;
    *enroll_response = NULL;
    if (alg != SSH_SK_ECDSA) return SSH_SK_ERR_UNSUPPORTED;

    int result = SSH_SK_ERR_GENERAL;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    uint8_t point[65], handle[KEY_HANDLE_LENGTH];
    size_t point_length = 0;
    char path[4096];
    FILE *out = NULL;
    struct sk_enroll_response *response = NULL;
    if (!key || !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length) ||
        point_length != sizeof point || RAND_bytes(handle, sizeof handle) != 1)
        goto done;
    if (!state_path("key.pem", path, sizeof path)) goto done;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !(out = fdopen(fd, "w"))) {
        if (fd >= 0) close(fd);
        goto done;
    }
    const int written = PEM_write_PrivateKey(out, key, NULL, NULL, 0, NULL, NULL);
    if (fclose(out) != 0 || !written || !write_state("handle", handle, sizeof handle)) goto done;

    response = calloc(1, sizeof *response);
    if (!response) goto done;
    response->flags = flags;
    response->public_key = copy_bytes(point, point_length);
    response->public_key_len = point_length;
    response->key_handle = copy_bytes(handle, sizeof handle);
    response->key_handle_len = sizeof handle;
    if (!response->public_key || !response->key_handle) {
        free(response->public_key);
        free(response->key_handle);
        free(response);
        goto done;
    }
    *enroll_response = response;
    result = 0;
done:
    EVP_PKEY_free(key);
    return result;
}

/* ECDSA over SHA-256(SHA-256(application) | flags | counter | SHA-256(data)), as an
 * authenticator signs its authenticator data followed by the client-data hash. */
static int sign_assertion(EVP_PKEY *key, const char *application, uint8_t flags, uint32_t counter, const uint8_t *data,
                          size_t data_length, struct sk_sign_response *response) {
    uint8_t signed_data[32 + 1 + 4 + 32], digest[32];
    SHA256((const unsigned char *)application, strlen(application), signed_data);
    signed_data[32] = flags;
    signed_data[33] = (uint8_t)(counter >> 24);
    signed_data[34] = (uint8_t)(counter >> 16);
    signed_data[35] = (uint8_t)(counter >> 8);
    signed_data[36] = (uint8_t)counter;
    SHA256(data, data_length, signed_data + 37);
    SHA256(signed_data, sizeof signed_data, digest);

    int ok = 0;
    uint8_t der[80];
    size_t der_length = sizeof der;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, NULL);
    ECDSA_SIG *signature = NULL;
    if (!context || EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_sign(context, der, &der_length, digest, sizeof digest) != 1)
        goto done;
    const unsigned char *cursor = der;
    signature = d2i_ECDSA_SIG(NULL, &cursor, (long)der_length);
    if (!signature) goto done;
    const BIGNUM *r = ECDSA_SIG_get0_r(signature), *s = ECDSA_SIG_get0_s(signature);
    response->sig_r_len = (size_t)BN_num_bytes(r);
    response->sig_s_len = (size_t)BN_num_bytes(s);
    response->sig_r = malloc(response->sig_r_len ? response->sig_r_len : 1);
    response->sig_s = malloc(response->sig_s_len ? response->sig_s_len : 1);
    if (!response->sig_r || !response->sig_s) goto done;
    BN_bn2bin(r, response->sig_r);
    BN_bn2bin(s, response->sig_s);
    response->flags = flags;
    response->counter = counter;
    ok = 1;
done:
    ECDSA_SIG_free(signature);
    EVP_PKEY_CTX_free(context);
    return ok;
}

int sk_sign(uint32_t alg, const uint8_t *data, size_t data_len, const char *application, const uint8_t *key_handle,
            size_t key_handle_len, uint8_t flags, const char *pin, struct sk_option **options,
            struct sk_sign_response **sign_response) {
    (void)options;
    if (!sign_response || !application) return SSH_SK_ERR_GENERAL;
    *sign_response = NULL;
    if (alg != SSH_SK_ECDSA) return SSH_SK_ERR_UNSUPPORTED;

    uint8_t handle[KEY_HANDLE_LENGTH];
    if (read_state("handle", handle, sizeof handle) != (ssize_t)sizeof handle || key_handle_len != sizeof handle ||
        memcmp(handle, key_handle, sizeof handle) != 0)
        return SSH_SK_ERR_DEVICE_NOT_FOUND;

    /* The PIN is checked before the key asks for a touch. */
    char expected[64];
    const ssize_t expected_length = read_state("pin", expected, sizeof expected - 1);
    if (pin && *pin) write_state("pin-received", pin, strlen(pin));
    if (expected_length >= 0) {
        expected[expected_length] = 0;
        if (!pin || strcmp(pin, expected) != 0) return SSH_SK_ERR_PIN_REQUIRED;
    }
    if ((flags & SSH_SK_USER_PRESENCE_REQD) && !wait_for_touch()) return SSH_SK_ERR_GENERAL;

    char path[4096];
    if (!state_path("key.pem", path, sizeof path)) return SSH_SK_ERR_GENERAL;
    FILE *in = fopen(path, "re");
    if (!in) return SSH_SK_ERR_DEVICE_NOT_FOUND;
    EVP_PKEY *key = PEM_read_PrivateKey(in, NULL, NULL, NULL);
    fclose(in);
    if (!key) return SSH_SK_ERR_GENERAL;

    const uint8_t answered = (uint8_t)((flags & SSH_SK_USER_PRESENCE_REQD) |
                                       (expected_length >= 0 ? SSH_SK_USER_VERIFICATION_REQD : 0));
    struct sk_sign_response *response = calloc(1, sizeof *response);
    const int ok =
        response && sign_assertion(key, application, answered, (uint32_t)time(NULL), data, data_len, response);
    EVP_PKEY_free(key);
    if (!ok) {
        if (response) {
            free(response->sig_r);
            free(response->sig_s);
            free(response);
        }
        return SSH_SK_ERR_GENERAL;
    }
    *sign_response = response;
    return 0;
}

int sk_load_resident_keys(const char *pin, struct sk_option **options, struct sk_resident_key ***rks, size_t *nrks) {
    (void)pin, (void)options;
    if (rks) *rks = NULL;
    if (nrks) *nrks = 0;
    return SSH_SK_ERR_UNSUPPORTED;
}
