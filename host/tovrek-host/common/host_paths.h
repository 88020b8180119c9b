// Where the host finds what it runs: the companion programs and the module beside it (installed
// or in the build tree), the module registered for the camera server class, the install root.
#pragma once

#include <string>

namespace tovrek::host {

// The directory this program was started from (symbolic links resolved).
std::string ProgramDirectory();
// Where a program or library that comes with the host is: installed beside the program
// (installedRelative, e.g. "../lib/libtovrek.so") or in the build tree (buildRelative, from the
// program's folder in the build directory, e.g. "../../server/libtovrek.so"). The first that
// exists; the installed location when neither does.
std::string CompanionPath(const std::string &installedRelative, const std::string &buildRelative);
std::string DefaultModulePath();
std::string DefaultBremlintPath();

// The module registered for the camera server class, or "" when none is.
std::string RegisteredModulePath();

// The install root the system finds, or "" with a message on standard error saying how to
// install.
std::string RequireInstallRoot();

}  // namespace tovrek::host
