// The table of windows of this process.
#include "platform/windowing/window_table.h"
#include "platform/base/mutex.h"

namespace tovrek::platform::windowing {

WindowTable &TheWindowTable() {
    static WindowTable *table = new WindowTable;
    return *table;
}

// The returned pointer keeps the record in memory, but the window itself may be destroyed as soon
// as the lock is released, so callers must not assume it still exists.
std::shared_ptr<WindowRecord> FindLocal(uint64_t id) {
    WindowTable &windows = TheWindowTable();
    MutexLocker guard(windows.tableLock);
    auto it = windows.locals.find(id);
    if (it == windows.locals.end() || it->second->destroyed) {
        return nullptr;
    }
    return it->second;
}

}  // namespace tovrek::platform::windowing
