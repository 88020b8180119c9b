// The tests' own reading of JPEG bytes with libjpeg's decoder, independent of the product's
// pictures, live frames and camera decoders that the tests check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::test {

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // red, green, blue; top row first
    long warnings = 0;         // libjpeg's warnings: a stream cut short is one
};

// Decodes bytes; false when libjpeg gives up on them.
bool DecodeJpeg(const std::string &bytes, DecodedJpeg *picture);

}  // namespace tovrek::test
