// The commands of tovrek-host. Each takes the arguments after its name and returns the exit
// code: 0 done, 1 failed, 2 the command line is wrong (thrown as UsageError).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tovrek::server {
class CameraSettings;
}  // namespace tovrek::server

namespace tovrek::host {

using Args = std::vector<std::string>;

int InstallCommand(const Args &args);
int UninstallCommand(const Args &args);
int RunCommand(const Args &args);
int ArmCommand(const Args &args);
int DisarmCommand(const Args &args);
int ModeCommand(const Args &args);
int StatusCommand(const Args &args);
int ViewCommand(const Args &args);
int CamerasCommand(const Args &args);
int DevicesCommand(const Args &args);
int SyntheticCommand(const Args &args);
int LogsCommand(const Args &args);
int AdminStartCommand(const Args &args);
int DemoCommand(const Args &args);
int CommCommand(const Args &args);
int SetupCommand(const Args &args);
int SlaveAnswerCommand(const Args &args);
int NetworkCommand(const Args &args);

// 'cameras add': adds a camera for a present device (also 'synthetic add --add-camera'); the
// assignments are checked before anything is stored. fill, when given, completes the record
// just before it is stored.
int AddCamera(const std::string &deviceName, const std::optional<std::string> &name,
              const std::vector<std::string> &assignments,
              const std::function<void(server::CameraSettings &)> &fill = nullptr);

// The closing summary of the demo: where the pictures, index files, messages, logs and pages of
// the episode in installRoot are, and the start page to open in a browser.
void PrintDemoSummary(std::ostream &out, const std::string &demoDirectory,
                      const std::string &installRoot);

}  // namespace tovrek::host
