// FrameTicker: raises the detector's "frame due" flag once per interval on its own thread.
#include "alarm/frame_ticker.h"

#include "platform/kernel/kernel.h"

FrameTicker::FrameTicker() {
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

FrameTicker::~FrameTicker() {
    StopTicking();
    if (stopEvent != nullptr) {
        CloseHandle(stopEvent);
    }
}

BOOL FrameTicker::StartTicking(std::atomic<int32_t> *newTarget) {
    target.store(newTarget);
    if (keepRunning.load() != 0) {
        return TRUE;
    }
    // Without the stop event a stop could not wait for the thread, so no thread is started.
    if (stopEvent == nullptr) {
        return FALSE;
    }
    // The flag and the event are prepared before the thread exists, so the thread never sees
    // them in their previous state.
    keepRunning.store(1);
    ResetEvent(stopEvent);
    thread = CreateThread(nullptr, 0, &FrameTicker::ThreadMain, this, 0, &threadId);
    if (thread == nullptr) {
        keepRunning.store(0);
        return FALSE;
    }
    return TRUE;
}

void FrameTicker::StopTicking() {
    if (keepRunning.exchange(0) == 0) {
        return;
    }
    WaitForSingleObject(stopEvent, INFINITE);
    // The thread ends right after signalling; waiting for that too means the object may be
    // destroyed as soon as this returns.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
}

DWORD FrameTicker::ThreadMain(LPVOID self) {
    static_cast<FrameTicker *>(self)->Run();
    return 0;
}

void FrameTicker::Run() {
    while (keepRunning.load() != 0) {
        target.load()->store(1);
        Sleep(intervalMs.load());
    }
    target.load()->store(0);
    SetEvent(stopEvent);
}
