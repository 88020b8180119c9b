// The camera server behind ICAM: the access gate, building the camera list from the stored
// records, switching the wishes of the cameras, tearing the list down, and the notices to the
// host and to the camera list dialog.
#include "server/camera_server.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "alarm/logs.h"
#include "capture/capture_graph.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "platform/windowing/windowing.h"
#include "server/camera_restart.h"
#include "server/ui_library.h"
#include "system/network_cameras_store.h"
#include "system/object_names.h"
#include "system/rights.h"

namespace tovrek::server {

namespace {

// The codes the camera list dialog understands in WM_COPYDATA's dwData.
constexpr ULONG_PTR kCamerasActiveNotice = 22;
constexpr ULONG_PTR kCamerasInactiveNotice = 23;

}  // namespace

// Parses by hand and never fails: null or text without digits gives 0, and parsing stops at the
// first non-digit. " -12x" gives -12, and "3" and "03" both give 3, which is why callers have to
// expect two keys with one number.
int32_t CameraNumberFromSubkeyName(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    const char *p = name;
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can have.
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    // One above the int32 maximum, so that a negated value can still reach the int32 minimum.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Capping after each digit keeps the product far inside 64 bits however long the name is.
        // "99999999999" sticks at 2147483648 and the clamp below makes it 2147483647; with a minus
        // sign it ends at -2147483648.
        value = std::min(value * 10 + (*p - '0'), kLimit);
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The module carries its own media layer: the network cameras become devices of it here, before
// any camera enumerates.
CameraServer::CameraServer() {
    system::InstallNetworkCameraSource();
}

CameraServer::~CameraServer() {
    // An idle server skips this, so destroying it neither writes the cameras-active value nor
    // sends a window notice.
    if (!cameraList.empty()) {
        DestroyAllCameras();
    }
}

bool CameraServer::PassesAccessGate() const {
    // Outside the NT family the gate is open and the account is not asked for.
    return !(moduleOsVersion.IsNtFamily() && !system::IsLocalSystem());
}

// The list exists only while preview or detection is wanted. Switching on builds it or adds the
// wish to the running cameras; switching off destroys it unless detection still needs it. Off with
// an empty list changes no camera and only sends the notices.
void CameraServer::Preview(int32_t on) {
    TOVREK_CHECK_THREAD(hostThread);
    if (cameraList.empty() && on != 0) {
        BuildCameraList(Mode::kPreview, on);
    } else if (!cameraList.empty()) {
        if (on != 0) {
            for (const std::unique_ptr<Camera> &camera : cameraList) {
                camera->SetPreview(on);
                previewOn = on;
            }
        } else if (detectOn != 0) {
            // Detection still holds its wish on these cameras, so UpdateCapture keeps their graphs
            // running.
            for (const std::unique_ptr<Camera> &camera : cameraList) {
                camera->SetPreview(0);
                previewOn = 0;
            }
        } else {
            // Nothing else needs the cameras now. They are destroyed, and the next switch-on reads
            // the stored records afresh.
            TearDownList(Mode::kPreview);
            previewOn = 0;
            moduleStore.SetCamerasActive(0);
        }
    }
    SignalPreviewEvent(on);
    // Has to follow the store write above, because the notice is chosen from the stored
    // cameras-active value, not from the list.
    NotifyCameraListWindow();
    CoFreeUnusedLibraries();
}

// The mirror of Preview with the two flags swapped, except that no preview event is signalled.
void CameraServer::StartDetect(int32_t on) {
    TOVREK_CHECK_THREAD(hostThread);
    if (cameraList.empty() && on != 0) {
        BuildCameraList(Mode::kDetection, on);
    } else if (!cameraList.empty()) {
        if (on != 0) {
            for (const std::unique_ptr<Camera> &camera : cameraList) {
                camera->SetDetect(on);
                detectOn = on;
            }
        } else if (previewOn != 0) {
            for (const std::unique_ptr<Camera> &camera : cameraList) {
                camera->SetDetect(0);
                detectOn = 0;
            }
        } else {
            TearDownList(Mode::kDetection);
            detectOn = 0;
            moduleStore.SetCamerasActive(0);
        }
    }
    NotifyCameraListWindow();
    CoFreeUnusedLibraries();
}

// Returns 1 for all well. With a list that means every device is present and no camera is in
// alarm; a camera still in its enter time does not count as in alarm. With no list it means that
// no record is enabled, so enabled cameras that are not running give 0.
int32_t CameraServer::Check() {
    TOVREK_CHECK_THREAD(hostThread);
    if (cameraList.empty()) {
        return CountEnabledCameras() == 0 ? 1 : 0;
    }
    int32_t result = 1;
    // One enumeration for all cameras: each one reads every device's name.
    const std::set<std::string> present = capture::PresentDeviceNames();
    for (const std::unique_ptr<Camera> &camera : cameraList) {
        // Every camera's device is asked, also after the first failure.
        result &= present.count(camera->Settings().GetDeviceFriendlyName().c_str()) != 0 ? 1 : 0;
        // A result of 0 is final, since values are only and-ed in, so the alarm need not be asked
        // any more.
        if (result == 1) {
            result &= camera->IsInAlarm() ? 0 : 1;
        }
    }
    return result;
}

void CameraServer::ResetDetect() {
    TOVREK_CHECK_THREAD(hostThread);
    for (const std::unique_ptr<Camera> &camera : cameraList) {
        camera->ResetAlarm();
    }
}

// Works in three steps: take the running camera out, build a new one from its record, and put that
// back in the same place. With neither the preview nor the detect bit the search is skipped, so
// the call just removes the camera and answers kRestartNotRunning.
int32_t CameraServer::RestartCamera(int32_t number, int32_t wishes) {
    TOVREK_CHECK_THREAD(hostThread);
    auto hasNumber = [number](const std::unique_ptr<Camera> &camera) {
        return camera->Settings().GetCameraNumber() == number;
    };
    auto running = std::find_if(cameraList.begin(), cameraList.end(), hasNumber);
    size_t position = cameraList.size();
    if (running != cameraList.end()) {
        // Restarting would end the episode: its pictures and message would never be confirmed.
        if ((*running)->InEpisode()) {
            return kRestartInEpisode;
        }
        // Kept as an index because erase invalidates the iterator.
        position = static_cast<size_t>(running - cameraList.begin());
        (*running)->SetPreview(0);
        (*running)->SetDetect(0);
        // Destroys the old camera before the new one is made, so its capture graph has released
        // the device by the time the replacement selects it.
        cameraList.erase(running);
    }
    const int32_t preview = (wishes & kRestartPreview) != 0 ? 1 : 0;
    const int32_t detect = (wishes & kRestartDetect) != 0 ? 1 : 0;
    std::unique_ptr<Camera> started;
    char name[MAX_PATH] = {};
    for (DWORD index = 0;
         (preview != 0 || detect != 0) && moduleStore.EnumSubkey(kCameraRecordsKey, index, name);
         ++index) {
        // Compares parsed numbers, not key text. The first matching key decides, as every path
        // after a match leaves the loop.
        if (CameraNumberFromSubkeyName(name) != number) {
            continue;
        }
        // The checks of BuildCameraList, for this one record.
        auto camera = std::make_unique<Camera>(number);
        // The constructor has already loaded the record but drops the state; loading again is how
        // the state is obtained.
        const system::RecordState state = camera->LoadSettings();
        if (state == system::RecordState::kDamaged || state == system::RecordState::kUnreadable ||
            camera->Settings().GetEnabled() == 0 ||
            camera->Settings().GetCameraNumber() != number ||
            std::any_of(cameraList.begin(), cameraList.end(), hasNumber)) {
            break;
        }
        if (capture::IsDevicePresent(camera->Settings().GetDeviceFriendlyName().c_str()) == 0) {
            const std::string text =
                "Failure: " + camera->Settings().GetCameraName() + " is disconnected";
            alarm::HistoryLog().Write(text.c_str());
            alarm::ErrorLog().Write(text.c_str());
            break;
        }
        started = std::move(camera);
        break;
    }
    // Noted before the move below, which leaves started null.
    const bool runs = started != nullptr;
    if (runs) {
        // With cameras A, B, C and B restarted, position is 1 and the list is A, C, so the insert
        // restores A, B, C. A camera that was not running goes to the end.
        Camera &added = **cameraList.insert(
            cameraList.begin() + static_cast<std::ptrdiff_t>(std::min(position, cameraList.size())),
            std::move(started));
        if (preview != 0) {
            added.SetPreview(1);
        }
        if (detect != 0) {
            // The armed bit counts only together with the detect bit: wishes 7 gives preview and
            // armed detection, 5 gives preview alone, and 4 starts nothing.
            if ((wishes & kRestartArmed) != 0) {
                added.SetDetectArmed();
            } else {
                added.SetDetect(1);
            }
        }
    }
    // An emptied list is the idle state, as after a tear-down.
    previewOn = cameraList.empty() ? 0 : preview;
    // Both flags speak for the whole list, yet the other cameras are not switched here. The caller
    // therefore has to pass the wishes the list already runs with.
    detectOn = cameraList.empty() ? 0 : detect;
    moduleStore.SetCamerasActive(cameraList.empty() ? 0 : 1);
    NotifyCameraListWindow();
    CoFreeUnusedLibraries();
    return runs ? kRestartRunning : kRestartNotRunning;
}

std::unique_ptr<CameraListDialogRunner> CameraServer::RunCameraListDialog() {
    TOVREK_CHECK_THREAD(hostThread);
    CameraListDialogFactory factory = GetCameraListDialogFactory();
    // The dialog is created even when a setup gate is closed; it is then returned without having
    // been run.
    std::unique_ptr<CameraListDialogRunner> dialog =
        factory != nullptr ? factory() : MakeUiLibraryCameraListDialog();
    if (moduleStore.GetSetupGateA() != 0 && moduleStore.GetSetupGateB() != 0) {
        dialog->RunModal();
    }
    return dialog;
}

void CameraServer::BuildCameraList(Mode mode, int32_t on) {
    TOVREK_CHECK_THREAD(hostThread);
    if (!cameraList.empty() || on == 0) {
        return;
    }
    // Maps each started number to its key name. A record is entered only after its device was
    // found, so if "3" has no device, a later "03" may still start.
    std::map<int32_t, std::string> startedKeys;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH] = {};
        if (!moduleStore.EnumSubkey(kCameraRecordsKey, index, name)) {
            break;
        }
        auto camera = std::make_unique<Camera>();
        camera->SetCameraNumber(CameraNumberFromSubkeyName(name));
        const system::RecordState state = camera->LoadSettings();
        // A damaged record would run as a blank camera; the store has logged which one.
        if (state == system::RecordState::kDamaged || state == system::RecordState::kUnreadable) {
            continue;
        }
        if (camera->Settings().GetEnabled() == 0) {
            continue;
        }
        // Two records of one number (keys "3" and "03", or a record stored under another key
        // than its number) would write into the same picture directory and overwrite each
        // other's evidence: the first one in list order runs, the other is refused.
        const int32_t number = camera->Settings().GetCameraNumber();
        auto started = startedKeys.find(number);
        if (started != startedKeys.end()) {
            const std::string text = "Failure: the camera records " +
                                     std::string(kCameraRecordsKey) + "\\" + started->second +
                                     " and " + kCameraRecordsKey + "\\" + name +
                                     " both hold camera number " + std::to_string(number) + "; " +
                                     kCameraRecordsKey + "\\" + name + " is not started";
            alarm::ErrorLog().Write(text.c_str());
            continue;
        }
        if (capture::IsDevicePresent(camera->Settings().GetDeviceFriendlyName().c_str()) == 0) {
            const std::string text =
                "Failure: " + camera->Settings().GetCameraName() + " is disconnected";
            alarm::HistoryLog().Write(text.c_str());
            alarm::ErrorLog().Write(text.c_str());
            continue;
        }
        startedKeys.emplace(number, name);
        cameraList.push_back(std::move(camera));
        // The local pointer was moved from, so the camera is reached through the list.
        Camera &added = *cameraList.back();
        if (mode == Mode::kPreview) {
            added.SetPreview(on);
            previewOn = 1;
        } else {
            added.SetDetect(on);
            detectOn = on;
        }
        // Set only once a camera is in the list. If no record qualifies, flag and stored value
        // stay untouched and the next switch-on tries to build again.
        moduleStore.SetCamerasActive(1);
    }
}

