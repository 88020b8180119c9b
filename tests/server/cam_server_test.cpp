// CAM and the camera server in process: the access gate, building and tearing down the camera
// list, the notices to the host and to the camera list window, Check, ResetDetect and Edit.
#include <unistd.h>

#include <cstdlib>

#include "platform/identity/identity.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/windowing/windowing.h"
#include "server/cam_object.h"
#include "server/camera_server.h"
#include "tests/server/server_fixture.h"

namespace tovrek::server {
namespace {

using tovrek::media::AddFakeDevice;
using tovrek::media::FakeDeviceSpec;
using tovrek::test::ChildProcess;
using tovrek::test::CountOccurrences;
using tovrek::test::StoreCamera;

// Drives the camera server through ICAM and then looks at the server's shared state, the stored
// settings, the named events and the logs. Calls on a CAM object express two wishes, preview and
// detection, and a built camera list stays until neither is left. The list comes from stored
// camera records and the fake devices present, so a test sets up both before the first wish. CAM
// objects work on one module-wide server, hence the checks through Server().
ComPtr<ICAM> CreateCam() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(DllGetClassObject(CLSID_CAM, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<ICAM> cam;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICAM, cam.PutVoid()), S_OK);
    return cam;
}

// A zero timeout makes this a poll. The events it is used on are manual-reset, so asking does not
// consume the signal.
bool IsSignalled(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Creates a "Cameras setup" window and prints the dwData of every WM_COPYDATA it receives.
TOVREK_CHILD(CamerasSetupWindow) {
    HWND window = CreateTopLevelWindow(
        "Cameras setup", [](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
            if (message == WM_COPYDATA) {
                const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
                std::printf("copydata %lu %u\n", static_cast<unsigned long>(data->dwData),
                            static_cast<unsigned>(data->cbData));
            }
            return 1;
        });
    if (window == nullptr) {
        return 1;
    }
    std::printf("ready\n");
    // The loop has no exit of its own. It must keep pumping, because a message sent from another
    // process is handled only while this thread looks at its queue.
    for (;;) {
        PumpWindowMessages(200);
    }
}

class CamServerTest : public tovrek::test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Manual-reset and initially unset, so a signal from the server stays visible until a
        // check reads it. CreateEventA opens an existing event of that name, so both sides reach
        // one object whoever comes first.
        previewEvent = CreateEventA(nullptr, TRUE, FALSE, "Global\\KORVAIsPreviewEvent");
        noPreviewEvent = CreateEventA(nullptr, TRUE, FALSE, "Global\\KORVAIsNoPreviewEvent");
        ASSERT_NE(previewEvent, nullptr);
        ASSERT_NE(noPreviewEvent, nullptr);
    }
    void TearDown() override {
        CloseHandle(previewEvent);
        CloseHandle(noPreviewEvent);
        ServerTest::TearDown();
    }

    // Two present cameras, 1 and 2.
    void AddTwoCameras() {
        FakeDeviceSpec blueprint;
        blueprint.friendlyName = u"Fake Hall";
        blueprint.displayName = u"@fake:hall";
        devices.push_back(AddFakeDevice(blueprint));
        blueprint.friendlyName = u"Fake Yard";
        blueprint.displayName = u"@fake:yard";
        devices.push_back(AddFakeDevice(blueprint));
        // The last two values repeat a device's friendly and display names, so each record has its
        // device present. A fifth value of 0, used in other tests, stores the camera as disabled.
        StoreCamera({1, "Hall", "Fake Hall", "@fake:hall"});
        StoreCamera({2, "Yard", "Fake Yard", "@fake:yard"});
    }

    static CameraServer &Server() { return tovrek::server::ModuleState(); }

    static int32_t CamerasActive() {
        system::SettingsStore store;
        return store.GetCamerasActive();
    }

    HANDLE previewEvent = nullptr;
    HANDLE noPreviewEvent = nullptr;
    std::vector<std::shared_ptr<tovrek::media::FakeDevice>> devices;
};

