// tovrek-host install as a user runs it: the install tree closed to others, an unsafe tree
// reported or put right, a program directory under a "bin"-like name, unwritable settings.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::WriteFileBytes;

// The program with its standard error joined to its standard output. A first argument
// "--no-growth" runs it where no file may grow, as with a full disk or settings it cannot
// write.
TOVREK_CHILD(InstallHost) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copies = args;
    if (!copies.empty() && copies.front() == "--no-growth") {
        copies.erase(copies.begin());
        ::signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails instead
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    return tovrek::test::ExecProgram(tovrek::test::BuiltProgram("host/tovrek-host/tovrek-host"),
                                     copies);
}

using Result = tovrek::test::ProgramResult;

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        root = installRoot + "/tovrek";
    }

    Result Host(const std::vector<std::string> &args) {
        return tovrek::test::RunChild("InstallHost", args);
    }

    std::string root;
};

const char *const kTreeDirectories[] = {"", "/Data", "/PostBox", "/PostBox/Messages", "/Alarm"};

TEST_F(InstallTest, ANewTreeIsPrivateOrSharedOnlyWithTheChosenGroup) {
    Result result = Host({"install", "--root", root});
    ASSERT_EQ(result.code, 0) << result.output;
    for (const char *dir : kTreeDirectories) {
        EXPECT_EQ(ModeOf(root + dir), 0700u) << dir;
    }
    EXPECT_EQ(result.output.find("fixed"), std::string::npos) << result.output;

    // A group other than ours where we may choose one (the superuser may), else our own.
    gid_t gid = ::getegid();
    std::string groupName = std::to_string(gid);
    if (::geteuid() == 0) {
        if (const group *other = ::getgrnam("daemon")) {
            gid = other->gr_gid;
            groupName = other->gr_name;
        }
    }
    const std::string shared = installRoot + "/shared";
    result = Host({"install", "--root", shared, "--group", groupName});
    ASSERT_EQ(result.code, 0) << result.output;
    for (const char *dir : kTreeDirectories) {
        struct stat st {};
        ASSERT_EQ(::stat((shared + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 02750u) << dir;
        EXPECT_EQ(st.st_gid, gid) << dir;
        EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    }
    // Whatever the install wrote for the pages is no more open than the tree.
    for (const auto &entry : fs::recursive_directory_iterator(shared)) {
        EXPECT_EQ(ModeOf(entry.path()) & 0007, 0u) << entry.path();
    }

    result = Host({"install", "--root", root, "--group", "no-such-group-here"});
    EXPECT_EQ(result.code, 2) << result.output;
    EXPECT_NE(result.output.find("no group named 'no-such-group-here'"), std::string::npos)
        << result.output;
}

TEST_F(InstallTest, AnOpenTreeOfOursIsPutRightAndSaidSo) {
    for (const char *dir : kTreeDirectories) {
        fs::create_directories(root + dir);
        ASSERT_EQ(::chmod((root + dir).c_str(), 0777), 0);
    }
    fs::create_directories(root + "/Alarm/Cam0/JPG");
    ASSERT_EQ(::chmod((root + "/Alarm/Cam0/JPG").c_str(), 0757), 0);
    WriteFileBytes(root + "/Alarm/Cam0/JPG/00000000.jpg", "picture");
    ASSERT_EQ(::chmod((root + "/Alarm/Cam0/JPG/00000000.jpg").c_str(), 0666), 0);

    const Result result = Host({"install", "--root", root});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("fixed " + root + "/PostBox: mode 0777 -> 0700"),
              std::string::npos)
        << result.output;
    for (const std::string &dir : {root, root + "/PostBox/Messages", root + "/Alarm/Cam0/JPG"}) {
        EXPECT_EQ(ModeOf(dir), 0700u) << dir;
    }
    EXPECT_EQ(ModeOf(root + "/Alarm/Cam0/JPG/00000000.jpg"), 0600u);
}

TEST_F(InstallTest, ATreeThatOthersControlIsRefused) {
    struct Case {
        const char *what;
        std::string plantedAt;
        bool needsSuperuser;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"link", "/PostBox/Messages", false, "is a symbolic link"},
        {"owner", "/Alarm/Cam0", true, "belongs to"},
    };
    for (const Case &c : cases) {
        if (c.needsSuperuser && ::geteuid() != 0) {
            continue;  // only the superuser can give a directory away
        }
        const std::string tree = installRoot + "/" + c.what;
        fs::create_directories(tree + "/PostBox");
        fs::create_directories(tree + "/Alarm");
        fs::create_directories(installRoot + "/elsewhere");
        if (std::string(c.what) == "link") {
            ASSERT_EQ(::symlink((installRoot + "/elsewhere").c_str(), (tree + c.plantedAt).c_str()),
                      0);
        } else {
            fs::create_directories(tree + c.plantedAt);
            ASSERT_EQ(::chown((tree + c.plantedAt).c_str(), 65534, 65534), 0);
        }
        const Result result = Host({"install", "--root", tree});
        EXPECT_EQ(result.code, 1) << c.what << ": " << result.output;
        EXPECT_NE(result.output.find(tree + c.plantedAt + " " + c.expected), std::string::npos)
            << c.what << ": " << result.output;
        EXPECT_NE(result.output.find("is not safe"), std::string::npos) << result.output;
        EXPECT_EQ(system::InstallRoot(), "") << c.what << ": nothing published for an unsafe tree";
    }
}

TEST_F(InstallTest, ARootWithBinInsideANameIsKeptWhole) {
    const std::string home = installRoot + "/home/binh/tovrek";
    const Result result = Host({"install", "--root", home});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_EQ(system::InstallRoot(), home);
    EXPECT_EQ(result.output.find("note:"), std::string::npos) << result.output;
}

TEST_F(InstallTest, SettingsThatCannotBeWrittenFailTheInstallWithTheReason) {
    const Result result = Host({"--no-growth", "install", "--root", root});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("the machine's settings could not be written"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("registered /"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tovrek::host
