// Windows found by title and messages sent to them: same thread, other threads of the process,
// other processes, and windows whose owner died.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/windowing/windowing.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using tovrek::test::ChildProcess;

// These values share one switch in TestProcedure, so they must stay distinct. Counting up from
// WM_USER keeps them clear of system messages such as WM_COPYDATA.
constexpr UINT kQuitRequest = WM_USER + 1;
constexpr UINT kHangRequest = WM_USER + 2;
constexpr UINT kEcho = WM_USER + 3;
constexpr UINT kRetitle = WM_USER + 4;
// Fixed here because kRetitle carries no text: the child sets this title itself, and the test in
// the parent process looks for the same constant.
constexpr char kNewTitle[] = "Front door";

// Takes the length from cbData rather than from a terminator, so a NUL inside or at the end of the
// payload is kept. The result is a copy that outlives the message.
std::string PayloadOf(LPARAM lParam) {
    const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
    return std::string(static_cast<const char *>(data->lpData), data->cbData);
}

// The window procedure used in child processes and window threads: WM_COPYDATA answers
// 1000 + dwData and reports the payload; kEcho answers wParam + lParam.
LRESULT TestProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Lets another process cause a retitle that still runs on the window's own thread. The
        // result of SetWindowTextA travels back as the answer to the send.
        case kRetitle:
            return SetWindowTextA(window, kNewTitle);
        case WM_COPYDATA: {
            const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
            // Tests compare this line literally: tag, byte count, payload. A payload of 200 bytes
            // or more is replaced by a marker, and an empty one leaves a trailing space, as in
            // "copydata 22 0 ".
            std::printf("copydata %lu %u %s\n", static_cast<unsigned long>(data->dwData),
                        static_cast<unsigned>(data->cbData),
                        data->cbData < 200 ? PayloadOf(lParam).c_str() : "(large)");
            // Pushes the line out before the answer is returned; left in the stdio buffer, it
            // could keep a parent waiting in ReadOutputLine.
            std::fflush(stdout);
            // The offset keeps a real answer apart from the 0 of a failed send, even for a small
            // tag: dwData 22 gives 1022.
            return 1000 + static_cast<LRESULT>(data->dwData);
        }
        case kEcho:
            return static_cast<LRESULT>(wParam) + lParam;
        case kQuitRequest:
            // The 3 becomes wParam of WM_QUIT and so the exit status of WindowOwner, which tests
            // check with Wait(). The 7 is just the answer to this message, and a poster never sees
            // it.
            PostQuitMessage(3);
            return 7;
        case kHangRequest:
            // Tells the parent that the procedure has been entered, so a kill after this line hits
            // an owner whose sender is still waiting for its answer.
            std::printf("hanging\n");
            std::fflush(stdout);
            // pause() returns once a signal handler has run, so a single call could let the
            // procedure go on and answer.
            for (;;) {
                ::pause();
            }
        default:
            return 0;
    }
}

// Owns a window titled args[0] and runs the message loop until asked to quit.
TOVREK_CHILD(WindowOwner) {
    HWND window = CreateTopLevelWindow(args.at(0).c_str(), TestProcedure);
    if (window == nullptr) {
        // Differs from the 3 of a requested quit, so a failed window creation shows in the exit
        // status.
        return 2;
    }
    // Comes after the window has been created, so a parent that has read this line can look the
    // title up at once.
    std::printf("ready\n");
    MSG msg;
    // GetMessageA gives 0 for WM_QUIT and a negative value on error; comparing with > 0 leaves the
    // loop in both cases.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}

// A window on a plain thread with the small message loop.
class WindowThread {
public:
    // Creates the window on the new thread, because that thread has to run its message loop, and
    // blocks until the handle arrives. threadId is written before the promise is fulfilled, so
    // both fields can be read once the constructor returns. Title and procedure are captured by
    // value since the thread outlives the arguments. A failed creation arrives as a null window,
    // which the tests have to check.
    explicit WindowThread(const std::string &title, WindowProcedure procedure = TestProcedure) {
        std::promise<HWND> created;
        std::future<HWND> handle = created.get_future();
        thread = std::thread([&, title, procedure] {
            threadId = std::this_thread::get_id();
            created.set_value(CreateTopLevelWindow(title.c_str(), procedure));
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageA(&msg);
            }
        });
        window = handle.get();
    }
    // Ends the loop through the window's own procedure, so a custom procedure must pass
    // kQuitRequest on to TestProcedure; otherwise join() would never return. A test that has
    // already joined the thread itself is skipped by the joinable() check.
    ~WindowThread() {
        if (thread.joinable()) {
            PostMessageA(window, kQuitRequest, 0, 0);
            thread.join();
        }
    }
    HWND window = nullptr;
    std::thread::id threadId;
    std::thread thread;
};

