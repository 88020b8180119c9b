// Self-registration keys of in-process classes and type libraries.
#include "platform/com/registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "platform/registry/unique_hkey.h"

namespace tovrek::platform {
namespace {

// Creates HKCR\subKey and sets one of its values (null name: the default value) to text.
bool WriteText(const std::string &subKey, const char *valueName, const std::string &text) {
    UniqueHkey key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, key.Out(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The stored size includes the terminator, as REG_SZ expects: "Both" is written as 5 bytes.
    return RegSetValueExA(key.Get(), valueName, 0, REG_SZ,
                          reinterpret_cast<const BYTE *>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

// For keys whose mere presence is the information, such as "Programmable"; no value is set.
bool CreateEmptyKey(const std::string &subKey) {
    UniqueHkey key;
    return RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_WRITE, nullptr, key.Out(), nullptr) == ERROR_SUCCESS;
}

// Registration and removal both build the key name here, so they always agree on it. The digits
// are hexadecimal: version 10.16 becomes "a.10". Two WORDs need at most 9 characters, well within
// the buffer.
std::string VersionText(const TypeLibraryDescription &library) {
    char text[32];
    std::snprintf(text, sizeof text, "%x.%x", library.majorVersion, library.minorVersion);
    return text;
}

// Asking for the entry at index 0 is enough to tell whether there is one. A key that cannot be
// opened, such as a missing one, counts as having none.
bool HasSubkeys(const std::string &subKey) {
    UniqueHkey key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) {
        return false;
    }
    char name[MAX_PATH + 1];
    DWORD size = sizeof name;
    return RegEnumKeyExA(key.Get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

}  // namespace

LONG DeleteKeyTree(HKEY root, const std::string &subKey) {
    // An empty name would make root itself the target and could clear all of HKEY_CLASSES_ROOT. A
    // registration with an empty ProgID therefore gets an error here.
    if (subKey.empty()) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    LONG result = RegDeleteTreeA(root, subKey.c_str());
    // A missing key counts as deleted, so removal can be repeated or can finish a registration
    // that stopped halfway.
    return result == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : result;
}

HRESULT RegisterInprocClass(const InprocClassRegistration &r) {
    const std::string clsid = GuidToString(r.clsid);
    const std::string classKey = "CLSID\\" + clsid;
    // The chain stops at the first write that fails, and the keys written before it stay.
    // UnregisterInprocClass clears such a remainder, since it accepts missing keys.
    bool ok = WriteText(r.progId, nullptr, r.description) &&
              WriteText(r.progId + "\\CLSID", nullptr, clsid) &&
              WriteText(r.versionIndependentProgId, nullptr, r.description) &&
              WriteText(r.versionIndependentProgId + "\\CLSID", nullptr, clsid) &&
              WriteText(r.versionIndependentProgId + "\\CurVer", nullptr, r.progId) &&
              WriteText(classKey, nullptr, r.description) &&
              WriteText(classKey + "\\ProgID", nullptr, r.progId) &&
              WriteText(classKey + "\\VersionIndependentProgID", nullptr,
                        r.versionIndependentProgId) &&
              (!r.programmable || CreateEmptyKey(classKey + "\\Programmable")) &&
              WriteText(classKey + "\\InprocServer32", nullptr, r.modulePath) &&
              WriteText(classKey + "\\InprocServer32", "ThreadingModel", r.threadingModel) &&
              (r.typeLibrary == nullptr ||
               WriteText(classKey + "\\TypeLib", nullptr, GuidToString(*r.typeLibrary)));
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocClass(const InprocClassRegistration &r) {
    // The class key goes with everything below it, including a "LocalServer32" that
    // RegisterLocalServerClass wrote for the same clsid.
    bool ok = DeleteKeyTree(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(r.clsid)) ==
                  ERROR_SUCCESS;
    // The deletion stands to the left of ok, so it runs even after an earlier one failed; written
    // the other way round, && would skip it.
    ok = DeleteKeyTree(HKEY_CLASSES_ROOT, r.progId) == ERROR_SUCCESS && ok;
    ok = DeleteKeyTree(HKEY_CLASSES_ROOT, r.versionIndependentProgId) == ERROR_SUCCESS && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT RegisterLocalServerClass(const LocalServerClassRegistration &r) {
    // Refused before the first write, so an empty or relative path leaves the registry as it was.
    if (r.programPath.empty() || r.programPath[0] != '/') {
        return E_INVALIDARG;
    }
    const std::string classKey = "CLSID\\" + GuidToString(r.clsid);
    bool ok = WriteText(classKey, nullptr, r.description) &&
              WriteText(classKey + "\\LocalServer32", nullptr, r.programPath);
    return ok ? S_OK : SELFREG_E_CLASS;
}

// Uses the clsid alone; description and programPath may be empty here.
HRESULT UnregisterLocalServerClass(const LocalServerClassRegistration &r) {
    return DeleteKeyTree(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(r.clsid)) == ERROR_SUCCESS
               ? S_OK
               : SELFREG_E_CLASS;
}

// Decided by the pointer width of this build, so 32-bit and 64-bit modules of one library record
// their paths under separate keys.
const char *TypeLibraryPlatformWord() { return sizeof(void *) == 8 ? "linux64" : "linux32"; }

HRESULT RegisterTypeLib(const TypeLibraryDescription &library, const std::string &modulePath,
                        const std::string &helpDirectory) {
    const std::string libid = GuidToString(library.libid);
    const std::string version = VersionText(library);
    const std::string versionKey = "TypeLib\\" + libid + "\\" + version;
    char lcid[16];
    // Hexadecimal without padding: locale 0x409 gives "409" and the neutral locale 0 gives "0".
    std::snprintf(lcid, sizeof lcid, "%x", static_cast<unsigned>(library.locale));
    // Here too the first failed write ends the chain without taking back the earlier ones.
    bool ok = WriteText(versionKey, nullptr, library.helpString) &&
              WriteText(versionKey + "\\" + lcid + "\\" + TypeLibraryPlatformWord(), nullptr,
                        modulePath) &&
              WriteText(versionKey + "\\FLAGS", nullptr, "0") &&
              WriteText(versionKey + "\\HELPDIR", nullptr, helpDirectory);
    const std::string marshaler = GuidToString(CLSID_AutomationMarshaler);
    for (const TypeLibraryInterface &entry : library.interfaces) {
        // Ends the loop after a failed write; otherwise the next interface would overwrite ok and
        // the failure would be lost.
        if (!ok) {
            break;
        }
        const std::string key = "Interface\\" + GuidToString(entry.iid);
        ok = WriteText(key, nullptr, entry.name) &&
             WriteText(key + "\\ProxyStubClsid", nullptr, marshaler) &&
             WriteText(key + "\\ProxyStubClsid32", nullptr, marshaler) &&
             WriteText(key + "\\TypeLib", nullptr, libid) &&
             WriteText(key + "\\TypeLib", "Version", version);
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(const TypeLibraryDescription &library) {
    const std::string libraryKey = "TypeLib\\" + GuidToString(library.libid);
    bool ok = DeleteKeyTree(HKEY_CLASSES_ROOT, libraryKey + "\\" + VersionText(library)) ==
              ERROR_SUCCESS;
    // The version key has to go first, or it would count as a subkey itself. With 1.0 and 2.0
    // registered, removing 1.0 leaves "2.0" below the library key, which therefore stays.
    if (ok && !HasSubkeys(libraryKey)) {
        ok = DeleteKeyTree(HKEY_CLASSES_ROOT, libraryKey) == ERROR_SUCCESS;
    }
    // Every interface key is tried, even after a failure, and one failure is enough to change the
    // result.
    for (const TypeLibraryInterface &entry : library.interfaces) {
        ok = DeleteKeyTree(HKEY_CLASSES_ROOT, "Interface\\" + GuidToString(entry.iid)) ==
                 ERROR_SUCCESS && ok;
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

std::string ModulePathOf(const void *address) {
    Dl_info info{};
    // An address outside every loaded object gives an empty string, so callers have to test for
    // that.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    char resolved[PATH_MAX];
    // Resolves symbolic links and relative parts. If that fails, for example because the file has
    // been moved since loading, the name the loader recorded is returned as it is.
    if (::realpath(info.dli_fname, resolved) != nullptr) {
        return resolved;
    }
    return info.dli_fname;
}

}  // namespace tovrek::platform
