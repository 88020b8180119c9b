// Blowfish rounds and key schedule.
#include "system/blowfish.h"

#include <cstring>
#include <utility>

namespace tovrek::system {

// Encrypts and decrypts 64-bit blocks, passed as two 32-bit halves that are changed in place, with
// tables that depend on the key. Initialise must run first, as both directions read the tables it
// fills; it copies the caller's tables afresh, so a later call replaces the key completely. The
// schedule mixes the key into the P-array and then overwrites both tables with the output of
// Encipher.
void Blowfish::Initialise(const uint32_t (&initialP)[kPEntries],
                          const uint32_t (&initialS)[4][kSBoxEntries], const uint8_t *key,
                          size_t keyLength) {
    std::memcpy(p, initialP, sizeof p);
    std::memcpy(s, initialS, sizeof s);
    size_t next = 0;
    for (uint32_t &entry : p) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            // Key bytes enter high byte first, and the position carries on across words: a
            // three-byte key A B C gives A B C A, then B C A B.
            word = (word << 8) | key[next];
            next = (next + 1) % keyLength;
        }
        entry ^= word;
    }
    uint32_t left = 0;
    uint32_t right = 0;
    // Each call encrypts the previous result with the entries replaced so far, so neither the
    // order nor the carried halves may change.
    for (int i = 0; i < kPEntries; i += 2) {
        Encipher(&left, &right);
        p[i] = left;
        p[i + 1] = right;
    }
    for (auto &box : s) {
        for (int i = 0; i < kSBoxEntries; i += 2) {
            Encipher(&left, &right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

uint32_t Blowfish::F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
}

void Blowfish::Encipher(uint32_t *left, uint32_t *right) const {
    uint32_t l = *left;
    uint32_t r = *right;
    for (int i = 0; i < kRounds; ++i) {
        l ^= p[i];
        r ^= F(l);
        std::swap(l, r);
    }
    // Undoes the swap of the last round, which the final two XORs expect.
    std::swap(l, r);
    r ^= p[kRounds];
    l ^= p[kRounds + 1];
    *left = l;
    *right = r;
}

void Blowfish::Decipher(uint32_t *left, uint32_t *right) const {
    uint32_t l = *left;
    uint32_t r = *right;
    // The same rounds with the P-array taken backwards, entries 17 to 2, then 1 and 0.
    for (int i = kRounds + 1; i > 1; --i) {
        l ^= p[i];
        r ^= F(l);
        std::swap(l, r);
    }
    std::swap(l, r);
    r ^= p[1];
    l ^= p[0];
    *left = l;
    *right = r;
}

}  // namespace tovrek::system