// The gated methods still return S_OK to a caller they turn away, so the refusal shows only in
// what stays untouched: the list, the preview state and event, the stored active flag and the
// output of Check.
TEST_F(CamServerTest, ACallerOutsideTheLocalSystemAccountOnXpChangesNothing) {
    AddTwoCameras();
    ::setenv("TOVREK_WINDOWS_VERSION", "2.5.1", 1);
    int messageBoxes = 0;
    platform::SetMessageBoxResponder([&](const platform::MessageBoxRequest &) {
        ++messageBoxes;
        return IDOK;
    });
    if (::geteuid() == 0) {
        // Root is the local system account here; a token that cannot be read is no one's.
        platform::IdentityTestHooks hooks;
        hooks.failingCall = "OpenProcessToken";
        hooks.failingError = ERROR_ACCESS_DENIED;
        platform::SetIdentityTestHooks(hooks);
    }
    ComPtr<ICAM> cam = CreateCam();
    // The tests see Check hand out 0 or 1, so a surviving -7 proves that nothing was written.
    LONG result = -7;
    EXPECT_EQ(cam->Preview(1), S_OK);
    EXPECT_EQ(cam->StartDetect(1), S_OK);
    EXPECT_EQ(cam->ResetDetect(), S_OK);
    EXPECT_EQ(cam->Edit(), S_OK);
    EXPECT_EQ(cam->Check(&result), S_OK);
    EXPECT_EQ(result, -7) << "Check must leave the caller's value";
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(Server().PreviewOn(), 0);
    EXPECT_FALSE(IsSignalled(previewEvent));
    EXPECT_EQ(CamerasActive(), 0);

    LONG present = -1;
    EXPECT_EQ(cam->OnCheckCamConnected(const_cast<char *>("Fake Yard"), &present), S_OK);
    EXPECT_EQ(present, 1) << "the device query has no gate";
    // Both hooks would otherwise still be set when the test body ends, and the responder refers to
    // a local counter that is gone by then.
    platform::SetIdentityTestHooks({});
    platform::SetMessageBoxResponder(nullptr);
}

TEST_F(CamServerTest, PreviewWithoutStoredCamerasOnlySignalsTheHost) {
    ComPtr<ICAM> cam = CreateCam();
    EXPECT_EQ(cam->Preview(1), S_OK);
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(Server().PreviewOn(), 0);
    EXPECT_TRUE(IsSignalled(previewEvent));
    EXPECT_FALSE(IsSignalled(noPreviewEvent));
    // With no enabled camera stored, an empty list is as it should be and Check answers 1. The
    // next test has one enabled record and gets 0 for the same empty list.
    LONG result = -7;
    cam->Check(&result);
    EXPECT_EQ(result, 1);
}

// Attic is stored as disabled, Cellar is enabled but has no device. Only Cellar counts as a
// failure, written once to each of the two logs.
TEST_F(CamServerTest, DisabledAndUnpluggedCamerasAreSkippedAndCheckSaysSo) {
    StoreCamera({1, "Attic", "Fake Attic", "@fake:attic", 0});
    StoreCamera({2, "Cellar", "Fake Cellar", "@fake:cellar"});
    ComPtr<ICAM> cam = CreateCam();
    cam->Preview(1);
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(Server().PreviewOn(), 0);
    EXPECT_EQ(CountOccurrences(HistoryLogText(), "Failure: Cellar is disconnected"), 1u);
    EXPECT_EQ(CountOccurrences(ErrorLogText(), "Failure: Cellar is disconnected"), 1u);
    EXPECT_EQ(CountOccurrences(ErrorLogText(), "Attic"), 0u);
    LONG result = -7;
    cam->Check(&result);
    EXPECT_EQ(result, 0) << "an enabled camera exists while nothing runs";
}

