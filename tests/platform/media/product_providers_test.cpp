// What a program that links the product and no testing library lists: the synthetic cameras, the
// real devices and the network cameras, never a fake one, whatever order the static libraries
// initialise in.
#include <gtest/gtest.h>

#include "platform/media/media_internal.h"

namespace tovrek::media {
namespace {

TEST(ProductProviders, SyntheticFirstThenRealThenNetworkAndNoTestDevices) {
    std::vector<std::u16string> prefixes;
    for (DeviceProvider *provider : Providers()) {
        prefixes.push_back(provider->Prefix());
    }
    EXPECT_EQ(prefixes, (std::vector<std::u16string>{u"@synthetic:", u"@v4l2:", u"@network:"}));
}

}  // namespace
}  // namespace tovrek::media
