// The windows this process knows: its own and those of other processes that FindWindowA found,
// each under the handle this process gave out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/windowing/endpoint.h"
#include "platform/windowing/windowing.h"

namespace tovrek::platform::windowing {

inline uint64_t IdOf(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}
inline HWND HandleOf(uint64_t id) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

class ThreadQueue;

// A window of this process. `destroyed`, `title` and `endpoint` are guarded by the window
// table's lock; the other fields do not change after creation.
struct WindowRecord {
    uint64_t id = 0;
    std::string title;
    WindowProcedure procedure;
    std::weak_ptr<ThreadQueue> queue;
    std::thread::id ownerThread;
    std::unique_ptr<PublishedEndpoint> endpoint;
    bool destroyed = false;
};

// A window of another process, as FindWindowA found it.
struct RemoteWindow {
    std::string socketPath;
    std::string titlePath;
    pid_t pid = 0;
};

// Every handle this process gave out. Never destroyed, so that thread-exit cleanup at process
// exit still finds it. Any thread.
struct WindowTable {
    Mutex tableLock;
    std::map<uint64_t, std::shared_ptr<WindowRecord>> locals GUARDED_BY(tableLock);
    std::map<uint64_t, RemoteWindow> remotes GUARDED_BY(tableLock);
    std::map<std::string, uint64_t> remoteBySocket GUARDED_BY(tableLock);
    uint64_t nextId GUARDED_BY(tableLock) = 1;
};

WindowTable &TheWindowTable();
// The live window of this process with that id, or null.
std::shared_ptr<WindowRecord> FindLocal(uint64_t id);

}  // namespace tovrek::platform::windowing
