#pragma once
#include <string>
#include <string_view>

namespace dv::sys {

// Stored form of a new password: the argon2id encoding
// "$argon2id$v=19$m=...,t=...,p=...$salt$hash" with a fresh random salt.
std::string hashPassword(std::string_view password);

struct PasswordCheck {
    bool ok = false;
    // The stored value is the older 32-character MD5 digest: replace it with
    // hashPassword() after a successful sign-in.
    bool rehash = false;
};

// Checks a password against a stored value of either form. The legacy MD5
// form is keyed by the user name it was made with.
PasswordCheck verifyPassword(std::string_view stored, std::string_view password, std::string_view username);

// True for the legacy 32-character lower-case hexadecimal digest.
bool isLegacyDigest(std::string_view stored);

}  // namespace dv::sys
