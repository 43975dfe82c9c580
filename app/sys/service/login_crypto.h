#pragma once
#include <string>
#include <string_view>

namespace dv::sys {

// One-time sign-in keys: a fresh 2048-bit RSA pair per sign-in form.
struct LoginKeyPair {
    std::string privateKeyDer;    // PKCS #1, stays on the server
    std::string publicKeyBase64;  // Base64 of the SubjectPublicKeyInfo DER
};
LoginKeyPair generateLoginKeyPair();
// RSA-OAEP (SHA-256) of a Base64 cipher text under a PKCS #1 DER key.
// Throws dv::Error on any failure.
std::string decryptLoginValue(std::string_view privateKeyDer, std::string_view cipherBase64);
// The browser's side, for tests and tools.
std::string encryptLoginValue(std::string_view publicKeyBase64, std::string_view plain);

}  // namespace dv::sys
