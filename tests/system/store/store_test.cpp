// Encrypted records of the settings store across processes, damaged values, the key tables and
// the global record with its state-change signal.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/windowing/windowing.h"
#include "system/object_names.h"
#include "tests/system/store/store_test_support.h"

namespace tovrek::system {
namespace {

using tovrek::test::ChildProcess;

class Store : public StoreTest {};

// Byte i is seed + 31 * i modulo 256. As 31 is odd, all 256 values occur before the sequence
// repeats, so shifted or swapped bytes show up. Another process can rebuild the same record from
// size and seed alone.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 31);
    }
    return bytes;
}

// Counts occurrences of a piece of text, not whole lines; passing "\r\n" counts the lines. The
// text sought must not be empty.
int CountLines(const std::string &text, const std::string &line) {
    int count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// Rebuilds the expected record from the same size and seed as the parent, so only the verdict has
// to travel over the pipe.
TOVREK_CHILD(ReadCameraRecord) {
    SettingsStore store;
    std::vector<uint8_t> record(1136, 0);
    DWORD read = store.ReadBlob("CAM32\\0", "Binary1", record.data(), 1136);
    bool same = record == Pattern(1136, 9);
    std::printf("%u %s\n", read, same ? "same" : "different");
    return 0;
}

TEST_F(Store, FreshInstallationBlobReadsBackInAnotherProcess) {
    ASSERT_TRUE(ReadRaw("KORVA", "Binary5").empty());
    {
        // The inner scope ends the writing store before the reader starts, so the reader depends
        // on the stored values alone.
        SettingsStore store;
        std::vector<uint8_t> record = Pattern(1136, 9);
        EXPECT_TRUE(store.WriteBlob("CAM32\\0", "Binary1", record.data(), 1136));
    }
    EXPECT_EQ(ReadRaw("CAM32\\0", "Binary1").size(), 1280u);
    // The first write also created the key; it was absent at the start of the test.
    EXPECT_EQ(ReadRaw("KORVA", "Binary5").size(), 208u);
    ChildProcess reader = ChildProcess::Start("ReadCameraRecord");
    std::string line;
    ASSERT_TRUE(reader.ReadOutputLine(&line));
    EXPECT_EQ(line, "1136 same");
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(ErrorLog(), "");
}

TEST_F(Store, ReadCopiesAtMostTheCapacityAndRefusesValuesTooLongForIt) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(280, 1);
    EXPECT_TRUE(store.WriteBlob("KORVA", "Binary1", record.data(), 280));

    struct Case {
        DWORD capacity;
        DWORD expected;
    };
    // The 280-byte record is stored as 424 bytes. A capacity of 279 needs 419, which also rounds
    // up to 424, so the value fits and the record is cut to 279 bytes. A capacity of 100 gives
    // only 240, so the value counts as too long and nothing is copied.
    for (Case c : {Case{280, 280}, Case{300, 280}, Case{279, 279}, Case{100, 0}}) {
        std::vector<uint8_t> buffer(c.capacity, 0xAB);
        EXPECT_EQ(store.ReadBlob("KORVA", "Binary1", buffer.data(), c.capacity), c.expected)
            << c.capacity;
        if (c.expected == 0) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(c.capacity, 0xAB)) << "buffer unchanged";
        } else {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.expected, record.begin()));
            // With capacity 300 the last 20 bytes must keep their fill: the store writes no
            // further than the record.
            EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(),
                                    [](uint8_t b) { return b == 0xAB; }));
        }
    }
    std::vector<uint8_t> buffer(280, 0xAB);
    EXPECT_EQ(store.ReadBlob("KORVA", "Missing", buffer.data(), 280), 0u);
    EXPECT_EQ(store.ReadBlob("NoSuchKey", "Binary1", buffer.data(), 280), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(280, 0xAB));
    EXPECT_EQ(ErrorLog(), "") << "a missing or too long value is not an error";
}

