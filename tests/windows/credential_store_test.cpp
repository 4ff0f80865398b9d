// Signing secrets in the Credential Manager (under Wine in the tests): stored,
// read back, replaced, and removed.
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"

using namespace quillfen;

TEST(CredentialManager, SecretsAreStoredReadReplacedAndRemoved) {
    auto store = platform::systemSecretStore();
    // Clears what an earlier run may have left, so that the read below finds nothing.
    ASSERT_TRUE(store->erase("signing/ep_wine"));
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a secret exists. A missing secret is no error.
    auto none = store->read("signing/ep_wine");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    // The explicit length of 14 keeps the zero byte and what follows it, which a plain C string
    // would cut off.
    const std::string binary("whsec_\0\xff bytes", 14);
    ASSERT_TRUE(store->write("signing/ep_wine", "first"));
    // This name begins with the other one, so its survival shows that erase matches whole names.
    ASSERT_TRUE(store->write("signing/ep_wine_other", "other"));
    ASSERT_TRUE(store->write("signing/ep_wine", binary));
    auto got = store->read("signing/ep_wine");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, binary);

    ASSERT_TRUE(store->erase("signing/ep_wine"));
    // Erasing a secret that is already gone succeeds too.
    ASSERT_TRUE(store->erase("signing/ep_wine"));
    auto gone = store->read("signing/ep_wine");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto kept = store->read("signing/ep_wine_other");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, "other");
    ASSERT_TRUE(store->erase("signing/ep_wine_other"));
}
