// A camera slave server program for the tests: its answers depend on the computer name, and
// it writes what it received to files in the platform directory for the test to read.
//   "answers" -> flag 1        "fails" -> E_FAIL with the flag set (the caller must see 0)
//   "hangs"   -> never answers "dies"  -> the process ends in the middle of the call
//   anything else -> flag 0
// Lines of "<platform dir>/slave.log": "<pid> start", "<pid> serve <hr>", and per call
// "<pid> <method> <name or (null)> <number>"; a record goes whole to "record.bin".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/com/camera_slave.h"
#include "platform/com/local_server.h"
#include "platform/com/single_interface_object.h"

namespace tovrek::test {

namespace {

std::string PlatformFile(const char *name) {
    const char *dir = std::getenv("TOVREK_PLATFORM_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// One write per line, so that lines of concurrent servers never mix.
void Log(const std::string &text) {
    std::string line = std::to_string(::getpid()) + " " + text + "\n";
    int fd =
        ::open(PlatformFile("slave.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::_Exit(90);
    }
    ::close(fd);
}

HRESULT Answer(const char *method, LPCSTR name, LONG number, LONG *flag) {
    std::string text = name != nullptr ? name : "(null)";
    Log(std::string(method) + " " + text + " " + std::to_string(number));
    if (text == "dies") {
        ::_exit(3);
    }
    if (text == "hangs") {
        std::this_thread::sleep_for(std::chrono::minutes(10));
    }
    if (text == "fails") {
        *flag = 1;
        return E_FAIL;
    }
    *flag = text == "answers" ? 1 : 0;
    return S_OK;
}

class TestSlave final : public platform::SingleInterfaceObject<platform::ICameraSlave> {
public:
    TestSlave() : SingleInterfaceObject(platform::IID_ICameraSlave) {}
    HRESULT Reserved3() override { return S_OK; }
    HRESULT Reserved4() override { return S_OK; }
    HRESULT Reserved5() override { return S_OK; }
    HRESULT Reserved6() override { return S_OK; }
    HRESULT IsResponding(LPCSTR name, LONG *responding) override {
        return Answer("IsResponding", name, 0, responding);
    }
    HRESULT FindCameras(LPCSTR name, LONG firstFreeNumber, LONG *done) override {
        return Answer("FindCameras", name, firstFreeNumber, done);
    }
    HRESULT SetCameraSettings(LPCSTR name, const BYTE *record, LONG length, LONG *taken) override {
        std::string path = PlatformFile("record.bin");
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(record, 1, static_cast<size_t>(length), file) !=
                                   static_cast<size_t>(length)) {
            std::_Exit(91);
        }
        std::fclose(file);
        return Answer("SetCameraSettings", name, length, taken);
    }
};

class TestSlaveFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on main's stack for the whole program.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto *slave = new TestSlave;
        HRESULT hr = slave->QueryInterface(riid, object);
        slave->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

}  // namespace tovrek::test

int main() {
    tovrek::test::Log("start");
    const char *idleText = std::getenv("TEST_SLAVE_IDLE_MS");
    tovrek::DWORD idle =
        idleText != nullptr ? static_cast<tovrek::DWORD>(std::atol(idleText)) : 60000;
    if (tovrek::platform::win32::CoInitializeEx(nullptr, tovrek::COINIT_MULTITHREADED) !=
        tovrek::S_OK) {
        return 1;
    }
    tovrek::test::TestSlaveFactory factory;
    tovrek::DWORD cookie = 0;
    if (CoRegisterClassObject(tovrek::platform::CLSID_CameraSlave, &factory,
                              tovrek::CLSCTX_LOCAL_SERVER, tovrek::REGCLS_MULTIPLEUSE,
                              &cookie) != tovrek::S_OK) {
        return 1;
    }
    tovrek::HRESULT hr = tovrek::platform::ServeLocalServerClasses(idle);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    tovrek::test::Log(std::string("serve ") + text);
    tovrek::platform::win32::CoRevokeClassObject(cookie);
    tovrek::platform::win32::CoUninitialize();
    return tovrek::FAILED(hr) ? 1 : 0;
}
