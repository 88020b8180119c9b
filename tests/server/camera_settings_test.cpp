// The camera record: defaults, round trip of both stored values, the mutex and its name,
// deletion, and saves of two processes at once.
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "server/camera_settings.h"
#include "tests/server/server_fixture.h"

namespace tovrek::server {
namespace {

using tovrek::test::ChildProcess;

// Checks the camera settings object against the registry it is stored in. The tests fill one
// CameraSettings, save it and load it back through another object with the same camera number, so
// the values have to pass through the registry. The number is set before a load, save or delete,
// because it picks both the subkey under CAM32 and the mutex. Later cases let two child processes
// save at once, and copy a value of one record kind over another to see the load report damage.
class CameraSettingsTest : public tovrek::test::ServerTest {};

TEST_F(CameraSettingsTest, ANumberWithoutStoredRecordKeepsTheDefaults) {
    CameraSettings settings;
    settings.SetCameraNumber(4);
    settings.LoadSettings();
    EXPECT_EQ(settings.GetCameraNumber(), 4);
    int32_t x = -1, y = -1, width = -1, height = -1;
    settings.GetFrameRect(&x, &y, &width, &height);
    EXPECT_EQ((std::vector<int32_t>{x, y, width, height}), (std::vector<int32_t>{0, 0, 352, 288}));
    EXPECT_EQ(settings.GetJpegQuality(), 55);
    EXPECT_EQ(settings.GetMatrixSize(), 16);
    EXPECT_EQ(settings.GetNoiseFactor(), 4);
    EXPECT_EQ(settings.GetDetectFps(), 5);
    EXPECT_EQ(settings.GetCaptureRate(), 100000);
    EXPECT_EQ(settings.GetEnabled(), 1);
    EXPECT_EQ(settings.GetLeaveTime(), 30);
    EXPECT_EQ(settings.GetEnterTime(), 30);
    EXPECT_EQ(settings.GetLeaveSound(), 1);
    EXPECT_EQ(settings.GetEnterSound(), 1);
    EXPECT_EQ(settings.GetLeaveImmediate(), 0);
    EXPECT_EQ(settings.GetEnterImmediate(), 0);
    EXPECT_EQ(settings.GetIpAddress(), "127.0.0.1");
    EXPECT_EQ(settings.GetIpPort(), 81);
    EXPECT_EQ(settings.GetCameraName(), "");

    // Every byte not named above is zero: text fields, reserved words, the rest.
    DWORD size = 0;
    const BYTE *bytes = settings.MainRecordBytes(&size);
    ASSERT_EQ(size, 1136u);
    // The record is read as raw bytes, so a word is copied out with memcpy; casting the pointer
    // would depend on alignment and break the aliasing rules.
    auto word = [&](size_t offset) {
        int32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    // These offsets pin the stored layout: the camera number 4 sits at 0, the detect rate 5 at
    // 784, the matrix size 16 at 788 and the frame width 352 at 824. If a field moved, records
    // already stored would be read wrongly.
    EXPECT_EQ(word(0), 4);
    EXPECT_EQ(word(784), 5);
    EXPECT_EQ(word(788), 16);
    EXPECT_EQ(word(824), 352);
    EXPECT_EQ(word(832), 1);
    for (size_t reserved : {796u, 860u, 864u, 872u, 1132u}) {
        EXPECT_EQ(word(reserved), 0) << reserved;
    }
    // Offset 72 holds the first character of the default address 127.0.0.1. The call also
    // overwrites size, which is why the next line can check the length of the IP record.
    EXPECT_EQ(settings.IpRecordBytes(&size)[72], '1');
    EXPECT_EQ(size, 336u);
}

TEST_F(CameraSettingsTest, SavedRecordsLoadBackByteForByte) {
    CameraSettings saved;
    saved.SetCameraNumber(3);
    saved.SetDeviceDisplayName("@fake:3");
    saved.SetDeviceFriendlyName("USB Cam\xe9");
    saved.SetCameraName(std::string(400, 'n').c_str());  // kept to 259 characters
    saved.SetComputerName("OFFICE");
    saved.SetDetectFps(9);
    saved.SetMatrixSize(0);  // stored as given, whatever the detector makes of it
    // 2^40 is 1099511627776, too large for 32 bits: a field or setter narrowed to int32_t would
    // give back 0.
    saved.SetCaptureRate(int64_t{1} << 40);
    saved.SetFrameRect(1, 2, 640, 480);
    saved.SetEnabled(0);
    saved.SetRotate180(1);
    saved.SetSelectedInput(2);
    saved.SetIpUserName("viewer");
    saved.SetIpPassword("s3cret");
    saved.SetIpAddress("10.0.0.9");
    saved.SetIpPort(8080);
    saved.SaveSettings();
    EXPECT_EQ(saved.GetCameraName().size(), 259u);

    CameraSettings loaded;
    loaded.SetCameraNumber(3);
    loaded.LoadSettings();
    DWORD savedSize = 0, loadedSize = 0;
    ASSERT_EQ(
        std::memcmp(saved.MainRecordBytes(&savedSize), loaded.MainRecordBytes(&loadedSize), 1136),
        0);
    ASSERT_EQ(std::memcmp(saved.IpRecordBytes(&savedSize), loaded.IpRecordBytes(&loadedSize), 336),
              0);
    EXPECT_EQ(loaded.GetMatrixSize(), 0);
    EXPECT_EQ(loaded.GetCaptureRate(), int64_t{1} << 40);

    // The two values are enciphered, not the record in the clear.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32\\3", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::vector<BYTE> stored(4096);
    // The size goes in as the buffer's capacity and comes back as the number of bytes stored, so
    // the text built below ends with the real data.
    DWORD storedSize = static_cast<DWORD>(stored.size());
    ASSERT_EQ(RegQueryValueExA(key, "Binary2", nullptr, nullptr, stored.data(), &storedSize),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::string storedText(stored.begin(), stored.begin() + storedSize);
    EXPECT_EQ(storedText.find("s3cret"), std::string::npos);
}

TEST_F(CameraSettingsTest, TextGettersNeverReadPastTheirField) {
    CameraSettings settings;
    settings.SetComputerName(std::string(300, 'c').c_str());
    EXPECT_EQ(settings.GetComputerName(), std::string(255, 'c'));
    settings.SetCameraName(nullptr);
    EXPECT_EQ(settings.GetCameraName(), "");
}

struct MutexNameCase {
    const char *version;  // TOVREK_WINDOWS_VERSION
    int number;
    const char *expected;
    const char *expectedForZero;  // the mutex a new object opens
};

class CameraMutexName : public tovrek::test::ServerTest,
                        public ::testing::WithParamInterface<MutexNameCase> {};

// A new object has camera number 0 and already holds a mutex for it; setting the number moves it
// to another name. The version is set before the object is built, because that first name depends
// on it too.
TEST_P(CameraMutexName, FollowsTheVersionAndTheNumber) {
    const MutexNameCase &c = GetParam();
    ::setenv("TOVREK_WINDOWS_VERSION", c.version, 1);
    {
        CameraSettings settings;
        EXPECT_EQ(settings.CameraMutexName(), c.expectedForZero);
        settings.SetCameraNumber(c.number);
        EXPECT_EQ(settings.CameraMutexName(), c.expected);
        // The object holds the mutex open, so another opener finds it.
        HANDLE other = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, c.expected);
        ASSERT_NE(other, nullptr);
        CloseHandle(other);
    }
    // Destroying the object closed its handle: nothing holds the mutex any more.
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, c.expected), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CameraMutexName,
    ::testing::Values(
        MutexNameCase{"2.5.1", 7, "Global\\KORVACam7Mutex", "Global\\KORVACam0Mutex"},
        MutexNameCase{"1.4.10", 7, "KORVACam7Mutex", "KORVACam0Mutex"},
        MutexNameCase{"2.5.1", 1234, "Global\\KORVACam1234Mutex", "Global\\KORVACam0Mutex"},
        // A version newer than the table (Linux) takes the global form.
        MutexNameCase{"2.10.0", 7, "Global\\KORVACam7Mutex", "Global\\KORVACam0Mutex"}));

TEST_F(CameraSettingsTest, DeleteRemovesTheSubkeyAndALaterLoadKeepsDefaults) {
    CameraSettings saved;
    saved.SetCameraNumber(12);
    saved.SetJpegQuality(90);
    saved.SaveSettings();
    // Changing the number keeps the other fields, so the quality of 90 is now stored for camera 2
    // as well. That second record shows whether deleting camera 12 touches its neighbour.
    saved.SetCameraNumber(2);
    saved.SaveSettings();

    CameraSettings doomed;
    doomed.SetCameraNumber(12);
    EXPECT_EQ(doomed.DeleteSettings(), 1);
    // The first delete returns 1 for a subkey removed; with it gone the second returns 0, so a
    // repeated delete is an ordinary result.
    EXPECT_EQ(doomed.DeleteSettings(), 0);

    CameraSettings later;
    later.SetCameraNumber(12);
    later.LoadSettings();
    EXPECT_EQ(later.GetJpegQuality(), 55);
    later.SetCameraNumber(2);
    later.LoadSettings();
    EXPECT_EQ(later.GetJpegQuality(), 90) << "the other camera's record must stay";
}

// Saves camera 5 over and over with its marker in both records.
TOVREK_CHILD(SaveLoop) {
    const int marker = std::stoi(args.at(0));
    CameraSettings settings;
    settings.SetCameraNumber(5);
    for (int i = 0; i < 40; ++i) {
        // The quality is stored in the main record and the port in the IP record. With the same
        // marker in both, a reader can tell whether the two came from one process.
        settings.SetJpegQuality(marker);
        settings.SetIpPort(marker);
        settings.SaveSettings();
    }
    return 0;
}

TEST_F(CameraSettingsTest, TwoProcessesSavingAtOnceLeaveAPairFromOneOfThem) {
    ChildProcess first = ChildProcess::Start("SaveLoop", {"101"});
    ChildProcess second = ChildProcess::Start("SaveLoop", {"202"});
    int loads = 0;
    bool firstDone = false;
    bool secondDone = false;
    while (!(firstDone && secondDone)) {
        // Wait(0) polls without blocking, and the short circuit stops polling a child once it has
        // been seen to finish. Loads therefore go on for as long as either child may still be
        // saving.
        firstDone = firstDone || first.Wait(0) == 0;
        secondDone = secondDone || second.Wait(0) == 0;
        CameraSettings reader;
        reader.SetCameraNumber(5);
        reader.LoadSettings();
        // Before the first save both values are defaults, 55 and 81, and both sides are true;
        // after it both are false. A load of 101 with 81 gives false against true and fails.
        ASSERT_EQ(reader.GetJpegQuality() == 55, reader.GetIpPort() == 81)
            << "a pair half saved: " << reader.GetJpegQuality() << "/" << reader.GetIpPort();
        if (reader.GetJpegQuality() != 55) {
            // The check above would accept 101 with 202, since neither is a default; this one
            // catches halves that come from different processes.
            ASSERT_EQ(reader.GetJpegQuality(), reader.GetIpPort());
        }
        ++loads;
    }
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    CameraSettings last;
    last.SetCameraNumber(5);
    last.LoadSettings();
    EXPECT_TRUE(last.GetJpegQuality() == 101 || last.GetJpegQuality() == 202);
    EXPECT_EQ(last.GetJpegQuality(), last.GetIpPort());
    EXPECT_GT(loads, 0);
}

// A stored value that deciphers but belongs to another kind of record (the global record or
// an IP record copied over a camera's record) is damaged, never a camera with other bytes.
struct ForeignCase {
    const char *name;
    const char *sourceKey;  // under Software\KORVA
    const char *sourceValue;
    const char *targetValue;  // of CAM32\5
};
class ForeignRecord : public tovrek::test::ServerTest,
                      public ::testing::WithParamInterface<ForeignCase> {};

// Returns the raw stored bytes, still enciphered, or an empty vector when the key or value cannot
// be read. The first query passes no buffer and gets the size, the second fills a vector of that
// length.
std::vector<BYTE> ReadValue(const std::string &path, const char *name) {
    HKEY key = nullptr;
    std::vector<BYTE> data;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = 0;
        if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size);
        }
        RegCloseKey(key);
    }
    return data;
}

