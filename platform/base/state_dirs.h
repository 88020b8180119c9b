// Where the platform layer keeps its machine-wide and per-session state.
#pragma once

#include <string>

namespace tovrek::platform {

// Registry hives and other durable state. TOVREK_PLATFORM_DIR when set; else /var/lib/tovrek
// when it is writable (a system installation run by root, created 0700); else
// $XDG_STATE_HOME/tovrek.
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

// Creates a directory in which every local user may create entries but remove only their own
// (mode 1777, as /tmp), for namespaces shared between accounts. A missing parent is made the
// same way (it is the runtime base shared by all namespaces); its parents get mode 0755. The
// mode is set explicitly, so the umask does not narrow it. An existing directory is left as it
// is. True when the directory exists afterwards.
bool MakeSharedDirectory(const std::string &path);

}  // namespace tovrek::platform