TEST_F(Store, FlippedByteIsRefusedAndReportedOnce) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(280, 3);
    EXPECT_TRUE(store.WriteBlob("KORVA", "Binary1", record.data(), 280));
    std::vector<uint8_t> blob = ReadRaw("KORVA", "Binary1");
    // Changes one bit of the stored, enciphered form, which must be enough to fail the checksum.
    blob[200] ^= 0x01;
    WriteRaw("KORVA", "Binary1", blob);

    std::vector<uint8_t> buffer(280, 0x5A);
    EXPECT_EQ(store.ReadBlob("KORVA", "Binary1", buffer.data(), 280), 0u);
    // A refused record leaves the caller's buffer as it was, so defaults placed there beforehand
    // survive.
    EXPECT_EQ(buffer, std::vector<uint8_t>(280, 0x5A));
    const std::string log = ErrorLog();
    EXPECT_EQ(CountLines(log, "\r\n"), 1) << log;
    // The dots are the end of the time stamp, and the message names the full registry path of the
    // damaged value.
    EXPECT_EQ(
        CountLines(log, "...........Crypt CheckSum Error ! (Software\\KORVA\\KORVA\\Binary1)\r\n"),
        1)
        << log;
}

// Values this store never writes: each is refused without reading beyond it, and reported.
TEST_F(Store, TruncatedOddLengthAndBadLengthValuesAreNotUsed) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(280, 5);
    EXPECT_TRUE(store.WriteBlob("KORVA", "Binary1", record.data(), 280));
    const std::vector<uint8_t> good = ReadRaw("KORVA", "Binary1");

    // A blob that passes its checksum but claims a record longer than the value holds.
    std::vector<uint8_t> lying(424, 0);
    std::memcpy(lying.data() + 136, record.data(), 280);
    lying[128] = 0x00;
    // The length is little-endian, so 0x00 followed by 0x10 reads as 0x1000.
    lying[129] = 0x10;  // 4096 bytes
    store_format::SetChecksum(lying.data(), lying.size());
    store.CipherBlocks(lying.data(), lying.size(), true);
    store_format::PermuteAscending(lying.data(), lying.size());

    struct Case {
        const char *name;
        std::vector<uint8_t> value;
    };
    // The smallest blob has 144 bytes, so 64 and 136 are both too short even though they are whole
    // blocks, while 423 is not a multiple of 8.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 64)},
        {"one block less than the header", std::vector<uint8_t>(good.begin(), good.begin() + 136)},
        {"not whole blocks", std::vector<uint8_t>(good.begin(), good.begin() + 423)},
        {"length past the value", lying},
    };
    int reported = 0;
    for (const Case &c : cases) {
        WriteRaw("KORVA", "Binary1", c.value);
        // The buffer could take the claimed 4096 bytes, so the refusal has to come from the
        // value's own size and not from the caller's capacity.
        std::vector<uint8_t> buffer(4096, 0x77);
        EXPECT_EQ(store.ReadBlob("KORVA", "Binary1", buffer.data(), 4096), 0u) << c.name;
        EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0x77)) << c.name;
        // Each case stores different bytes, so each one adds its own line to the log.
        EXPECT_EQ(CountLines(ErrorLog(), "Crypt CheckSum Error ! ("), ++reported) << c.name;
    }
    // A value of another type is silently not there.
    WriteRaw("KORVA", "Binary1", good, REG_SZ);
    // These are the good bytes under the wrong type, so the type alone makes the value count as
    // missing.
    std::vector<uint8_t> buffer(280, 0x77);
    EXPECT_EQ(store.ReadBlob("KORVA", "Binary1", buffer.data(), 280), 0u);
    EXPECT_EQ(CountLines(ErrorLog(), "Crypt CheckSum Error ! ("), reported);
}