TEST_P(ForeignRecord, IsDamagedAndLeavesTheRecordAsItWas) {
    const ForeignCase &c = GetParam();
    {
        system::SettingsStore store;
        ASSERT_TRUE(store.SetCamerasActive(1));
        CameraSettings other;
        other.SetCameraNumber(6);
        other.SetCameraName("Other");
        ASSERT_TRUE(other.SaveSettings());
        CameraSettings target;
        target.SetCameraNumber(5);
        target.SetCameraName("Target");
        ASSERT_TRUE(target.SaveSettings());
    }
    // For the global case this reads Binary1 of Software\KORVA\KORVA; for the other two it reads a
    // value of camera 6.
    const std::vector<BYTE> foreign =
        ReadValue(std::string("Software\\KORVA\\") + c.sourceKey, c.sourceValue);
    ASSERT_FALSE(foreign.empty());
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\KORVA\\CAM32\\5", 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, c.targetValue, 0, REG_BINARY, foreign.data(),
                             static_cast<DWORD>(foreign.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);

    CameraSettings settings;
    settings.SetCameraNumber(5);
    EXPECT_EQ(settings.LoadSettings(), system::RecordState::kDamaged);
    EXPECT_EQ(settings.LoadProblem(), std::string("Software\\KORVA\\CAM32\\5\\") + c.targetValue);
    // With a damaged main record the number set by the caller survives and the name stays empty,
    // neither Target nor Other. The case that damages Binary2 is left out, because its main record
    // is intact.
    if (std::string(c.targetValue) == "Binary1") {
        EXPECT_EQ(settings.GetCameraNumber(), 5);
        EXPECT_EQ(settings.GetCameraName(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRecord,
    ::testing::Values(ForeignCase{"global", "KORVA", "Binary1", "Binary1"},
                      ForeignCase{"ip", "CAM32\\6", "Binary2", "Binary1"},
                      ForeignCase{"main_as_ip", "CAM32\\6", "Binary1", "Binary2"}),
    [](const ::testing::TestParamInfo<ForeignCase> &testCase) { return testCase.param.name; });

}  // namespace
}  // namespace tovrek::server
