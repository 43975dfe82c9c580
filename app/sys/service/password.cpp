#include "app/sys/service/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/error.h"

namespace dv::sys {

namespace {

// OWASP's argon2id baseline: 19 MiB, two passes, one lane.
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

std::string md5Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// The older stored form: md5(md5(password) + md5(username)[3..9]).
std::string legacyDigest(std::string_view password, std::string_view username) {
    return md5Hex(md5Hex(password) + md5Hex(username).substr(3, 7));
}

}  // namespace

bool isLegacyDigest(std::string_view stored) {
    if (stored.size() != 32) return false;
    for (char c : stored) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string hashPassword(std::string_view password) {
    unsigned char salt[kSaltLen];
    if (RAND_bytes(salt, sizeof salt) != 1) throw Error("random source unavailable");
    const size_t encodedLen = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(encodedLen, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt, kSaltLen,
                                         kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw Error(std::string("password hashing failed: ") + argon2_error_message(rc));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

PasswordCheck verifyPassword(std::string_view stored, std::string_view password, std::string_view username) {
    PasswordCheck out;
    if (stored.starts_with("$argon2id$")) {
        const std::string s(stored);
        out.ok = argon2id_verify(s.c_str(), password.data(), password.size()) == ARGON2_OK;
        return out;
    }
    if (isLegacyDigest(stored)) {
        const std::string d = legacyDigest(password, username);
        out.ok = CRYPTO_memcmp(d.data(), stored.data(), d.size()) == 0;
        out.rehash = out.ok;
    }
    return out;
}

}  // namespace dv::sys
