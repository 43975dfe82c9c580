/*
 * Wraps OpenSSL digests, HMAC and random bytes as functions from byte views to strings, and turns
 * failures into dv::Error. Raw results travel in std::string and may contain zero bytes; toHex
 * makes them printable. The state kept between calls is the SHA-256 algorithm, shared by all
 * threads, and one context per thread.
 */
#include "toolkit/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/error.h"

namespace dv::toolkit {

namespace {
std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot digests only fail on allocation failure.
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) throw Error("digest failed");
    return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that 0xAF indexes 10 and 15 and gives "af" instead of a negative position.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    return out;
}

std::string getByteMd5(std::string_view bytes) { return toHex(digest(EVP_md5(), bytes)); }

std::string sha256(std::string_view bytes) {
    // Every gateway call digests its key: EVP_Digest looks the algorithm up
    // and allocates a context each time, which costs several times the
    // hashing of a key-sized text, so the algorithm is fetched once and each
    // thread keeps its context.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct Kept {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Kept() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Kept kept;
    // Without the fetched algorithm or a context, the slower one-shot path gives the same digest.
    if (!md || !kept.ctx) return digest(EVP_sha256(), bytes);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Init resets the kept context, so nothing of an earlier message, even one that failed midway,
    // enters this digest.
    if (EVP_DigestInit_ex2(kept.ctx, md, nullptr) != 1 || EVP_DigestUpdate(kept.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(kept.ctx, out, &len) != 1)
        throw Error("digest failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
        throw Error("hmac failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Only contents of equal length are compared in constant time; a length mismatch returns at
    // once.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // A request for 0 bytes returns an empty string without asking OpenSSL. The reason text can be
    // null, which std::string must not be given, hence the fallback word.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw Error("crypto/rand: " + std::string(ERR_reason_error_string(ERR_get_error()) ?: "failure"));
    return out;
}

}  // namespace dv::toolkit