class Windowing : public tovrek::test::IsolatedTest {};

TEST_F(Windowing, SameThreadCallsTheProcedureDirectly) {
    std::thread::id seenOn;
    HWND window = CreateTopLevelWindow("Direct", [&](HWND, UINT message, WPARAM w, LPARAM l) {
        seenOn = std::this_thread::get_id();
        return message == kEcho ? static_cast<LRESULT>(w) + l : 0;
    });
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Direct"), window);
    // No message loop runs: only a direct call can answer.
    EXPECT_EQ(SendMessageA(window, kEcho, 40, 2), 42);
    EXPECT_EQ(seenOn, std::this_thread::get_id());
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowA(nullptr, "Direct"), nullptr);
    // A procedure may also answer 0, so the error code is what proves that the destroyed window
    // was rejected.
    EXPECT_EQ(SendMessageA(window, kEcho, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windowing, FindsOnlyTheExactTitle) {
    WindowThread owner("Error log");
    ASSERT_NE(owner.window, nullptr);
    // Near misses in turn: a missing last letter, different case, a trailing space, another title
    // with the same ending, and the empty title.
    for (const char *other : {"Error lo", "error log", "Error log ", "History log", ""}) {
        EXPECT_EQ(FindWindowA(nullptr, other), nullptr) << other;
    }
    EXPECT_EQ(FindWindowA(nullptr, "Error log"), owner.window);
    // The right title is not enough when a class name is given that does not match.
    EXPECT_EQ(FindWindowA("SomeClass", "Error log"), nullptr);
}

TEST_F(Windowing, CopyDataBetweenThreadsRunsOnTheWindowThread) {
    // Both variables are written on the window thread without a lock. Reading them is in order
    // because SendMessageA returns after the procedure has answered. They are declared before the
    // owner, whose destructor joins the thread, so they outlive each use.
    std::thread::id seenOn;
    std::string received;
    WindowThread owner("Threads", [&](HWND w, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == WM_COPYDATA) {
            received = PayloadOf(lp);
            seenOn = std::this_thread::get_id();
        }
        return TestProcedure(w, message, wp, lp);
    });
    const char path[] = "/srv/install/Data/Error.log";
    // sizeof path counts the terminating NUL, which is sent as part of the payload; the expected
    // string below is therefore built with the same length.
    COPYDATASTRUCT data{1, sizeof path, const_cast<char *>(path)};
    EXPECT_EQ(SendMessageA(FindWindowA(nullptr, "Threads"), WM_COPYDATA, 0,
                           reinterpret_cast<LPARAM>(&data)),
              1001);
    EXPECT_EQ(received, std::string(path, sizeof path));
    EXPECT_EQ(seenOn, owner.threadId);
    EXPECT_NE(seenOn, std::this_thread::get_id());
}

TEST_F(Windowing, SendersThatSendToEachOtherDoNotDeadlock) {
    // The main thread owns a window too; the other thread's procedure calls back into it while
    // the main thread is still waiting for its own send.
    HWND mainWindow = CreateTopLevelWindow("Main", [](HWND, UINT message, WPARAM w, LPARAM) {
        return message == kEcho ? static_cast<LRESULT>(w) * 2 : 0;
    });
    WindowThread other("Other", [&](HWND w, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == kEcho) {
            return SendMessageA(mainWindow, kEcho, wp, 0) + 1;
        }
        return TestProcedure(w, message, wp, lp);
    });
    // Traced: the other window receives 20 and sends it on to the main window, which answers 40,
    // and adding 1 gives 41. This works only if the main thread serves incoming sends while it
    // waits for its own.
    EXPECT_EQ(SendMessageA(other.window, kEcho, 20, 0), 41);
    DestroyWindow(mainWindow);
}

TEST_F(Windowing, SenderGetsZeroWhenTheWindowThreadEnds) {
    auto owner = std::make_unique<WindowThread>("Leaving");
    // The handle is copied because it is used after its thread has gone. Nobody calls
    // DestroyWindow here: the end of the thread alone must make the window invalid.
    HWND window = owner->window;
    PostMessageA(window, kQuitRequest, 0, 0);
    owner->thread.join();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(SendMessageA(window, kEcho, 1, 2), 0);
    EXPECT_EQ(FindWindowA(nullptr, "Leaving"), nullptr);
}

