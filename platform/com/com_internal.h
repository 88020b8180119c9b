// Helpers shared by the files of the COM facility; not for other folders.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_base.h"

namespace tovrek::platform::com_internal {

// The calling thread initialised COM, or the process has a multithreaded apartment it may use.
bool ThreadMayUseCom();

// Text of the default value of HKEY_CLASSES_ROOT\subKey, or empty when it is missing.
std::string ReadClassesRootDefault(const std::string &subKey);

// The class objects this process registered for CLSCTX_LOCAL_SERVER: the classes, and the
// object of one class with a reference of its own (null when it is not registered).
std::vector<CLSID> LocalServerClassIds();
IUnknown *LocalServerClassObject(REFCLSID clsid);

// Creation through the class's server program (HKCR "CLSID\\{clsid}\\LocalServer32"), which is
// started when it does not run; the object is a proxy of the interfaces that can cross.
HRESULT CreateLocalServerInstance(REFCLSID clsid, IUnknown *outer, REFIID riid, void **object);
HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID riid, void **object);

}  // namespace tovrek::platform::com_internal
