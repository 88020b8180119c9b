// An object lives while any process holds a handle to it, and its files are private or shared.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/state_dirs.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// Creates (or opens) the event named args[0], says "ready" and waits until "Global\\Quit" is
// set or the process is killed.
TOVREK_CHILD(HoldEvent) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, args.at(0).c_str());
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "Global\\Quit");
    if (held == nullptr || quit == nullptr) {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    DWORD rc = WaitForSingleObject(quit, 60000);
    CloseHandle(held);
    CloseHandle(quit);
    return rc == WAIT_OBJECT_0 ? 0 : 3;
}

// Exit code 0 when the event named args[0] exists.
TOVREK_CHILD(ProbeEvent) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, args.at(0).c_str());
    if (event == nullptr) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 2;
    }
    CloseHandle(event);
    return 0;
}

class ObjectLifetime : public tovrek::test::IsolatedTest {
protected:
    bool Exists(const char *name) {
        HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (h != nullptr) {
            CloseHandle(h);
        }
        return h != nullptr;
    }
    ChildProcess StartHolder(const std::string &name) {
        ChildProcess child = ChildProcess::Start("HoldEvent", {name});
        std::string line;
        EXPECT_TRUE(child.ReadOutputLine(&line));
        EXPECT_EQ(line, "ready");
        return child;
    }
};

TEST_F(ObjectLifetime, ExistenceFollowsHandlesInEveryProcess) {
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, "Global\\Host");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ChildProcess::Start("ProbeEvent", {"Global\\Host"}).Wait(), 0);

    // Another process holding it keeps the object alive after this process closes its handle.
    ChildProcess holder = StartHolder("Global\\Host");
    ASSERT_TRUE(CloseHandle(mine));
    EXPECT_TRUE(Exists("Global\\Host"));

    HANDLE quit = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Quit");
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(SetEvent(quit));
    CloseHandle(quit);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_FALSE(Exists("Global\\Host"));
    EXPECT_EQ(ChildProcess::Start("ProbeEvent", {"Global\\Host"}).Wait(), 1);
}

TEST_F(ObjectLifetime, DeathOfTheLastHolderEndsTheObjectAndItsNameCanBeCreatedAfresh) {
    ChildProcess holder = StartHolder("Global\\Crash");
    EXPECT_TRUE(Exists("Global\\Crash"));
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);

    // The killed process left its file behind; the name still counts as free.
    EXPECT_FALSE(Exists("Global\\Crash"));
    EXPECT_EQ(ChildProcess::Start("ProbeEvent", {"Global\\Crash"}).Wait(), 1);
    HANDLE fresh = CreateEventA(nullptr, TRUE, TRUE, "Global\\Crash");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0) << "state of the new object";
    CloseHandle(fresh);
}

