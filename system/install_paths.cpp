// Program directory and install root.
#include "system/install_paths.h"

#include <cstring>

#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"

namespace tovrek::system {

// Works out where the program is installed from the registry. BinDirectory tries these class ids
// in order, takes the directory of the first one registered and publishes it through
// PublishBinDirectory; with none registered it falls back to the value published earlier.
// InstallRoot then cuts that directory at its "bin" component. Nothing is cached between calls.
const char *const kSiblingClassIds[kSiblingCount] = {
    "{4B8E2D17-6A3C-4F05-B9D1-27E6C8A4F390}", "{A3D05C62-19F7-4E8B-8C24-5F1B7D9E0A63}",
    "{58C7E1A9-D42B-4A76-93FE-0B6D2C85E714}", "{E19A4F3C-7B60-4D28-A5C1-94D8F26B3E07}",
    "{0D6B82E5-C3F1-47A9-8E52-B7A4190C6DF8}", "{9F24D6B0-5E8A-4C13-B7F6-3A0E82C15D49}",
    "{C8517A3E-2D94-4B6F-A08C-E6F35B7D2918}", "{36E9B4D2-8F07-4A5C-9D31-C2B6A0E8F475}",
    "{7A0C3F95-B16E-4D82-85A7-1E49D3C6B0F2}",
};

bool PublishBinDirectory(const std::string &directory) {
    platform::UniqueHkey key;
    // Opens the key when it already exists and creates it otherwise.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.Out(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    return RegSetValueExA(key.Get(), kInstallRootValue, 0, REG_SZ,
                          reinterpret_cast<const BYTE *>(directory.data()),
                          static_cast<DWORD>(directory.size())) == ERROR_SUCCESS;
}

std::string BinDirectory() {
    char buffer[MAX_PATH] = {};
    for (const char *classId : kSiblingClassIds) {
        std::string subKey = std::string("CLSID\\") + classId + "\\InprocServer32";
        // The query overwrites size with the length it found, so the full capacity is set again
        // for each class id.
        LONG size = sizeof buffer;
        buffer[0] = '\0';
        if (RegQueryValueA(HKEY_CLASSES_ROOT, subKey.c_str(), buffer, &size) == ERROR_SUCCESS &&
            buffer[0] != '\0') {
            std::string path = buffer;
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                path.erase(slash);
            }
            // The result is ignored: the directory is good for this caller even when it could not
            // be published.
            PublishBinDirectory(path);
            return path;
        }
    }
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE, key.Out()) !=
        ERROR_SUCCESS) {
        return std::string();
    }
    DWORD type = 0;
    // One byte is held back for the NUL written below, since the value is stored without one.
    DWORD size = sizeof buffer - 1;
    LONG rc = RegQueryValueExA(key.Get(), kInstallRootValue, nullptr, &type,
                               reinterpret_cast<BYTE *>(buffer), &size);
    key.Reset();
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::string();
    }
    buffer[size] = '\0';
    return std::string(buffer);
}

std::string InstallRootOf(const std::string &binDirectory) {
    std::string upper = binDirectory;
    for (char &c : upper) {
        // Only ASCII letters change, so the length stays the same and positions in upper also fit
        // binDirectory.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // Only a whole path component named "bin": a directory such as /home/binh or /srv/Binaries
    // is part of the root, not the program directory.
    for (size_t at = upper.find("/BIN"); at != std::string::npos; at = upper.find("/BIN", at + 1)) {
        // For /srv/Binaries/kor/Bin the match at 4 is followed by 'A' and skipped; the one at 17
        // ends the text, which leaves /srv/Binaries/kor.
        if (at + 4 == upper.size() || upper[at + 4] == '/') {
            return binDirectory.substr(0, at);
        }
    }
    // Without such a component the directory itself is the root; an empty one stays empty.
    return binDirectory;
}

std::string InstallRoot() {
    return InstallRootOf(BinDirectory());
}

}  // namespace tovrek::system
