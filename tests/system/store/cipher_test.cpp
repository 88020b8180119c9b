// The cipher of the settings store: Blowfish against the published test vectors with tables
// loaded through the six key-table values, the permutation passes and the blob layout.
#include <algorithm>
#include <cstring>
#include <random>

#include "tests/system/store/store_test_support.h"

namespace tovrek::system {
namespace {

// The published initial tables are the hexadecimal digits of pi's fraction: P-array first,
// then the four S-boxes. Computed here as pi = 16 atan(1/5) - 4 atan(1/239) in fixed point
// with 32-bit words (word 0 the integer part) and two guard words.
class PiDigits {
public:
    // Counts 18 P-array words and four S-boxes of 256 words, 1042 in all. StorePublishedTables
    // relies on this order when it slices the words.
    static constexpr size_t kTableWords = 18 + 4 * 256;

    // Computes both arctangents at full width, scales them by 16 and 4 and subtracts. The minuend
    // is the larger (about 3.158 against 0.017), so the final borrow is zero.
    PiDigits() {
        std::vector<uint32_t> a = Atan(5);
        std::vector<uint32_t> b = Atan(239);
        MulSmall(&a, 16);
        MulSmall(&b, 4);
        Sub(&a, b);
        // Skips word 0, which holds the integer part 3, and leaves off the two guard words, whose
        // low bits carry the accumulated rounding error.
        words.assign(a.begin() + 1, a.begin() + 1 + kTableWords);
    }
    std::vector<uint32_t> words;

private:
    // One integer word, 1042 table words and two guard words make 1045. The series for 1/5 runs to
    // several thousand terms, each cut off below the last word, and 64 guard bits keep that error
    // out of the table.
    static constexpr size_t kWords = 1 + kTableWords + 2;

