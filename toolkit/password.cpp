/*
 * Hashes the password's digest joined with characters 3 to 9, counted from zero, of the user
 * name's digest.
 */
#include "toolkit/password.h"

#include "toolkit/crypto.h"

namespace dv::toolkit {
std::string getPassword(std::string_view password, std::string_view username) {
    std::string a = getByteMd5(password);
    std::string b = getByteMd5(username);
    return getByteMd5(a + b.substr(3, 7));
}
}  // namespace dv::toolkit
