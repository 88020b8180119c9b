// What only the deliverable module does when it is loaded: it makes the media layer's classes
// creatable through CoCreateInstance inside the module, as they are on the system.
#include "platform/com/com_base.h"
#include "platform/media/media.h"

namespace tovrek::server {

namespace {

HRESULT MediaClassProvider(REFCLSID clsid, IUnknown *outer, REFIID riid, void **object) {
    if (!MediaIsBuiltInClass(clsid)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    return MediaCreateInstance(clsid, riid, object);
}

struct ModuleEntry {
    ModuleEntry() { CoRegisterBuiltinClassProvider(MediaClassProvider); }
} moduleEntry;

}  // namespace

}  // namespace tovrek::server
