// CreateFileA: share modes between handles and processes, dispositions, reading and writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/files/files.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;

// Runs the Win32-style file calls on files under installRoot and checks their results, last errors
// and the bytes left behind. Open shortens CreateFileA to the arguments that vary. Conflicts
// between processes need a second holder, so HoldFile opens the file in a child, reports on stdout
// and sleeps until the test kills it. GetLastError is read straight after the call it judges,
// because a later call may replace the value.
constexpr DWORD kRead = GENERIC_READ;
constexpr DWORD kWrite = GENERIC_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRead = FILE_SHARE_READ;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// OPEN_ALWAYS as the default lets a share-mode test start on a missing file: the first open
// creates it and later ones reuse it untruncated.
HANDLE Open(const std::string &path, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Opens args[0] with the access and share mode in args[1] and args[2], says "open" (or the
// error) and stays until killed.
TOVREK_CHILD(HoldFile) {
    // The numbers arrive as decimal text. stoul is used because an access mask may need the top
    // bit of a DWORD; at() throws if an argument is missing.
    HANDLE file = Open(args.at(0), static_cast<DWORD>(std::stoul(args.at(1))),
                       static_cast<DWORD>(std::stoul(args.at(2))));
    std::printf("%s\n",
                file != INVALID_HANDLE_VALUE ? "open" : std::to_string(GetLastError()).c_str());
    // Stdout is fully buffered when it is not a terminal, so without the flush the line would stay
    // in the child while it sleeps and the parent would wait for it in vain.
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

class FileIo : public tovrek::test::IsolatedTest {
protected:
    std::string PathOf(const char *name) { return installRoot + "/" + name; }
};

// One pair of opens on the same file. The first must always succeed; conflicts tells whether the
// second must fail while the first is still open.
struct ShareCase {
    const char *what;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool conflicts;
};

TEST_F(FileIo, ShareModesDecideWhetherASecondOpenOfTheSameProcessSucceeds) {
    const std::string path = PathOf("Error.log");
    // Two opens coexist only if each one's access is allowed by the other's share mode. In "reader
    // denies the writer's write" the first shares read, which suits the reader, but the reader's
    // share mode lacks write while the first holds write access, so the second open fails. Access
    // 0 neither needs nor denies anything, even with share mode 0.
    const ShareCase cases[] = {
        {"readers sharing read", kRead, kShareRead, kRead, kShareRead, false},
        {"two log writers sharing read", kWrite, kShareRead, kWrite, kShareRead, true},
        {"reader of a log shares write", kWrite, kShareRead, kRead, kShareRead | FILE_SHARE_WRITE,
         false},
        {"reader denies the writer's write", kWrite, kShareRead, kRead, kShareRead, true},
        {"exclusive first", kReadWrite, 0, kRead, kShareAll, true},
        {"exclusive second", kRead, kShareAll, kRead, 0, true},
        {"writers sharing all", kReadWrite, kShareAll, kWrite, kShareAll, false},
        {"attribute-only opens take no part", 0, 0, kReadWrite, 0, false},
        {"append data is writing", FILE_APPEND_DATA, kShareRead, kWrite, kShareAll, true},
    };
    for (const ShareCase &c : cases) {
        HANDLE first = Open(path, c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
        HANDLE second = Open(path, c.secondAccess, c.secondShare);
        EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.conflicts) << c.what;
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
        } else {
            CloseHandle(second);
        }
        CloseHandle(first);
        // With the first handle gone nothing stands in the way.
        HANDLE alone = Open(path, c.secondAccess, c.secondShare);
        // The same arguments now succeed, which proves that an earlier refusal came from the first
        // handle and not from the arguments.
        EXPECT_NE(alone, INVALID_HANDLE_VALUE) << c.what;
        CloseHandle(alone);
    }
    // Refused opens must release whatever they took on the way, not only the successful ones that
    // were closed.
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_F(FileIo, ShareModesHoldAcrossProcessesAndEndWithTheHolder) {
    const std::string path = PathOf("History.log");
    ChildProcess holder =
        ChildProcess::Start("HoldFile", {path, std::to_string(kWrite), std::to_string(kShareRead)});
    std::string line;
    // Waiting for this line orders the two processes: before it arrives the child may not have
    // opened the file yet.
    ASSERT_TRUE(holder.ReadOutputLine(&line));
    ASSERT_EQ(line, "open");
    EXPECT_EQ(Open(path, kWrite, kShareRead), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA(path.c_str())) << "the holder did not share delete";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE reader = Open(path, kRead, kShareRead | FILE_SHARE_WRITE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    // SIGKILL leaves the child no chance to close its handle. Wait must come before the next open,
    // since the share mode may last until the process is really gone.
    holder.Kill(SIGKILL);
    holder.Wait();
    HANDLE writer = Open(path, kWrite, 0);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "a killed holder's share mode must vanish";
    CloseHandle(writer);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST_F(FileIo, DispositionsCreateOpenAndTruncate) {
    const std::string path = PathOf("index.ipr");
    struct Case {
        const char *what;
        bool exists;
        DWORD disposition;
        bool opens;
        DWORD error;        // last error after the call
        const char *after;  // contents after open and close; null: no file
    };
    // The last error alone does not tell failure: both "always" dispositions succeed on an
    // existing file and still report ERROR_ALREADY_EXISTS.
    const Case cases[] = {
        {"new on missing", false, CREATE_NEW, true, ERROR_SUCCESS, ""},
        {"new on existing", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        {"always on missing", false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        {"always on existing", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {"open always on missing", false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {"open always on existing", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {"existing on missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"existing on existing", true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
        {"truncate on existing", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {"truncate on missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        ::unlink(path.c_str());
        if (c.exists) {
            WriteFileBytes(path, "old");
        }
        // No row expects this value, so the rows with ERROR_SUCCESS prove that a successful open
        // resets the last error.
        SetLastError(ERROR_INVALID_FUNCTION);
        HANDLE file = Open(path, kReadWrite, 0, c.disposition);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        CloseHandle(file);
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.after != nullptr) << c.what;
        if (c.after != nullptr) {
            EXPECT_EQ(ReadFileBytes(path), c.after) << c.what;
        }
    }
    // A missing parent directory gives ERROR_PATH_NOT_FOUND, while a missing last component gave
    // ERROR_FILE_NOT_FOUND in the table.
    EXPECT_EQ(Open(installRoot + "/missing/x", kWrite, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open(installRoot, kRead, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a directory is not a file";
}

TEST_F(FileIo, AnOpenThatLosesOnShareModesLeavesTheFileUntouched) {
    const std::string path = PathOf("00000001.ipr");
    WriteFileBytes(path, "record");
    HANDLE holder = Open(path, kRead, kShareRead);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS would empty the file, so the share check has to come before any truncation;
    // otherwise a refused open would still destroy "record".
    EXPECT_EQ(Open(path, kWrite, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadFileBytes(path), "record");
    CloseHandle(holder);
}

TEST_F(FileIo, ReadWritePositionAndSize) {
    const std::string path = PathOf("data.bin");
    HANDLE file = Open(path, kReadWrite, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(GetFileSize(file, nullptr), 10u);
    // Four bytes before the end of ten is position 6, so the read below asks for 16 bytes and gets
    // the last four.
    EXPECT_EQ(SetFilePointer(file, -4, nullptr, FILE_END), 6u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "6789");
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u) << "end of file reads nothing and succeeds";

    // The reads left the position at 10, and 10 - 20 lies before the start of the file.
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    LONG high = 1;
    // The high argument carries the upper 32 bits both ways: 1 and 5 mean 4 GiB + 5, of which the
    // return value is only the low half.
    EXPECT_EQ(SetFilePointer(file, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    DWORD sizeHigh = 0;
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(GetFileSize(file, &sizeHigh), 5u) << "a file of 4 GiB + 5 bytes";
    EXPECT_EQ(sizeHigh, 1u);
    // Left at 1, high would send the next seek to 4 GiB + 3 instead of 3.
    high = 0;
    SetFilePointer(file, 3, &high, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(GetFileSize(file, &sizeHigh), 3u);
    EXPECT_EQ(sizeHigh, 0u);
    EXPECT_TRUE(FlushFileBuffers(file));
    CloseHandle(file);

    // Appending goes to the end whatever the position; a writer cannot read.
    HANDLE append = Open(path, FILE_APPEND_DATA, kShareRead, OPEN_EXISTING);
    ASSERT_NE(append, INVALID_HANDLE_VALUE);
    // Position 0 must have no effect: "++" lands after the remaining "012".
    SetFilePointer(append, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(append, "++", 2, &done, nullptr));
    EXPECT_FALSE(ReadFile(append, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_GE(FileHandleDescriptor(append), 0);
    CloseHandle(append);
    EXPECT_EQ(ReadFileBytes(path), "012++");

    HANDLE reader = Open(path, kRead, kShareAll, OPEN_EXISTING);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    // The same write fails differently now: an open handle without write access is denied, a
    // closed one is invalid.
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileHandleDescriptor(reader), -1);
}

TEST_F(FileIo, AFileLockedByAnOutsiderRefusesOpensInsteadOfHangingThem) {
    // Anyone who may read a file can flock it and keep it; the opens and path operations of a
    // camera's thread must answer within a bound rather than wait for that reader.
    const std::string path = PathOf("Error.log");
    WriteFileBytes(path, "line\r\n");
    const int outsider = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outsider, 0);
    // flock needs no write permission. It belongs to this separate open of the file, so it
    // conflicts with the calls below although they run in the same process.
    ASSERT_EQ(::flock(outsider, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(path, kWrite, kShareRead), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // One limit covers both the open and the deletion, wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ::close(outsider);
    // Closing the outsider's descriptor dropped its lock, so the same open now succeeds.
    HANDLE file = Open(path, kWrite, kShareRead);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(ReadFileBytes(path), "line\r\n");
}

}  // namespace
}  // namespace tovrek::platform
