// Salted password hashes (PBKDF2-HMAC-SHA256 through OpenSSL) and the random bytes of salts,
// session ids and form tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovrek::host::web {

struct WebUser;

// Enough that a stolen record costs an attacker real time per guess, little enough that a
// login on a small computer answers within a fraction of a second.
constexpr uint32_t kPasswordIterations = 200000;

// Fills the user's salt (fresh random bytes), iterations and hash; false when OpenSSL fails.
bool HashPassword(const std::string &password, uint32_t iterations, WebUser *user);
// Compares in constant time; false for a user whose record holds no hash.
bool VerifyPassword(const WebUser &user, const std::string &password);
// Bytes of the system's random generator as lower-case hex; "" when it fails.
std::string RandomHex(size_t bytes);

}  // namespace tovrek::host::web
