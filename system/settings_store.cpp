// The settings store: blobs, key tables, the global record and the state-change signal.
#include "system/settings_store.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/state_dirs.h"
#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"
#include "system/blowfish.h"
#include "system/global_codes.h"
#include "system/install_paths.h"
#include "system/log_append.h"

namespace tovrek::system {

namespace {

// Keeps settings as enciphered registry values. A write lays out filler, length, record and
// checksum, enciphers them in 8-byte blocks and permutes the bytes; a read undoes these steps in
// reverse and sorts the outcome into missing, damaged, foreign or failed. The cipher is rebuilt
// for each use from six key-table values, under a mutex shared between processes, and an
// enciphering use writes those tables back. Access to the global record runs between a lock that
// reloads it and a release. Damage found on the way goes to the error log once per cause.
uint32_t LoadLe32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void StoreLe32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Covers everything except the last four bytes, where the checksum itself lives: for size 16 it
// adds bytes 0 to 11. Writing the test as i + 4 < size avoids size - 4, which would wrap around
// for sizes below 4.
uint32_t SumOfBytes(const uint8_t *bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

// One step of the permutation at position i; it never moves bytes[i] itself, which is what
// makes the two passes each other's inverse.
void PermutationStep(uint8_t *bytes, size_t size, size_t i) {
    // Signed arithmetic is needed because position - c can be negative; in size_t it would wrap
    // and give another index.
    const auto n = static_cast<int64_t>(size);
    const auto position = static_cast<int64_t>(i);
    const int64_t c = bytes[i];
    // Both indexes come from the value at i. With size 10, i = 2 and value 4, p is 6, r is -2 and
    // q is 8, so bytes 6 and 8 change places. With i = 7 and value 5, p is 2, r is 2 and q is 5. A
    // value of 0 gives p equal to i, and nothing moves.
    const int64_t p = (position + c) % n;
    const int64_t r = (position - c) % n;  // truncated toward zero: the sign of i - c
    const int64_t q = r < 0 ? n + r : position - r;
    if (p != position && q != position) {
        std::swap(bytes[p], bytes[q]);
    }
}

// The two parts are joined without adding a separator; a null subkey names the root itself.
std::string SettingsPath(const char *subkey) {
    return std::string(kSettingsRootKey) + (subkey != nullptr ? subkey : "");
}

// Each block is processed on its own, with no chaining, and its halves are little-endian on any
// machine. A tail shorter than 8 bytes is left as it is, so callers need sizes that are multiples
// of 8; ReadStored refuses others.
void RunBlocks(const Blowfish &cipher, uint8_t *data, size_t size, bool encipher) {
    for (size_t offset = 0; offset + 8 <= size; offset += 8) {
        uint32_t left = LoadLe32(data + offset);
        uint32_t right = LoadLe32(data + offset + 4);
        if (encipher) {
            cipher.Encipher(&left, &right);
        } else {
            cipher.Decipher(&left, &right);
        }
        StoreLe32(data + offset, left);
        StoreLe32(data + offset + 4, right);
    }
}

}  // namespace

}  // namespace tovrek::system

namespace tovrek::system::store_format {

// Blobs are stored after this pass and read through PermuteDescending, while the key tables are
// stored after the descending pass and read through this one. Exchanging the passes on one side
// only makes existing values unreadable.
void PermuteAscending(uint8_t *bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        PermutationStep(bytes, size, i);
    }
}

void PermuteDescending(uint8_t *bytes, size_t size) {
    // Counting from size down to 1 and using i - 1 reaches position 0 without an unsigned counter
    // dropping below zero; size 0 does nothing.
    for (size_t i = size; i > 0; --i) {
        PermutationStep(bytes, size, i - 1);
    }
}

// Call this after the last change to the other bytes and before enciphering or permuting. Fewer
// than four bytes cannot hold a sum; they stay unchanged here and VerifyChecksum refuses them.
void SetChecksum(uint8_t *bytes, size_t size) {
    if (size >= 4) {
        StoreLe32(bytes + size - 4, SumOfBytes(bytes, size));
    }
}

bool VerifyChecksum(const uint8_t *bytes, size_t size) {
    return size >= 4 && LoadLe32(bytes + size - 4) == SumOfBytes(bytes, size);
}

}  // namespace tovrek::system::store_format

