// Path operations: move, copy, delete, directories, attributes and directory listings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/files/file_operations_internal.h"
#include "platform/files/files.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ReadFileBytes;
using tovrek::test::WriteFileBytes;

// Checks moves, copies, deletions, directories, attributes, wildcard searches and temporary files
// on real entries under installRoot. Plain system calls such as stat, symlink and chmod prepare or
// inspect the disk independently of the calls under test. FindAll drains a search into a list and
// hands back the error that ended it. PlantedNames extends the fixture and runs its tests once for
// each kind of obstacle placed at the target name. Tests that change the umask restore it before
// their next assertion, because it belongs to the whole process.
class FilePaths : public tovrek::test::IsolatedTest {
protected:
    std::string PathOf(const std::string &name) { return installRoot + "/" + name; }
};

// The steps share two names and build on each other: the refused moves must leave both files as
// they were, or the later content checks lose their meaning.
TEST_F(FilePaths, MoveNeverReplacesUnlessAsked) {
    const std::string pending = PathOf("A1B2C3.msg");
    const std::string released = PathOf("Messages");
    ASSERT_TRUE(CreateDirectoryA(released.c_str(), nullptr));
    const std::string target = released + "/A1B2C3.msg";
    WriteFileBytes(pending, "new");
    WriteFileBytes(target, "first");

    EXPECT_FALSE(MoveFileA(pending.c_str(), target.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Both sides are read back, since a refused move may neither consume its source nor touch its
    // target.
    EXPECT_EQ(ReadFileBytes(pending), "new");
    EXPECT_EQ(ReadFileBytes(target), "first");

    // A missing target directory and a missing source are told apart: the first is a path error,
    // the second a file error.
    EXPECT_FALSE(MoveFileA(pending.c_str(), PathOf("NoDir/x.msg").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(MoveFileA(PathOf("gone.msg").c_str(), PathOf("x.msg").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(MoveFileExA(pending.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadFileBytes(target), "new");
    EXPECT_NE(::access(pending.c_str(), F_OK), 0);
    // The replacing move used up the name pending, so a plain move back finds its target free and
    // needs no flag.
    ASSERT_TRUE(MoveFileA(target.c_str(), pending.c_str()));
    EXPECT_EQ(ReadFileBytes(pending), "new");

    // A file held open without delete sharing cannot be moved away.
    HANDLE held = CreateFileA(pending.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // The target name is free again after the move back, which leaves the open handle as the
    // reason for the refusal.
    EXPECT_FALSE(MoveFileA(pending.c_str(), target.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(held);
}

TEST_F(FilePaths, RenameFallbackKeepsTheNoReplaceRuleForFilesAndDirectories) {
    // The way taken where the file system refuses the kernel's no-replace flag.
    using files_detail::RenameNoReplaceFallback;
    WriteFileBytes(PathOf("a"), "a");
    WriteFileBytes(PathOf("b"), "b");
    // The fallback returns an errno value, with 0 for success, and not a Win32 error code.
    EXPECT_EQ(files_detail::RenameNoReplaceFallback(PathOf("a").c_str(), PathOf("b").c_str()),
              EEXIST);
    EXPECT_EQ(ReadFileBytes(PathOf("b")), "b");
    EXPECT_EQ(files_detail::RenameNoReplaceFallback(PathOf("a").c_str(), PathOf("c").c_str()), 0);
    EXPECT_EQ(ReadFileBytes(PathOf("c")), "a");
    EXPECT_NE(::access(PathOf("a").c_str(), F_OK), 0);

    ASSERT_TRUE(CreateDirectoryA(PathOf("d1").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(PathOf("d2").c_str(), nullptr));
    // Both directories are empty on purpose. A plain rename() replaces an empty directory without
    // complaint, so this case shows that the fallback checks the target itself.
    EXPECT_EQ(files_detail::RenameNoReplaceFallback(PathOf("d1").c_str(), PathOf("d2").c_str()),
              EEXIST);
    EXPECT_EQ(files_detail::RenameNoReplaceFallback(PathOf("d1").c_str(), PathOf("d3").c_str()), 0);
    EXPECT_EQ(GetFileAttributesA(PathOf("d3").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FilePaths, CopyKeepsBytesAndWriteTimeAndHonoursFailIfExists) {
    const std::string source = PathOf("Messages.msg");
    const std::string copy = PathOf("PostBox.msg");
    // The last byte differs from the rest, so a copy that stops early or garbles its tail cannot
    // compare equal.
    std::string bytes(200000, 'q');
    bytes[199999] = 'z';
    WriteFileBytes(source, bytes);
    // The first entry is the access time and the second the write time. A value far in the past
    // cannot be mistaken for the moment of copying.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);

    ASSERT_TRUE(CopyFileA(source.c_str(), copy.c_str(), TRUE));
    EXPECT_EQ(ReadFileBytes(copy), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    // Changing the source first makes a refused copy, which keeps the long contents,
    // distinguishable from one that went through.
    WriteFileBytes(source, "second");
    EXPECT_FALSE(CopyFileA(source.c_str(), copy.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadFileBytes(copy), bytes);
    EXPECT_TRUE(CopyFileA(source.c_str(), copy.c_str(), FALSE));
    // Six bytes replace 200000, so this also shows that nothing of the longer old contents
    // remains.
    EXPECT_EQ(ReadFileBytes(copy), "second");
    EXPECT_FALSE(CopyFileA(PathOf("none").c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Emptying the target before reading would wipe out the source here, hence the check of the
    // contents that follows.
    EXPECT_FALSE(CopyFileA(source.c_str(), source.c_str(), FALSE)) << "onto itself";
    EXPECT_EQ(ReadFileBytes(source), "second");
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_F(FilePaths, DirectoriesAndAttributes) {
    const std::string dir = PathOf("Alarm");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last component is created; a missing parent is an error and is not filled in.
    EXPECT_FALSE(CreateDirectoryA(PathOf("no/deeper").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    const std::string file = dir + "/00000000.jpg";
    WriteFileBytes(file, "jpg");
    EXPECT_EQ(GetFileAttributesA(dir.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA((dir + "/missing.jpg").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA(PathOf("nodir/x.jpg").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Hidden and archive are accepted and not kept; read-only is, and it refuses writers and
    // deletion even to the superuser.
    EXPECT_TRUE(SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesA(dir.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // Two flags go in and only the read-only one comes back.
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Setting FILE_ATTRIBUTE_NORMAL clears read-only. The deletion near the end of the test
    // depends on it.
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_NORMAL);

    // Each removal call accepts only its own kind of entry, and the directory must be empty. That
    // is why the file goes first and the directory last.
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryA(file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(DeleteFileA(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFileA(file.c_str()));
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(RemoveDirectoryA(dir.c_str()));
}

// Collects the names in the order the search gives them. The error is written on both ways out:
// the one from FindFirstFileA with an empty list, or the one that ended the loop, which is read
// before FindClose can change it.
std::vector<std::string> FindAll(const std::string &pattern, DWORD *error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // FindFirstFileA has already filled data with the first match, so the body must run before the
    // first FindNextFileA.
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(find));
    return names;
}

TEST_F(FilePaths, FindMatchesWildcardsWithoutCaseInNameOrder) {
    const std::string dir = PathOf("Temp");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    // Each file contains its own name, which gives every one a known size: "x22.txt" is 7 bytes
    // long, as checked further down.
    for (const char *name : {"b.jpg", "A.JPG", "c.msg", "noext", "x1.txt", "x22.txt", "jpg"}) {
        WriteFileBytes(dir + "/" + name, name);
    }
    ASSERT_TRUE(CreateDirectoryA((dir + "/sub.jpg").c_str(), nullptr));
    struct Case {
        const char *pattern;
        std::vector<std::string> names;  // empty: nothing matches
    };
    // "?" stands for exactly one character, so "x?.txt" leaves out "x22.txt" and a lone "?" finds
    // just ".". "*.*" also takes names without a dot such as "noext", whereas "*.jpg" does not
    // take "jpg".
    const Case cases[] = {
        {"*.jpg", {"A.JPG", "b.jpg", "sub.jpg"}},
        {"*.JpG", {"A.JPG", "b.jpg", "sub.jpg"}},
        {"x?.txt", {"x1.txt"}},
        {"x*.txt", {"x1.txt", "x22.txt"}},
        {"NOEXT", {"noext"}},
        {"*.*",
         {".", "..", "A.JPG", "b.jpg", "c.msg", "jpg", "noext", "sub.jpg", "x1.txt", "x22.txt"}},
        {"?", {"."}},
        {"*.none", {}},
    };
    for (const Case &c : cases) {
        DWORD error = 0;
        EXPECT_EQ(FindAll(dir + "/" + c.pattern, &error), c.names) << c.pattern;
        // A complete listing ends with ERROR_NO_MORE_FILES; a pattern without a match already
        // fails at the first call.
        EXPECT_EQ(error, c.names.empty() ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES) << c.pattern;
    }
    DWORD error = 0;
    // A missing directory is reported differently from an existing one in which nothing matches.
    EXPECT_TRUE(FindAll(PathOf("Nowhere/*.jpg"), &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);

    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((dir + "/sub*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(find);
    find = FindFirstFileA((dir + "/x22*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 7u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(CloseHandle(find)) << "CloseHandle closes a search too";
}

TEST_F(FilePaths, DeletingWhileEnumeratingVisitsEveryFileOnce) {
    const std::string dir = PathOf("Temp");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    for (int i = 0; i < 50; ++i) {
        WriteFileBytes(dir + "/" + std::to_string(i) + ".jpg", "x");
    }
    std::set<std::string> deleted;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((dir + "/*.jpg").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        // insert() reports false in second for a name already seen, so a repeated entry fails
        // here.
        EXPECT_TRUE(deleted.insert(data.cFileName).second) << data.cFileName;
        // Removing the entry just reported must not disturb the position of the running search.
        EXPECT_TRUE(DeleteFileA((dir + "/" + data.cFileName).c_str()));
        // Another deleter removes a file ahead of the search: it is skipped, not reported.
        ::unlink((dir + "/49.jpg").c_str());
    } while (FindNextFileA(find, &data));
    FindClose(find);
    // Of the 50 files "49.jpg" is unlinked during the first pass, before its turn in name order,
    // which leaves 49. The unlink calls in later passes find nothing and change nothing.
    EXPECT_EQ(deleted.size(), 49u);
    DWORD error = 0;
    EXPECT_TRUE(FindAll(dir + "/*.jpg", &error).empty());
}

// ---- Files in directories that others may write

// What a hostile local user plants where the system is about to write.
enum class Plant { kLinkToFile, kDanglingLink, kFifo };

// Every test runs once per Plant value, with the obstacle already in place at planted when its
// body starts.
class PlantedNames : public FilePaths, public ::testing::WithParamInterface<Plant> {
protected:
    void SetUp() override {
        // The base set-up comes first because PathOf needs installRoot.
        FilePaths::SetUp();
        victim = PathOf("victim");
        WriteFileBytes(victim, "precious");
        planted = PathOf("PostBox.ipr");
        switch (GetParam()) {
            case Plant::kLinkToFile:
                ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
                break;
            case Plant::kDanglingLink:
                // The link's target does not exist. An open that followed the link with a creating
                // disposition would bring it into being, which ExpectNothingWrittenThrough looks
                // for.
                ASSERT_EQ(::symlink(PathOf("created-through-link").c_str(), planted.c_str()), 0);
                break;
            case Plant::kFifo:
                ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
                break;
        }
    }
    // Nothing reached what the plant points at.
    void ExpectNothingWrittenThrough() {
        // Both checks apply to each plant: the victim exists in all three set-ups, and the other
        // name can appear only if something was created through the link.
        EXPECT_EQ(ReadFileBytes(victim), "precious");
        EXPECT_NE(::access(PathOf("created-through-link").c_str(), F_OK), 0);
    }

    std::string victim;
    std::string planted;
};

TEST_P(PlantedNames, AreRefusedByOpensThatFollowNoLinks) {
    // The list mixes dispositions that create, truncate or merely open, since each could do its
    // own kind of damage through a followed link.
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
        // A FIFO without a reader would block an ordinary open for writing on the first full
        // pipe, or a reading open at once; this one answers at once.
        HANDLE file = CreateFileA(planted.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_FLAG_NO_LINKS, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
    }
    // Reading is refused as well; an ordinary reading open of a FIFO would wait for a writer.
    HANDLE reader = CreateFileA(planted.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_NO_LINKS, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    ExpectNothingWrittenThrough();
    EXPECT_EQ(OpenKernelHandleCount(), 0u);
}

TEST_P(PlantedNames, AreReplacedByACopyNeverWrittenThrough) {
    const std::string source = PathOf("Messages.msg");
    WriteFileBytes(source, "alarm");
    // chmod ignores the umask, so the source has exactly these bits for the comparison with the
    // copy.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    ASSERT_TRUE(CopyFileA(source.c_str(), planted.c_str(), FALSE));
    struct stat st {};
    // lstat looks at the name itself. stat would follow a surviving link to the victim and wrongly
    // report a regular file.
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy keeps its source's permissions";
    EXPECT_EQ(ReadFileBytes(planted), "alarm");
    ExpectNothingWrittenThrough();
    // Only the source, the copy and the victim: no temporary stays behind.
    std::set<std::string> names;
    // The iterator leaves out "." and ".." but does report other dot names, so a hidden temporary
    // would show up in the set.
    for (const auto &entry : std::filesystem::directory_iterator(installRoot)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Messages.msg", "PostBox.ipr", "victim"}));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedNames,
                         ::testing::Values(Plant::kLinkToFile, Plant::kDanglingLink, Plant::kFifo),
                         [](const ::testing::TestParamInfo<Plant> &testCase) {
                             // The name becomes part of the test's name, where googletest accepts
                             // only unique names of letters, digits and underscores.
                             return testCase.param == Plant::kLinkToFile     ? "LinkToFile"
                                    : testCase.param == Plant::kDanglingLink ? "DanglingLink"
                                                                             : "Fifo";
                         });

TEST_F(FilePaths, TemporaryFilesAreFreshHiddenAndPrivateToTheGroup) {
    const mode_t oldMask = ::umask(0);  // the widest umask: the flag alone decides
    std::string first;
    std::string second;
    HANDLE a = CreateTemporaryFileA(installRoot.c_str(), 0, FILE_FLAG_GROUP_READ, &first);
    // The directory is given with a trailing slash here and without one above. Both must yield a
    // path with a single slash, or the substr below would cut the name at the wrong place.
    HANDLE b = CreateTemporaryFileA((installRoot + "/").c_str(), 0, 0, &second);
    ::umask(oldMask);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_NE(first, second);
    for (const std::string &path : {first, second}) {
        const std::string name = path.substr(installRoot.size() + 1);
        // No "*.jpg", "*.msg" or "*.ipr" listing can take it for a finished file.
        EXPECT_EQ(name.size(), 14u) << name;
        EXPECT_EQ(name.front(), '.') << name;
        EXPECT_EQ(name.substr(9), ".part") << name;
    }
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(a, "x", 1, &written, nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // With a umask of 0 nothing else removes permissions, so the missing group write bit and the
    // empty bits for others come from the flag.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "without the flag the umask decides, as before";
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(CreateTemporaryFileA(PathOf("missing").c_str(), 0, 0, &first), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilePaths, NewDirectoriesAreNoWiderThanTheirParent) {
    const std::string parent = PathOf("root");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    // mkdir's mode is subject to the umask and need not carry the set-group-id bit, so chmod sets
    // the exact mode.
    ASSERT_EQ(::chmod(parent.c_str(), 02750), 0);  // set-group-id, group may enter
    const mode_t oldMask = ::umask(0);
    const bool created = CreateDirectoryA((parent + "/Alarm").c_str(), nullptr);
    // The second directory lies inside the first, so the mode has to pass through two generations.
    // The trailing slash must be accepted too.
    const bool withSlash = CreateDirectoryA((parent + "/Alarm/Cam0/").c_str(), nullptr);
    ::umask(oldMask);
    ASSERT_TRUE(created);
    ASSERT_TRUE(withSlash);
    struct stat st {};
    ASSERT_EQ(::stat((parent + "/Alarm/Cam0").c_str(), &st), 0);
    // The umask of 0 would have allowed 0777; the narrower result, set-group-id included, comes
    // from the parent.
    EXPECT_EQ(st.st_mode & 07777, 02750u);
    // A parent open to everybody (a shared /tmp) passes on no more than the umask allows.
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    const mode_t usual = ::umask(022);
    const bool data = CreateDirectoryA((parent + "/Data").c_str(), nullptr);
    ::umask(usual);
    ASSERT_TRUE(data);
    ASSERT_EQ(::stat((parent + "/Data").c_str(), &st), 0);
    // 0777 without the bits of 022 is 0755, so here the umask is the tighter limit.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace tovrek::platform
