/* A stand-in for libfido2 with the entry points the signer loads, for tests without hardware.
 * Devices and their answers are set with fake_fido2_add_device(); every call is counted. With
 * fake_fido2_sign_with_key() a successful assertion is signed as an authenticator signs it, with
 * an ECDSA P-256 key from a PEM file (the fake security-key middleware's credential). */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

/* Scripted answers live in one static table, and a device's slot number is its identity from
   listing through opening to signing. A test resets the table, adds devices and sets results. The
   code under test then lists the devices, opens one by path and asks for an assertion, which
   carries the slot's prepared signature, or a real one when a key path is set. The last PIN and
   the call counts stay in the same static state until the next reset, so a test can read them
   afterwards. */
#define FAKE_MAX_DEVICES 4

struct fake_device_config {
    char path[64];
    char product[64];
    int open_result;        /* 0: opens */
    int assert_result;      /* result without PIN */
    int pin_assert_result;  /* result with PIN */
    unsigned char sig[80];
    size_t sig_len;
};

static struct fake_device_config devices[FAKE_MAX_DEVICES];
static size_t device_count;
static int manifest_result;
static char last_pin[64];
static int assert_calls;
static int cancel_calls;
static char signing_key[4096];

/* Both values go into the signed bytes and are also reported by fido_assert_flags() and
   fido_assert_sigcount(). If the two places differed, a verifier that rebuilds the signed data
   would reject the signature. */
#define FAKE_ASSERT_FLAGS 0x05
#define FAKE_ASSERT_COUNTER 42

typedef struct { int unused; } fido_dev_info_t;
typedef struct { int index; } fido_dev_t;
typedef struct {
    int statements;
    unsigned char sig[80];
    size_t sig_len;
    unsigned char rp_hash[32];
    unsigned char clientdata_hash[32];
} fido_assert_t;

/* Zeroed slots matter to fake_fido2_add_device(): its strncpy calls never write the last byte of a
   string and rely on it being zero already. */
void fake_fido2_reset(void) {
    memset(devices, 0, sizeof devices);
    device_count = 0;
    manifest_result = 0;
    last_pin[0] = 0;
    assert_calls = 0;
    cancel_calls = 0;
    signing_key[0] = 0;
}

void fake_fido2_sign_with_key(const char *pem_path) {
    /* A null path becomes the empty string, which turns real signing off. strncpy fills the rest
       with zeros, so a shorter path leaves no tail of an earlier one. */
    strncpy(signing_key, pem_path ? pem_path : "", sizeof signing_key - 1);
}

void fake_fido2_add_device(const char *path, const char *product, int open_result, int assert_result,
                           int pin_assert_result, const unsigned char *sig, size_t sig_len) {
    /* A fifth device is dropped silently; only a reset frees slots. */
    if (device_count >= FAKE_MAX_DEVICES) return;
    struct fake_device_config *d = &devices[device_count++];
    strncpy(d->path, path, sizeof d->path - 1);
    strncpy(d->product, product ? product : "", sizeof d->product - 1);
    d->open_result = open_result;
    d->assert_result = assert_result;
    d->pin_assert_result = pin_assert_result;
    /* A 100-byte signature is cut to 80. With a null sig the length is still kept and the bytes
       stay zero. */
    d->sig_len = sig_len > sizeof d->sig ? sizeof d->sig : sig_len;
    if (sig) memcpy(d->sig, sig, d->sig_len);
}

void fake_fido2_set_manifest_result(int result) { manifest_result = result; }
const char *fake_fido2_last_pin(void) { return last_pin; }
int fake_fido2_assert_calls(void) { return assert_calls; }
int fake_fido2_cancel_calls(void) { return cancel_calls; }

void fido_init(int flags) { (void)flags; }
fido_dev_info_t *fido_dev_info_new(size_t n) { return calloc(n ? n : 1, sizeof(fido_dev_info_t)); }
void fido_dev_info_free(fido_dev_info_t **list, size_t n) {
    (void)n;
    free(*list);
    *list = NULL;
}
/* The count is written even when the scripted result is an error. Three devices and a max of 2
   give a found of 2. */
int fido_dev_info_manifest(fido_dev_info_t *list, size_t max, size_t *found) {
    (void)list;
    *found = device_count < max ? device_count : max;
    return manifest_result;
}
/* Entries hold no data of their own: their distance from this base is the slot number, so list + 2
   reads devices[2]. fido_dev_info_ptr() must therefore run on the same list before an accessor is
   used. */
static const fido_dev_info_t *info_base;
const fido_dev_info_t *fido_dev_info_ptr(const fido_dev_info_t *list, size_t i) {
    info_base = list;
    return list + i;
}
const char *fido_dev_info_path(const fido_dev_info_t *info) { return devices[info - info_base].path; }
const char *fido_dev_info_product_string(const fido_dev_info_t *info) { return devices[info - info_base].product; }
const char *fido_dev_info_manufacturer_string(const fido_dev_info_t *info) { (void)info; return "Fake"; }
int16_t fido_dev_info_vendor(const fido_dev_info_t *info) { (void)info; return 0x1234; }
int16_t fido_dev_info_product(const fido_dev_info_t *info) { return (int16_t)(info - info_base); }