namespace tovrek::system {

// These values answer the getters until a first read succeeds, because ReadRecord leaves its
// buffer alone on failure. The memset also clears any padding, which is stored along with the
// fields.
GlobalRecord DefaultGlobalRecord() {
    GlobalRecord record;
    std::memset(&record, 0, sizeof record);
    record.systemMode = kModeRestart;
    return record;
}

// One use of the cipher: from the key-table load (the table mutex taken, the six regions read
// and the key schedule run) to the key-table save (the regions written back with new filler in
// one transaction, the mutex released). The regions live only for the use, so that threads
// sharing a store share nothing in memory.
class SettingsStore::CipherUse {
public:
    // A use that only deciphers leaves the stored tables as they are: a reader never writes,
    // so read-only commands work on a store they may not write and never race a writer.
    CipherUse(SettingsStore &owner, bool save) : store(owner), saveTables(save) {
        // The mutex must be held before the tables are read, so that no other writer replaces them
        // between this load and the save. holdsMutex stays false when the wait fails, and the
        // destructor then releases nothing.
        if (store.tableMutex.IsValid()) {
            holdsMutex = store.WaitForRecordMutex(store.tableMutex.Get(), kScrambleMutexName);
        }
        Load();
    }
    // The order matters: the tables are saved while the mutex is still held, the result is handed
    // over next, and the mutex goes last. For a use that only deciphers, the reported result is
    // false because nothing was saved.
    ~CipherUse() {
        if (saveTables) {
            saved = Save();
        }
        if (saveResult != nullptr) {
            *saveResult = saved;
        }
        if (holdsMutex) {
            ReleaseMutex(store.tableMutex.Get());
        }
    }
    // A copy would save the tables and release the mutex a second time.
    CipherUse(const CipherUse &) = delete;
    CipherUse &operator=(const CipherUse &) = delete;

    const Blowfish &Cipher() const { return cipher; }
    // Where the destructor tells whether the key tables were stored: a blob enciphered with
    // tables that never reached the store cannot be read back.
    void ReportSaveTo(bool *result) { saveResult = result; }

private:
    // Each region begins with 128 bytes of filler, followed by its payload, and ends with its
    // checksum. In the key region of 208 bytes the payload takes bytes 128 to 183 and the checksum
    // bytes 204 to 207.
    static constexpr size_t kPayloadOffset = 128;
    struct Region {
        const char *valueName;
        size_t size;
        // Holds the stored, permuted form while it is read or written, and the plain form in
        // between.
        std::vector<uint8_t> bytes;
    };

    void Load() {
        platform::UniqueHkey key;
        std::string path = SettingsPath(kGlobalRecordKey);
        // A key that cannot be opened leaves the handle null: every table is then fresh.
        static_cast<void>(
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.Out()));
        for (Region &region : regions) {
            // Fresh random tables in their stored form, so that a missing value leaves a
            // region that passes its checksum.
            region.bytes.assign(region.size, 0);
            store.FillRandom(region.bytes.data(), region.size);
            store_format::SetChecksum(region.bytes.data(), region.size);
            store_format::PermuteDescending(region.bytes.data(), region.size);
            DWORD type = 0;
            DWORD size = 0;
            // The first query fetches only type and size. A value of another type or longer than
            // the region is passed over, and the fresh table stays. A shorter one replaces just
            // the beginning, which the checksum below will normally show.
            if (key.IsValid() &&
                RegQueryValueExA(key.Get(), region.valueName, nullptr, &type, nullptr, &size) ==
                    ERROR_SUCCESS &&
                type == REG_BINARY && size <= region.size) {
                RegQueryValueExA(key.Get(), region.valueName, nullptr, &type, region.bytes.data(),
                                 &size);
            }
            // The permutation works in place, so a copy of the bytes as found is kept; the damage
            // report takes its digest from them.
            std::vector<uint8_t> stored = region.bytes;
            store_format::PermuteAscending(region.bytes.data(), region.size);
            // A failed check is reported, but loading goes on with these bytes. Whether they
            // decipher a blob is then decided by that blob's own checksum.
            if (!store_format::VerifyChecksum(region.bytes.data(), region.size)) {
                store.ReportDamageOnce(SettingsPath(kGlobalRecordKey) + "\\" + region.valueName,
                                       stored.data(), stored.size());
            }
        }
        uint32_t initialP[Blowfish::kPEntries];
        uint32_t initialS[4][Blowfish::kSBoxEntries];
        for (int i = 0; i < Blowfish::kPEntries; ++i) {
            // Entries are 4 bytes each, so entry 3 is read from offset 128 + 12 = 140.
            initialP[i] = LoadLe32(regions[0].bytes.data() + kPayloadOffset + 4 * i);
        }
        for (int box = 0; box < 4; ++box) {
            const uint8_t *payload = regions[1 + box].bytes.data() + kPayloadOffset;
            for (int i = 0; i < Blowfish::kSBoxEntries; ++i) {
                initialS[box][i] = LoadLe32(payload + 4 * i);
            }
        }
        // The stored P-array and S-boxes are the starting values of the key schedule, so a blob
        // can be read only with all six regions as they were when it was written.
        cipher.Initialise(initialP, initialS, regions[5].bytes.data() + kPayloadOffset, kKeySize);
    }