TEST_F(Store, DeletedKeyMeansANewKeyAndOldBlobsFailTheirChecksum) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(336, 7);
    EXPECT_TRUE(store.WriteBlob("CAM32\\1", "Binary2", record.data(), 336));
    EXPECT_TRUE(store.WriteBlob("CAM32\\2", "Binary2", record.data(), 336));
    const std::vector<uint8_t> oldKey = ReadRaw("KORVA", "Binary5");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\KORVA\\KORVA", &key), ERROR_SUCCESS);
    // Removes only the key and leaves the P-array and S-box values, so the old blobs are intact
    // but no longer decipher to a matching checksum.
    ASSERT_EQ(RegDeleteValueA(key, "Binary5"), ERROR_SUCCESS);
    RegCloseKey(key);

    std::vector<uint8_t> buffer(336, 0);
    EXPECT_EQ(store.ReadBlob("CAM32\\1", "Binary2", buffer.data(), 336), 0u);
    EXPECT_EQ(store.ReadBlob("CAM32\\2", "Binary2", buffer.data(), 336), 0u);
    // One line for each of the two values; damage is reported by value, not once for the whole
    // store.
    EXPECT_EQ(CountLines(ErrorLog(), "Crypt CheckSum Error ! ("), 2);
    EXPECT_TRUE(ReadRaw("KORVA", "Binary5").empty()) << "reads store no tables";

    // The next write stores a new key, and records written from now on use it.
    EXPECT_TRUE(store.WriteBlob("CAM32\\1", "Binary2", record.data(), 336));
    const std::vector<uint8_t> newKey = ReadRaw("KORVA", "Binary5");
    ASSERT_EQ(newKey.size(), 208u);
    EXPECT_NE(newKey, oldKey);
    // Only camera 1 was written again, and just that record is readable under the new key.
    EXPECT_EQ(store.ReadBlob("CAM32\\1", "Binary2", buffer.data(), 336), 336u);
    EXPECT_EQ(buffer, record);
}

TEST_F(Store, EnumeratesAndDeletesCameraKeys) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(16, 1);
    for (const char *camera : {"CAM32\\2", "CAM32\\10", "CAM32\\1"}) {
        EXPECT_TRUE(store.WriteBlob(camera, "Binary1", record.data(), 16));
    }
    char name[MAX_PATH];
    std::vector<std::string> names;
    // Enumeration ends at the first index for which the call returns false.
    for (DWORD i = 0; store.EnumSubkey("CAM32", i, name); ++i) {
        names.push_back(name);
    }
    // The names come in text order, so "10" stands before "2"; callers that want numerical order
    // must sort them.
    EXPECT_EQ(names, (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_TRUE(store.DeleteSubkey("CAM32", "10"));
    EXPECT_FALSE(store.DeleteSubkey("CAM32", "10"));
    EXPECT_FALSE(store.DeleteSubkey("", "CAM32")) << "a key with subkeys stays";
    EXPECT_FALSE(store.EnumSubkey("NoSuchKey", 0, name));
    // Deleting "10" closes the gap, so index 1 now names "2". Code that deletes while enumerating
    // must allow for this shift.
    EXPECT_TRUE(store.EnumSubkey("CAM32", 1, name));
    EXPECT_STREQ(name, "2");
    EXPECT_FALSE(store.EnumSubkey("CAM32", 2, name));
}

// The host's state-change event, created as the host creates it.
class HostEvent {
public:
    HostEvent() {
        // Created as a manual-reset event, initially not set. A signal therefore stays visible
        // until TakeSet clears it, however late the test looks.
        event = CreateEventA(nullptr, TRUE, FALSE,
                             SharedObjectName(OsVersion(), kStateChangeEventName).c_str());
    }
    ~HostEvent() { CloseHandle(event); }
    // Whether the event was set since the last call.
    bool TakeSet() {
        // A zero timeout only polls the state. The reset that follows makes the next call report
        // new signals alone.
        bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        ResetEvent(event);
        return set;
    }
    HANDLE event;
};

TEST_F(Store, GlobalRecordAccessorsSaveOnlyChangesAndSignalAsTheHostExpects) {
    SettingsStore store;
    EXPECT_EQ(store.GetSystemMode(), 5) << "default when nothing is stored";
    EXPECT_EQ(store.GetCamerasActive(), 0);

    // The host's bytes are kept through every change.
    GlobalRecord hostRecord;
    // Fills the whole record with a pattern so that a setter that disturbs a byte outside its own
    // field is caught by the final comparison.
    std::vector<uint8_t> pattern = Pattern(sizeof hostRecord, 11);
    std::memcpy(&hostRecord, pattern.data(), sizeof hostRecord);
    // The fields that the test reads or changes get known values in place of the pattern's.
    hostRecord.systemMode = 3;
    hostRecord.waitSignal = 0;
    hostRecord.waitSeconds = 0;
    hostRecord.setupGateA = 1;
    hostRecord.setupGateB = 2;
    EXPECT_TRUE(
        store.WriteBlob(kGlobalRecordKey, kGlobalRecordValue, &hostRecord, sizeof hostRecord));
    EXPECT_EQ(store.GetSystemMode(), 3);
    EXPECT_EQ(store.GetSetupGateA(), 1);
    EXPECT_EQ(store.GetSetupGateB(), 2);

    HostEvent host;
    // The event exists only from the line above, so the earlier write cannot have set it.
    store.SetWaitSignal(7);
    EXPECT_TRUE(host.TakeSet());
    const std::vector<uint8_t> afterFirst = ReadRaw("KORVA", "Binary1");
    store.SetWaitSignal(7);
    EXPECT_TRUE(host.TakeSet()) << "signalled although nothing changed";
    // Each save draws new filler, so identical stored bytes prove that no save took place.
    EXPECT_EQ(ReadRaw("KORVA", "Binary1"), afterFirst) << "not saved again (new filler)";

    store.SetWaitSeconds(30);
    EXPECT_TRUE(host.TakeSet());
    const std::vector<uint8_t> afterSeconds = ReadRaw("KORVA", "Binary1");
    EXPECT_NE(afterSeconds, afterFirst);
    // Unlike the wait signal, an unchanged number of wait seconds neither signals nor saves.
    store.SetWaitSeconds(30);
    EXPECT_FALSE(host.TakeSet());
    EXPECT_EQ(ReadRaw("KORVA", "Binary1"), afterSeconds);

    // A change of this field is saved but does not signal the host.
    store.SetCamerasActive(1);
    EXPECT_FALSE(host.TakeSet());
    EXPECT_EQ(store.GetCamerasActive(), 1);

    GlobalRecord stored;
    ASSERT_EQ(store.ReadBlob(kGlobalRecordKey, kGlobalRecordValue, &stored, sizeof stored),
              sizeof stored);
    // The expected record is the host's own with just the three changed fields replaced, so the
    // byte comparison covers everything else too.
    GlobalRecord expected = hostRecord;
    expected.waitSignal = 7;
    expected.waitSeconds = 30;
    expected.camerasActive = 1;
    EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0);
}

