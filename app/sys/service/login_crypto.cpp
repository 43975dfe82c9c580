/*
 * Wraps the toolkit's RSA functions for the sign-in form. The two directions take their keys
 * differently: decryption expects raw DER bytes, encryption the Base64 text that
 * generateLoginKeyPair() returns.
 */
#include "app/sys/service/login_crypto.h"

#include "toolkit/base64.h"
#include "toolkit/rsa.h"

namespace dv::sys {

LoginKeyPair generateLoginKeyPair() {
    auto pair = toolkit::generateRsaKeyPair(2048);
    return {std::move(pair.privateKeyDer), std::move(pair.publicKeyBase64)};
}

std::string decryptLoginValue(std::string_view privateKeyDer, std::string_view cipherBase64) {
    return toolkit::decryptRsaOaep(toolkit::parseRsaPrivateKey(privateKeyDer), cipherBase64);
}

std::string encryptLoginValue(std::string_view publicKeyBase64, std::string_view plain) {
    // The parser wants DER bytes, so the Base64 layer comes off first.
    const std::string der = toolkit::base64StdDecode(publicKeyBase64);
    return toolkit::encryptRsaOaep(toolkit::parseRsaPublicKey(der), plain);
}

}  // namespace dv::sys
