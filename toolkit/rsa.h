#pragma once
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace dv::toolkit {

// An RSA key held by OpenSSL; cheap to copy, safe to share across threads.
class RsaKey {
public:
    RsaKey() = default;
    explicit RsaKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    evp_pkey_st* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }
    int bits() const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

struct RsaKeyPair {
    std::string privateKeyDer;    // PKCS #1 RSAPrivateKey, DER; stays on the server
    std::string publicKeyBase64;  // standard Base64 of the X.509 SubjectPublicKeyInfo DER ("spki")
};

// A fresh key pair from the system's random source. Throws dv::Error
// "generate RSA key pair: ..." or "marshal RSA public key: ...".
RsaKeyPair generateRsaKeyPair(int bits);
// Reads PKCS #1 DER back; throws dv::Error "parse RSA private key: ...".
RsaKey parseRsaPrivateKey(std::string_view der);
// Reads a SubjectPublicKeyInfo DER; throws dv::Error "parse RSA public key: ...".
RsaKey parseRsaPublicKey(std::string_view der);

// RSA-OAEP with SHA-256 (hash and MGF1), empty label. The cipher text is
// standard Base64. Throws dv::Error "decode RSA ciphertext: ..." or
// "decrypt RSA ciphertext: ...".
std::string decryptRsaOaep(const RsaKey& privateKey, std::string_view cipherBase64);
// The inverse, as a browser does it; returns standard Base64. Throws
// dv::Error "encrypt RSA plaintext: ...".
std::string encryptRsaOaep(const RsaKey& publicKey, std::string_view plain);

}  // namespace dv::toolkit
