// The history and error logs, the alarm history page and the start page.
#include "alarm/logs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alarm/alarm_messages.h"
#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "system/log_append.h"
#include "system/os_version.h"
#include "system/rights.h"
#include "system/settings_store.h"

namespace tovrek::alarm {

namespace {

// Opens that keep failing: a busy file (another writer holds it without sharing) is waited for
// longer than a file that cannot be opened at all (its directory is missing). One append holds
// a log for far less than the busy bound; a holder beyond it is stopped, and a camera's thread
// must not wait on it.
constexpr int kBusyAttempts = 2000;
constexpr int kBrokenAttempts = 50;
// How long the start page waits for a camera's record mutex before reading without it.
constexpr DWORD kCameraMutexWaitMs = 2000;

constexpr char kCameraRecordValue[] = "Binary1";
constexpr char kCameraKey[] = "CAM32";
constexpr size_t kCameraRecordSize = 1136;
constexpr size_t kCameraNameOffset = 524;
constexpr size_t kCameraNameSize = 260;
constexpr size_t kCameraEnabledOffset = 832;

HANDLE OpenWithRetry(const std::string &path, DWORD access, DWORD share, DWORD attributes) {
    int busy = 0;
    int broken = 0;
    for (;;) {
        HANDLE file = CreateFileA(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                                  attributes | FILE_FLAG_NO_LINKS | FILE_FLAG_GROUP_READ, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            if (++busy >= kBusyAttempts) {
                return INVALID_HANDLE_VALUE;
            }
        } else if (++broken >= kBrokenAttempts) {
            return INVALID_HANDLE_VALUE;
        }
        Sleep(1);
    }
}

// Replaces a page whole: the bytes go to a new temporary beside it (created exclusively, so a
// link planted there is never followed), which is then renamed over the page. A reader sees
// the old page or the new one, never a part; a failure (a full disk) leaves the old page and
// removes the temporary. A page kept busy by another open is retried for a bounded time.
bool ReplacePage(const std::string &path, const std::string &bytes, DWORD attributes) {
    static std::atomic<uint32_t> serial{0};
    const std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(serial.fetch_add(1)) + ".tmp";
    platform::UniqueHandle file;
    for (int attempt = 0; !file.IsValid() && attempt < kBrokenAttempts; ++attempt) {
        file.Reset(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               attributes | FILE_FLAG_GROUP_READ, nullptr));
        if (!file.IsValid()) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                DeleteFileA(temporary.c_str());  // a leftover of a dead writer of this pid
            }
            Sleep(1);
        }
    }
    if (!file.IsValid()) {
        return false;
    }
    DWORD written = 0;
    bool whole = WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                           nullptr) != FALSE &&
                 written == bytes.size();
    // Checked: a page whose close failed is not known to be whole.
    whole = file.Close() != FALSE && whole;
    bool replaced = false;
    for (int busy = 0; whole && !replaced && busy < kBusyAttempts; ++busy) {
        replaced = MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        if (!replaced && GetLastError() != ERROR_SHARING_VIOLATION) {
            break;
        }
        if (!replaced) {
            Sleep(1);
        }
    }
    if (!replaced) {
        DeleteFileA(temporary.c_str());
    }
    return replaced;
}

// The last 2,048 bytes of Ahistory.log from the first line boundary on, or all of a shorter
// file. False when the log cannot be opened.
bool ReadHistoryTail(const std::string &path, std::string *tail) {
    platform::UniqueHandle file(
        OpenWithRetry(path, GENERIC_READ, FILE_SHARE_READ, FILE_ATTRIBUTE_ARCHIVE));
    if (!file.IsValid()) {
        return false;
    }
    const DWORD size = GetFileSize(file.Get(), nullptr);
    DWORD want = size == INVALID_FILE_SIZE ? 0 : size;
    const bool cut = want > kHistoryPageTailBytes;
    if (cut) {
        SetFilePointer(file.Get(), -static_cast<LONG>(kHistoryPageTailBytes), nullptr, FILE_END);
        want = kHistoryPageTailBytes;
    }
    std::string bytes(want, '\0');
    DWORD got = 0;
    if (want > 0) {
        ReadFile(file.Get(), bytes.data(), want, &got, nullptr);
    }
    bytes.resize(got);
    file.Reset();
    if (cut) {
        // The page starts at a line boundary; without one in the tail no line is shown.
        const size_t cr = bytes.find('\r');
        bytes.erase(0, cr == std::string::npos ? bytes.size() : cr + 1);
    }
    *tail = std::move(bytes);
    return true;
}