// The host's event and the store's mutexes carry "Global\\" except on the Windows 9x family;
// on the NT family the store secures its mutexes without complaint.
TEST_F(Store, ObjectNamesFollowTheWindowsVersion) {
    struct Case {
        const char *version;
        const char *eventName;
    };
    for (Case c :
         {Case{"1.4.10", "KORVAStateChangeEvent"}, Case{"2.5.1", "Global\\KORVAStateChangeEvent"},
          Case{"2.4.0", "Global\\KORVAStateChangeEvent"}}) {
        ::setenv("TOVREK_WINDOWS_VERSION", c.version, 1);
        // Uses the literal name and not SharedObjectName, so a mistake in building the name cannot
        // hide on both sides.
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, c.eventName);
        {
            SettingsStore store;
            store.SetWaitSignal(6);
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << c.version;
            // Takes whatever stands before "KORVA" in the event name: nothing for the first case,
            // "Global\" for the others.
            std::string mutexName =
                std::string(c.eventName).substr(0, std::string(c.eventName).find("KORVA")) +
                "KORVAGlobalMutex";
            // Opening does not create, so this succeeds only while the store holds the mutex
            // object; the check must stay inside the store's scope.
            HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, mutexName.c_str());
            EXPECT_NE(mutex, nullptr) << mutexName;
            CloseHandle(mutex);
        }
        // Ends the event before the next round. The last two cases share a name, and an event left
        // set would satisfy the next wait without a new signal.
        CloseHandle(event);
    }
    ::unsetenv("TOVREK_WINDOWS_VERSION");
}

TEST_F(Store, SignalWithoutTheHostIsHarmless) {
    SettingsStore store;
    store.SetWaitSignal(6);
    store.SignalStateChange();
    // Opening finds only an existing event, so a null handle here shows that signalling did not
    // create one.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE,
                         SharedObjectName(OsVersion(), kStateChangeEventName).c_str()),
              nullptr)
        << "the store never creates the host's event";
}