fido_dev_t *fido_dev_new(void) { return calloc(1, sizeof(fido_dev_t)); }
void fido_dev_free(fido_dev_t **dev) {
    free(*dev);
    *dev = NULL;
}
/* The slot is remembered for fido_dev_get_assert() even when the scripted open result is a
   failure; an unknown path leaves the handle unchanged. */
int fido_dev_open(fido_dev_t *dev, const char *path) {
    for (size_t i = 0; i < device_count; ++i)
        if (strcmp(devices[i].path, path) == 0) {
            dev->index = (int)i;
            return devices[i].open_result;
        }
    return -10;
}
int fido_dev_close(fido_dev_t *dev) { (void)dev; return 0; }
/* Only counts: fido_dev_get_assert() answers at once, so there is no wait to interrupt. */
int fido_dev_cancel(fido_dev_t *dev) { (void)dev; ++cancel_calls; return 0; }
int fido_dev_set_timeout(fido_dev_t *dev, int ms) { (void)dev; (void)ms; return 0; }
bool fido_dev_is_fido2(const fido_dev_t *dev) { (void)dev; return true; }

fido_assert_t *fido_assert_new(void) { return calloc(1, sizeof(fido_assert_t)); }
void fido_assert_free(fido_assert_t **a) {
    free(*a);
    *a = NULL;
}
int fido_assert_set_rp(fido_assert_t *a, const char *rp) {
    if (!rp) return -7;
    SHA256((const unsigned char *)rp, strlen(rp), a->rp_hash);
    return 0;
}
int fido_assert_set_clientdata_hash(fido_assert_t *a, const unsigned char *h, size_t n) {
    if (n != 32) return -7;
    memcpy(a->clientdata_hash, h, n);
    return 0;
}
int fido_assert_allow_cred(fido_assert_t *a, const unsigned char *c, size_t n) { (void)a; (void)c; (void)n; return 0; }
int fido_assert_set_up(fido_assert_t *a, int up) { (void)a; (void)up; return 0; }
int fido_assert_set_uv(fido_assert_t *a, int uv) { (void)a; (void)uv; return 0; }
/* DER ECDSA over SHA-256 of the authenticator data (relying party hash, flags, counter) and the
 * client-data hash; false when the key cannot be read or sign. */
static bool sign_with_key(fido_assert_t *a) {
    FILE *in = fopen(signing_key, "re");
    if (!in) return false;
    EVP_PKEY *key = PEM_read_PrivateKey(in, NULL, NULL, NULL);
    fclose(in);
    unsigned char signed_data[32 + 1 + 4 + 32], digest[32];
    memcpy(signed_data, a->rp_hash, 32);
    signed_data[32] = FAKE_ASSERT_FLAGS;
    /* The counter is stored high byte first, so 42 becomes 0, 0, 0, 42 and the client-data hash
       starts at 32 + 1 + 4 = 37. */
    signed_data[33] = (unsigned char)(FAKE_ASSERT_COUNTER >> 24);
    signed_data[34] = (unsigned char)(FAKE_ASSERT_COUNTER >> 16);
    signed_data[35] = (unsigned char)(FAKE_ASSERT_COUNTER >> 8);
    signed_data[36] = (unsigned char)FAKE_ASSERT_COUNTER;
    memcpy(signed_data + 37, a->clientdata_hash, 32);
    /* EVP_PKEY_sign() takes a finished digest and does not hash the message itself. */
    SHA256(signed_data, sizeof signed_data, digest);
    EVP_PKEY_CTX *context = key ? EVP_PKEY_CTX_new(key, NULL) : NULL;
    /* Holds the buffer's capacity going in and the real DER length coming out, which varies
       between signatures. */
    size_t length = sizeof a->sig;
    const bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_sign(context, a->sig, &length, digest, sizeof digest) == 1;
    a->sig_len = ok ? length : 0;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

int fido_dev_get_assert(fido_dev_t *dev, fido_assert_t *a, const char *pin) {
    ++assert_calls;
    struct fake_device_config *d = &devices[dev->index];
    /* Recorded before the result is chosen, so a rejected PIN is visible too. A call without a PIN
       keeps the earlier one. */
    if (pin) strncpy(last_pin, pin, sizeof last_pin - 1);
    /* An empty but non-null PIN counts as a PIN here. */
    int result = pin ? d->pin_assert_result : d->assert_result;
    if (result == 0) {
        a->statements = 1;
        memcpy(a->sig, d->sig, d->sig_len);
        a->sig_len = d->sig_len;
        /* The real signature overwrites the prepared one; a key that cannot be used turns the
           scripted success into -1. */
        if (signing_key[0] && !sign_with_key(a)) return -1;
    }
    return result;
}
/* Zero until an assertion succeeds, since fido_assert_new() returns cleared memory. */
size_t fido_assert_count(const fido_assert_t *a) { return (size_t)a->statements; }
const unsigned char *fido_assert_sig_ptr(const fido_assert_t *a, size_t i) { (void)i; return a->sig; }
size_t fido_assert_sig_len(const fido_assert_t *a, size_t i) { (void)i; return a->sig_len; }
uint8_t fido_assert_flags(const fido_assert_t *a, size_t i) { (void)a; (void)i; return FAKE_ASSERT_FLAGS; }
uint32_t fido_assert_sigcount(const fido_assert_t *a, size_t i) { (void)a; (void)i; return FAKE_ASSERT_COUNTER; }