void EnsureDataDirectory(const std::string &installRoot) {
    // A fresh installation has no "Data" yet; the logs and the start page should not be lost
    // for that. Without an install root there is nowhere sensible to create it.
    if (!installRoot.empty()) {
        CreateDirectoryA((installRoot + "/Data").c_str(), nullptr);
    }
}

// The viewers belong to the host, which runs as the local system account on the NT family; a
// process of another account there does not speak to them.
void NotifyViewer(system::SettingsStore &store, const char *title, const std::string &path) {
    if (!store.IsNtFamily() || system::IsLocalSystem()) {
        system::NotifyLogWindow(title, path);
    }
}

}  // namespace

std::string HtmlEscape(std::string_view text, HtmlApostrophe apostrophe) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                if (apostrophe == HtmlApostrophe::kEscape) {
                    escaped += "&#39;";
                } else {
                    escaped.push_back(c);
                }
                break;
            default:
                escaped.push_back(c);
                break;
        }
    }
    return escaped;
}

std::string HistoryPageFrom(std::string_view tail) {
    std::string page =
        "<html><head><META HTTP-EQUIV=\"Refresh\" CONTENT=\"15\">"
        "<style fprolloverstyle>A:hover {color: #a0a0a0}</style><style><!--"
        "a            { font-family: Arial; font-size: 10px }"
        "--></style><title>History</title></head>"
        "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\"><p>"
        "<font face='Arial' size='1'>";
    size_t position = 0;
    while (position < tail.size()) {
        std::string line;
        while (position < tail.size()) {
            const char c = tail[position++];
            if (c == '\r') {
                break;
            }
            if (c != '\n') {
                line.push_back(c);
            }
        }
        const bool ends = line.size() >= 3 && line.compare(line.size() - 3, 3, "END") == 0;
        page += HtmlEscape(line);
        page += ends ? "<hr></hr>" : "<br>";
    }
    page += "<a href=\"index.html\">Alarm home</a></font></p></body></html>";
    return page;
}

void WriteHistoryPage(const std::string &installRoot) {
    std::string tail;
    if (!ReadHistoryTail(installRoot + "/Data/Ahistory.log", &tail)) {
        return;  // keep the last page rather than show an empty history
    }
    ReplacePage(installRoot + "/Alarm/History.html", HistoryPageFrom(tail), FILE_ATTRIBUTE_ARCHIVE);
}

// ---- HistoryLog

HistoryLog::HistoryLog() : store(std::make_unique<system::SettingsStore>()) {}
HistoryLog::~HistoryLog() = default;

bool HistoryLog::Write(const char *text) {
    const std::string installRoot = store->InstallRoot();
    const std::string entry = text != nullptr ? text : "";
    EnsureDataDirectory(installRoot);
    const std::string line = system::FormatLogLine(entry);
    const std::string historyPath = installRoot + "/Data/History.log";
    bool written = system::AppendLogLine(historyPath, line, 0);
    NotifyViewer(*store, system::kHistoryLogWindowTitle, historyPath);
    if (entry.find("Alarm") != std::string::npos) {
        written = system::AppendLogLine(installRoot + "/Data/Ahistory.log", line, 0) && written;
    }
    WriteHistoryPage(installRoot);
    return written;
}

// ---- ErrorLog

ErrorLog::ErrorLog() : store(std::make_unique<system::SettingsStore>()) {}
ErrorLog::~ErrorLog() = default;

void ErrorLog::Write(const char *text) {
    const std::string installRoot = store->InstallRoot();
    EnsureDataDirectory(installRoot);
    std::string entry;
    for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c != '\r' && *c != '\n') {
            entry.push_back(*c);
        }
    }
    const std::string errorPath = installRoot + "/Data/Error.log";
    system::AppendLogLine(errorPath, system::FormatLogLine(entry), FILE_SHARE_READ);
    NotifyViewer(*store, system::kErrorLogWindowTitle, errorPath);
}

