// Registry semantics: names, order, value types and sizes, deletion, batches, and several
// processes and threads writing one hive.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// Checks a file-backed implementation of the Windows registry calls against the behaviour its
// callers rely on. Create, Subkeys and SetDword are the helpers the tests build on: a key is made,
// values go in through its handle, and a fresh open or query reads them back. Tests that need a
// second process start a TOVREK_CHILD function by its name and judge it by its output line or exit
// code, so parent and child meet in the same hive. The last two tests prepare the hive file on
// disk, which has to happen before their first registry call.
class Registry : public tovrek::test::IsolatedTest {};

// A failed create is only recorded, so the test goes on with the handle as it is. The caller owns
// the handle and closes it with RegCloseKey.
HKEY Create(HKEY root, const char *path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    return key;
}

// Collects names in enumeration order, which the ordering test compares as it stands. A path that
// cannot be opened gives an empty list, the same answer as a key without subkeys, so an empty
// result alone does not prove that the key exists.
std::vector<std::string> Subkeys(HKEY root, const char *path) {
    HKEY key = nullptr;
    std::vector<std::string> names;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    char name[MAX_PATH];
    // The number of subkeys is not asked for first, so the index climbs until a call stops
    // succeeding. Any other code, not just ERROR_NO_MORE_ITEMS, ends the list.
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
        names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

// ASSERT_EQ leaves only this helper on failure; the calling test continues and its later checks
// see the value absent.
void SetDword(HKEY key, const char *name, DWORD value) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                             sizeof value),
              ERROR_SUCCESS);
}

TEST_F(Registry, NamesMatchInAnyCaseAndKeepTheirFirstSpelling) {
    HKEY created = Create(HKEY_LOCAL_MACHINE, "Software\\Korva\\Cam32");
    SetDword(created, "Binary1", 7);
    SetDword(created, "BINARY1", 8);  // the same value: its name keeps the first spelling
    RegCloseKey(created);

    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\korva\\CAM32", 0, KEY_READ, &opened),
              ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(opened, "binary1", nullptr, &type, reinterpret_cast<BYTE *>(&value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 8u);
    char name[64];
    DWORD nameSize = sizeof name;
    ASSERT_EQ(RegEnumValueA(opened, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Binary1");
    // The length comes back without the terminating NUL: 7 for Binary1, while the size passed in
    // counted the whole 64-byte buffer.
    EXPECT_EQ(nameSize, 7u);
    // The call above overwrote nameSize with 7, so the full capacity is restored. Index 1 must
    // then be past the end, which proves that both spellings share one entry.
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(opened, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    RegCloseKey(opened);

    EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE, "software\\KORVA"), std::vector<std::string>{"Cam32"});
}

TEST_F(Registry, SubkeysEnumerateInCaseInsensitiveLexicographicOrder) {
    // Created out of order, so that the sorted result cannot come from creation order. Names
    // compare as text, not as numbers, which puts 10 before 2.
    for (const char *name : {"2", "b", "10", "_x", "A", "1"}) {
        RegCloseKey(Create(HKEY_LOCAL_MACHINE, (std::string("Software\\Order\\") + name).c_str()));
    }
    // Compared upper-cased, as the Windows registry does: '_' sorts after the letters.
    EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE, "Software\\Order"),
              (std::vector<std::string>{"1", "10", "2", "A", "b", "_x"}));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Order", &key), ERROR_SUCCESS);
    // Index 1 is the name 10, which needs three bytes with its NUL; two bytes must be refused
    // instead of returning a cut name.
    char small[2];
    DWORD size = sizeof small;
    EXPECT_EQ(RegEnumKeyExA(key, 1, small, &size, nullptr, nullptr, nullptr, nullptr),
              static_cast<LONG>(ERROR_MORE_DATA));
    RegCloseKey(key);
}

struct ValueCase {
    const char *name;
    DWORD type;
    std::vector<BYTE> data;
};

TEST_F(Registry, ValuesKeepTypeAndBytesAndReportSizes) {
    const std::vector<ValueCase> cases = {
        {"bin", REG_BINARY, {0x00, 0xFF, 0x10, 0x00}},
        {"text", REG_SZ, {'a', 'b', 'c', 0}},
        {"word", REG_DWORD, {0x1E, 0, 0, 0}},
        {"quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"odd", 0x1234, {9, 8, 7}},
        {"empty", REG_BINARY, {}},
    };
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Values");
    for (const ValueCase &c : cases) {
        ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, c.data.data(),
                                 static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
    }
    // A second pass, so each value is read after all of them are stored and one that disturbed
    // another would show.
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        DWORD size = 0;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        // Four spare bytes and the 0xEE filling make stray copying visible; they also give the
        // empty value a real, non-null buffer.
        std::vector<BYTE> buffer(c.data.size() + 4, 0xEE);
        // An empty value has no smaller size to try: size - 1 would wrap from 0 to 4294967295.
        if (!c.data.empty()) {
            DWORD smaller = size - 1;
            EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer.data(), &smaller),
                      static_cast<LONG>(ERROR_MORE_DATA));
            EXPECT_EQ(smaller, c.data.size());
            EXPECT_EQ(buffer[0], 0xEE) << "nothing is copied when the buffer is too small";
        }
        size = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer.data(), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueA(key, "missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueA(key, "TEXT"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "text", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);

    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nowhere", 0, KEY_READ, &missing),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing, nullptr);
}