// Loads bare settings instead of whole cameras, so counting creates no detector or capture graph.
int32_t CameraServer::CountEnabledCameras() {
    int32_t count = 0;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH] = {};
        if (!moduleStore.EnumSubkey(kCameraRecordsKey, index, name)) {
            break;
        }
        CameraSettings settings;
        settings.SetCameraNumber(CameraNumberFromSubkeyName(name));
        settings.LoadSettings();
        if (settings.GetEnabled() != 0) {
            ++count;
        }
    }
    return count;
}

void CameraServer::NotifyCameraListWindow() {
    const int32_t active = moduleStore.GetCamerasActive();
    HWND window = FindWindowA(nullptr, system::kCamerasSetupWindowTitle);
    if (window == nullptr) {
        return;
    }
    // The code in dwData is the whole message; no data block goes with it.
    COPYDATASTRUCT notice{active != 0 ? kCamerasActiveNotice : kCamerasInactiveNotice, 0, nullptr};
    // A list window of another process that is stopped or hung must not hold up the host.
    constexpr UINT kAnswerLimitMs = 5000;
    SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&notice),
                        SMTO_ABORTIFHUNG, kAnswerLimitMs, nullptr);
}

void CameraServer::DestroyAllCameras() {
    TOVREK_CHECK_THREAD(hostThread);
    while (!cameraList.empty()) {
        Camera &last = *cameraList.back();
        // Both wishes have to go before UpdateCapture stops the graph.
        last.SetPreview(0);
        last.SetDetect(0);
        cameraList.pop_back();
    }
    previewOn = 0;
    detectOn = 0;
    moduleStore.SetCamerasActive(0);
    NotifyCameraListWindow();
}

void CameraServer::SignalPreviewEvent(int32_t on) {
    const std::string name =
        system::SharedObjectName(moduleStore.Version(), on != 0 ? system::kIsPreviewEventName
                                                                : system::kIsNoPreviewEventName);
    // Only opens the event, never creates it. When nobody has created it, the signal is simply
    // dropped.
    const platform::UniqueHandle event(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (event.IsValid()) {
        SetEvent(event.Get());
    }
}

// Withdrawing one wish is enough because callers come here only when the other flag is 0.
// Resetting the flag and the stored cameras-active value is left to them.
void CameraServer::TearDownList(Mode mode) {
    while (!cameraList.empty()) {
        Camera &last = *cameraList.back();
        if (mode == Mode::kPreview) {
            last.SetPreview(0);
        } else {
            last.SetDetect(0);
        }
        cameraList.pop_back();
    }
}

}  // namespace tovrek::server
