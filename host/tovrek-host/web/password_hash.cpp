// Password hashes and random tokens of the web server, all from OpenSSL.
#include "host/tovrek-host/web/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "host/tovrek-host/web/web_settings.h"

namespace tovrek::host::web {

namespace {

// Hashing and verifying both run through here, so a stored hash can only be matched with the same
// password, salt and iteration count. The out buffer must have room for kHashBytes.
bool Derive(const std::string &password, const uint8_t *salt, uint32_t iterations, uint8_t *out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(kSaltBytes), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

}  // namespace

bool HashPassword(const std::string &password, uint32_t iterations, WebUser *user) {
    // Zero iterations are refused before the salt is touched. On false the user's hash has not
    // been filled for this password, so the record must not be stored.
    if (iterations == 0 || RAND_bytes(user->salt, static_cast<int>(kSaltBytes)) != 1) {
        return false;
    }
    user->iterations = iterations;
    return Derive(password, user->salt, iterations, user->hash);
}

bool VerifyPassword(const WebUser &user, const std::string &password) {
    // A record with absurd iterations would hold a request thread for minutes.
    if (user.iterations == 0 || user.iterations > 10'000'000) {
        return false;
    }
    uint8_t derived[kHashBytes];
    if (!Derive(password, user.salt, user.iterations, derived)) {
        return false;
    }
    const bool same = CRYPTO_memcmp(derived, user.hash, kHashBytes) == 0;
    // The derived bytes are wiped on a match and on a mismatch alike, so they do not stay behind
    // on the stack.
    OPENSSL_cleanse(derived, sizeof derived);
    return same;
}

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        return "";
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char c : raw) {
        // High half first: the byte 0x3f becomes "3f", so 32 bytes give 64 characters.
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

}  // namespace tovrek::host::web
