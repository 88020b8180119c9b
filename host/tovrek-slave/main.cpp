// tovrek-slave: the local server through which the camera windows reach the cameras of other
// computers. The COM layer starts it with "-Embedding" when a window (or `tovrek-host cameras
// find-remote`) creates the camera slave and no server of this user runs; it serves until no
// client has used it for a minute, so it never lingers.
#include <cstring>
#include <iostream>

#include "platform/com/camera_slave.h"
#include "platform/com/local_server.h"
#include "remote/camera_slave_object.h"

namespace tovrek::slave {

namespace {

constexpr DWORD kIdleMilliseconds = 60000;

const char kUsage[] =
    "usage: tovrek-slave [-Embedding]\n"
    "The server that sets up cameras on other computers over SSH for the camera windows.\n"
    "It is started on demand by the programs that need it and ends by itself when unused;\n"
    "there is no reason to start it by hand. 'tovrek-host install' registers it.\n";

}  // namespace

}  // namespace tovrek::slave

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << tovrek::slave::kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "tovrek-slave " << TOVREK_VERSION << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "-Embedding") != 0) {
            std::cerr << "tovrek-slave: unknown argument " << argv[i] << "\n"
                      << tovrek::slave::kUsage;
            return 2;
        }
    }
    tovrek::HRESULT hr =
        tovrek::platform::win32::CoInitializeEx(nullptr, tovrek::COINIT_MULTITHREADED);
    if (tovrek::FAILED(hr)) {
        std::cerr << "tovrek-slave: COM cannot be initialised (0x" << std::hex << hr << ")\n";
        return 1;
    }
    tovrek::IUnknown *factory = nullptr;
    hr = tovrek::remote::CreateCameraSlaveClassObject(tovrek::IID_IUnknown,
                                                      reinterpret_cast<void **>(&factory));
    tovrek::DWORD cookie = 0;
    if (tovrek::SUCCEEDED(hr)) {
        hr =
            CoRegisterClassObject(tovrek::platform::CLSID_CameraSlave, factory,
                                  tovrek::CLSCTX_LOCAL_SERVER, tovrek::REGCLS_MULTIPLEUSE, &cookie);
        factory->Release();
    }
    if (tovrek::SUCCEEDED(hr)) {
        hr = tovrek::platform::ServeLocalServerClasses(tovrek::slave::kIdleMilliseconds);
        tovrek::platform::win32::CoRevokeClassObject(cookie);
    }
    tovrek::platform::win32::CoUninitialize();
    if (tovrek::FAILED(hr)) {
        std::cerr << "tovrek-slave: cannot serve the camera slave (0x" << std::hex << hr << ")\n";
        return 1;
    }
    return 0;
}
