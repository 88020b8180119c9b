// Names of the kernel objects the system shares with the host and with other copies of itself,
// and the rule that gives each name its plain or "Global\\" form.
#pragma once

#include <string>
#include <string_view>

namespace tovrek::system {

class OsVersion;

// Plain forms. Patterns with "%d" take the decimal camera number.
inline constexpr char kGlobalMutexName[] = "KORVAGlobalMutex";
inline constexpr char kScrambleMutexName[] = "KORVAScrambleMutex";
inline constexpr char kCameraMutexPattern[] = "KORVACam%dMutex";
inline constexpr char kHttpDbMutexName[] = "KORVAHttpDBMutex";
inline constexpr char kIsPreviewEventName[] = "KORVAIsPreviewEvent";
inline constexpr char kIsNoPreviewEventName[] = "KORVAIsNoPreviewEvent";
inline constexpr char kStateChangeEventName[] = "KORVAStateChangeEvent";
inline constexpr char kCameraBufferPattern[] = "KORVABufferCamera%d";
inline constexpr char kPreviewWindowEventPattern[] = "KORVAPreviewWindowEvent%d";
inline constexpr char kLiveWindowEventPattern[] = "KORVALiveWindowEvent%d";
inline constexpr char kLiveVideoWindowEventPattern[] = "KORVALiveVideoWindowEvent%d";
inline constexpr char kClosePreviewPattern[] = "KORVAClosePreview%d";  // plain form only
inline constexpr char kTrayBufferName[] = "KORVABufferTray";
inline constexpr char kStartAdminEventName[] = "KORVAStartAdminEvent";

inline constexpr char kGlobalNamePrefix[] = "Global\\";

// Titles of the windows that serve as message endpoints.
inline constexpr char kCamerasSetupWindowTitle[] = "Cameras setup";
inline constexpr char kErrorLogWindowTitle[] = "Error log";
inline constexpr char kHistoryLogWindowTitle[] = "History log";

// The pattern with its first "%d" replaced by the decimal number; a pattern without "%d" is
// returned unchanged.
std::string FormatObjectName(std::string_view pattern, int cameraNumber);

// The camera server's rule, for every object it creates or opens: plain on the Windows 9x
// family, "Global\\" otherwise (code 0 included).
std::string SharedObjectName(const OsVersion &version, std::string_view plainName);
std::string SharedObjectName(const OsVersion &version, std::string_view pattern, int cameraNumber);

// The admin-start program's mapping: "Global\\" only where the version has a global namespace
// (codes 5, 7, 8), so on NT 4 it stays plain while the event carries the prefix.
std::string AdminStartMappingName(const OsVersion &version);
// The admin-start program's event follows the camera server's rule.
std::string AdminStartEventName(const OsVersion &version);

}  // namespace tovrek::system
