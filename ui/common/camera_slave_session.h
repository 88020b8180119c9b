// The camera slave server as the dialogs use it: COM initialised and the server created for one
// command, then released and COM uninitialised again.
#pragma once

#include "platform/com/camera_slave.h"

namespace tovrek::ui {

// Lives for one command on the GUI thread; the calls through Slave() go to another process and
// return when it answers.
class CameraSlaveSession {
public:
    CameraSlaveSession();
    ~CameraSlaveSession() { End(); }
    CameraSlaveSession(const CameraSlaveSession &) = delete;
    CameraSlaveSession &operator=(const CameraSlaveSession &) = delete;

    // Null when the server could not be created.
    platform::ICameraSlave *Slave() const { return slave; }
    // Why the creation failed: its result, or E_NOINTERFACE for a server without ICameraSlave.
    HRESULT Failure() const { return failure; }
    const char *FailureName() const { return platform::CameraSlaveFailureName(failure); }

    // Releases the server and uninitialises COM; later calls do nothing.
    void End();

private:
    platform::ICameraSlave *slave = nullptr;
    HRESULT failure = S_OK;
    bool comInitialised = false;
};

}  // namespace tovrek::ui