    bool Save() {
        // The batch is opened before the key is created or written, so that the six values belong
        // to one unit: a mix of old and new tables must not remain.
        RegistryBatch batch(HKEY_LOCAL_MACHINE);
        platform::UniqueHkey key;
        std::string path = SettingsPath(kGlobalRecordKey);
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.Out(), nullptr) != ERROR_SUCCESS) {
            batch.Cancel();
            return false;
        }
        bool stored = true;
        for (Region &region : regions) {
            // Only the filler changes; the payload stays as loaded, so blobs written earlier
            // remain readable. The checksum covers the filler and is therefore computed anew, and
            // the permutation comes last because it moves the checksum bytes too.
            store.FillRandom(region.bytes.data(), kPayloadOffset);
            store_format::SetChecksum(region.bytes.data(), region.size);
            store_format::PermuteDescending(region.bytes.data(), region.size);
            if (RegSetValueExA(key.Get(), region.valueName, 0, REG_BINARY, region.bytes.data(),
                               static_cast<DWORD>(region.size)) != ERROR_SUCCESS) {
                stored = false;
            }
        }
        if (!stored) {
            batch.Cancel();
        }
        // Commit stands first in the condition so that it runs even after a cancel; the answer is
        // true only if every write and the commit succeeded.
        return batch.Commit() == ERROR_SUCCESS && stored;
    }

    static constexpr size_t kKeySize = 56;
    SettingsStore &store;
    const bool saveTables;
    bool holdsMutex = false;
    bool saved = false;
    bool *saveResult = nullptr;
    // Load and save order; payloads: P-array, S-boxes 1 to 4, the key.
    std::array<Region, 6> regions{{{"Binary2", 224, {}},
                                   {"Binary6", 1176, {}},
                                   {"Binary4", 1176, {}},
                                   {"Binary3", 1176, {}},
                                   {"Binary7", 1176, {}},
                                   {"Binary5", 208, {}}}};
    Blowfish cipher;
};

SettingsStore::SettingsStore() : globalRecord(DefaultGlobalRecord()) {
    static_assert(rounds == Blowfish::kRounds);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The process id is mixed in with both halves of the clock value, so that two processes
    // starting at the same instant still get different seeds.
    std::seed_seq seed{static_cast<uint32_t>(now.count()),
                       static_cast<uint32_t>(static_cast<uint64_t>(now.count()) >> 32),
                       static_cast<uint32_t>(::getpid())};
    random.seed(seed);

    tableMutex.Reset(OpenOrCreateMutex(kScrambleMutexName));
    globalMutex.Reset(OpenOrCreateMutex(kGlobalMutexName));
    if (!globalMutex.IsValid()) {
        // The store goes on without the lock, as it always has; the user is told once.
        ShowLastErrorMessage(kMutexErrorCaption);
    }
    if (osVersion.IsNtFamily()) {
        // Unlike OpenOrCreateSharedMutex, this step also secures a mutex that already existed,
        // which OpenOrCreateMutex does not tell apart from a new one. A failure is shown, but the
        // mutex stays in use.
        for (HANDLE mutex : {tableMutex.Get(), globalMutex.Get()}) {
            if (mutex != nullptr && !SecureSharedObject(osVersion, mutex)) {
                ShowLastErrorMessage(kSecureErrorCaption);
            }
        }
    }
}

SettingsStore::~SettingsStore() = default;

