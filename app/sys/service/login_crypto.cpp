#include "app/sys/service/login_crypto.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "core/error.h"

namespace dv::sys {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

std::string b64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(in.data()),
                                                   static_cast<int>(in.size()))));
    return out;
}

std::string unb64(std::string_view in) {
    if (in.size() % 4 != 0) throw Error("illegal base64 data");
    std::string out(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) throw Error("illegal base64 data");
    size_t pad = 0;
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

bool oaep(EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

}  // namespace

LoginKeyPair generateLoginKeyPair() {
    Pkey key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) throw Error("generate RSA key pair failed");
    LoginKeyPair out;
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key.get(), &der);  // PKCS #1 for an RSA key
    if (n <= 0) throw Error("marshal RSA private key failed");
    out.privateKeyDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) throw Error("marshal RSA public key failed");
    out.publicKeyBase64 = b64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    return out;
}

std::string decryptLoginValue(std::string_view privateKeyDer, std::string_view cipherBase64) {
    const auto* p = reinterpret_cast<const unsigned char*>(privateKeyDer.data());
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(privateKeyDer.size())), EVP_PKEY_free);
    if (!key) throw Error("parse RSA private key failed");
    const std::string cipher = unb64(cipherBase64);
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                         cipher.size()) <= 0) {
        throw Error("decrypt RSA ciphertext failed");
    }
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) <= 0) {
        throw Error("decrypt RSA ciphertext failed");
    }
    out.resize(len);
    return out;
}

std::string encryptLoginValue(std::string_view publicKeyBase64, std::string_view plain) {
    const std::string der = unb64(publicKeyBase64);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    if (!key) throw Error("parse RSA public key failed");
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) <=
            0) {
        throw Error("encrypt RSA plaintext failed");
    }
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) <= 0) {
        throw Error("encrypt RSA plaintext failed");
    }
    out.resize(len);
    return b64(out);
}

}  // namespace dv::sys
