/*
 * Hashes new passwords with argon2id and checks passwords against either stored form.
 * verifyPassword() chooses by the look of the stored value, and its rehash flag tells the caller
 * to store a new hash.
 */
#include "app/sys/service/password.h"

#include <argon2.h>

#include "core/error.h"
#include "toolkit/crypto.h"
#include "toolkit/password.h"

namespace dv::sys {

namespace {

// OWASP's argon2id baseline: 19 MiB, two passes, one lane.
constexpr uint32_t kMemoryKiB = 19 * 1024;
// The encoding records these costs, so changing them affects new hashes and older ones still
// verify.
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

}  // namespace

// Upper-case hexadecimal digits are refused.
bool isLegacyDigest(std::string_view stored) {
    if (stored.size() != 32) return false;
    for (char c : stored) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string hashPassword(std::string_view password) {
    const std::string salt = toolkit::randomBytes(kSaltLen);
    const size_t encodedLen = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(encodedLen, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                                         kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw Error(std::string("password hashing failed: ") + argon2_error_message(rc));
    // The computed length has room for the terminating zero byte, which must not be stored.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

PasswordCheck verifyPassword(std::string_view stored, std::string_view password, std::string_view username) {
    PasswordCheck out;
    if (stored.starts_with("$argon2id$")) {
        // The C function needs a zero-terminated string, which a string_view does not promise.
        const std::string s(stored);
        out.ok = argon2id_verify(s.c_str(), password.data(), password.size()) == ARGON2_OK;
        return out;
    }
    if (isLegacyDigest(stored)) {
        out.ok = toolkit::constantTimeEqual(toolkit::getPassword(password, username), stored);
        // Only a correct password may replace the old digest.
        out.rehash = out.ok;
    }
    return out;
}

}  // namespace dv::sys
