// The camera slave: ICameraSlave carried out over SSH by 'tovrek-host slave-answer' on the
// other computer. A local server program registers its class object; a command without that
// program may register it in its own process.
#pragma once

#include "platform/com/camera_slave.h"

namespace tovrek::remote {

// The class object of CLSID_CameraSlave (an IClassFactory, or whatever riid asks of it) with one
// reference for the caller. Aggregation is refused with CLASS_E_NOAGGREGATION.
HRESULT CreateCameraSlaveClassObject(REFIID riid, void **object);

// Slave objects alive plus LockServer locks held: a server program may end when it is 0.
LONG CameraSlaveObjectsInUse();

}  // namespace tovrek::remote