TEST_F(Windowing, QueueDescriptorSignalsWaitingMessagesForOtherEventLoops) {
    int delivered = 0;
    HWND window = CreateTopLevelWindow("Pumped", [&](HWND, UINT message, WPARAM, LPARAM) {
        // Counts kEcho alone, so any other message reaching the procedure would not distort the
        // result.
        delivered += message == kEcho ? 1 : 0;
        return 0;
    });
    int fd = WindowMessageQueueDescriptor();
    pollfd idle{fd, POLLIN, 0};
    // A zero timeout makes this a pure check: with nothing queued, the descriptor must not be
    // readable, or a foreign event loop would spin.
    EXPECT_EQ(::poll(&idle, 1, 0), 0);
    std::thread poster([&] { PostMessageA(window, kEcho, 0, 0); });
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 30000), 1);
    poster.join();
    EXPECT_EQ(PumpWindowMessages(0), 1);
    EXPECT_EQ(delivered, 1);
    // WM_QUIT is left for GetMessageA.
    PostQuitMessage(5);
    // The pump reports 0 messages handled and does not swallow the quit, so the following
    // GetMessageA still returns FALSE with the exit code 5.
    EXPECT_EQ(PumpWindowMessages(0), 0);
    MSG msg;
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.wParam, 5u);
    DestroyWindow(window);
}

TEST_F(Windowing, CopyDataBetweenProcesses) {
    ChildProcess child = ChildProcess::Start("WindowOwner", {"Cameras setup"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    ASSERT_EQ(line, "ready");
    HWND window = FindWindowA(nullptr, "Cameras setup");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(FindWindowA(nullptr, "Cameras setup"), window);

    const char path[] = "/srv/Data/History.log";
    // Here the terminator is left out: the path has 21 characters, which is the count expected in
    // the child's line.
    COPYDATASTRUCT data{1, sizeof path - 1, const_cast<char *>(path)};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1001);
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, std::string("copydata 1 21 ") + path);

    // A null pointer with length zero is a valid message: the tag alone arrives and is answered
    // with 1022.
    COPYDATASTRUCT empty{22, 0, nullptr};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 1022);
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 22 0 ");

    // 65536 bytes is the largest payload accepted here. One byte more is refused with an error and
    // must not reach the child.
    std::vector<char> large(64 * 1024, 'x');
    COPYDATASTRUCT full{2, static_cast<DWORD>(large.size()), large.data()};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&full)), 1002);
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 2 65536 (large)");
    large.push_back('x');
    COPYDATASTRUCT tooLarge{3, static_cast<DWORD>(large.size()), large.data()};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooLarge)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The negative lParam checks that the sign survives the trip between processes: 40 - 2 = 38.
    EXPECT_EQ(SendMessageA(window, kEcho, 40, -2), 38);
    // WM_COPYDATA carries a pointer to the sender's memory, and a poster does not wait for the
    // message to be handled, so posting it must be refused.
    EXPECT_EQ(PostMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), FALSE);
    EXPECT_TRUE(PostMessageA(window, kQuitRequest, 0, 0));
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(SendMessageA(window, kEcho, 1, 1), 0);
}

