#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>

#include "support/keyring_session.h"

namespace {

using namespace kelto;

TEST(KeychainEntry, EmptyNamesAreRefusedBeforeAnyCall) {
    EXPECT_EQ(keychain::open_entry("", "a").error(), "Attribute service is invalid: cannot be empty");
    EXPECT_EQ(keychain::open_entry("s", "").error(), "Attribute user is invalid: cannot be empty");
    EXPECT_EQ(keychain::open_entry("", "").error(), "Attribute service is invalid: cannot be empty");
    EXPECT_TRUE(keychain::open_entry(" ", " ").ok());
}

TEST(Keychain, WriteReadReplaceAndRemove) {
    KELTO_REQUIRE_KEYRING();
    auto entry = *keychain::open_entry(kelto::testing::unique_service("rw"), "account-1");
    auto none = keychain::read(entry);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(keychain::write(entry, "  a value \t with blanks  ").ok());
    EXPECT_EQ(**keychain::read(entry), "  a value \t with blanks  ");
    ASSERT_TRUE(keychain::write(entry, "second").ok());
    EXPECT_EQ(**keychain::read(entry), "second");
    ASSERT_TRUE(keychain::write(entry, "").ok());
    EXPECT_EQ(**keychain::read(entry), "");

    EXPECT_TRUE(*keychain::remove(entry));
    EXPECT_FALSE(keychain::read(entry)->has_value());
    auto again = keychain::remove(entry);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
}

TEST(Keychain, ItemsAreAddressedByServiceAndAccountTogether) {
    KELTO_REQUIRE_KEYRING();
    const std::string s1 = kelto::testing::unique_service("a"), s2 = kelto::testing::unique_service("b");
    ASSERT_TRUE(keychain::write({s1, "x"}, "one").ok());
    ASSERT_TRUE(keychain::write({s2, "x"}, "two").ok());
    ASSERT_TRUE(keychain::write({s1, "y"}, "three").ok());
    EXPECT_EQ(**keychain::read({s1, "x"}), "one");
    EXPECT_EQ(**keychain::read({s2, "x"}), "two");
    EXPECT_EQ(**keychain::read({s1, "y"}), "three");
    ASSERT_TRUE(keychain::remove({s1, "x"}).ok());
    EXPECT_EQ(**keychain::read({s2, "x"}), "two");
}

TEST(Keychain, AValueThatIsNotUtf8IsReportedNotReturned) {
    KELTO_REQUIRE_KEYRING();
    keychain::Entry entry{kelto::testing::unique_service("utf8"), "raw"};
    ASSERT_TRUE(keychain::write(entry, std::string("ab\xff\xfe", 4)).ok());
    auto r = keychain::read(entry);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Data is not UTF-8 encoded");
    EXPECT_TRUE(keychain::remove(entry).ok());
}

}  // namespace
