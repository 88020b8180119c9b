// The registry keys of self-registration: an in-process class with its ProgIDs, and a type
// library with its interfaces, all under HKEY_CLASSES_ROOT.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_base.h"
#include "platform/registry/registry.h"

namespace tovrek::platform {

// An in-process class as its module registers it.
struct InprocClassRegistration {
    CLSID clsid;
    std::string description;  // default value of the class and ProgID keys
    std::string progId;       // "Library.Class.1"
    std::string versionIndependentProgId;  // "Library.Class"
    std::string threadingModel;            // "Apartment", "Free" or "Both"
    bool programmable = false;             // writes the empty "Programmable" key
    const GUID *typeLibrary = nullptr;     // written as the class's "TypeLib" key when set
    std::string modulePath;                // full path of the shared library
};

// Writes
//   ProgID                      = description, "CLSID" = {clsid}
//   VersionIndependentProgID    = description, "CLSID" = {clsid}, "CurVer" = ProgID
//   CLSID\{clsid}               = description, "ProgID", "VersionIndependentProgID",
//                                 ["Programmable"], "InprocServer32" = modulePath with
//                                 "ThreadingModel", ["TypeLib"]
// Answers S_OK or SELFREG_E_CLASS when a key cannot be written.
HRESULT RegisterInprocClass(const InprocClassRegistration &registration);
// Removes the class key and both ProgID keys whole; "CLSID" itself stays. Keys that are
// already missing are not an error.
HRESULT UnregisterInprocClass(const InprocClassRegistration &registration);

// A class served by a program of its own (a local server).
struct LocalServerClassRegistration {
    CLSID clsid;
    std::string description;  // default value of the class key
    std::string programPath;  // full path of the server program
};

// Writes CLSID\{clsid} = description with "LocalServer32" = programPath. The path is the whole
// value: the program is started with the single argument "-Embedding" and never through a
// shell, so it carries no arguments and needs no quoting. A path that is not absolute answers
// E_INVALIDARG; a key that cannot be written SELFREG_E_CLASS.
HRESULT RegisterLocalServerClass(const LocalServerClassRegistration &registration);
// Removes the class key whole; a missing key is not an error.
HRESULT UnregisterLocalServerClass(const LocalServerClassRegistration &registration);

// A type library compiled into a module. On this platform a type library is not a file of its
// own: the description below is part of the module's code and its registration points at the
// module, as a type library embedded as a resource does.
struct TypeLibraryInterface {
    IID iid;
    std::string name;  // "IFoo"
};
struct TypeLibraryDescription {
    GUID libid;
    std::string name;        // "FOOLib"
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    std::string helpString;  // "foo 1.0 Type Library"
    LCID locale = 0;
    std::vector<TypeLibraryInterface> interfaces;  // the dual and automation interfaces
};

// The platform word of the "TypeLib\\{libid}\\<major>.<minor>\\<lcid>\\<platform>" key that
// holds the library's path: "linux64" on 64-bit Linux, "linux32" on 32-bit.
const char *TypeLibraryPlatformWord();

// Writes, with v = "<major>.<minor>" in hexadecimal digits as the system does:
//   TypeLib\{libid}\v                 = helpString
//   TypeLib\{libid}\v\<lcid>\<platform> = modulePath
//   TypeLib\{libid}\v\FLAGS          = "0"
//   TypeLib\{libid}\v\HELPDIR        = helpDirectory
//   Interface\{iid}                  = name, with "ProxyStubClsid" and "ProxyStubClsid32" =
//                                      the automation marshaler's class and "TypeLib" = {libid}
//                                      with value "Version" = v
// Answers S_OK or TYPE_E_REGISTRYACCESS.
HRESULT RegisterTypeLib(const TypeLibraryDescription &library, const std::string &modulePath,
                        const std::string &helpDirectory);
// Removes the version key and the interface keys; the library key goes too when no other
// version is left under it.
HRESULT UnRegisterTypeLib(const TypeLibraryDescription &library);

// {00020424-0000-0000-C000-000000000046}: the marshaler of automation interfaces, recorded for
// the dual interfaces of a type library.
constexpr CLSID CLSID_AutomationMarshaler = {
    0x00020424, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Deletes a key with all its subkeys and values; ERROR_SUCCESS also when it did not exist.
LONG DeleteKeyTree(HKEY root, const std::string &subKey);

// Full path of the shared library (or program) that contains the given address.
std::string ModulePathOf(const void *address);

}  // namespace tovrek::platform
