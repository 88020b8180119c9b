// IUnknown for an object that offers one interface: QueryInterface answers IUnknown and that
// interface's IID, and an atomic reference count that starts at the creator's reference deletes
// the object at its last Release.
#pragma once

#include <atomic>

#include "platform/com/com_base.h"

namespace tovrek::platform {

template <typename Interface>
class SingleInterfaceObject : public Interface {
public:
    SingleInterfaceObject(const SingleInterfaceObject &) = delete;
    SingleInterfaceObject &operator=(const SingleInterfaceObject &) = delete;

    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == interfaceId) {
            *object = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override {
        const ULONG left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    explicit SingleInterfaceObject(const IID &iid) : interfaceId(iid) {}
    // Virtual after the interface's slots: the interface's table keeps its layout.
    virtual ~SingleInterfaceObject() = default;

private:
    const IID interfaceId;
    std::atomic<ULONG> references{1};
};

}  // namespace tovrek::platform
