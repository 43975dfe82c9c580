/*
 * Wraps OpenSSL for random bytes, standard and URL-safe Base64, RSA key pairs and a comparison
 * that does not reveal where two strings differ. Failures of the random source, key generation and
 * key encoding are thrown as Error, so callers never receive a partial result from them.
 */
#include "initialize/setup/setup_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/error.h"

namespace dv::initialize::setup::crypto {

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // Any result but 1 throws; otherwise the zero-filled buffer could pass for random data.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw Error("read random: RAND_bytes failed");
    return out;
}

std::string base64Std(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
    // terminating NUL that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64UrlRaw(std::string_view bytes) {
    std::string s = base64Std(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

RsaKeyPair generateRsaKeyPair(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key) throw Error("generate RSA key pair: key generation failed");
    RsaKeyPair pair;
    unsigned char* der = nullptr;
    // With a null `der` OpenSSL allocates the buffer, which must be released with OPENSSL_free.
    int n = i2d_PrivateKey(key, &der);  // PKCS#1 for RSA keys
    if (n > 0) pair.privateKeyDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    der = nullptr;
    int m = i2d_PUBKEY(key, &der);
    if (m > 0) pair.publicKeyBase64 = base64Std(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(m)));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    // Checked only after everything is freed, so that throwing leaks neither buffer nor key.
    if (n <= 0) throw Error("generate RSA key pair: encode failed");
    if (m <= 0) throw Error("marshal RSA public key: encode failed");
    return pair;
}

}  // namespace dv::initialize::setup::crypto
#include <openssl/crypto.h>
namespace dv::initialize::setup::crypto {
// Unequal lengths return at once; only the contents are compared in constant time.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace dv::initialize::setup::crypto
