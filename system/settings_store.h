// The encrypted settings store: records kept as enciphered blobs under HKEY_LOCAL_MACHINE
// "Software\\KORVA\\", the cipher's key tables beside them, the global record shared with the
// host and the state-change signal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"
#include "system/os_version.h"

namespace tovrek::system {

static_assert(std::endian::native == std::endian::little,
              "stored records are little-endian and are copied as they are");

// The 280-byte record under "KORVA"/"Binary1", shared with the host. Only the named fields are
// the system's; every other byte is the host's and goes back exactly as it was read.
struct GlobalRecord {
    uint8_t hostBytes0[116];
    int32_t systemMode;  // the host's system mode
    uint8_t hostBytes1[72];
    int32_t waitSignal;   // 6 leave wait, 7 enter wait
    int32_t waitSeconds;  // the wait time that goes with waitSignal
    uint8_t hostBytes2[4];
    int32_t camerasActive;  // 1 while cameras are started
    int32_t setupGateA;     // with setupGateB, both non-zero lets Edit show the setup
    uint8_t hostBytes3[56];
    int32_t setupGateB;
    uint8_t hostBytes4[8];
};
static_assert(sizeof(GlobalRecord) == 280);
static_assert(offsetof(GlobalRecord, systemMode) == 116);
static_assert(offsetof(GlobalRecord, waitSignal) == 192);
static_assert(offsetof(GlobalRecord, waitSeconds) == 196);
static_assert(offsetof(GlobalRecord, camerasActive) == 204);
static_assert(offsetof(GlobalRecord, setupGateA) == 208);
static_assert(offsetof(GlobalRecord, setupGateB) == 268);

// The record read when none is stored: all zero but systemMode 5.
GlobalRecord DefaultGlobalRecord();

inline constexpr char kSettingsRootKey[] = "Software\\KORVA\\";
inline constexpr char kGlobalRecordKey[] = "KORVA";
inline constexpr char kGlobalRecordValue[] = "Binary1";
inline constexpr char kCryptChecksumError[] = "Crypt CheckSum Error !";

}  // namespace tovrek::system

// The stored forms around the cipher.
namespace tovrek::system::store_format {

// Size of the stored blob of an L-byte record: L + 140 rounded up to a multiple of 8.
constexpr size_t BlobSize(size_t recordLength) {
    return (recordLength + 140 + 7) / 8 * 8;
}
constexpr size_t kBlobFillerSize = 128;
constexpr size_t kBlobLengthOffset = 128;
constexpr size_t kBlobRecordOffset = 136;
constexpr size_t kBlobOverhead = 140;  // header and checksum

// The byte permutation: each step at position i exchanges two other bytes chosen by the value
// of b[i]; the ascending pass runs i = 0..n-1, the descending pass i = n-1..0, and each pass
// undoes the other.
void PermuteAscending(uint8_t *bytes, size_t size);
void PermuteDescending(uint8_t *bytes, size_t size);
// The sum of bytes 0 .. size-5, stored little-endian in the last four bytes.
void SetChecksum(uint8_t *bytes, size_t size);
bool VerifyChecksum(const uint8_t *bytes, size_t size);

}  // namespace tovrek::system::store_format

namespace tovrek::system {

// What a read found of a stored record.
enum class RecordState {
    kStored,      // read whole, of the expected length
    kMissing,     // nothing stored (the key or the value is not there)
    kDamaged,     // stored, but it fails its checksum or is not a record of this kind
    kUnreadable,  // the registry itself failed (not a database, an I/O error)
};

// Constructed by whoever needs settings; one store may serve several threads (the named
// mutexes exclude other threads as well as other processes), except that Global() is only
// meaningful to the thread that holds the global record between LockAndLoadGlobal and
// SaveAndUnlockGlobal.
class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    // Reads the blob "Software\\KORVA\\" + subkey, value name, into buffer: the number of
    // record bytes copied (at most capacity), or 0 with the buffer unchanged when nothing
    // usable is stored.
    DWORD ReadBlob(const char *subkey, const char *name, void *buffer, DWORD capacity);
    // Reads a record that must be stored with exactly `length` bytes: a blob that deciphers but
    // holds a record of another length (another kind of record copied over it) is damaged. The
    // buffer changes only when the answer is kStored. Damage is reported in the error log,
    // naming the value, once per process for each stored content.
    RecordState ReadRecord(const char *subkey, const char *name, void *buffer, DWORD length);
    // Stores the record as a blob, creating the subkey when missing; false when the blob or the
    // cipher's key tables could not be stored (the record is then not usable as written).
    [[nodiscard]] bool WriteBlob(const char *subkey, const char *name, const void *record,
                                 DWORD length);
    // The index-th subkey of "Software\\KORVA\\" + subkey into a MAX_PATH buffer.
    bool EnumSubkey(const char *subkey, DWORD index, char *name);
    // As EnumSubkey, with the registry's answer: ERROR_SUCCESS, ERROR_NO_MORE_ITEMS or
    // ERROR_FILE_NOT_FOUND at the end of an existing or missing key, anything else a failure.
    LONG EnumSubkeyStatus(const char *subkey, DWORD index, char *name);
    // Deletes "Software\\KORVA\\" + subkey + "\\" + name (which must have no subkeys).
    bool DeleteSubkey(const char *subkey, const char *name);

