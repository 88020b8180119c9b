// The wait cursor over the whole application, shown while the system says so.
#pragma once

namespace tovrek::ui {

// Shows the wait cursor for the life of the object.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// A wait cursor that a window switches on and off (a locked list); shown at most once however
// often it is switched on, and removed with the object.
class HeldWaitCursor {
public:
    HeldWaitCursor() = default;
    ~HeldWaitCursor() { Show(false); }
    HeldWaitCursor(const HeldWaitCursor &) = delete;
    HeldWaitCursor &operator=(const HeldWaitCursor &) = delete;
    void Show(bool show);
    bool Shown() const { return shown; }

private:
    bool shown = false;
};

// Whether the application shows the wait cursor now.
bool WaitCursorShown();

}  // namespace tovrek::ui
