// The key this build puts into the product: well formed, canonical and not one under which
// forged signatures verify.
#include "common/base64.h"
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdatePublicKey, IsACanonicalKeyOfFullOrder) {
    const std::string_view key = nimbra::updater::update_public_key();
    EXPECT_EQ(key.size(), 44u) << key;
    auto bytes = common::decode_base64_canonical(key);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(common::encode_base64(*bytes), key);
    auto checked = nimbra::updater::decode_update_public_key(key);
    EXPECT_TRUE(checked) << checked.error() << ": " << checked.cause();
}

}  // namespace
