// The Blowfish block cipher (16 rounds, the published F-function and key schedule) over
// initial tables supplied by the caller instead of the published constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrek::system {

// Owned by one thread at a time; holds no shared state.
class Blowfish {
public:
    static constexpr int kRounds = 16;
    static constexpr int kPEntries = kRounds + 2;
    static constexpr int kSBoxEntries = 256;

    // Loads the initial P-array and the four S-boxes (S-box 1 takes bits 24 to 31 of the
    // F-function input, S-box 4 bits 0 to 7), then runs the key schedule with the key bytes,
    // cycling through them. keyLength must not be 0.
    void Initialise(const uint32_t (&initialP)[kPEntries],
                    const uint32_t (&initialS)[4][kSBoxEntries], const uint8_t *key,
                    size_t keyLength);

    void Encipher(uint32_t *left, uint32_t *right) const;
    void Decipher(uint32_t *left, uint32_t *right) const;

private:
    uint32_t F(uint32_t x) const;

    uint32_t p[kPEntries] = {};
    uint32_t s[4][kSBoxEntries] = {};
};

}  // namespace tovrek::system