TEST_F(CamServerTest, WishesMoveBetweenPreviewAndDetectionWithoutRebuilding) {
    AddTwoCameras();
    ComPtr<ICAM> cam = CreateCam();
    cam->StartDetect(1);
    ASSERT_EQ(Server().Cameras().size(), 2u);
    EXPECT_EQ(Server().Cameras()[0]->Settings().GetCameraNumber(), 1);
    EXPECT_EQ(Server().Cameras()[1]->Settings().GetCameraNumber(), 2);
    EXPECT_EQ(CamerasActive(), 1);
    // Remembered by address, because a rebuilt list would hold newly made Camera objects.
    const Camera *first = Server().Cameras()[0].get();

    cam->Preview(1);
    EXPECT_EQ(Server().Cameras()[0].get(), first) << "the list must not be rebuilt";
    EXPECT_EQ(Server().PreviewOn(), 1);
    EXPECT_TRUE(IsSignalled(previewEvent));

    // Detection is still wanted, so ending the preview may only clear PreviewOn and signal the
    // other event; capture has to go on for the detectors.
    cam->Preview(0);
    ASSERT_EQ(Server().Cameras().size(), 2u);
    for (const auto &camera : Server().Cameras()) {
        EXPECT_EQ(camera->Capture().running, 1);
        EXPECT_EQ(camera->Detector().Detecting(), 1);
    }
    EXPECT_EQ(Server().PreviewOn(), 0);
    EXPECT_EQ(Server().DetectOn(), 1);
    EXPECT_TRUE(IsSignalled(noPreviewEvent));

    LONG result = -7;
    cam->Check(&result);
    EXPECT_EQ(result, 1);

    // The host ends the episode in the alarm state: every camera takes it.
    system::SettingsStore store;
    store.LockAndLoadGlobal();
    store.Global().systemMode = 4;
    store.SaveAndUnlockGlobal();
    cam->ResetDetect();
    cam->Check(&result);
    EXPECT_EQ(result, 0);
    // A device unplugged while running keeps its camera in the list; Check reports it.
    store.LockAndLoadGlobal();
    // Mode 3 is restored before the device vanishes, so that the next 0 from Check is due to the
    // lost device and not left over from mode 4.
    store.Global().systemMode = 3;
    store.SaveAndUnlockGlobal();
    cam->ResetDetect();
    devices[1]->Vanish();
    cam->Check(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Server().Cameras().size(), 2u);

    // The preview was withdrawn earlier, so this drops the last wish and the list is emptied.
    cam->StartDetect(0);
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(CamerasActive(), 0);
}

TEST_F(CamServerTest, TearingDownTellsTheCamerasSetupWindowOfAnotherProcess) {
    AddTwoCameras();
    ChildProcess window = ChildProcess::Start("CamerasSetupWindow");
    std::string line;
    // The child must report its window first: a notice sent before the window exists would not
    // reach it.
    ASSERT_TRUE(window.ReadOutputLine(&line));
    ASSERT_EQ(line, "ready");

    ComPtr<ICAM> cam = CreateCam();
    cam->Preview(1);
    ASSERT_EQ(Server().Cameras().size(), 2u);
    ASSERT_TRUE(window.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 22 0");

    // Detection was never asked for, so this tears everything down. Live cameras and filters are
    // counted too, since an empty list alone would not reveal an object kept alive by a leftover
    // reference.
    cam->Preview(0);
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(Server().PreviewOn(), 0);
    EXPECT_EQ(CamerasActive(), 0);
    EXPECT_EQ(tovrek::server::LiveCameras(), 0);
    for (const auto &device : devices) {
        EXPECT_EQ(device->LiveFilters(), 0);
    }
    ASSERT_TRUE(window.ReadOutputLine(&line));
    EXPECT_EQ(line, "copydata 23 0");
}

// Records what Edit does with the dialog.
struct DialogLog {
    int created = 0;
    int shown = 0;
    // Starts at 99 so that a dialog that never ran cannot pass for one that saw 0 cameras.
    size_t camerasWhileShown = 99;
};
// The factory is a plain function without captures, so it and the dialog report through a global.
DialogLog dialogLog;

class RecordingDialog : public CameraListDialogRunner {
public:
    void RunModal() override {
        ++dialogLog.shown;
        dialogLog.camerasWhileShown = tovrek::server::ModuleState().Cameras().size();
    }
};

// Counts creation apart from showing, because a dialog can be made and then held back: with gates
// 1 and 0 the test expects created 1 and shown 0.
std::unique_ptr<CameraListDialogRunner> MakeRecordingDialog() {
    ++dialogLog.created;
    return std::make_unique<RecordingDialog>();
}

struct EditCase {
    int32_t gateA, gateB;
    bool dialogInstalled;
    int expectedShown;
    // Without a dialog of its own, Edit runs the user interface library's, which on a machine
    // without a display says so once in the error log and shows nothing.
    bool expectNoDisplayNote;
};

class EditTest : public CamServerTest, public ::testing::WithParamInterface<EditCase> {};

// Whatever the gates say, Edit must come back with both wishes restored and the records read anew,
// so two cameras become three. The gates decide only whether the dialog appears in between.
TEST_P(EditTest, StopsShowsOnlyThroughBothGatesAndRestarts) {
    const EditCase &c = GetParam();
    AddTwoCameras();
    system::SettingsStore store;
    store.LockAndLoadGlobal();
    store.Global().setupGateA = c.gateA;
    store.Global().setupGateB = c.gateB;
    store.SaveAndUnlockGlobal();
    dialogLog = {};
    SetCameraListDialogFactory(c.dialogInstalled ? &MakeRecordingDialog : nullptr);
    // With these gone, the user interface library finds no display even when the test runs on a
    // desktop, so the rows without a dialog behave alike everywhere.
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        ::unsetenv(variable);
    }

    ComPtr<ICAM> cam = CreateCam();
    cam->StartDetect(1);
    cam->Preview(1);
    ASSERT_EQ(Server().Cameras().size(), 2u);
    // A camera configured meanwhile appears only after the restart.
    FakeDeviceSpec blueprint;
    blueprint.friendlyName = u"Fake Gate";
    blueprint.displayName = u"@fake:gate";
    devices.push_back(AddFakeDevice(blueprint));
    StoreCamera({3, "Gate", "Fake Gate", "@fake:gate"});

    EXPECT_EQ(cam->Edit(), S_OK);
    EXPECT_EQ(dialogLog.created, c.dialogInstalled ? 1 : 0);
    EXPECT_EQ(dialogLog.shown, c.expectedShown);
    if (c.expectedShown > 0) {
        EXPECT_EQ(dialogLog.camerasWhileShown, 0u) << "the dialog runs with every camera stopped";
    }
    // The note needs open gates and no installed dialog. With gates 0 and 1 the library's dialog
    // must not even be tried, so the log stays without it.
    EXPECT_EQ(CountOccurrences(ErrorLogText(), "The camera setup needs a display"),
              c.expectNoDisplayNote ? 1u : 0u);
    EXPECT_EQ(CountOccurrences(ErrorLogText(), "not available"), 0u);
    EXPECT_EQ(Server().Cameras().size(), 3u);
    EXPECT_EQ(Server().DetectOn(), 1);
    EXPECT_EQ(Server().PreviewOn(), 1);
    for (const auto &camera : Server().Cameras()) {
        EXPECT_EQ(camera->Capture().running, 1);
        EXPECT_EQ(camera->Detector().Detecting(), 1);
    }
    cam->StartDetect(0);
    cam->Preview(0);
    EXPECT_TRUE(Server().Cameras().empty());
    SetCameraListDialogFactory(nullptr);
}