    // Takes the global mutex and loads the global record; the caller then owns Global() until
    // SaveAndUnlockGlobal (or ReleaseGlobal). A record that is not read keeps the last one.
    RecordState LockAndLoadGlobal() NO_THREAD_SAFETY_ANALYSIS;
    // False when the record could not be stored; the mutex is given back in every case.
    bool SaveAndUnlockGlobal();
    // Gives the global mutex back without saving.
    void ReleaseGlobal() NO_THREAD_SAFETY_ANALYSIS;
    GlobalRecord &Global() { return globalRecord; }

    int32_t GetSystemMode();
    int32_t GetCamerasActive();
    int32_t GetSetupGateA();
    int32_t GetSetupGateB();
    // Stores camerasActive; no state-change signal. False when it could not be stored.
    bool SetCamerasActive(int32_t value);
    // Stores waitSignal when it changed; signals the host in every case. False when a change
    // could not be stored.
    bool SetWaitSignal(int32_t value);
    // Stores waitSeconds and signals the host, both only when it changed. False when a change
    // could not be stored.
    bool SetWaitSeconds(int32_t value);
    // Sets the host's "KORVAStateChangeEvent" if the host created it.
    void SignalStateChange();

    bool IsWin9xFamily() const { return osVersion.IsWin9xFamily(); }
    bool IsNtFamily() const { return osVersion.IsNtFamily(); }
    const OsVersion &Version() const { return osVersion; }

    std::string InstallRoot();
    std::string BinDirectory();

    // Appends a time-stamped line to the install root's "Data/Error.log" and tells the
    // "Error log" window.
    void ReportStoreError(const char *text);

    // Waits for one of the named record mutexes that other processes share. A holder keeps it
    // for one read-modify-write; one that keeps it longer is stopped (Ctrl+Z, a debugger), and
    // a camera's thread must not stop with it: after kRecordMutexWaitMs the caller goes on
    // without the mutex (each stored value is still replaced whole) and the error log says so
    // once per process. True when the caller holds the mutex (an abandoned one included).
    bool WaitForRecordMutex(HANDLE mutex, const char *name);
    static constexpr DWORD kRecordMutexWaitMs = 3000;

    // Several record writes and deletions stored as one registry transaction: all of them or
    // none survive a crash or a kill. The key-table mutex is taken before the transaction
    // begins (the order every cipher use keeps), so that no other process holds the tables
    // while waiting for the transaction's write lock. Everything between construction and
    // Commit runs on the constructing thread; other threads of the process wait for the hive.
    class Transaction {
    public:
        explicit Transaction(SettingsStore &store);
        ~Transaction();  // drops every write when Commit was not called
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;
        // Stores everything written since construction; false when it was not stored.
        [[nodiscard]] bool Commit();
        // False when no transaction could begin: writes would then land one by one, so a
        // caller that needs all-or-none writes nothing.
        bool Active() const;

    private:
        SettingsStore &store;
        bool holdsMutex = false;
        bool done = false;
        void *batch;
    };

    // One cipher use on whole 8-byte blocks (each two little-endian words, left first): loads
    // the key tables, enciphers or deciphers, saves the tables. size must be a multiple of 8.
    void CipherBlocks(uint8_t *data, size_t size, bool encipher);

    // Appends "text (value)" to the error log once per process for each cause: the hive, the
    // value and a digest of the bytes found, so that a record re-read every few seconds is
    // reported once until its stored bytes change.
    void ReportDamageOnce(const std::string &value, const uint8_t *bytes, size_t size);

private:
    class CipherUse;
    // kForeign: a value of another type, or too long for the record's blob.
    enum class ReadOutcome { kRead, kMissing, kDamaged, kForeign, kFailed };
    ReadOutcome ReadStored(const char *subkey, const char *name, DWORD capacity,
                           std::vector<uint8_t> *record);

    void FillRandom(uint8_t *bytes, size_t size) EXCLUDES(randomLock);
    HANDLE OpenOrCreateMutex(const char *plainName);

    static constexpr int rounds = 16;
    const OsVersion osVersion;
    platform::UniqueHandle globalMutex;
    platform::UniqueHandle tableMutex;
    // Mirrors globalMutex inside the process, so that the record stays guarded even when the
    // named mutex could not be created. It guards holdsGlobalMutex and globalRecord, which are
    // not marked GUARDED_BY: callers hold it from LockAndLoadGlobal to SaveAndUnlockGlobal or
    // ReleaseGlobal, across calls of their own that the compiler's analysis does not follow.
    platform::RecursiveMutex globalRecordLock;
    bool holdsGlobalMutex = false;
    GlobalRecord globalRecord;
    platform::Mutex randomLock;
    std::mt19937 random GUARDED_BY(randomLock);
};

}  // namespace tovrek::system
