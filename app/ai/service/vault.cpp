/*
 * Seals credentials with AES-256-GCM for storage, opens them again, and masks credentials in free
 * text. A sealed value is a fixed prefix followed by the base64 of nonce, ciphertext and tag; the
 * prefix alone decides whether Encrypt and Decrypt have work to do. Both fetch the key text from
 * the provider function, and cipher turns it into a shared Aead once, under a lock. Redaction is
 * independent of the key: it first masks values behind known labels, then any secrets the caller
 * lists.
 */
#include "app/ai/service/vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>

#include "toolkit/strings.h"
#include "config/config.h"
#include "core/error.h"
#include "toolkit/base64.h"

namespace dv::ai {

namespace {
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const char* const kMsgNoKeyEncrypt = "保存 AI 凭据前必须配置 DORVEX_AI_ENCRYPTION_KEY";
const char* const kMsgNoKeyDecrypt = "AI 凭据已加密，但未配置 DORVEX_AI_ENCRYPTION_KEY";
const char* const kMsgShortKey = "DORVEX_AI_ENCRYPTION_KEY 长度不能少于 32 个字符";
const char* const kMsgBadFormat = "AI 加密凭据格式无效";
const char* const kMsgOpenFailed = "AI 凭据解密失败，请检查主密钥";

// Lets CtxPtr free the OpenSSL context on the throwing and early-return paths too.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// Filled once in cipher and then shared as const. seal and open create a context per call, so
// threads can use one Aead without a lock.
struct AesCredentialVault::Aead {
    std::array<unsigned char, 32> key{};
    const EVP_CIPHER* cipher = nullptr;

    std::string seal(std::string_view plain) const {
        // Layout is nonce, ciphertext, tag. GCM adds no padding, so 5 bytes of plain text give 12
        // + 5 + 16 = 33 bytes.
        std::string out(kNonceSize + plain.size() + kTagSize, '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        // A new random nonce for each call: reusing one under the same key would break GCM's
        // protection. It also means that equal plain texts seal to different values.
        if (RAND_bytes(nonce, kNonceSize) != 1) throw Error("AI 凭据加密失败: 无法读取随机数");
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        auto* body = nonce + kNonceSize;
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce) != 1 ||
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1)
            throw Error("AI 凭据加密失败");
        return out;
    }

    // Returns nullopt for input too short to hold a nonce and a tag, and for any OpenSSL failure,
    // a wrong key included.
    std::optional<std::string> open(std::string_view sealed) const {
        if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
        auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
        size_t bodyLen = sealed.size() - kNonceSize - kTagSize;
        std::string plain(bodyLen, '\0');
        std::array<unsigned char, kTagSize> tag{};
        // Copied out because the OpenSSL call takes a non-const pointer.
        std::copy_n(nonce + kNonceSize + bodyLen, kTagSize, tag.begin());
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        auto* out = reinterpret_cast<unsigned char*>(plain.data());
        // The final call is what verifies the tag, so the tag must be set before it and the
        // decrypted bytes must not be returned until it succeeds.
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce) != 1 ||
            EVP_DecryptUpdate(ctx.get(), out, &len, nonce + kNonceSize, static_cast<int>(bodyLen)) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
            return std::nullopt;
        return plain;
    }
};

AesCredentialVault::AesCredentialVault(KeyProvider keyProvider) : keyProvider_(std::move(keyProvider)) {}
AesCredentialVault::~AesCredentialVault() = default;

// Looks only for a key that is not blank; the length is checked in cipher.
bool AesCredentialVault::Enabled() { return !toolkit::trimSpace(keyProvider_ ? keyProvider_() : std::string()).empty(); }

std::shared_ptr<const AesCredentialVault::Aead> AesCredentialVault::cipher(const std::string& keyText) {
    // Guards aead_, loadedKey_ and loadErr_ together, so concurrent first uses build one Aead.
    std::lock_guard lock(mu_);
    if (aead_) {
        // A key changed while the process runs takes effect at the next
        // start: credentials stay sealed and opened with the first one.
        return aead_;
    }
    // A key that already failed repeats its error without another attempt; a different key is
    // tried afresh.
    if (keyText == loadedKey_ && loadErr_) throw Error(*loadErr_);
    loadedKey_ = keyText;
    loadErr_.reset();
    // Counts bytes of the trimmed key text.
    if (keyText.size() < 32) {
        loadErr_ = kMsgShortKey;
        throw Error(*loadErr_);
    }
    auto aead = std::make_shared<Aead>();
    // Hashing turns key text of any accepted length into the 32 bytes AES-256 needs. Changing this
    // step would make existing sealed values unreadable.
    SHA256(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), aead->key.data());
    aead->cipher = EVP_aes_256_gcm();
    if (!aead->cipher) {
        loadErr_ = "AI 凭据加密组件初始化失败";
        throw Error(*loadErr_);
    }
    // Set only after every step has succeeded, so a failed load leaves it empty and a later key
    // can still be used.
    aead_ = aead;
    return aead_;
}

std::string AesCredentialVault::Encrypt(const std::string& plain) {
    // Empty and already sealed values return before the key is read, so they need no key and
    // sealing twice changes nothing.
    if (plain.empty() || isEncryptedCredential(plain)) return plain;
    std::string keyText(toolkit::trimSpace(keyProvider_ ? keyProvider_() : std::string()));
    if (keyText.empty()) throw Error(kMsgNoKeyEncrypt);
    auto aead = cipher(keyText);
    return std::string(kEncryptedPrefix) + toolkit::base64RawUrlEncode(aead->seal(plain));
}

