// Enumerators over snapshots of counted references (pins, filters, monikers) and media types.
#pragma once

#include <utility>
#include <vector>

#include "platform/media/media_internal.h"

namespace tovrek::media {

// Created and used on one thread; holds its own references to the items.
template <typename Interface, typename Item>
class ListEnumerator : public RefCounted, public Interface {
public:
    ListEnumerator(const IID &newIid, std::vector<ComPtr<Item>> newItems, size_t newPosition = 0)
        : iid(newIid), items(std::move(newItems)), position(newPosition) {}

    HRESULT QueryInterface(REFIID wanted, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // The interface identifier is passed in at construction because the template cannot derive
        // it from the Interface type.
        if (wanted != IID_IUnknown && wanted != iid) {
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface *>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // With three items, Next(2) gives two and S_OK, and a second Next(2) gives one and S_FALSE. A
    // null fetched is accepted for a count of at most one, where the result code alone tells what
    // was delivered.
    HRESULT Next(ULONG count, Item **out, ULONG *fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) {
            return E_POINTER;
        }
        ULONG done = 0;
        while (done < count && position < items.size()) {
            // The copy adds a reference and Detach passes it to the caller, while the list keeps
            // its own for Reset and Clone.
            ComPtr<Item> copy = items[position++];
            out[done++] = copy.Detach();
        }
        if (fetched != nullptr) {
            *fetched = done;
        }
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        size_t left = items.size() - position;
        // Comparing with what is left, not adding first, keeps a huge count from running past the
        // end.
        if (count > left) {
            position = items.size();
            return S_FALSE;
        }
        position += count;
        return S_OK;
    }
    HRESULT Reset() override {
        position = 0;
        return S_OK;
    }
    HRESULT Clone(Interface **copy) override {
        if (copy == nullptr) {
            return E_POINTER;
        }
        // The clone starts at the same position and then moves independently; both hold references
        // to the same items.
        auto *clone = new ListEnumerator(iid, items, position);
        clone->AddRef();
        *copy = clone;
        return S_OK;
    }

private:
    IID iid;
    std::vector<ComPtr<Item>> items;
    // Index of the next item, between 0 and items.size(); Skip's subtraction relies on it not
    // going beyond.
    size_t position;
};

// Takes over the list and gives the caller the first reference. An empty list is allowed: Next
// then returns S_FALSE for any count above zero.
template <typename Interface, typename Item>
HRESULT CreateEnumerator(const IID &iid, std::vector<ComPtr<Item>> items, Interface **out) {
    auto *enumerator = new ListEnumerator<Interface, Item>(iid, std::move(items));
    enumerator->AddRef();
    *out = enumerator;
    return S_OK;
}

HRESULT CreateMediaTypeEnumerator(std::vector<VideoType> types, IEnumMediaTypes **out);

}  // namespace tovrek::media