TEST_F(Windowing, RetitledWindowIsFoundByItsNewTitleOnly) {
    ChildProcess child = ChildProcess::Start("WindowOwner", {"Camera 1"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    HWND window = FindWindowA(nullptr, "Camera 1");
    ASSERT_NE(window, nullptr);
    // Only the window's own thread may retitle it.
    EXPECT_FALSE(SetWindowTextA(window, "Stolen"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SendMessageA(window, kRetitle, 0, 0), TRUE);
    EXPECT_EQ(FindWindowA(nullptr, "Camera 1"), nullptr);
    // The window is looked up afresh, and the rest of the test uses this handle rather than
    // assuming that the old one still applies.
    HWND renamed = FindWindowA(nullptr, kNewTitle);
    ASSERT_NE(renamed, nullptr);
    COPYDATASTRUCT notice{0x800C, 0, nullptr};
    EXPECT_EQ(SendMessageA(renamed, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&notice)),
              1000 + 0x800C);
    // Retitling to the same title again changes nothing.
    EXPECT_EQ(SendMessageA(renamed, kRetitle, 0, 0), TRUE);
    EXPECT_EQ(FindWindowA(nullptr, kNewTitle), renamed);
    EXPECT_TRUE(PostMessageA(renamed, kQuitRequest, 0, 0));
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_EQ(FindWindowA(nullptr, kNewTitle), nullptr);
}

TEST_F(Windowing, DeadOwnerNeverBlocksASender) {
    ChildProcess child = ChildProcess::Start("WindowOwner", {"History log"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    HWND window = FindWindowA(nullptr, "History log");
    ASSERT_NE(window, nullptr);

    // The owner dies while a sender waits for its answer.
    std::thread killer([&] {
        std::string hanging;
        if (child.ReadOutputLine(&hanging) && hanging == "hanging") {
            child.Kill(SIGKILL);
        }
    });
    EXPECT_EQ(SendMessageA(window, kHangRequest, 0, 0), 0);
    killer.join();
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);

    // Afterwards the window is neither found nor able to hold anybody up.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowA(nullptr, "History log"), nullptr);
    const char path[] = "/x";
    COPYDATASTRUCT data{1, sizeof path, const_cast<char *>(path)};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
}

TEST_F(Windowing, LeftoversOfAKilledOwnerAreNotFound) {
    // Killed before anyone looked: its endpoint files stay behind and must not count.
    ChildProcess child = ChildProcess::Start("WindowOwner", {"Orphan"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    child.Kill(SIGKILL);
    // Waits until the process is really gone, so the search below cannot meet an owner that is
    // still dying.
    child.Wait();
    EXPECT_EQ(FindWindowA(nullptr, "Orphan"), nullptr);

    // A new owner of the same title is found.
    ChildProcess second = ChildProcess::Start("WindowOwner", {"Orphan"});
    ASSERT_TRUE(second.ReadOutputLine(&line));
    HWND window = FindWindowA(nullptr, "Orphan");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, kEcho, 1, 2), 3);
    EXPECT_TRUE(PostMessageA(window, kQuitRequest, 0, 0));
    EXPECT_EQ(second.Wait(), 3);
}

// ---- Bounded sends and notices: a stalled receiver never holds up the sender

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// SIGSTOP takes effect asynchronously; wait until the process shows as stopped.
bool WaitUntilStopped(pid_t pid) {
    return tovrek::test::Eventually(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The process name stands in parentheses and may itself contain spaces or parentheses,
            // so the search starts from the last one. The state letter follows after one space: in
            // "12 (a) b) T 1" it is the T. An unreadable file leaves the text empty, which counts
            // as not stopped and is tried again.
            const size_t close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST_F(Windowing, StoppedReceiverCostsABoundedSenderNoWaitAndStillGetsTheMessage) {
    ChildProcess child = ChildProcess::Start("WindowOwner", {"History log"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    HWND window = FindWindowA(nullptr, "History log");
    ASSERT_NE(window, nullptr);
    child.Kill(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(child.Pid()));

    const char path[] = "/srv/Data/History.log";
    COPYDATASTRUCT data{1, sizeof path - 1, const_cast<char *>(path)};
    // Starts at a value no answer here would give, so the check for 0 proves that the failed call
    // cleared it.
    DWORD_PTR result = 99;
    // Hung: answered at once, however long the caller would have waited.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                  SMTO_ABORTIFHUNG, 60000, &result),
              0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(result, 0u);
    EXPECT_LT(ElapsedMs(start), 30000) << "waited for a stopped process";

    // Not asked to abort: the wait ends at the time limit. More sends than the window's
    // connection backlog holds must not wait for room either.
    COPYDATASTRUCT other{2, 0, nullptr};
    start = Clock::now();
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&other),
                                      SMTO_NORMAL, 1, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    }
    EXPECT_LT(ElapsedMs(start), 30000) << "a send waited beyond its limit";

    // Resumed, the window handles what was left for it, first things first, and answers anew.
    child.Kill(SIGCONT);
    // The sender of this message was told it had timed out, yet the message was kept and comes
    // first.
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, std::string("copydata 1 21 ") + path);
    // Drains the lines of the 80 short sends without counting them, since how many were kept is
    // not fixed. The loop ends when a read fails or a different line arrives.
    while (child.ReadOutputLine(&line, 2000) && line == "copydata 2 0 ") {
    }
    EXPECT_EQ(SendMessageTimeoutA(window, kEcho, 40, 2, SMTO_ABORTIFHUNG, 30000, &result), TRUE);
    EXPECT_EQ(result, 42u);
    EXPECT_TRUE(PostMessageA(window, kQuitRequest, 0, 0));
    EXPECT_EQ(child.Wait(), 3);
}

TEST_F(Windowing, TimedOutCopyDataReachesTheWindowAsACopy) {
    // The window's thread is busy; the sender gives up and reuses its buffer, and the window,
    // once free, must still see what was sent then.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise can be fulfilled once, so the test relies on exactly one WM_COPYDATA reaching this
    // window.
    std::promise<std::string> seen;
    std::promise<void> busy;
    WindowThread owner("Busy", [&](HWND w, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == kHangRequest) {
            busy.set_value();
            released.wait();
            return 0;
        }
        if (message == WM_COPYDATA) {
            seen.set_value(PayloadOf(lp));
            return 1;
        }
        return TestProcedure(w, message, wp, lp);
    });
    // Posted rather than sent, because a send would block here until the release further down.
    // Waiting for busy then makes sure that the window thread is inside its procedure before the
    // copy is sent.
    ASSERT_TRUE(PostMessageA(owner.window, kHangRequest, 0, 0));
    busy.get_future().wait();
    auto buffer = std::make_unique<std::string>("/srv/Data/Error.log");
    COPYDATASTRUCT data{1, static_cast<DWORD>(buffer->size()), buffer->data()};
    EXPECT_EQ(SendMessageTimeoutA(owner.window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                  SMTO_NORMAL, 50, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Overwriting and then freeing the buffer means that a window reading through the sender's
    // pointer could not see the expected text.
    std::memset(buffer->data(), 'x', buffer->size());
    buffer.reset();
    release.set_value();
    EXPECT_EQ(seen.get_future().get(), "/srv/Data/Error.log");
}

TEST_F(Windowing, NoticesGoOutInOrderAndNeverWaitForAStoppedReceiver) {
    // A window of the calling thread is called at once, as SendMessageA would.
    std::vector<std::string> direct;
    HWND own = CreateTopLevelWindow("Own", [&](HWND, UINT message, WPARAM, LPARAM lp) {
        direct.push_back(message == WM_COPYDATA ? PayloadOf(lp) : "?");
        return LRESULT{1};
    });
    EXPECT_TRUE(SendCopyDataNotice("Own", 1, "abc", 3));
    EXPECT_EQ(direct, std::vector<std::string>{"abc"});
    DestroyWindow(own);

    ChildProcess child = ChildProcess::Start("WindowOwner", {"Error log"});
    std::string line;
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_TRUE(SendCopyDataNotice("Error log", 1, "one", 3));
    EXPECT_TRUE(SendCopyDataNotice("Error log", 2, "two", 3));
    // Notices to another process are delivered by a separate thread, so the test flushes before it
    // reads the child's output.
    EXPECT_TRUE(FlushCopyDataNotices(30000));
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 1 3 one");
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 2 3 two");

    child.Kill(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(child.Pid()));
    Clock::time_point start = Clock::now();
    // More than may wait at once: the excess is dropped rather than held in memory.
    int dropped = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = "line " + std::to_string(i);
        // A false return means that the notice was dropped. The check below demands that at least
        // one was accepted, but does not fix how many.
        dropped += SendCopyDataNotice("Error log", 3, text.data(), static_cast<DWORD>(text.size()))
                       ? 0
                       : 1;
    }
    EXPECT_LT(dropped, 2000);
    EXPECT_LT(ElapsedMs(start), 30000) << "a notice waited for the stopped receiver";
    // The receiver is still stopped at this point, so a successful flush shows that the queue
    // empties without its help.
    EXPECT_TRUE(FlushCopyDataNotices(30000)) << "the notice thread is held up";

    // Resumed, the receiver gets the first notice it missed, and later ones.
    child.Kill(SIGCONT);
    ASSERT_TRUE(child.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 3 6 line 0");
    // Serves as an end marker: its tag 5 differs from the 3 of the flood, so the loop below can
    // skip however many flood lines were kept.
    EXPECT_TRUE(SendCopyDataNotice("Error log", 5, "after", 5));
    EXPECT_TRUE(FlushCopyDataNotices(30000));
    bool sawAfter = false;
    while (!sawAfter && child.ReadOutputLine(&line, 30000)) {
        sawAfter = line == "copydata 5 5 after";
    }
    EXPECT_TRUE(sawAfter);
    EXPECT_TRUE(PostMessageA(FindWindowA(nullptr, "Error log"), kQuitRequest, 0, 0));
    EXPECT_EQ(child.Wait(), 3);
}

}  // namespace
}  // namespace tovrek::platform
