// Installation paths from sibling registrations and "korRoot", and the shared log append.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/files/files.h"
#include "system/log_append.h"
#include "tests/system/store/store_test_support.h"

namespace tovrek::system {
namespace {

using tovrek::test::ChildProcess;

class InstallPaths : public tovrek::test::IsolatedTest {};

// Writes the default value of the sibling's InprocServer32 key. The index is the position in
// kSiblingClassIds, which decides which registration wins.
void RegisterSibling(size_t index, const std::string &path) {
    std::string key = std::string("CLSID\\") + kSiblingClassIds[index] + "\\InprocServer32";
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, path.c_str(), 0), ERROR_SUCCESS);
}

// Returns the published directory and sets the size to the byte count the registry reports, or to
// 0 with "<missing>" when the key cannot be opened.
std::string PublishedRoot(DWORD *size) {
    HKEY key = nullptr;
    // The zeroed buffer supplies the terminator, because the value is stored without one.
    char buffer[MAX_PATH] = {};
    *size = 0;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kUninstallKey, &key) != ERROR_SUCCESS) {
        return "<missing>";
    }
    *size = sizeof buffer;
    RegQueryValueExA(key, kInstallRootValue, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer),
                     size);
    RegCloseKey(key);
    return buffer;
}

TEST_F(InstallPaths, FirstRegisteredSiblingGivesTheDirectoryAndIsPublished) {
    EXPECT_EQ(BinDirectory(), "");
    EXPECT_EQ(InstallRoot(), "");

    // Only entry 4 is registered, so the lookup has to pass over the unregistered entries before
    // it.
    RegisterSibling(4, "/srv/Product/Bin/part.so");
    EXPECT_EQ(BinDirectory(), "/srv/Product/Bin");
    EXPECT_EQ(InstallRoot(), "/srv/Product");
    DWORD size = 0;
    // Asking for the directory is what published it; the test itself wrote only the sibling's
    // registration.
    EXPECT_EQ(PublishedRoot(&size), "/srv/Product/Bin");
    EXPECT_EQ(size, 16u) << "stored without its NUL";

    // An earlier sibling in the table wins once registered.
    RegisterSibling(1, "/d/Apps/Binaries/x/bin/part.so");
    // Entry 4 is still registered, so this result comes from table order and not from which path
    // was registered last.
    EXPECT_EQ(BinDirectory(), "/d/Apps/Binaries/x/bin");
    EXPECT_EQ(InstallRoot(), "/d/Apps/Binaries/x") << "/Binaries is no \"/BIN\" component";
    EXPECT_EQ(PublishedRoot(&size), "/d/Apps/Binaries/x/bin");

    // An empty registration is passed over; a path without a separator stays as it is.
    RegisterSibling(0, "");
    EXPECT_EQ(BinDirectory(), "/d/Apps/Binaries/x/bin");
    RegisterSibling(0, "part.so");
    // Without a separator there is no file name to cut off, so the registered text itself comes
    // back.
    EXPECT_EQ(BinDirectory(), "part.so");
}

TEST_F(InstallPaths, WithoutSiblingsThePublishedValueIsTheDirectory) {
    // No sibling is registered here, so the directory can only come from the published value.
    ASSERT_TRUE(PublishBinDirectory("/opt/korva/BIN"));
    EXPECT_EQ(BinDirectory(), "/opt/korva/BIN");
    EXPECT_EQ(InstallRoot(), "/opt/korva");
    ASSERT_TRUE(PublishBinDirectory("/opt/elsewhere"));
    EXPECT_EQ(InstallRoot(), "/opt/elsewhere") << "no \"/BIN\": the whole directory";
}

TEST(LogTimeStamp, FormatsUtcFieldsWithEnglishMonthNames) {
    struct Case {
        SYSTEMTIME time;
        const char *expected;
    };
    // The SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, millisecond.
    // In the first row the 6 after the month is Saturday and the 5 is the day. The 999
    // milliseconds in the second row must not round the time up.
    const Case cases[] = {
        {{2004, 6, 6, 5, 14, 3, 22, 0}, "14:03:22 UTC June 05 2004 ..........."},
        {{1999, 12, 5, 31, 23, 59, 59, 999}, "23:59:59 UTC December 31 1999 ..........."},
        {{2024, 1, 1, 1, 0, 0, 0, 0}, "00:00:00 UTC January 01 2024 ..........."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FormatLogTimeStamp(c.time), c.expected);
    }
}

TEST(LogTimeStamp, NowIsUtcWhateverTheTimeZone) {
    // Bracketed with the clock the stamp reads: time() reads a coarser clock that may still
    // show the previous second when the stamp already shows the next.
    auto seconds = [] {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // A FILETIME counts 100-nanosecond ticks, so 10,000,000 make a second. The high half is
        // widened before the shift, which would otherwise exceed its 32 bits.
        return ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) / 10000000;
    };
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: every local hour differs from UTC
    ::tzset();
    const uint64_t before = seconds();
    std::string stamp = LogTimeStamp();
    const uint64_t after = seconds();
    ::unsetenv("TZ");
    ::tzset();
    bool matched = false;
    // The clock may move to a new second between the two readings, so the stamp may match any
    // second from the first reading to the last.
    for (uint64_t t = before; t <= after; ++t) {
        const uint64_t ticks = t * 10000000;
        // Splits the 64-bit tick count back into halves; the first cast keeps just the low 32
        // bits.
        FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        SYSTEMTIME expected{};
        ASSERT_TRUE(FileTimeToSystemTime(&at, &expected));
        matched = matched || stamp == FormatLogTimeStamp(expected);
    }
    EXPECT_TRUE(matched) << stamp;
}