    // Long division from the most significant word down, in place and rounding towards zero. The
    // remainder stays below the divisor, so the 64-bit intermediate cannot overflow and each
    // quotient fits in 32 bits. The divisor must not be zero.
    static void DivSmall(std::vector<uint32_t> *a, uint32_t divisor) {
        uint64_t remainder = 0;
        for (uint32_t &word : *a) {
            uint64_t current = (remainder << 32) | word;
            word = static_cast<uint32_t>(current / divisor);
            remainder = current % divisor;
        }
    }
    static void MulSmall(std::vector<uint32_t> *a, uint32_t factor) {
        uint64_t carry = 0;
        // Runs from the least significant word up so that the carry reaches the next higher word.
        // The index is tested before it is decremented, which lets an unsigned counter stop after
        // element 0.
        for (size_t i = a->size(); i-- > 0;) {
            uint64_t current = static_cast<uint64_t>((*a)[i]) * factor + carry;
            (*a)[i] = static_cast<uint32_t>(current);
            carry = current >> 32;
        }
    }
    static void Add(std::vector<uint32_t> *a, const std::vector<uint32_t> &b) {
        uint64_t carry = 0;
        for (size_t i = a->size(); i-- > 0;) {
            uint64_t current = static_cast<uint64_t>((*a)[i]) + b[i] + carry;
            (*a)[i] = static_cast<uint32_t>(current);
            carry = current >> 32;
        }
    }
    // Subtracts in place; b must have at least as many words as a, and must not be larger in
    // value.
    static void Sub(std::vector<uint32_t> *a, const std::vector<uint32_t> &b) {
        int64_t borrow = 0;
        for (size_t i = a->size(); i-- > 0;) {
            int64_t current = static_cast<int64_t>((*a)[i]) - b[i] - borrow;
            // A negative difference borrows 2^32 from the next higher word: 0 - 1 gives -1, is
            // stored as 0xFFFFFFFF and leaves a borrow of 1.
            borrow = current < 0 ? 1 : 0;
            (*a)[i] = static_cast<uint32_t>(current + (borrow << 32));
        }
    }
    static bool IsZero(const std::vector<uint32_t> &a) {
        for (uint32_t word : a) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }
    // Sums atan(1/x) = 1/x - 1/(3x^3) + 1/(5x^5) - ... in fixed point. It needs x of at least 2,
    // or the powers never shrink to zero, and x * x must fit in 32 bits; 239 gives 57121.
    static std::vector<uint32_t> Atan(uint32_t x) {
        std::vector<uint32_t> power(kWords, 0);
        power[0] = 1;
        DivSmall(&power, x);
        std::vector<uint32_t> sum = power;
        for (uint32_t k = 1;; ++k) {
            DivSmall(&power, x * x);
            // Ends the series once the power has been truncated to zero, because each later term
            // would be zero as well.
            if (IsZero(power)) {
                return sum;
            }
            // Divides a copy, since the undivided power is needed to form the next one.
            std::vector<uint32_t> term = power;
            DivSmall(&term, 2 * k + 1);
            // Signs alternate: k = 1 subtracts the term divided by 3, k = 2 adds the one divided
            // by 5.
            if (k % 2 == 1) {
                Sub(&sum, term);
            } else {
                Add(&sum, term);
            }
        }
    }
};

// The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t LoadLe(const uint8_t *b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
void StoreLe(uint8_t *b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A key-table value as the store keeps it: filler, payload at 128, filler, checksum, then the
// descending pass.
std::vector<uint8_t> StoredRegion(size_t size, const std::vector<uint8_t> &payload,
                                  std::mt19937 *random) {
    std::vector<uint8_t> region(size);
    for (uint8_t &b : region) {
        b = static_cast<uint8_t>((*random)());
    }
    // The size must leave room for the checksum after the payload. The 18 P words, for instance,
    // take bytes 128 to 199 of a 224-byte region.
    std::memcpy(region.data() + 128, payload.data(), payload.size());
    // The checksum covers the filler and must be set before the bytes are permuted. A reader
    // undoes the steps in reverse: ascending pass first, then the check.
    store_format::SetChecksum(region.data(), size);
    store_format::PermuteDescending(region.data(), size);
    return region;
}

std::vector<uint8_t> WordsLe(const uint32_t *words, size_t count) {
    std::vector<uint8_t> bytes(count * 4);
    for (size_t i = 0; i < count; ++i) {
        StoreLe(bytes.data() + 4 * i, words[i]);
    }
    return bytes;
}

// Stores the published tables and an 8-byte key (repeated to fill the 56 key bytes, which the
// key schedule's cycling makes the same as the 8-byte key).
void StorePublishedTables(const PiDigits &pi, uint64_t key8) {
    // The fixed seed repeats the same filler on each call, so the vectors differ only through the
    // key.
    std::mt19937 random(7);
    const uint32_t *words = pi.words.data();
    WriteRaw("KORVA", "Binary2", StoredRegion(224, WordsLe(words, 18), &random));
    // S-boxes 0 to 3 live in these values in this order, which is not numerical. Swapping two
    // names would load the wrong boxes and fail the vectors.
    const char *boxes[] = {"Binary6", "Binary4", "Binary3", "Binary7"};
    for (int box = 0; box < 4; ++box) {
        WriteRaw("KORVA", boxes[box],
                 StoredRegion(1176, WordsLe(words + 18 + 256 * box, 256), &random));
    }
    std::vector<uint8_t> key(56);
    for (size_t i = 0; i < key.size(); ++i) {
        // Takes the key's most significant byte first: 0x0123456789ABCDEF gives 0x01 at index 0,
        // 0xEF at index 7 and 0x01 again at index 8.
        key[i] = static_cast<uint8_t>(key8 >> (56 - 8 * (i % 8)));
    }
    WriteRaw("KORVA", "Binary5", StoredRegion(208, key, &random));
}

class Cipher : public StoreTest {};

struct Vector {
    uint64_t key, plain, cipher;
};

TEST_F(Cipher, BlowfishWithPublishedTablesMatchesPublishedVectors) {
    const PiDigits pi;
    // Checks both ends of the P-array, the start of the first S-box and the very last word, so an
    // arithmetic mistake shows up here and not as a cipher mismatch. The last word is the one most
    // exposed to rounding error.
    ASSERT_EQ(pi.words[0], 0x243F6A88u);
    ASSERT_EQ(pi.words[17], 0x8979FB1Bu);
    ASSERT_EQ(pi.words[18], 0xD1310BA6u);
    ASSERT_EQ(pi.words.back(), 0x3AC372E6u);

    const Vector vectors[] = {
        {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
        {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
        {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
        {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
        {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
    };
    // One store serves all the vectors while the tables are replaced beneath it, so the later keys
    // match only if it picks up the stored values again.
    SettingsStore store;
    for (const Vector &v : vectors) {
        StorePublishedTables(pi, v.key);
        // The store's blocks are two little-endian words, left first; the vectors are written
        // as big-endian 64-bit numbers, left word first.
        uint8_t block[8];
        StoreLe(block, static_cast<uint32_t>(v.plain >> 32));
        StoreLe(block + 4, static_cast<uint32_t>(v.plain));
        store.CipherBlocks(block, sizeof block, true);
        uint64_t result = uint64_t(LoadLe(block)) << 32 | LoadLe(block + 4);
        EXPECT_EQ(result, v.cipher) << std::hex << "key " << v.key;
        // Deciphers the same block in place, which must restore the plain text under the same key.
        store.CipherBlocks(block, sizeof block, false);
        EXPECT_EQ(uint64_t(LoadLe(block)) << 32 | LoadLe(block + 4), v.plain);
    }
    EXPECT_EQ(ErrorLog(), "") << "the stored tables pass their checksums";

    // Every cipher use rewrites the tables: new filler, same payload.
    std::vector<uint8_t> p = ReadRaw("KORVA", "Binary2");
    ASSERT_EQ(p.size(), 224u);
    // The tables are stored after a descending pass, so the ascending pass has to restore the byte
    // order before the checksum or payload can be read.
    store_format::PermuteAscending(p.data(), p.size());
    EXPECT_TRUE(store_format::VerifyChecksum(p.data(), p.size()));
    EXPECT_EQ(LoadLe(p.data() + 128), 0x243F6A88u);
}

TEST(Permutation, PassesMatchTheExampleAndUndoEachOther) {
    std::string abc = "abc";
    store_format::PermuteAscending(reinterpret_cast<uint8_t *>(abc.data()), abc.size());
    EXPECT_EQ(abc, "acb");
    abc = "abc";
    store_format::PermuteDescending(reinterpret_cast<uint8_t *>(abc.data()), abc.size());
    EXPECT_EQ(abc, "cba");

    std::mt19937 random(12345);
    // Covers tiny buffers as well as the sizes of stored key tables (208, 224, 1176) and of some
    // record blobs (424, 1280).
    for (size_t size : {1u, 2u, 3u, 7u, 8u, 208u, 224u, 424u, 1176u, 1280u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> original(size);
            for (uint8_t &b : original) {
                b = static_cast<uint8_t>(random());
            }
            std::vector<uint8_t> buffer = original;
            store_format::PermuteAscending(buffer.data(), size);
            store_format::PermuteDescending(buffer.data(), size);
            ASSERT_EQ(buffer, original) << size;
            // Starts again with the descending pass, so that the passes are shown to undo each
            // other in both orders.
            store_format::PermuteDescending(buffer.data(), size);
            // Very short buffers may come out unchanged, as a single byte must, so movement is
            // demanded only of longer ones.
            if (size > 8) {
                EXPECT_NE(buffer, original) << "a pass over random bytes moves something";
            }
            store_format::PermuteAscending(buffer.data(), size);
            ASSERT_EQ(buffer, original) << size;
        }
    }
}

TEST_F(Cipher, WriteBlobStoresTheDocumentedLayout) {
    SettingsStore store;
    std::vector<uint8_t> record(336);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i + 1);
    }
    const std::vector<uint8_t> copy = record;
    EXPECT_TRUE(store.WriteBlob("CAM32\\4", "Binary2", record.data(), static_cast<DWORD>(record.size())));
    EXPECT_EQ(record, copy) << "the caller's record is not changed";

    std::vector<uint8_t> blob = ReadRaw("CAM32\\4", "Binary2");
    // 128 filler bytes, 8 header bytes, 336 record bytes and a 4-byte checksum make 476, which
    // rounds up to 480 for whole 8-byte cipher blocks.
    ASSERT_EQ(blob.size(), 480u);
    // Record blobs use the opposite pass from the key tables: written ascending, undone
    // descending. Only then can the blocks be deciphered, and the checksum is checked last, on the
    // plain bytes.
    store_format::PermuteDescending(blob.data(), blob.size());
    store.CipherBlocks(blob.data(), blob.size(), false);
    EXPECT_TRUE(store_format::VerifyChecksum(blob.data(), blob.size()));
    EXPECT_EQ(LoadLe(blob.data() + 128), 336u);
    EXPECT_EQ(LoadLe(blob.data() + 132), 0u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), blob.begin() + 136));
    // The padding runs from 472 to 475; the last four bytes hold the checksum.
    for (size_t i = 136 + 336; i < 480 - 4; ++i) {
        ASSERT_EQ(blob[i], 0) << "padding at " << i;
    }
    // The write above also stored the six key-table values, whose sizes are fixed.
    for (const char *name : {"Binary2", "Binary6", "Binary4", "Binary3", "Binary7", "Binary5"}) {
        size_t expected = std::string(name) == "Binary2" ? 224
                          : std::string(name) == "Binary5" ? 208
                                                           : 1176;
        EXPECT_EQ(ReadRaw("KORVA", name).size(), expected) << name;
    }
    struct Size {
        size_t record, blob;
    };
    // Each size is record + 140 rounded up to a multiple of 8. 1136 gives 1276 and so 1280, 1140
    // gives exactly 1280, and an empty record still takes 144.
    for (Size s : {Size{1136, 1280}, Size{336, 480}, Size{280, 424}, Size{1140, 1280},
                   Size{616, 760}, Size{0, 144}}) {
        EXPECT_EQ(store_format::BlobSize(s.record), s.blob) << s.record;
    }
}

}  // namespace
}  // namespace tovrek::system
