/*
 * Checks the password functions on their own, without a database: hashing gives an Argon2id text,
 * and verification answers with ok and with rehash, which tells the caller to replace an old
 * digest after a match.
 */
#include "app/sys/service/password.h"

#include <gtest/gtest.h>

namespace dv::sys {
namespace {

TEST(Password, Argon2idStoredFormVerifies) {
    const std::string stored = hashPassword("s3cret!");
    EXPECT_EQ(stored.rfind("$argon2id$v=19$m=", 0), 0u) << stored;
    EXPECT_NE(hashPassword("s3cret!"), stored);  // fresh salt each time
    EXPECT_TRUE(verifyPassword(stored, "s3cret!", "anyone").ok);
    EXPECT_FALSE(verifyPassword(stored, "s3cret", "anyone").ok);
    // The user name plays no part, so a rename keeps the password working.
    EXPECT_TRUE(verifyPassword(stored, "s3cret!", "renamed").ok);
    EXPECT_FALSE(verifyPassword(stored, "s3cret!", "anyone").rehash);
}

TEST(Password, LegacyDigestIsAcceptedAndFlagged) {
    // md5(md5("123456") + md5("admin")[3..9])
    const std::string legacy = "3183b16fe3f52e0a2de35b1c665a222a";
    ASSERT_TRUE(isLegacyDigest(legacy));
    const auto ok = verifyPassword(legacy, "123456", "admin");
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.rehash);
    // The old digest mixes in the user name, so the right password fails under another name.
    EXPECT_FALSE(verifyPassword(legacy, "123456", "root").ok);
    EXPECT_FALSE(verifyPassword(legacy, "1234567", "admin").ok);
}

// The last form is the valid digest above in upper case, so hex case matters.
TEST(Password, UnknownStoredFormsNeverMatch) {
    for (const char* stored : {"", "plain", "$argon2i$v=19$m=16,t=2,p=1$c2FsdHNhbHQ$aGFzaA", "3183B16FE3F52E0A2DE35B1C665A222A"})
        EXPECT_FALSE(verifyPassword(stored, "123456", "admin").ok) << stored;
}

}  // namespace
}  // namespace dv::sys
