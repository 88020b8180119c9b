// Helpers shared by the files of the COM facility; not for other folders.
#pragma once

#include <string>

#include "platform/com/com_base.h"

namespace platform::com_internal {

// The calling thread initialised COM, or the process has a multithreaded apartment it may use.
bool ThreadMayUseCom();

// Text of the default value of HKEY_CLASSES_ROOT\subKey, or empty when it is missing.
std::string ReadClassesRootDefault(const std::string &subKey);

}  // namespace platform::com_internal
