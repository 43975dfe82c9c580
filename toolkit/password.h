#pragma once
#include <string>
#include <string_view>

namespace dv::toolkit {
// The stored digest of a user's password: MD5 over the password's MD5 and
// seven characters of the user name's MD5. Kept as is so that digests stored
// by earlier versions keep verifying.
std::string getPassword(std::string_view password, std::string_view username);
}  // namespace dv::toolkit