HANDLE SettingsStore::OpenOrCreateMutex(const char *plainName) {
    std::string name = SharedObjectName(osVersion, plainName);
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    if (mutex == nullptr) {
        mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    }
    return mutex;
}

void SettingsStore::FillRandom(uint8_t *bytes, size_t size) {
    // The generator's state is shared by all threads using this store, and drawing from it changes
    // that state. One lock covers the whole fill.
    platform::MutexLocker guard(randomLock);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(random() >> 24);
    }
}

void SettingsStore::CipherBlocks(uint8_t *data, size_t size, bool encipher) {
    // The encipher flag doubles as the save flag: enciphering writes the key tables back when the
    // use ends, while deciphering leaves the registry unchanged.
    CipherUse use(*this, encipher);
    RunBlocks(use.Cipher(), data, size, encipher);
}

bool SettingsStore::WriteBlob(const char *subkey, const char *name, const void *record,
                              DWORD length) {
    // A null record is accepted only together with length 0, which stores an empty record.
    if (record == nullptr && length > 0) {
        return false;
    }
    const size_t size = store_format::BlobSize(length);
    // Starting from zeros gives any bytes between the record and the checksum a fixed value; they
    // are part of the sum.
    std::vector<uint8_t> blob(size, 0);
    FillRandom(blob.data(), store_format::kBlobFillerSize);
    StoreLe32(blob.data() + store_format::kBlobLengthOffset, length);
    if (length > 0) {
        std::memcpy(blob.data() + store_format::kBlobRecordOffset, record, length);
    }
    // The reader checks the sum after deciphering, so it has to be set on the plain bytes, once
    // filler, length and record are all in place.
    store_format::SetChecksum(blob.data(), size);
    bool tablesStored = false;
    {
        // The tables are saved by the destructor at the closing brace, so tablesStored means
        // nothing before that. The block also ends this use's hold on the table mutex before the
        // blob itself is written.
        CipherUse use(*this, true);
        use.ReportSaveTo(&tablesStored);
        RunBlocks(use.Cipher(), blob.data(), size, true);
        store_format::PermuteAscending(blob.data(), size);
    }
    platform::UniqueHkey key;
    std::string path = SettingsPath(subkey);
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.Out(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // True requires both writes: the value, and the tables it was enciphered with.
    return RegSetValueExA(key.Get(), name, 0, REG_BINARY, blob.data(), static_cast<DWORD>(size)) ==
               ERROR_SUCCESS &&
           tablesStored;
}

// Fills *record only for kRead. An absent key or value is kMissing, while other registry errors
// are kFailed, so that a caller can tell "never stored" from "could not look". The capacity limits
// the size of the whole value, not the exact length of the record.
SettingsStore::ReadOutcome SettingsStore::ReadStored(const char *subkey, const char *name,
                                                     DWORD capacity, std::vector<uint8_t> *record) {
    platform::UniqueHkey key;
    const std::string path = SettingsPath(subkey);
    const std::string value = path + "\\" + (name != nullptr ? name : "");
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.Out());
    if (rc != ERROR_SUCCESS) {
        return rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ReadOutcome::kMissing
                                                             : ReadOutcome::kFailed;
    }
    const size_t limit = store_format::BlobSize(capacity);
    DWORD type = 0;
    DWORD size = 0;
    rc = RegQueryValueExA(key.Get(), name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) {
        return rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ||
                       rc == static_cast<LONG>(ERROR_KEY_DELETED)
                   ? ReadOutcome::kMissing
                   : ReadOutcome::kFailed;
    }
    // A value of another type, or longer than this record's blob, is not this record: a
    // plain blob read finds nothing usable, a record read of an exact kind calls it damaged.
    if (type != REG_BINARY || size > limit) {
        return ReadOutcome::kForeign;
    }
    std::vector<uint8_t> blob(size);
    // The value can change between the size query and this one, so type and size must come out the
    // same again. An empty value skips the query and is caught by the length test below.
    if (size > 0 &&
        (RegQueryValueExA(key.Get(), name, nullptr, &type, blob.data(), &size) != ERROR_SUCCESS ||
         type != REG_BINARY || size != blob.size())) {
        return ReadOutcome::kFailed;
    }
    // A value too short for the header and checksum, or not whole cipher blocks, was not
    // written by this store: it is damaged, and deciphering it would read past its end.
    if (size < store_format::kBlobOverhead || size % 8 != 0) {
        ReportDamageOnce(value, blob.data(), blob.size());
        return ReadOutcome::kDamaged;
    }
    const std::vector<uint8_t> stored = blob;
    // Undoes WriteBlob from its last step backwards: first the permutation, then the cipher, then
    // the checksum test.
    store_format::PermuteDescending(blob.data(), size);
    bool intact = false;
    {
        // The use is confined to this block so that its hold on the table mutex ends before a
        // damage report writes to the log.
        CipherUse use(*this, false);
        RunBlocks(use.Cipher(), blob.data(), size, false);
        intact = store_format::VerifyChecksum(blob.data(), size);
    }
    // The size test above guarantees that these bytes exist and that size - kBlobOverhead cannot
    // wrap. If the overhead plus 40 bytes were stored, a length up to 40 would be accepted.
    const uint32_t length = LoadLe32(blob.data() + store_format::kBlobLengthOffset);
    // The stored length must leave the record inside the value, before its checksum.
    if (!intact || length > size - store_format::kBlobOverhead) {
        ReportDamageOnce(value, stored.data(), stored.size());
        return ReadOutcome::kDamaged;
    }
    record->assign(blob.begin() + store_format::kBlobRecordOffset,
                   blob.begin() + store_format::kBlobRecordOffset + length);
    return ReadOutcome::kRead;
}