// The rows with a dialog cover all four gate settings; the two without one differ in gate A alone.
INSTANTIATE_TEST_SUITE_P(Gates, EditTest,
                         ::testing::Values(EditCase{0, 0, true, 0, false},
                                           EditCase{1, 0, true, 0, false},
                                           EditCase{0, 1, true, 0, false},
                                           EditCase{1, 1, true, 1, false},
                                           EditCase{1, 1, false, 0, true},
                                           EditCase{0, 1, false, 0, false}));

// A missing output pointer is an error, while a null name is an ordinary question with the answer
// 0. Names are compared with case: Fake Hall is present, fake hall is not.
TEST_F(CamServerTest, NullPointersAreRefusedAndANullNameIsNoDevice) {
    AddTwoCameras();
    ComPtr<ICAM> cam = CreateCam();
    EXPECT_EQ(cam->Check(nullptr), E_POINTER);
    EXPECT_EQ(cam->OnCheckCamConnected(const_cast<char *>("Fake Hall"), nullptr), E_POINTER);
    LONG present = -1;
    EXPECT_EQ(cam->OnCheckCamConnected(nullptr, &present), S_OK);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(cam->OnCheckCamConnected(const_cast<char *>("Fake Hall"), &present), S_OK);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(cam->OnCheckCamConnected(const_cast<char *>("fake hall"), &present), S_OK);
    EXPECT_EQ(present, 0);
}

