// A small in-process server for the activation tests: one class with a counter interface.
#pragma once

#include "platform/com/com_base.h"

namespace tovrek::test {

// {5A3E91C2-7D04-4B68-8F1A-E2C95B07D613}
constexpr CLSID CLSID_TestCounter = {
    0x5A3E91C2, 0x7D04, 0x4B68, {0x8F, 0x1A, 0xE2, 0xC9, 0x5B, 0x07, 0xD6, 0x13}};
// {C41F0B7A-29E6-4D53-A8B0-6E17D3F4852C}
constexpr IID IID_ITestCounter = {
    0xC41F0B7A, 0x29E6, 0x4D53, {0xA8, 0xB0, 0x6E, 0x17, 0xD3, 0xF4, 0x85, 0x2C}};

struct ITestCounter : public IUnknown {
    virtual HRESULT Add(LONG amount) = 0;
    virtual HRESULT Get(LONG *value) = 0;
};

}  // namespace tovrek::test