// Returns 0 for a missing, damaged, foreign, unreadable or empty record alike; use ReadRecord
// where the difference matters.
DWORD SettingsStore::ReadBlob(const char *subkey, const char *name, void *buffer, DWORD capacity) {
    if (buffer == nullptr) {
        return 0;
    }
    std::vector<uint8_t> record;
    if (ReadStored(subkey, name, capacity, &record) != ReadOutcome::kRead) {
        return 0;
    }
    // The limit in ReadStored applies to the whole value, so the record's own length is compared
    // with the buffer again and cut if it is longer.
    const DWORD count = record.size() < capacity ? static_cast<DWORD>(record.size()) : capacity;
    if (count > 0) {  // an empty record has no bytes to point at
        std::memcpy(buffer, record.data(), count);
    }
    return count;
}

// Demands exactly length bytes and writes to the buffer only for kStored. LockAndLoadGlobal relies
// on this: after a failed read the previous global record is still whole.
RecordState SettingsStore::ReadRecord(const char *subkey, const char *name, void *buffer,
                                      DWORD length) {
    if (buffer == nullptr) {
        return RecordState::kMissing;
    }
    std::vector<uint8_t> record;
    switch (ReadStored(subkey, name, length, &record)) {
        case ReadOutcome::kMissing:
            return RecordState::kMissing;
        case ReadOutcome::kDamaged:
            return RecordState::kDamaged;
        case ReadOutcome::kFailed:
            return RecordState::kUnreadable;
        case ReadOutcome::kForeign: {
            const std::string value = SettingsPath(subkey) + "\\" + (name != nullptr ? name : "");
            const std::string text =
                value + ": not a stored record of " + std::to_string(length) + " bytes";
            // Size 0 leaves the bytes out of the digest, so the text alone identifies the cause
            // and is reported once.
            ReportDamageOnce(text, reinterpret_cast<const uint8_t *>(text.data()), 0);
            return RecordState::kDamaged;
        }
        case ReadOutcome::kRead:
            break;
    }
    if (record.size() != length) {
        // It deciphers, so it was written by this store, but as another kind of record (the
        // global record or an IP record copied over a camera record): using its bytes as this
        // record would make a different camera of it.
        const std::string value = SettingsPath(subkey) + "\\" + (name != nullptr ? name : "");
        ReportDamageOnce(value + ": a record of " + std::to_string(record.size()) +
                             " bytes where " + std::to_string(length) + " belong",
                         record.data(), record.size());
        return RecordState::kDamaged;
    }
    if (length > 0) {
        std::memcpy(buffer, record.data(), length);
    }
    return RecordState::kStored;
}

bool SettingsStore::EnumSubkey(const char *subkey, DWORD index, char *name) {
    return EnumSubkeyStatus(subkey, index, name) == ERROR_SUCCESS;
}

