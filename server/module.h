// The module's own bookkeeping: live objects and server locks (for DllCanUnloadNow), the module
// state with the camera list, and the lock that keeps ICAM calls one at a time.
#pragma once

#include "platform/base/mutex.h"
#include "platform/com/com_base.h"

namespace tovrek::server {

class CameraServer;

}  // namespace tovrek::server

namespace tovrek::server {

void ObjectCreated();
void ObjectDestroyed();
long LiveObjects();
void LockModule();
void UnlockModule();
long ServerLocks();

// Counts Camera objects: the module never unloads while one exists, since cameras own threads
// that run module code.
void CameraCreated();
void CameraDestroyed();
long LiveCameras();

// The module state, built at the first entry into the module (the host's DllGetClassObject
// right after loading) and destroyed when the module is unloaded.
CameraServer &ModuleState();
// Destroys the module state (stopping any camera left, last first); the next entry builds a new
// one. Run when the module is unloaded, and by tests between cases.
void UnloadModuleState();

// Held by every ICAM call. Recursive because Edit calls the object's own methods.
platform::RecursiveMutex &CallLock();

}  // namespace tovrek::server

// The module's entry points; the only symbols libtovrek.so exports.
#define TOVREK_EXPORT extern "C" __attribute__((visibility("default")))
namespace tovrek::server {

TOVREK_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void **object);
TOVREK_EXPORT HRESULT DllCanUnloadNow();
TOVREK_EXPORT HRESULT DllRegisterServer();
TOVREK_EXPORT HRESULT DllUnregisterServer();

}  // namespace tovrek::server
