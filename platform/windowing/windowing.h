// Top-level windows that any process of the session finds by exact title, and messages sent to
// them. A window belongs to the thread that created it; SendMessage to it from that thread
// calls its procedure directly, from any other thread or process the message is delivered on
// the window's thread while the sender waits.
#pragma once

#include <functional>

#include "platform/base/win_types.h"

namespace tovrek::platform::win32 {

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PostMessageA of a message whose data lives only while the sender waits (WM_COPYDATA).
constexpr DWORD ERROR_MESSAGE_SYNC_ONLY = 1159;

struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    LPVOID lpData;
};

// The procedure of a window. For WM_COPYDATA, lParam points at a COPYDATASTRUCT valid for the
// duration of the call.
using WindowProcedure =
    std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// Creates a top-level window with the given title, owned by the calling thread. Messages from
// other threads and processes reach it while that thread runs a message loop (GetMessageA /
// DispatchMessageA, or PumpWindowMessages).
HWND CreateTopLevelWindow(LPCSTR title, WindowProcedure procedure);
BOOL DestroyWindow(HWND window);
// Gives a window of the calling thread a new title: from then on it is found by the new title
// only. Messages already on their way to it are still delivered. FALSE (the old title kept)
// when the window is not the calling thread's or the new title cannot be published.
BOOL SetWindowTextA(HWND window, LPCSTR title);

// className must be null: windows are found by exact title only. A window whose process died
// is never found.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
BOOL IsWindow(HWND window);

// Sends and waits for the answer. A window that vanishes while the sender waits answers 0 at
// once; a sender is never blocked by a dead window. While waiting, messages sent to the
// caller's own windows are delivered. A WM_COPYDATA to another process carries at most
// 64 KiB of data (larger: 0 with ERROR_INVALID_PARAMETER).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's thread and returns at once.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Flags of SendMessageTimeoutA.
constexpr UINT SMTO_NORMAL = 0x0000;
// While waiting, messages sent to the caller's own windows are not delivered.
constexpr UINT SMTO_BLOCK = 0x0001;
// A hung window answers at once with a timeout: a window of another process whose process is
// stopped (SIGSTOP, Ctrl+Z, a debugger), or a window of this process whose thread has taken no
// message for 5 seconds while not waiting for one.
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// SendMessageA that waits at most timeoutMilliseconds for the answer. Answers nonzero with the
// window's answer in *result (may be null); 0 on failure, with ERROR_TIMEOUT when the window did
// not answer in time or was hung. A message that timed out may still be handled later: the
// window gets a copy of WM_COPYDATA data, never the sender's memory. A message to a hung window
// is still left for it when that costs no waiting, so a window that resumes sees it.
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMilliseconds, DWORD_PTR *result);

// Tells the top-level window titled windowTitle, if one exists, WM_COPYDATA (wParam 0) with
// dwData and a copy of the cbData bytes at data, without ever waiting for another thread or
// process: a window of the calling thread is called directly, as SendMessageA would; for any
// other window the notice is handed to this process's notice thread, which finds the window
// and sends in order, waiting a bounded time for each answer and none for a hung window.
// A notice equal to one still waiting to be sent is not queued twice (a notice says what
// changed, not how often). FALSE when the notice had to be dropped because too many wait.
BOOL SendCopyDataNotice(LPCSTR windowTitle, ULONG_PTR dwData, const void *data, DWORD cbData);
// Waits up to timeoutMilliseconds until every notice handed over before the call has been
// sent or given up; whether they all were. Notices still waiting when the process exits get
// a bounded time to go out.
BOOL FlushCopyDataNotices(DWORD timeoutMilliseconds);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// The calling thread's message loop: delivers sent messages and waits for the next posted
// message to one of its windows (or PostQuitMessage); FALSE on WM_QUIT, which passes any filter.
BOOL GetMessageA(MSG *msg, HWND window, UINT filterMin, UINT filterMax);
LRESULT DispatchMessageA(const MSG *msg);
void PostQuitMessage(int exitCode);

// Delivers the messages waiting for the calling thread's windows, waiting up to
// timeoutMilliseconds for the first; returns how many were delivered.
int PumpWindowMessages(DWORD timeoutMilliseconds);

// A descriptor that is readable while messages wait for the calling thread's windows, for event
// loops (Qt's) that then call PumpWindowMessages(0). Valid as long as the thread lives.
// PumpWindowMessages leaves WM_QUIT in the queue for GetMessageA.
int WindowMessageQueueDescriptor();

}  // namespace tovrek::platform::win32