// Passes the registry's code on, so that a caller can tell the end of the list
// (ERROR_NO_MORE_ITEMS) from a failure, which EnumSubkey cannot show.
LONG SettingsStore::EnumSubkeyStatus(const char *subkey, DWORD index, char *name) {
    if (name == nullptr) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    platform::UniqueHkey key;
    std::string path = SettingsPath(subkey);
    LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), key.Out());
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The caller's buffer must hold at least MAX_PATH characters, because no size is passed in.
    DWORD size = MAX_PATH;
    return RegEnumKeyExA(key.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

bool SettingsStore::DeleteSubkey(const char *subkey, const char *name) {
    // An empty name would stand for the opened key itself instead of a subkey.
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    platform::UniqueHkey key;
    std::string path = SettingsPath(subkey);
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), key.Out()) != ERROR_SUCCESS) {
        return false;
    }
    return RegDeleteKeyA(key.Get(), name) == ERROR_SUCCESS;
}

// Two locks are taken in a fixed order: globalRecordLock keeps out this process's threads, the
// named mutex other processes. Reloading under both picks up what others have stored. Each call
// must be followed by exactly one ReleaseGlobal or SaveAndUnlockGlobal on every path, or the next
// caller blocks.
RecordState SettingsStore::LockAndLoadGlobal() {
    globalRecordLock.lock();
    // A holder that dies leaves the mutex abandoned, which hands it on; one that is stopped
    // costs a bounded wait.
    holdsGlobalMutex =
        globalMutex.IsValid() && WaitForRecordMutex(globalMutex.Get(), kGlobalMutexName);
    return ReadRecord(kGlobalRecordKey, kGlobalRecordValue, &globalRecord, sizeof globalRecord);
}

void SettingsStore::ReleaseGlobal() {
    if (holdsGlobalMutex) {
        // The flag is shared between threads and guarded by globalRecordLock, so it is cleared
        // before that lock is given up.
        holdsGlobalMutex = false;
        ReleaseMutex(globalMutex.Get());
    }
    globalRecordLock.unlock();
}

bool SettingsStore::SaveAndUnlockGlobal() {
    // The write happens while both locks are still held, so that no other holder can change the
    // record between the load and this save.
    const bool stored =
        WriteBlob(kGlobalRecordKey, kGlobalRecordValue, &globalRecord, sizeof globalRecord);
    ReleaseGlobal();
    return stored;
}

int32_t SettingsStore::GetSystemMode() {
    LockAndLoadGlobal();
    // The value is copied before the release, since another thread may reload globalRecord right
    // afterwards.
    int32_t value = globalRecord.systemMode;
    ReleaseGlobal();
    return value;
}

int32_t SettingsStore::GetCamerasActive() {
    LockAndLoadGlobal();
    int32_t value = globalRecord.camerasActive;
    ReleaseGlobal();
    return value;
}

int32_t SettingsStore::GetSetupGateA() {
    LockAndLoadGlobal();
    int32_t value = globalRecord.setupGateA;
    ReleaseGlobal();
    return value;
}

int32_t SettingsStore::GetSetupGateB() {
    LockAndLoadGlobal();
    int32_t value = globalRecord.setupGateB;
    ReleaseGlobal();
    return value;
}

bool SettingsStore::SetCamerasActive(int32_t value) {
    LockAndLoadGlobal();
    // Stores the record even if the value is unchanged, and sends no state-change signal.
    globalRecord.camerasActive = value;
    return SaveAndUnlockGlobal();
}

bool SettingsStore::SetWaitSignal(int32_t value) {
    LockAndLoadGlobal();
    bool stored = true;
    if (globalRecord.waitSignal == value) {
        ReleaseGlobal();
    } else {
        globalRecord.waitSignal = value;
        stored = SaveAndUnlockGlobal();
    }
    // The signal goes out even if the value was already stored, unlike in SetWaitSeconds. It is
    // sent after the release, so that a woken process can read the record without waiting for this
    // one.
    SignalStateChange();
    return stored;
}

bool SettingsStore::SetWaitSeconds(int32_t value) {
    LockAndLoadGlobal();
    if (globalRecord.waitSeconds == value) {
        ReleaseGlobal();
        return true;
    }
    globalRecord.waitSeconds = value;
    const bool stored = SaveAndUnlockGlobal();
    SignalStateChange();
    return stored;
}

