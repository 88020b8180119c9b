// Message boxes without a display: the text goes to standard error and the answer comes from
// the process's responder, else from the box's default button.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/identity/identity.h"

namespace tovrek::platform::win32 {

namespace {

constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr UINT kButtonsMask = 0x0000000F;
constexpr UINT kDefaultButtonMask = 0x00000F00;

Mutex responderLock;
MessageBoxResponder installedResponder GUARDED_BY(responderLock);

std::vector<int> ButtonsOf(UINT type) {
    switch (type & kButtonsMask) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case 2: return {kIdAbort, kIdRetry, kIdIgnore};
    case 3: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case 5: return {kIdRetry, IDCANCEL};
    default: return {IDOK};
    }
}

int DefaultAnswer(UINT type) {
    std::vector<int> buttons = ButtonsOf(type);
    size_t index = (type & kDefaultButtonMask) >> 8;
    return buttons[index < buttons.size() ? index : 0];
}

void WriteAll(const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    (void)owner;
    MessageBoxRequest request{text != nullptr ? text : "", caption != nullptr ? caption : "Error",
                              type};
    // One write, so that boxes of several threads do not interleave.
    WriteAll("[" + request.caption + "] " + request.text + "\n");
    MessageBoxResponder responder;
    {
        MutexLocker guard(responderLock);
        responder = installedResponder;
    }
    return responder ? responder(request) : DefaultAnswer(type);
}

}  // namespace tovrek::platform::win32

namespace tovrek::platform {

void SetMessageBoxResponder(MessageBoxResponder responder) {
    MutexLocker guard(responderLock);
    installedResponder = std::move(responder);
}

}  // namespace tovrek::platform
