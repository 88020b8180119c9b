// Where the platform layer keeps its machine-wide and per-session state.
#pragma once

#include <string>

namespace tovrek::platform {

// Registry hives and other durable state. TOVREK_PLATFORM_DIR when set; else /var/lib/tovrek
// when it is writable (a system installation run by root, created 0700); else
// $XDG_STATE_HOME/tovrek.
std::string DurableStateDir();

// Backing files of kernel objects named "Global\\X" (visible to every session of the user).
// Under TOVREK_PLATFORM_DIR when set; else under /run/tovrek for root and /dev/shm/tovrek-<uid>
// for another user. Every namespace belongs to the user that runs the host and its cameras: a
// directory another user can open could have its lock held by them.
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

// Why a directory may not hold what only its user may use, or empty when it may: it must be a
// real directory (not a link), owned by the effective user, with no access at all for group or
// others (reading a directory is enough to open it and hold its flock).
std::string PrivateDirectoryProblem(const std::string &path);
// The same about a directory already open (fstat of the descriptor, so nothing can be swapped
// between the check and the use).
std::string PrivateDirectoryProblem(int dirFd, const std::string &path);

// Creates a directory with mode 0700 whatever the umask (and the runtime base above it the same
// way), or checks the one that is there. Empty when it is private afterwards; else the reason.
// An existing directory is never loosened or taken over: one that belongs to somebody else or is
// open to others is refused, and the reason says which.
std::string MakePrivateDirectory(const std::string &path);

}  // namespace tovrek::platform