void SettingsStore::SignalStateChange() {
    std::string name = SharedObjectName(osVersion, kStateChangeEventName);
    const platform::UniqueHandle event(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    if (!event.IsValid()) {
        return;  // the host is not running
    }
    SetEvent(event.Get());
}

std::string SettingsStore::InstallRoot() {
    return system::InstallRoot();
}

std::string SettingsStore::BinDirectory() {
    return system::BinDirectory();
}

bool SettingsStore::WaitForRecordMutex(HANDLE mutex, const char *name) {
    const DWORD wait = WaitForSingleObject(mutex, kRecordMutexWaitMs);
    // An abandoned mutex belongs to the waiter just as a signalled one does, so both count as
    // held. On false the caller goes on unlocked and must not call ReleaseMutex.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        return true;
    }
    static std::atomic<bool> reported{false};
    // The exchange is reached only on a timeout and lets a single report through per process,
    // whichever mutex was the cause.
    if (wait == WAIT_TIMEOUT && !reported.exchange(true)) {
        const std::string text =
            std::string("Settings mutex ") + name + " held by another process for more than " +
            std::to_string(kRecordMutexWaitMs / 1000) + " s (stopped?); going on without it";
        ReportStoreError(text.c_str());
    }
    return false;
}

void SettingsStore::ReportStoreError(const char *text) {
    // The line is appended before the log window is notified, so the window finds it in the file.
    const std::string path = system::InstallRoot() + "/Data/Error.log";
    AppendLogLine(path, FormatLogLine(text != nullptr ? text : ""), FILE_SHARE_READ);
    NotifyLogWindow(kErrorLogWindowTitle, path);
}

void SettingsStore::ReportDamageOnce(const std::string &value, const uint8_t *bytes, size_t size) {
    // FNV-1a over the bytes found: the same damage read again is the same cause.
    uint64_t digest = 14695981039346656037ULL;
    for (size_t i = 0; i < size; ++i) {
        digest = (digest ^ bytes[i]) * 1099511628211ULL;
    }
    // The digest is part of the cause, so new damage in the same value is reported again, while
    // repeated reads of the same damage stay quiet.
    const std::string cause =
        platform::DurableStateDir() + "\n" + value + "\n" + std::to_string(digest);
    {
        static platform::Mutex reportedLock;
        // The set is never freed, so it stays usable while static objects are being destroyed at
        // exit.
        static auto *reported GUARDED_BY(reportedLock) = new std::set<std::string>;
        platform::MutexLocker guard(reportedLock);
        if (!reported->insert(cause).second) {
            return;
        }
    }
    const std::string text = std::string(kCryptChecksumError) + " (" + value + ")";
    ReportStoreError(text.c_str());
}

SettingsStore::Transaction::Transaction(SettingsStore &owner) : store(owner), batch(nullptr) {
    // The table mutex is held for the whole transaction. A mutex may be taken again by the thread
    // that owns it, so the CipherUse inside each WriteBlob passes at once; the transaction must
    // therefore begin, write and end on one thread.
    if (store.tableMutex.IsValid()) {
        holdsMutex = store.WaitForRecordMutex(store.tableMutex.Get(), kScrambleMutexName);
    }
    batch = new RegistryBatch(HKEY_LOCAL_MACHINE);
}

SettingsStore::Transaction::~Transaction() {
    auto *registryBatch = static_cast<RegistryBatch *>(batch);
    // Without a call to Commit the writes are dropped: the batch is cancelled and then closed.
    // This happens before the mutex is released, so no one loads tables from a batch that is still
    // open.
    if (!done) {
        registryBatch->Cancel();
        registryBatch->Commit();
    }
    delete registryBatch;
    if (holdsMutex) {
        ReleaseMutex(store.tableMutex.Get());
    }
}

bool SettingsStore::Transaction::Commit() {
    // Set before the outcome is known, so that the destructor never cancels or closes the batch a
    // second time, even after a failed commit.
    done = true;
    auto *registryBatch = static_cast<RegistryBatch *>(batch);
    if (!registryBatch->InTransaction()) {
        // The writes went one by one: what landed cannot be taken back, but the caller must
        // not believe that all of them did.
        registryBatch->Commit();
        return false;
    }
    return registryBatch->Commit() == ERROR_SUCCESS;
}

bool SettingsStore::Transaction::Active() const {
    return static_cast<const RegistryBatch *>(batch)->InTransaction();
}

}  // namespace tovrek::system
