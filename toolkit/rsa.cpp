/*
 * Makes, encodes, reads and uses RSA keys through OpenSSL's EVP interface. generateRsaKeyPair
 * returns encodings rather than a live key: the private DER goes back in through
 * parseRsaPrivateKey, and the public text, once Base64-decoded, through parseRsaPublicKey. The
 * RsaKey that either returns shares ownership of the OpenSSL key, and encryptRsaOaep and
 * decryptRsaOaep build a fresh context from it on each call. Both go through setOaep, so their
 * padding parameters agree.
 */
#include "toolkit/rsa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/error.h"
#include "toolkit/base64.h"

namespace dv::toolkit {

namespace {
// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure cannot pick up a leftover. The fallback serves when OpenSSL queued nothing.
std::string opensslError(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Takes over the caller's reference; the last copy frees the key. Wrapping a raw key at once means
// that a later throw does not leak it.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) { return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free); }

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Both OAEP directions share the padding set-up.
bool setOaep(EVP_PKEY_CTX* ctx) {
    // The padding mode goes first because OpenSSL requires OAEP to be selected before its digests
    // are set. These calls can return negative values as well as 0, hence the tests for > 0.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// A public key encoding names its own algorithm, so an EC key can parse without error; this test
// is what turns it away.
bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }
}  // namespace

int RsaKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

RsaKeyPair generateRsaKeyPair(int bits) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0)
        throw Error("generate RSA key pair: " + opensslError("key generation failed"));
    auto key = own(raw);

    RsaKeyPair pair;
    unsigned char* der = nullptr;
    // A null der makes OpenSSL allocate the buffer, which this function must then free.
    int len = i2d_PrivateKey(key.get(), &der);  // RSA keys encode as PKCS #1
    if (len <= 0) throw Error("generate RSA key pair: " + opensslError("private key encoding failed"));
    pair.privateKeyDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    // Wipes the private key bytes before releasing them; the copy in pair remains.
    OPENSSL_clear_free(der, static_cast<size_t>(len));

    // Without this reset OpenSSL would write the public key into the buffer just freed.
    der = nullptr;
    len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) throw Error("marshal RSA public key: " + opensslError("public key encoding failed"));
    pair.publicKeyBase64 = base64StdEncode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    return pair;
}

RsaKey parseRsaPrivateKey(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* start = p;
    EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!raw) throw Error("parse RSA private key: " + opensslError("malformed PKCS #1 key"));
    auto key = own(raw);
    // The parser moved p past what it consumed, so a shorter distance means extra bytes. A
    // 1200-byte key followed by one more byte gives 1200 against 1201 and is refused.
    if (p - start != static_cast<long>(der.size())) throw Error("parse RSA private key: trailing data");
    if (!isRsa(key.get())) throw Error("parse RSA private key: not an RSA key");
    return RsaKey(std::move(key));
}

RsaKey parseRsaPublicKey(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* start = p;
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (!raw) throw Error("parse RSA public key: " + opensslError("malformed SubjectPublicKeyInfo"));
    auto key = own(raw);
    if (p - start != static_cast<long>(der.size())) throw Error("parse RSA public key: trailing data");
    if (!isRsa(key.get())) throw Error("parse RSA public key: not an RSA key");
    return RsaKey(std::move(key));
}

std::string decryptRsaOaep(const RsaKey& privateKey, std::string_view cipherBase64) {
    std::string cipher;
    try {
        cipher = base64StdDecode(cipherBase64);
    } catch (const Error& e) {
        throw Error(std::string("decode RSA ciphertext: ") + e.what());
    }
    // Every failure of the decryption itself reads the same, so the answer
    // tells nothing about where the padding check failed.
    const std::string failure = "decrypt RSA ciphertext: crypto/rsa: decryption error";
    if (!privateKey) throw Error(failure);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get())) {
        // Drops the queued details so that they do not surface in a later opensslError on this
        // thread.
        ERR_clear_error();
        throw Error(failure);
    }
    // An RSA cipher text is exactly as long as the modulus: 256 bytes for a 2048-bit key.
    if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(privateKey.get()))) throw Error(failure);
    size_t outLen = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    // With a null output this only asks for an upper bound on the plain text's length; the second
    // call sets the real length, to which out is then cut.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipher.size()) <= 0) {
        ERR_clear_error();
        throw Error(failure);
    }
    std::string out(outLen, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, cipher.size()) <= 0) {
        ERR_clear_error();
        throw Error(failure);
    }
    out.resize(outLen);
    return out;
}

std::string encryptRsaOaep(const RsaKey& publicKey, std::string_view plain) {
    if (!publicKey) throw Error("encrypt RSA plaintext: no key");
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr), EVP_PKEY_CTX_free);
    size_t outLen = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, plain.size()) <= 0)
        throw Error("encrypt RSA plaintext: " + opensslError("encryption failed"));
    std::string out(outLen, '\0');
    // OAEP with SHA-256 takes 66 bytes of the modulus (two 32-byte hashes and 2 more), so a
    // 2048-bit key carries at most 256 - 66 = 190 bytes of plain text. Longer input throws.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, plain.size()) <= 0)
        throw Error("encrypt RSA plaintext: " + opensslError("encryption failed"));
    out.resize(outLen);
    return base64StdEncode(out);
}

}  // namespace dv::toolkit