// The cameras belong to the module, not to the CAM that started them. The first release leaves
// them running, and the last one ends them although StartDetect(0) was never called.
TEST_F(CamServerTest, ReleasingTheLastCamStopsTheCamerasLeftRunning) {
    AddTwoCameras();
    ComPtr<ICAM> cam = CreateCam();
    ComPtr<ICAM> second = CreateCam();
    cam->StartDetect(1);
    ASSERT_EQ(Server().Cameras().size(), 2u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    cam.Reset();
    EXPECT_EQ(Server().Cameras().size(), 2u) << "another CAM still drives them";
    second.Reset();
    EXPECT_TRUE(Server().Cameras().empty());
    EXPECT_EQ(Server().DetectOn(), 0);
    EXPECT_EQ(CamerasActive(), 0);
    for (const auto &device : devices) {
        EXPECT_EQ(device->LiveFilters(), 0);
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// The disabled record 10 sorts between 1 and 2 as text, so a count that stopped there would miss
// camera 2. No device is added, since only the records matter.
TEST_F(CamServerTest, CountEnabledCamerasReadsEveryRecord) {
    StoreCamera({1, "A", "x", "@fake:x"});
    StoreCamera({10, "B", "x", "@fake:x", 0});
    StoreCamera({2, "C", "x", "@fake:x"});
    EXPECT_EQ(Server().CountEnabledCameras(), 2);
}

TEST(CameraNumberFromSubkeyName, ReadsLikeTheSystemsDecimalConversion) {
    // Leading blanks are skipped, one sign is taken, and digits are read up to the first other
    // character, so 12abc gives 12. Without a digit at that point the result is 0, as for +-1.
    // Numbers beyond 32 bits stop at the nearest limit instead of wrapping.
    const std::pair<const char *, int32_t> cases[] = {{"12", 12},
                                                      {"  7", 7},
                                                      {"+5", 5},
                                                      {"-3", -3},
                                                      {"12abc", 12},
                                                      {"abc", 0},
                                                      {"", 0},
                                                      {"+-1", 0},
                                                      {"007", 7},
                                                      {"99999999999", 2147483647},
                                                      {"-99999999999", -2147483647 - 1}};
    for (const auto &[name, number] : cases) {
        EXPECT_EQ(CameraNumberFromSubkeyName(name), number) << name;
    }
    EXPECT_EQ(CameraNumberFromSubkeyName(nullptr), 0);
}

// Two records of one camera number would write into one picture directory: the second is
// refused and named with the first; a damaged record never runs as a blank camera.
TEST_F(CamServerTest, ASecondRecordOfOneNumberAndADamagedRecordAreNotStarted) {
    AddTwoCameras();
    // Copies one registry value between keys and, with flip at 0 or above, inverts the lowest bit
    // of that byte on the way. An ASSERT in here leaves only the lambda, so the test body goes on
    // after a failed copy.
    auto copyValue = [](const char *from, const char *to, const char *value, int flip) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, from, 0, KEY_READ, &key), ERROR_SUCCESS);
        std::vector<BYTE> data(2048);
        DWORD size = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExA(key, value, nullptr, nullptr, data.data(), &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        data.resize(size);
        if (flip >= 0) {
            data[static_cast<size_t>(flip)] ^= 0x01;
        }
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, to, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, value, 0, REG_BINARY, data.data(), size), ERROR_SUCCESS);
        RegCloseKey(key);
    };
    copyValue("Software\\KORVA\\CAM32\\1", "Software\\KORVA\\CAM32\\01", "Binary1", -1);
    copyValue("Software\\KORVA\\CAM32\\1", "Software\\KORVA\\CAM32\\01", "Binary2", -1);
    // Source and target are the same key, so the record of Yard is damaged in place, by one bit
    // that its checksum must notice.
    copyValue("Software\\KORVA\\CAM32\\2", "Software\\KORVA\\CAM32\\2", "Binary1", 500);

    ComPtr<ICAM> cam = CreateCam();
    cam->Preview(1);
    // Three records give one camera: 01 takes number 1, the original 1 is refused as its double,
    // and 2 fails its checksum.
    ASSERT_EQ(Server().Cameras().size(), 1u);
    EXPECT_EQ(Server().Cameras()[0]->Settings().GetCameraName(), "Hall");
    EXPECT_EQ(CountOccurrences(ErrorLogText(),
                               "the camera records CAM32\\01 and CAM32\\1 both hold camera "
                               "number 1; CAM32\\1 is not started"),
              1u)
        << ErrorLogText();
    EXPECT_EQ(CountOccurrences(ErrorLogText(),
                               "Crypt CheckSum Error ! (Software\\KORVA\\CAM32\\2\\Binary1)"),
              1u)
        << ErrorLogText();
    // The damaged record must be reported as damaged only; treated as a blank camera without a
    // device, it could be logged as disconnected.
    EXPECT_EQ(CountOccurrences(ErrorLogText(), "is disconnected"), 0u) << ErrorLogText();
    cam->Preview(0);
}

}  // namespace
}  // namespace tovrek::server
