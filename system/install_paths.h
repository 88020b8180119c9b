// The product's program directory and install root, found from the registrations of the
// product's other in-process components or from the published "korRoot".
#pragma once

#include <string>

namespace tovrek::system {

// HKEY_LOCAL_MACHINE key and value where the program directory is published.
inline constexpr char kUninstallKey[] = "SOFTWARE\\KORVA\\UNINSTALL";
inline constexpr char kInstallRootValue[] = "korRoot";
inline constexpr size_t kSiblingCount = 9;
// Class ids of the sibling components, in lookup order.
extern const char *const kSiblingClassIds[kSiblingCount];

// The directory of the first registered sibling (HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32),
// which is then published as "korRoot"; else the published value; else "". Recomputed on every
// call (another process may have installed or moved the product).
std::string BinDirectory();
// BinDirectory up to its first path component "BIN" in any letter case (cut with the case
// kept); the directory under which every file of the system lives.
std::string InstallRoot();
// The install root of a program directory, by the rule of InstallRoot.
std::string InstallRootOf(const std::string &binDirectory);
// Writes the program directory as "korRoot" (key created when missing, stored without its
// NUL). False when the registry refused it.
bool PublishBinDirectory(const std::string &directory);

}  // namespace tovrek::system