TEST_F(Store, StoreErrorGoesToTheErrorLogAndItsWindow) {
    std::vector<std::string> notices;
    HWND window = CreateTopLevelWindow(
        kErrorLogWindowTitle, [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
            if (message == WM_COPYDATA) {
                auto *data = reinterpret_cast<COPYDATASTRUCT *>(lParam);
                // The data is copied while the message is being handled, since the sender's memory
                // is valid only until then. Building the string from the byte count keeps the
                // trailing NUL for the check below.
                notices.push_back(std::to_string(data->dwData) + " " +
                                  std::string(static_cast<char *>(data->lpData), data->cbData));
            }
            return 1;
        });
    ASSERT_NE(window, nullptr);
    SettingsStore store;
    store.ReportStoreError("first");
    store.ReportStoreError("second");
    DestroyWindow(window);

    const std::string path = installRoot + "/Data/Error.log";
    ASSERT_EQ(notices.size(), 2u);
    // The notice carries the number 1 and the log's path with its terminator, not the error text.
    EXPECT_EQ(notices[0], "1 " + path + std::string(1, '\0'));
    const std::string log = ErrorLog();
    EXPECT_EQ(CountLines(log, "\r\n"), 2);
    size_t firstEnd = log.find("\r\n");
    // Looks only at the end of each line, because the time stamp before it changes from run to
    // run.
    EXPECT_EQ(log.substr(firstEnd - 5, 5), "first");
    EXPECT_EQ(log.substr(log.size() - 8), "second\r\n");
}

constexpr int kConcurrentRounds = 25;

// Saves its own uniform record again and again and checks every record it reads back is one
// writer's whole record.
int SaveAndCheck(uint8_t fill) {
    SettingsStore store;
    const std::vector<uint8_t> mine(1136, fill);
    int torn = 0;
    for (int round = 0; round < kConcurrentRounds; ++round) {
        EXPECT_TRUE(store.WriteBlob("CAM32\\0", "Binary1", mine.data(), 1136));
        std::vector<uint8_t> read(1136, 0);
        // Counts a round as torn when the read is short or refused, when the bytes differ, or when
        // they agree on a value neither writer uses, such as the buffer's initial zero.
        if (store.ReadBlob("CAM32\\0", "Binary1", read.data(), 1136) != 1136 ||
            !std::all_of(read.begin(), read.end(), [&](uint8_t b) { return b == read[0]; }) ||
            (read[0] != 'A' && read[0] != 'B')) {
            ++torn;
        }
    }
    return torn;
}

TOVREK_CHILD(SaveAndCheck) {
    // The first character of the argument is the fill byte, and it must be A or B for the check to
    // accept it.
    int torn = SaveAndCheck(static_cast<uint8_t>(args.at(0)[0]));
    std::printf("%d\n", torn);
    return 0;
}

TEST_F(Store, TwoProcessesSavingOneRecordNeverTearIt) {
    // No tables are stored beforehand, so the two processes also race to create the first key. If
    // each kept its own, the other's records would fail their checksums.
    ChildProcess a = ChildProcess::Start("SaveAndCheck", {"A"});
    ChildProcess b = ChildProcess::Start("SaveAndCheck", {"B"});
    for (ChildProcess *child : {&a, &b}) {
        std::string line;
        ASSERT_TRUE(child->ReadOutputLine(&line, 120000));
        EXPECT_EQ(line, "0");
        EXPECT_EQ(child->Wait(), 0);
    }
    EXPECT_EQ(ErrorLog(), "") << "the key tables were never mixed up";
}

TEST_F(Store, ThreadsSharingOneStoreKeepTheGlobalRecordConsistent) {
    SettingsStore store;
    auto work = [&store](int32_t base) {
        for (int i = 0; i < 10; ++i) {
            // The increment has to happen between the lock and the save; reading the field before
            // locking would lose updates from the other thread.
            store.LockAndLoadGlobal();
            store.Global().waitSeconds += 1;
            store.SaveAndUnlockGlobal();
            // Saves the same record through a setter, outside the lock above, so the two ways of
            // writing are interleaved as well.
            store.SetWaitSignal(base);
        }
    };
    std::thread first(work, 6);
    std::thread second(work, 7);
    first.join();
    second.join();
    store.LockAndLoadGlobal();
    // Two threads with ten increments each must give 20.
    EXPECT_EQ(store.Global().waitSeconds, 20) << "no increment lost";
    // Lets go of the lock without saving, as nothing was changed.
    store.ReleaseGlobal();
}

