// Classes served by another process of the same user: the server program's side, and the
// results a client sees when such a server cannot be reached.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::platform {

constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);
constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010F);

}  // namespace tovrek::platform

namespace tovrek::platform {

// Makes the class objects this process registered with CoRegisterClassObject for
// CLSCTX_LOCAL_SERVER reachable by the user's other processes, and serves them until no client
// has been connected (and so no object is alive) for idleMilliseconds. Each connection carries
// one object and is served on a thread of its own, its calls in order.
// S_OK after the idle time; S_FALSE at once when another process already serves every one of
// the classes, or none is registered (the program should then end quietly); CO_E_NOTINITIALIZED
// without an apartment; E_ACCESSDENIED when the private socket directory is not safe to use.
HRESULT ServeLocalServerClasses(DWORD idleMilliseconds);

// Bound on one call to a local server in milliseconds: 120 s, or the positive number in
// TOVREK_COM_CALL_TIMEOUT_MS (tests lower it).
DWORD LocalServerCallTimeoutMilliseconds();

}  // namespace tovrek::platform
