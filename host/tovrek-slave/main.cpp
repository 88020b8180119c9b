// tovrek-slave: the local server through which the camera windows reach the cameras of other
// computers. The COM layer starts it with "-Embedding" when a window (or `tovrek-host cameras
// find-remote`) creates the camera slave and no server of this user runs; it serves until no
// client has used it for a minute, so it never lingers.
#include <cstring>
#include <iostream>

#include "platform/com/camera_slave.h"
#include "platform/com/local_server.h"
#include "remote/camera_slave_object.h"

namespace {

constexpr DWORD kIdleMilliseconds = 60000;

const char kUsage[] =
    "usage: tovrek-slave [-Embedding]\n"
    "The server that sets up cameras on other computers over SSH for the camera windows.\n"
    "It is started on demand by the programs that need it and ends by itself when unused;\n"
    "there is no reason to start it by hand. 'tovrek-host install' registers it.\n";

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "tovrek-slave " << TOVREK_VERSION << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "-Embedding") != 0) {
            std::cerr << "tovrek-slave: unknown argument " << argv[i] << "\n" << kUsage;
            return 2;
        }
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::cerr << "tovrek-slave: COM cannot be initialised (0x" << std::hex << hr << ")\n";
        return 1;
    }
    IUnknown *factory = nullptr;
    hr = CreateCameraSlaveClassObject(IID_IUnknown, reinterpret_cast<void **>(&factory));
    DWORD cookie = 0;
    if (SUCCEEDED(hr)) {
        hr = CoRegisterClassObject(CLSID_CameraSlave, factory, CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie);
        factory->Release();
    }
    if (SUCCEEDED(hr)) {
        hr = platform::ServeLocalServerClasses(kIdleMilliseconds);
        CoRevokeClassObject(cookie);
    }
    CoUninitialize();
    if (FAILED(hr)) {
        std::cerr << "tovrek-slave: cannot serve the camera slave (0x" << std::hex << hr << ")\n";
        return 1;
    }
    return 0;
}