TEST_F(ObjectLifetime, ForkedChildInheritsNoHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Forked");
    ASSERT_NE(event, nullptr);
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child answers whether it holds handles and then stays alive until told to go.
        char go;
        ::close(toChild[1]);
        int code = OpenKernelHandleCount() == 0 && !SetEvent(event) ? 0 : 1;
        (void)!::read(toChild[0], &go, 1);
        ::_exit(code);
    }
    ::close(toChild[0]);
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_FALSE(Exists("Forked")) << "the forked child kept the object alive";
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ObjectLifetime, ObjectFilesArePrivateUnlessSharedWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0177}}) {
        mode_t previous = ::umask(mask);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Secured");
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 136,
                                            "Global\\SecuredMap");
        ::umask(previous);
        ASSERT_NE(mutex, nullptr);
        ASSERT_NE(mapping, nullptr);
        for (const char *file : {"/Secured", "/SecuredMap"}) {
            struct stat st {};
            ASSERT_EQ(::stat((GlobalNamespaceDir() + file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file << " umask " << mask;
        }
        EXPECT_EQ(SetKernelObjectSharedAccess(mutex), ERROR_SUCCESS);
        EXPECT_EQ(SetKernelObjectSharedAccess(mapping), ERROR_SUCCESS);
        for (const char *file : {"/Secured", "/SecuredMap"}) {
            struct stat st {};
            ASSERT_EQ(::stat((GlobalNamespaceDir() + file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u) << file;
        }
        CloseHandle(mutex);
        CloseHandle(mapping);
    }
    HANDLE unnamed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(SetKernelObjectSharedAccess(unnamed), ERROR_SUCCESS);
    CloseHandle(unnamed);
    EXPECT_EQ(SetKernelObjectSharedAccess(unnamed), ERROR_INVALID_HANDLE);
}

// A process that keeps the namespace locked (stopped in the middle of a create, or another user
// doing it on purpose) makes opening and creating objects fail after a bound, never hang; the
// namespace works again once it lets go.
TEST_F(ObjectLifetime, AHeldNamespaceCostsABoundedWaitNotAHang) {
    HANDLE before = CreateEventA(nullptr, TRUE, FALSE, "Global\\Before");
    ASSERT_NE(before, nullptr);
    const int holder = ::open(GlobalNamespaceDir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    const uint64_t stallsBefore = platform::NamespaceLockStalls();
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\During"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\Before"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Counted where every process of the user (the host reading it) sees it.
    EXPECT_EQ(platform::NamespaceLockStalls(), stallsBefore + 2);

    ::close(holder);
    HANDLE after = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Before");
    EXPECT_NE(after, nullptr);
    CloseHandle(after);
    CloseHandle(before);
}

// A name this process found absent, and an event it closed while another process still held
// it, are answered again from memory, without the namespace lock (held here by the test), as
// long as nothing was created or removed in the namespace; any change there makes it look again.
TEST_F(ObjectLifetime, LookupsAnswerFromMemoryUntilTheNamespaceChanges) {
    ChildProcess heldElsewhere = StartHolder("Global\\Held");
    EXPECT_FALSE(Exists("Global\\Absent"));
    EXPECT_TRUE(Exists("Global\\Held"));

    const int holder = ::open(GlobalNamespaceDir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\Absent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE held = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Held");
    EXPECT_NE(held, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ::close(holder);
    // The same object as the other process's: a set made through it is seen there.
    ASSERT_TRUE(SetEvent(held));
    CloseHandle(held);
    HANDLE check = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Held");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(WaitForSingleObject(check, 0), WAIT_OBJECT_0);
    CloseHandle(check);

    // Another process creates the absent name and the holder ends: both are seen at once.
    ChildProcess creator = StartHolder("Global\\Absent");
    EXPECT_TRUE(Exists("Global\\Absent"));
    HANDLE quit = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Quit");
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(SetEvent(quit));
    CloseHandle(quit);
    EXPECT_EQ(heldElsewhere.Wait(), 0);
    EXPECT_EQ(creator.Wait(), 0);
    EXPECT_FALSE(Exists("Global\\Held"));
    EXPECT_FALSE(Exists("Global\\Absent"));
    EXPECT_EQ(ChildProcess::Start("ProbeEvent", {"Global\\Held"}).Wait(), 1);
}

TEST_F(ObjectLifetime, ABatchOfLookupsIsOneMomentAndTheNextBatchSeesWhatCameMeanwhile) {
    {
        NameLookupBatch batch;
        EXPECT_FALSE(Exists("Global\\Later"));
        ChildProcess creator = StartHolder("Global\\Later");
        EXPECT_FALSE(Exists("Global\\Later")) << "the batch answers as the namespace stood";
        // What this process creates itself is found within the batch.
        HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, "Global\\Mine");
        ASSERT_NE(mine, nullptr);
        EXPECT_TRUE(Exists("Global\\Mine"));
        {
            NameLookupBatch nested;
            EXPECT_FALSE(Exists("Global\\Later"));
        }
        EXPECT_FALSE(Exists("Global\\Later")) << "a nested batch ends inside the outer one";
        CloseHandle(mine);
        // Creating is never answered from the batch: this opens the holder's own event.
        HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "Global\\Quit");
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        ASSERT_TRUE(SetEvent(quit));
        EXPECT_EQ(creator.Wait(), 0);
        CloseHandle(quit);
    }
    EXPECT_FALSE(Exists("Global\\Later")) << "its creator ended";
    ChildProcess again = StartHolder("Global\\Later");
    {
        NameLookupBatch batch;
        EXPECT_TRUE(Exists("Global\\Later"));
        EXPECT_FALSE(Exists("Global\\Mine"));
    }
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "Global\\Quit");
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(SetEvent(quit));
    EXPECT_EQ(again.Wait(), 0);
    CloseHandle(quit);
}

}  // namespace

namespace {

// Exit code: 0 when "Global\\Probe" could be created, else its error (capped).
TOVREK_CHILD(CreateInGlobal) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\Probe");
    if (event == nullptr) {
        return static_cast<int>(std::min<DWORD>(GetLastError(), 250));
    }
    CloseHandle(event);
    return 0;
}

// The namespace is the user's alone: made 0700 whatever the umask, and one that another account
// could open (and so hold its lock, or plant files in) is refused rather than used.
TEST_F(ObjectLifetime, NamespacesArePrivateAndForeignOnesAreRefused) {
    const std::string dir = platform::GlobalNamespaceDir();
    const mode_t previous = ::umask(0);
    EXPECT_EQ(ChildProcess::Start("CreateInGlobal").Wait(), 0);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    struct Case {
        const char *what;
        std::function<bool()> prepare;  // false: cannot be set up here
    };
    const std::string elsewhere = platformDir + "/elsewhere";
    const std::vector<Case> cases = {
        {"open to everybody", [&] { return ::chmod(dir.c_str(), 01777) == 0; }},
        {"readable by the group", [&] { return ::chmod(dir.c_str(), 0750) == 0; }},
        {"owned by another user",
         [&] { return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0; }},
        {"a link to a private directory",
         [&] {
             return ::mkdir(elsewhere.c_str(), 0700) == 0 &&
                    ::symlink(elsewhere.c_str(), dir.c_str()) == 0;
         }},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(elsewhere);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        if (std::string(c.what).starts_with("a link")) {
            ::rmdir(dir.c_str());
        }
        if (!c.prepare()) {
            std::printf("skipped '%s': needs root\n", c.what);
            continue;
        }
        EXPECT_EQ(ChildProcess::Start("CreateInGlobal").Wait(),
                  static_cast<int>(ERROR_ACCESS_DENIED))
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir + "/Probe")) << c.what;
    }
}

}  // namespace
}  // namespace tovrek::platform
