// Whole-file replacement: what the target holds after each way a replacement can go, and that
// no temporary is left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/base/atomic_file.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;

// Replaces args[0] with args[1] bytes of 'x' under a file size limit (args[2] bytes, 0: none),
// as the unprivileged "nobody" when args[3] is "nobody"; prints the failed step and errno.
TOVREK_CHILD(ReplaceUnderLimits) {
    // Arguments come by position as text, and std::stoul throws on text that is no number, so
    // callers pass plain decimals: "4096" sets a limit of 4096 bytes, "0" skips the limit.
    const rlim_t sizeLimit = std::stoul(args[2]);
    if (sizeLimit != 0) {
        // The write then fails with EFBIG instead of the signal ending the child: a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are lowered together, for the whole process and for good unless it
        // is privileged. That is why the replacement runs in a child and not in the test itself.
        const rlimit limit{sizeLimit, sizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
    }
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    if (args[3] == "nobody" && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return 2;
    }
    const AtomicWriteResult result =
        WriteFileAtomically(args[0], std::string(std::stoul(args[1]), 'x'));
    // A failed replacement is an expected outcome here, so it is told in these two numbers while
    // the exit code stays 0. Code 2 means that the limits could not be set up.
    std::printf("%d %d\n", static_cast<int>(result.failedStep), result.error);
    return 0;
}

// Sorted because a directory iterator gives its entries in no fixed order. Callers compare the
// whole list, so a temporary left behind shows up as an extra name.
std::vector<std::string> Names(const std::string &directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFile : public tovrek::test::IsolatedTest {};

struct ReplaceCase {
    const char *what;
    // Prepares the directory; answers the target to replace.
    std::function<std::string(const std::string &dir)> prepare;
    // Filled by position: the mode, whether that mode holds exactly despite the umask, and whether
    // a link at the target may be replaced.
    AtomicWriteOptions options;
    AtomicWriteStep failedStep;
    // The errno value of the failed step, 0 when the replacement succeeds.
    int error;
    // The target's bytes afterwards, and the names in the directory.
    std::string afterwards;
    std::vector<std::string> names;
};

TEST_F(AtomicFile, ReplacesWholeOrLeavesTheTargetAsItWas) {
    // Lies outside the case directories, so it never appears in their name lists. The check after
    // the loop shows that no case wrote to it through a link.
    const std::string victim = platformDir + "/victim";
    WriteFileBytes(victim, "not ours");
    const std::string fresh = "new bytes";
    const std::vector<ReplaceCase> cases = {
        {"a new file",
         [](const std::string &dir) { return dir + "/page.html"; },
         {0640, false, false},
         AtomicWriteStep::kNone,
         0,
         fresh,
         {"page.html"}},
        {"an existing, longer file",
         [](const std::string &dir) {
             // 100000 old bytes against 9 new ones: writing over the old file without cutting it
             // would leave a tail that the byte comparison catches.
             WriteFileBytes(dir + "/page.html", std::string(100000, 'o'));
             return dir + "/page.html";
         },
         {},
         AtomicWriteStep::kNone,
         0,
         fresh,
         {"page.html"}},
        {"a link at the target, refused",
         [&victim](const std::string &dir) {
             // Reading the target follows the link, so the bytes expected for this case are the
             // victim's.
             fs::create_symlink(victim, dir + "/page.html");
             return dir + "/page.html";
         },
         {},
         AtomicWriteStep::kCheckTarget,
         ELOOP,
         "not ours",
         {"page.html"}},
        {"a dangling link at the target, refused",
         [](const std::string &dir) {
             // The name list must still hold the link alone: a write that went through it would
             // have created "nowhere" beside it.
             fs::create_symlink(dir + "/nowhere", dir + "/page.html");
             return dir + "/page.html";
         },
         {},
         AtomicWriteStep::kCheckTarget,
         ELOOP,
         "",
         {"page.html"}},
        {"a link at the target, replaced when asked",
         [&victim](const std::string &dir) {
             fs::create_symlink(victim, dir + "/page.html");
             return dir + "/page.html";
         },
         {0600, false, true},
         AtomicWriteStep::kNone,
         0,
         fresh,
         {"page.html"}},
        {"a directory at the target",
         [](const std::string &dir) {
             // A file cannot be renamed over a directory, so this case fails only at the last
             // step, when the temporary already exists and has to be removed again.
             fs::create_directory(dir + "/page.html");
             return dir + "/page.html";
         },
         {},
         AtomicWriteStep::kRename,
         EISDIR,
         "",
         {"page.html"}},
        {"no directory",
         [](const std::string &dir) { return dir + "/missing/page.html"; },
         {},
         AtomicWriteStep::kCreateTemporary,
         ENOENT,
         "",
         {}},
    };
    int number = 0;
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a directory of its own, case0 to case6, so what one leaves cannot change
        // the name list of another.
        const std::string dir = installRoot + "/case" + std::to_string(number++);
        fs::create_directory(dir);
        const std::string target = c.prepare(dir);
        const AtomicWriteResult result = WriteFileAtomically(target, fresh, c.options);
        EXPECT_EQ(result.failedStep, c.failedStep);
        EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
        EXPECT_EQ(result.Ok(), c.failedStep == AtomicWriteStep::kNone);
        EXPECT_EQ(ReadFileBytes(target), c.afterwards);
        EXPECT_EQ(Names(dir), c.names);
        struct stat info {};
        if (result.Ok()) {
            // lstat does not follow links, so a link still standing at the target fails the
            // regular file check instead of passing as the file it points to.
            ASSERT_EQ(::lstat(target.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            // Expects a process umask of 0022, which leaves 0640 and 0600 as they are. Under 0077
            // a file asked for with 0640 would come out as 0600 and fail here.
            EXPECT_EQ(info.st_mode & 0777, c.options.mode & ~0022u);
        }
    }
    EXPECT_EQ(ReadFileBytes(victim), "not ours");
}

// A reader that opened the old file keeps reading it whole; the name holds the new file whole.
TEST_F(AtomicFile, AnOpenReaderKeepsTheOldFileAndTheModeIsExactWhenAsked) {
    const std::string target = installRoot + "/state";
    WriteFileBytes(target, "old and longer");
    // Opened before the replacement: the descriptor stays with the old file even after the name
    // has moved on to the new one.
    const int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // This umask would turn 0644 into 0600, so the mode check below passes only if the exact mode
    // is honoured. The umask belongs to the whole process and is put back before the first
    // assertion that could leave the test.
    const mode_t previous = ::umask(0077);
    const AtomicWriteResult result = WriteFileAtomically(target, "new", {0644, true, false});
    ::umask(previous);
    ASSERT_TRUE(result.Ok()) << std::strerror(result.error);
    // Zeroed and larger than the 14 bytes expected, so the text read ends in a NUL for the string
    // comparison.
    char buffer[64] = {};
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 14);
    EXPECT_STREQ(buffer, "old and longer");
    ::close(reader);
    EXPECT_EQ(ReadFileBytes(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A full disk (a file size limit in a child) and a directory the writer may not write in: the
// step that failed is named, the old file stays and no temporary is left.
TEST_F(AtomicFile, AFullDiskOrAClosedDirectoryLeavesTheOldFile) {
    // The numbers are kept as text because they are handed to the child as arguments.
    struct LimitCase {
        const char *what;
        const char *bytes;
        const char *sizeLimit;
        bool closedDirectory;
        AtomicWriteStep failedStep;
        int error;
    };
    const std::vector<LimitCase> cases = {
        {"disk full", "65536", "4096", false, AtomicWriteStep::kWrite, EFBIG},
        {"directory not writable", "10", "0", true, AtomicWriteStep::kCreateTemporary, EACCES},
    };
    // Root passes over directory permissions, so under root the closed directory would not stop
    // the write and the child has to become "nobody". Any other user is stopped as it is, and
    // could not switch users anyway.
    const bool root = ::geteuid() == 0;
    // The unprivileged child must reach the directories.
    ASSERT_EQ(::chmod(platformDir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(installRoot.c_str(), 0711), 0);
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = installRoot + "/" + (c.closedDirectory ? "closed" : "full");
        fs::create_directory(dir);
        const std::string target = dir + "/file";
        WriteFileBytes(target, "old");
        // 0555 still lets the child reach the file but not create a temporary beside it. Removing
        // the file needs write permission on the directory too, so the end of the loop sets 0700.
        ASSERT_EQ(::chmod(dir.c_str(), c.closedDirectory ? 0555 : 0777), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        const tovrek::test::ProgramResult run = tovrek::test::RunChild(
            "ReplaceUnderLimits",
            {target, c.bytes, c.sizeLimit, c.closedDirectory && root ? "nobody" : "self"});
        ASSERT_EQ(run.code, 0) << run.output;
        std::istringstream said(run.output);
        // No errno is -1, so a child that printed nothing fails the comparison below.
        int step = -1;
        int error = -1;
        said >> step >> error;
        EXPECT_EQ(step, static_cast<int>(c.failedStep)) << run.output;
        EXPECT_EQ(error, c.error) << run.output;
        EXPECT_EQ(ReadFileBytes(target), "old");
        EXPECT_EQ(Names(dir), std::vector<std::string>{"file"});
        ::chmod(dir.c_str(), 0700);
    }
}

}  // namespace
}  // namespace tovrek::platform
