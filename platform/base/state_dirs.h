// Where the platform layer keeps its machine-wide and per-session state.
#pragma once

#include <string>

namespace platform {

// Registry hives and other durable state. TOVREK_PLATFORM_DIR when set; else /var/lib/tovrek
// when it is writable (a system installation run by root); else $XDG_STATE_HOME/tovrek.
std::string DurableStateDir();

// Backing files of kernel objects named "Global\\X" (visible to every session).
std::string GlobalNamespaceDir();

// Backing files of kernel objects named "X" or "Local\\X": the caller's logon session.
std::string SessionNamespaceDir();

// Endpoints of top-level windows, found by title from any process of the session.
std::string WindowEndpointDir();

// The logon session the caller belongs to: /proc/self/sessionid, or 0 when the kernel
// keeps no audit session (containers), so that every process of such a machine meets.
unsigned CurrentLogonSession();

// Creates a directory and its parents with the given mode; true when it exists afterwards.
bool MakeDirectories(const std::string &path, unsigned mode);

}  // namespace platform