class LogAppend : public tovrek::test::IsolatedTest {};

// Holds the log open without sharing, says so, then appends its own line and lets go.
TOVREK_CHILD(HoldLog) {
    // A share mode of 0 makes other opens fail while this handle lives, which is the state the
    // parent's append has to wait out.
    HANDLE file = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::printf("held\n");
    // Output to a pipe is buffered, so without the flush the parent would not see the line until
    // this process exits.
    std::fflush(stdout);
    Sleep(300);
    // The file opens at position 0, so without this seek the holder would overwrite the line
    // already there.
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, "holder\r\n", 8, &written, nullptr);
    CloseHandle(file);
    return 0;
}

TEST_F(LogAppend, BusyFileIsWaitedForAndNoLineIsLost) {
    const std::string path = installRoot + "/Error.log";
    ASSERT_TRUE(AppendLogLine(path, "first\r\n", FILE_SHARE_READ));
    ChildProcess holder = ChildProcess::Start("HoldLog", {path});
    std::string line;
    // Waits for the child's word that it has the file; appending earlier could get in before the
    // holder and prove nothing.
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "held");
    EXPECT_TRUE(AppendLogLine(path, "waited\r\n", FILE_SHARE_READ));
    EXPECT_EQ(holder.Wait(), 0);
    // The waited line comes after the holder's, which shows the append went on only once the file
    // was released and then wrote at its new end.
    EXPECT_EQ(tovrek::test::ReadFileBytes(path), "first\r\nholder\r\nwaited\r\n");
}

TEST_F(LogAppend, FileThatCanNeverOpenGivesUpAfterABound) {
    // The missing parent directory makes each open fail however often it is tried, so the call has
    // to return false by itself.
    EXPECT_FALSE(AppendLogLine(installRoot + "/NoData/Error.log", "lost\r\n", FILE_SHARE_READ));
    EXPECT_EQ(GetFileAttributesA((installRoot + "/NoData").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the directory is not created";
}

// Appends under a file size limit that leaves room for `room` more bytes: the disk is full.
TOVREK_CHILD(AppendOnFullDisk) {
    const std::string path = args.at(0);
    const rlim_t room = std::stoul(args.at(1));
    ::signal(SIGXFSZ, SIG_IGN);  // a short write then fails with EFBIG instead of killing
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Lowers only the soft limit and keeps the hard one, so the process may raise the limit again
    // afterwards.
    const rlimit full{static_cast<rlim_t>(tovrek::test::ReadFileBytes(path).size()) + room,
                      limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
    // The line has 26 bytes, more than either room the test grants (0 or 5).
    const bool cut = AppendLogLine(path, "a line that does not fit\r\n", FILE_SHARE_READ);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool next = AppendLogLine(path, "room again\r\n", FILE_SHARE_READ);
    std::printf("%d %d\n", cut ? 1 : 0, next ? 1 : 0);
    return 0;
}

TEST_F(LogAppend, ALineThatDoesNotFitIsAbsentNotCut) {
    const std::string path = installRoot + "/Error.log";
    // With room 0 nothing can be written; with room 5 a write can stop after five bytes, and those
    // must not stay in the file.
    for (const char *room : {"0", "5"}) {
        ASSERT_TRUE(AppendLogLine(path, "before\r\n", FILE_SHARE_READ));
        ChildProcess child = ChildProcess::Start("AppendOnFullDisk", {path, room});
        EXPECT_EQ(child.ReadAllOutput(), "0 1\n") << "room " << room;
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(tovrek::test::ReadFileBytes(path), "before\r\nroom again\r\n") << room;
        // Removes the log so that the next round again starts from a single "before" line.
        ASSERT_TRUE(DeleteFileA(path.c_str()));
    }
}

// Holds the log open without sharing and stops itself, as a process stopped with Ctrl+Z in the
// middle of an append would.
TOVREK_CHILD(HoldLogAndStop) {
    HANDLE file = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::printf("held\n");
    // The line must leave the buffer before the process stops, or the parent would wait for it in
    // vain.
    std::fflush(stdout);
    ::raise(SIGSTOP);
    CloseHandle(file);
    return 0;
}

TEST_F(LogAppend, StoppedHolderDelaysALineButNeitherStallsNorLosesIt) {
    const std::string path = installRoot + "/History.log";
    ChildProcess holder = ChildProcess::Start("HoldLogAndStop", {path});
    std::string line;
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "held");
    const auto start = std::chrono::steady_clock::now();
    // Returns false because the line did not reach the file in time, yet the text is kept and goes
    // out ahead of the next append.
    EXPECT_FALSE(AppendLogLine(path, "kept\r\n", 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(tovrek::test::ReadFileBytes(path), "");
    // SIGCONT lets the stopped holder run on, close its handle and exit normally.
    holder.Kill(SIGCONT);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(AppendLogLine(path, "next\r\n", 0));
    EXPECT_EQ(tovrek::test::ReadFileBytes(path), "kept\r\nnext\r\n");
}

}  // namespace
}  // namespace tovrek::system