std::string AesCredentialVault::Decrypt(const std::string& stored) {
    // A value without the prefix counts as plain text and is returned as stored.
    if (stored.empty() || !isEncryptedCredential(stored)) return stored;
    std::string keyText(toolkit::trimSpace(keyProvider_ ? keyProvider_() : std::string()));
    if (keyText.empty()) throw Error(kMsgNoKeyDecrypt);
    auto aead = cipher(keyText);
    std::string raw;
    try {
        raw = toolkit::base64RawUrlDecode(std::string_view(stored).substr(kEncryptedPrefix.size()));
    } catch (const Error&) {
        throw Error(kMsgBadFormat);
    }
    // Only a missing nonce is a format error here. From 12 to 27 bytes the value passes this test,
    // but open finds no room for the tag and the failure is reported as a decryption error.
    if (raw.size() < kNonceSize) throw Error(kMsgBadFormat);
    auto plain = aead->open(raw);
    if (!plain) throw Error(kMsgOpenFailed);
    return *plain;
}

std::shared_ptr<CredentialVault> newAESCredentialVault() {
    // The configuration is read at each use of the key, not when the vault is built; without a
    // configuration the key is empty.
    return std::make_shared<AesCredentialVault>([] {
        auto cfg = config::get();
        return cfg ? cfg->ai.encryptionKey : std::string();
    });
}

bool isEncryptedCredential(std::string_view value) { return value.starts_with(kEncryptedPrefix); }

void requireCredential(std::string_view value, std::string_view label) {
    // The mask is refused like a blank, since it stands for a hidden value and is no credential
    // itself.
    auto v = toolkit::trimSpace(value);
    if (v.empty() || v == kCredentialMask) throw Error(std::string(label) + "不能为空");
}

namespace {
// Latin-1 so that any byte, valid UTF-8 or not, can be part of a value; the
// labels themselves are ASCII.
RE2::Options patternOptions() {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    return opts;
}
#define DV_CREDENTIAL_LABEL R"((authorization\s*[:=]\s*bearer\s+|x-api-key\s*[:=]\s*|api[_-]?key\s*[:=]\s*))"

const RE2& credentialPattern() {
    // The value runs to the next white space, comma or semicolon, so text after these survives.
    static const RE2 pattern(DV_CREDENTIAL_LABEL R"([^\s,;]+)", patternOptions());
    return pattern;
}
// The label alone, matched at the start of an occurrence. Asking the full
// pattern for its group would push RE2 off its DFA onto the slow submatch
// engines for the whole length of a long value.
const RE2& labelPattern() {
    static const RE2 pattern(DV_CREDENTIAL_LABEL, patternOptions());
    return pattern;
}
#undef DV_CREDENTIAL_LABEL
// Compiled when the program loads, like every other start-up constant.
[[maybe_unused]] const bool kCompiledAtLoad = credentialPattern().ok() && labelPattern().ok();

// Works in one pass and does not search the inserted text again. The needle must not be empty, or
// pos would stop advancing; redactSensitiveText skips blank secrets for that reason.
void replaceAll(std::string& text, std::string_view needle, std::string_view with) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(needle, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(with);
        pos = hit + needle.size();
    }
    // A hit moves pos past the needle, so 0 means there was none and the text stays untouched.
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}
}  // namespace

// Keeps each label and masks its value: "api_key = abc, next" becomes "api_key =", the mask, then
// ", next". The space after "=" is dropped because the kept part ends at the marker.
std::string redactSensitiveText(std::string_view text, const std::vector<std::string>& secrets) {
    const RE2& re = credentialPattern();
    std::string out;
    size_t pos = 0;
    bool changed = false;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece whole;
    while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &whole, 1)) {
        size_t start = static_cast<size_t>(whole.data() - text.data());
        re2::StringPiece labelPiece;
        // Matches inside the occurrence just found, so the label is known to be at its start.
        labelPattern().Match(whole, 0, whole.size(), RE2::ANCHOR_START, &labelPiece, 1);
        std::string_view label(labelPiece.data(), labelPiece.size());
        size_t keep = std::string_view::npos;
        // Bearer has to be tried first, as "Authorization: Bearer " also contains a colon and
        // would otherwise lose the word. A spelling such as "BEARER" is in no marker, so it falls
        // to the colon and only "Authorization:" is kept.
        for (std::string_view marker : {"Bearer ", "bearer ", ":", "="}) {
            size_t at = label.find(marker);
            if (at != std::string_view::npos) {
                keep = at + marker.size();
                break;
            }
        }
        if (keep == std::string_view::npos) keep = label.size();
        out.append(text.substr(pos, start - pos));
        out.append(label.substr(0, keep));
        out.append(kCredentialMask);
        // Continues behind the masked value, so the inserted mask is not matched again.
        pos = start + whole.size();
        changed = true;
    }
    if (changed) {
        out.append(text.substr(pos));
    } else {
        out.assign(text);
    }
    // Runs over the result of the first pass and catches listed secrets that stand without a
    // label.
    for (const auto& secret : secrets) {
        auto s = toolkit::trimSpace(secret);
        if (!s.empty()) replaceAll(out, s, kCredentialMask);
    }
    return out;
}

}  // namespace dv::ai