// Reads never store the key tables: a read-only command leaves every stored byte as it was.
TEST_F(Store, ReadsLeaveTheStoredKeyTablesUnchanged) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(1136, 4);
    ASSERT_TRUE(store.WriteBlob("CAM32\\0", "Binary1", record.data(), 1136));
    const char *tables[] = {"Binary2", "Binary6", "Binary4", "Binary3", "Binary7", "Binary5"};
    std::vector<std::vector<uint8_t>> before;
    for (const char *table : tables) {
        // Keeps the raw stored bytes. A rewrite would bring new filler, so even one that kept the
        // payload would show in the comparison.
        before.push_back(ReadRaw("KORVA", table));
    }
    std::vector<uint8_t> buffer(1136, 0);
    EXPECT_EQ(store.ReadBlob("CAM32\\0", "Binary1", buffer.data(), 1136), 1136u);
    // Goes through both read calls, since neither may store the tables.
    EXPECT_EQ(store.ReadRecord("CAM32\\0", "Binary1", buffer.data(), 1136), RecordState::kStored);
    EXPECT_EQ(buffer, record);
    for (size_t i = 0; i < std::size(tables); ++i) {
        EXPECT_EQ(ReadRaw("KORVA", tables[i]), before[i]) << tables[i];
    }
}

// A damaged record read again and again (the module re-reads every few seconds) gives one
// error-log line naming it, and a new line only when its stored bytes change.
TEST_F(Store, DamageIsLoggedOnceNamingTheValueUntilItChanges) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(1136, 6);
    ASSERT_TRUE(store.WriteBlob("CAM32\\3", "Binary1", record.data(), 1136));
    std::vector<uint8_t> blob = ReadRaw("CAM32\\3", "Binary1");
    // Flips one bit so that the record fails its checksum on each read.
    blob[300] ^= 0x04;
    WriteRaw("CAM32\\3", "Binary1", blob);
    std::vector<uint8_t> buffer(1136, 0x11);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(store.ReadRecord("CAM32\\3", "Binary1", buffer.data(), 1136),
                  RecordState::kDamaged);
        // A new store in each round shows that the single log line does not depend on one store
        // object remembering the damage.
        SettingsStore another;
        EXPECT_EQ(another.ReadBlob("CAM32\\3", "Binary1", buffer.data(), 1136), 0u);
    }
    EXPECT_EQ(buffer, std::vector<uint8_t>(1136, 0x11));
    const std::string line = "Crypt CheckSum Error ! (Software\\KORVA\\CAM32\\3\\Binary1)\r\n";
    EXPECT_EQ(CountLines(ErrorLog(), line), 1) << ErrorLog();
    // The record stays damaged but its stored bytes are different now, which counts as new damage
    // and earns a second line.
    blob[301] ^= 0x04;
    WriteRaw("CAM32\\3", "Binary1", blob);
    EXPECT_EQ(store.ReadRecord("CAM32\\3", "Binary1", buffer.data(), 1136), RecordState::kDamaged);
    EXPECT_EQ(CountLines(ErrorLog(), line), 2) << ErrorLog();
}