TEST_F(Registry, StringWithoutNulIsTerminatedInTheBufferAndDefaultValueReadsAsText) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORVA\\UNINSTALL");
    const char *dir = "/opt/product/bin";
    ASSERT_EQ(RegSetValueExA(key, "korRoot", 0, REG_SZ, reinterpret_cast<const BYTE *>(dir),
                             static_cast<DWORD>(std::strlen(dir))),
              ERROR_SUCCESS);
    char buffer[MAX_PATH];
    // Filled with a visible character, so that only a NUL written by the query can end the string
    // at the right place.
    std::memset(buffer, 'x', sizeof buffer);
    DWORD size = sizeof buffer;
    ASSERT_EQ(
        RegQueryValueExA(key, "korRoot", nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size),
        ERROR_SUCCESS);
    // The NUL added in the buffer is not counted: the size stays the 16 stored bytes.
    EXPECT_EQ(size, std::strlen(dir));
    EXPECT_STREQ(buffer, dir);
    RegCloseKey(key);

    ASSERT_EQ(
        RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", REG_SZ, "/opt/p/BIN/x.so", 0),
        ERROR_SUCCESS);
    LONG textSize = sizeof buffer;
    ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", buffer, &textSize),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "/opt/p/BIN/x.so");
    // Fifteen characters plus the NUL. The call with room for 4 below must report the same 16 as
    // the size it needs.
    EXPECT_EQ(textSize, 16);
    LONG tooSmall = 4;
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", buffer, &tooSmall),
              static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(tooSmall, 16);
    // HKEY_CLASSES_ROOT is the machine hive's Software\Classes; HKEY_CURRENT_USER is not.
    EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID"),
              std::vector<std::string>{"{X}"});
    EXPECT_TRUE(Subkeys(HKEY_CURRENT_USER, "Software\\Classes\\CLSID").empty());
    // A key without a default value reads as the empty text.
    textSize = sizeof buffer;
    ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID", buffer, &textSize), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "");
    textSize = sizeof buffer;
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{Y}", buffer, &textSize),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, DeletingAKeyWithSubkeysFailsAndHandlesOfDeletedKeysReportIt) {
    HKEY parent = Create(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32");
    HKEY child = Create(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32\\3");
    // Refused while subkey 3 exists; the key and its subkey must both survive, as the later
    // deletion through parent shows.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32"),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteKeyA(parent, "4"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyA(parent, "3"), ERROR_SUCCESS);
    DWORD value = 1;
    // The handle outlives its key: it still refers to the deleted one, so a write must fail rather
    // than create the key again.
    EXPECT_EQ(RegSetValueExA(child, "Binary1", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value),
                             sizeof value),
              static_cast<LONG>(ERROR_KEY_DELETED));
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), static_cast<LONG>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(Subkeys(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32").empty());
    RegCloseKey(parent);

    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Tree\\a\\b\\c"));
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "software\\tree"), ERROR_SUCCESS);
    EXPECT_TRUE(Subkeys(HKEY_LOCAL_MACHINE, "Software").size() == 1);  // KORVA is left
}

TEST_F(Registry, CancelledBatchStoresNothing) {
    // Created before the batch, so the cancellation must leave this key in place and undo only
    // what happens inside the block.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Batch");
    {
        // The batch is not handed to the calls below; writes under its root belong to it for as
        // long as it lives, even through a handle opened earlier.
        RegistryBatch batch(HKEY_LOCAL_MACHINE);
        SetDword(key, "a", 1);
        RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Batch\\sub"));
        batch.Cancel();
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "a", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Subkeys(HKEY_LOCAL_MACHINE, "Software\\Batch").empty());
    RegCloseKey(key);
}

// Runs in its own process and prints how many of a, b and c it can see. Without the key it prints
// nokey and exits with 1, so the parent fails on both the line and the exit code.
TOVREK_CHILD(ReadBatchValues) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Batch", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        std::printf("nokey\n");
        return 1;
    }
    int present = 0;
    for (const char *name : {"a", "b", "c"}) {
        DWORD size = 0;
        present += RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    std::printf("%d\n", present);
    return 0;
}