// ---- IndexPage

IndexPage::IndexPage() : store(std::make_unique<system::SettingsStore>()) {
    // The web server's record is made to exist whenever the start page is written.
    HttpServerSettings ensureRecord;
}
IndexPage::~IndexPage() = default;

void IndexPage::Write() {
    const std::string installRoot = store->InstallRoot();
    EnsureDataDirectory(installRoot);
    std::string page =
        "<html>\r\n<head>\r\n<title>KORVA Alarm</title>\r\n"
        "<style fprolloverstyle>A:hover {color: #a0a0a0}\r\n</style>\r\n<style>\r\n<!--\r\n"
        "a            { font-family: Arial; font-size: 10px }\r\n-->\r\n</style>\r\n"
        "</head>\r\n"
        "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">\r\n<center>\r\n"
        "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        " <tr>\r\n  <td width=\"33%\"></td>\r\n  <td width=\"33%\">\r\n"
        "   <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        "    <tr>\r\n"
        "     <td width=\"100%\" align=\"center\"><img border=\"0\" src=\"korvasmall.jpg\" "
        "></td>\r\n"
        "    </tr>\r\n"
        "   </table>\r\n"
        "  </td>\r\n"
        "  <td width=\"34%\"></td>\r\n </tr>\r\n</table>\r\n";

    // One record buffer for all cameras: a record that cannot be read lists the values of the
    // camera before it (the defaults for the first), as loading a camera's settings does.
    std::vector<char> record(kCameraRecordSize, '\0');
    const int32_t enabledDefault = 1;
    std::memcpy(record.data() + kCameraEnabledOffset, &enabledDefault, sizeof enabledDefault);
    const system::OsVersion version;
    char keyName[MAX_PATH];
    for (DWORD index = 0; store->EnumSubkey(kCameraKey, index, keyName); ++index) {
        const int number = std::atoi(keyName);
        const std::string mutexName =
            system::SharedObjectName(version, system::kCameraMutexPattern, number);
        const platform::UniqueHandle cameraMutex(
            system::OpenOrCreateSharedMutex(version, mutexName));
        // The mutex only keeps the record from changing while it is read, and a record value
        // is replaced atomically: a holder that is stopped (another process's Ctrl+Z) costs a
        // bounded wait, then the record is read without it.
        const DWORD waited = cameraMutex.IsValid()
                                 ? WaitForSingleObject(cameraMutex.Get(), kCameraMutexWaitMs)
                                 : WAIT_FAILED;
        const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        store->ReadBlob((std::string(kCameraKey) + "\\" + std::to_string(number)).c_str(),
                        kCameraRecordValue, record.data(), kCameraRecordSize);
        if (owned) {
            ReleaseMutex(cameraMutex.Get());
        }
        int32_t enabled = 0;
        std::memcpy(&enabled, record.data() + kCameraEnabledOffset, sizeof enabled);
        if (enabled == 0) {
            continue;
        }
        const std::string cameraName(record.data() + kCameraNameOffset,
                                     strnlen(record.data() + kCameraNameOffset, kCameraNameSize));
        const std::string key = HtmlEscape(keyName);
        page +=
            "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
            " <tr>\r\n"
            "<td width=\"50%\" align=\"right\"><a href=\"Cam" +
            key +
            "/Alarm.html\" target=\"_blank\"><img id=\"I1image\" src=\"behuizing1.jpg\" "
            "border=\"0\" width=\"49\" height=\"39\"></a></td>\r\n"
            "<td width=\"50%\" align=\"left\"><font face=\"Arial\" size=\"2\"><a href=\"Cam" +
            key + "/Alarm.html\">" + HtmlEscape(cameraName) +
            " history</a></font> </td>\r\n"
            " </tr>\r\n"
            "</table>\r\n";
    }
    page +=
        "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        " <tr>\r\n"
        "<td width=\"100%\" align=\"center\"><a href=\"History.html\">History log</a></td>\r\n"
        " </tr>\r\n"
        "</table>\r\n"
        "\r\n</center>\r\n"
        "</body>\r\n</html>\r\n";
    ReplacePage(installRoot + "/Data/index.html", page, FILE_ATTRIBUTE_NORMAL);
}

}  // namespace tovrek::alarm