// Writes inside a transaction land together or not at all.
TEST_F(Store, TransactionStoresAllOrNothing) {
    SettingsStore store;
    const std::vector<uint8_t> record = Pattern(336, 2);
    {
        // This transaction ends without Commit, so its destructor has to drop both writes although
        // each reported success.
        SettingsStore::Transaction transaction(store);
        ASSERT_TRUE(transaction.Active());
        EXPECT_TRUE(store.WriteBlob("CAM32\\1", "Binary2", record.data(), 336));
        EXPECT_TRUE(store.WriteBlob("CAM32\\2", "Binary2", record.data(), 336));
    }
    EXPECT_TRUE(ReadRaw("CAM32\\1", "Binary2").empty());
    EXPECT_TRUE(ReadRaw("KORVA", "Binary5").empty()) << "the tables of a dropped write go too";
    {
        SettingsStore::Transaction transaction(store);
        EXPECT_TRUE(store.WriteBlob("CAM32\\1", "Binary2", record.data(), 336));
        // The delete succeeds on a key written a moment before in the same transaction, so later
        // steps see the uncommitted ones.
        EXPECT_TRUE(store.DeleteSubkey("CAM32", "1"));
        EXPECT_TRUE(store.WriteBlob("CAM32\\2", "Binary2", record.data(), 336));
        EXPECT_TRUE(transaction.Commit());
    }
    std::vector<uint8_t> buffer(336, 0);
    // Camera 1 was written and then deleted before the commit, so only the final state, its
    // absence, is stored.
    EXPECT_EQ(store.ReadRecord("CAM32\\1", "Binary2", buffer.data(), 336), RecordState::kMissing);
    EXPECT_EQ(store.ReadRecord("CAM32\\2", "Binary2", buffer.data(), 336), RecordState::kStored);
    EXPECT_EQ(buffer, record);
}

// Takes the global record's mutex and the key tables' mutex, says so and stops itself, as a
// command suspended with Ctrl+Z in the middle of a write would.
TOVREK_CHILD(HoldRecordMutexesAndStop) {
    SettingsStore store;
    // Takes the global record's mutex and deliberately never releases it.
    store.LockAndLoadGlobal();
    const OsVersion version;
    HANDLE tables =
        OpenMutexA(MUTEX_ALL_ACCESS, FALSE, SharedObjectName(version, kScrambleMutexName).c_str());
    // Does not wait: if the mutex is missing or taken, the child exits with 2 and the parent never
    // reads "holding".
    if (tables == nullptr || WaitForSingleObject(tables, 0) != WAIT_OBJECT_0) {
        return 2;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    ::raise(SIGSTOP);
    return 0;
}

// A camera reading or writing the global record (its wait signal, its mode) goes on after a
// bounded wait when a stopped process holds the record's mutexes, and the error log says so.
TEST_F(Store, AStoppedHolderOfTheRecordMutexesCostsABoundedWait) {
    {
        SettingsStore store;
        store.LockAndLoadGlobal();
        // Stores mode 3, which differs from the default 5, so the later read shows the stored
        // record was really used.
        store.Global().systemMode = 3;
        ASSERT_TRUE(store.SaveAndUnlockGlobal());
    }
    ChildProcess holder = ChildProcess::Start("HoldRecordMutexesAndStop");
    std::string line;
    // Goes on only when both mutexes are known to be held; otherwise the calls below might not
    // meet any contention.
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "holding");

    SettingsStore store;
    EXPECT_EQ(store.GetSystemMode(), 3);
    // The write must succeed as well, although the stopped process still owns both mutexes.
    EXPECT_TRUE(store.SetWaitSeconds(15));
    // The read and the write both meet the held mutexes, yet the log gets a single line about it.
    EXPECT_EQ(CountLines(ErrorLog(), " held by another process for more than 3 s"), 1)
        << ErrorLog();
    // SIGKILL ends a stopped process without it having to be continued first.
    holder.Kill(SIGKILL);
    holder.Wait();
}

// A record of no bytes is stored and read back as such; reading it copies nothing (the fuzzer
// found the copy from a record that has no bytes to point at).
TEST_F(Store, AnEmptyRecordReadsBackAsNoBytes) {
    SettingsStore store;
    // A null pointer is accepted together with length 0; the stored value still has its header and
    // checksum.
    ASSERT_TRUE(store.WriteBlob("KORVA", "Binary9", nullptr, 0));
    uint8_t buffer[4] = {1, 2, 3, 4};
    // The return value 0 also stands for a missing or refused record, so the empty error log below
    // is what rules out damage.
    EXPECT_EQ(store.ReadBlob("KORVA", "Binary9", buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(ErrorLog(), "");
}

}  // namespace
}  // namespace tovrek::system