TEST_F(Registry, BatchIsInvisibleToOtherProcessesUntilItCommits) {
    // Must exist before the batch starts: made inside it, the key itself would be hidden and the
    // child would print nokey instead of 0.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Batch");
    {
        RegistryBatch batch(HKEY_LOCAL_MACHINE);
        SetDword(key, "a", 1);
        SetDword(key, "b", 2);
        SetDword(key, "c", 3);
        // A reader of another process is not blocked and sees none of the writes yet.
        ChildProcess reader = ChildProcess::Start("ReadBatchValues");
        std::string line;
        ASSERT_TRUE(reader.ReadOutputLine(&line));
        EXPECT_EQ(line, "0");
        EXPECT_EQ(reader.Wait(), 0);
        EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
    }
    ChildProcess reader = ChildProcess::Start("ReadBatchValues");
    std::string line;
    ASSERT_TRUE(reader.ReadOutputLine(&line));
    EXPECT_EQ(line, "3");
    EXPECT_EQ(reader.Wait(), 0);
    RegCloseKey(key);
}

constexpr int kWritesPerWriter = 150;

// Writes its own values into the shared key and reads the other writer's as it goes.
void WriteMany(const std::string &prefix) {
    HKEY key = nullptr;
    // All writers race to create this key; whoever comes later must simply open it. Results are
    // not checked here, as the test reads back each value at the end.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    for (int i = 0; i < kWritesPerWriter; ++i) {
        std::string name = prefix + std::to_string(i);
        std::string data = name + "-data";
        // The size includes the NUL of c_str: p149-data is 9 characters and is stored as 10 bytes.
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
        char buffer[64];
        DWORD size = sizeof buffer;
        // Mixes reads into the writing load. The result is ignored, because p0 may not have been
        // written yet.
        RegQueryValueExA(key, "p0", nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size);
    }
    RegCloseKey(key);
}

TOVREK_CHILD(WriteMany) {
    WriteMany(args.at(0));
    return 0;
}

TEST_F(Registry, ProcessesAndThreadsWritingOneHiveLoseNoWrite) {
    std::vector<ChildProcess> children;
    for (const char *prefix : {"p", "q"}) {
        children.push_back(ChildProcess::Start("WriteMany", {prefix}));
    }
    std::thread first(WriteMany, "t");
    std::thread second(WriteMany, "u");
    first.join();
    second.join();
    for (ChildProcess &child : children) {
        EXPECT_EQ(child.Wait(60000), 0);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (const char *prefix : {"p", "q", "t", "u"}) {
        for (int i = 0; i < kWritesPerWriter; ++i) {
            std::string name = prefix + std::to_string(i);
            char buffer[64] = {};
            DWORD size = sizeof buffer;
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE *>(buffer), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(std::string(buffer), name + "-data");
        }
    }
    RegCloseKey(key);
}

// The hive holds the cipher tables beside the records: owner only, also for a hive and a
// directory left readable by an earlier version.
TEST_F(Registry, HiveAndItsDirectoryArePrivateToTheirOwner) {
    const std::string dir = DurableStateDir() + "/registry";
    ASSERT_TRUE(MakeDirectories(dir, 0755));
    // The umask can take bits off the mode at creation and an existing directory may keep its own,
    // so chmod sets exactly the mode the test starts from.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // SQLite accepts an empty file as a new database, so the hive can open this one; the file of x
    // bytes in the next test is refused.
    tovrek::test::WriteFileBytes(dir + "/machine.db", "");
    ASSERT_EQ(::chmod((dir + "/machine.db").c_str(), 0644), 0);

    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Private");
    SetDword(key, "Value", 1);
    struct Expected {
        std::string path;
        mode_t mode;
    };
    // While the hive is open its WAL and shared-memory files exist beside it.
    for (const Expected &expected :
         {Expected{dir, 0700}, Expected{dir + "/machine.db", 0600},
          Expected{dir + "/machine.db-wal", 0600}, Expected{dir + "/machine.db-shm", 0600}}) {
        struct stat st {};
        ASSERT_EQ(::stat(expected.path.c_str(), &st), 0) << expected.path;
        EXPECT_EQ(st.st_mode & 07777, expected.mode) << expected.path;
    }
    RegCloseKey(key);
}

// A hive file that is not a database is an error (never "no such key"), and it is left alone.
TEST_F(Registry, AHiveFileThatIsNotADatabaseIsAnErrorAndStaysAsItWas) {
    const std::string dir = DurableStateDir() + "/registry";
    ASSERT_TRUE(MakeDirectories(dir, 0700));
    const std::string garbage(8192, 'x');
    tovrek::test::WriteFileBytes(dir + "/machine.db", garbage);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key),
              static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(tovrek::test::ReadFileBytes(dir + "/machine.db"), garbage);
}

}  // namespace
}  // namespace tovrek::platform
