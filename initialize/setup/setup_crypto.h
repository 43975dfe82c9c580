/*
 * Declares the random, Base64, RSA and comparison helpers of the setup code; a key pair travels as
 * a DER private key and a Base64 public key, both in strings.
 */
#pragma once
#include <string>
#include <string_view>

namespace dv::initialize::setup::crypto {
struct RsaKeyPair {
    std::string privateKeyDer;    // PKCS#1 RSAPrivateKey
    std::string publicKeyBase64;  // standard Base64 of the PKIX SubjectPublicKeyInfo
};
std::string randomBytes(std::size_t n);
std::string base64UrlRaw(std::string_view bytes);
std::string base64Std(std::string_view bytes);
RsaKeyPair generateRsaKeyPair(int bits);
}  // namespace dv::initialize::setup::crypto
namespace dv::initialize::setup::crypto {
bool constantTimeEqual(std::string_view a, std::string_view b);
}
