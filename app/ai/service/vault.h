#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv::ai {

// Shown in answers in place of a stored secret; a save that carries it keeps
// the stored value.
inline constexpr std::string_view kCredentialMask = "********";
inline constexpr std::string_view kEncryptedPrefix = "enc:v1:";

// Seals and opens the secrets kept in the database. Failures throw dv::Error
// with the message the administrator sees.
class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // Opens a stored value; values without the "enc:v1:" prefix are plain text.
    virtual std::string Decrypt(const std::string& stored) = 0;
    // True when a master key is configured.
    virtual bool Enabled() = 0;
    // Seals a value; empty and already-sealed values come back unchanged.
    virtual std::string Encrypt(const std::string& plain) = 0;
};

// AES-256-GCM under the SHA-256 of the configured master key. The first
// cipher built stays in use for the life of the process.
class AesCredentialVault : public CredentialVault {
public:
    using KeyProvider = std::function<std::string()>;
    explicit AesCredentialVault(KeyProvider keyProvider);
    ~AesCredentialVault() override;

    std::string Decrypt(const std::string& stored) override;
    bool Enabled() override;
    std::string Encrypt(const std::string& plain) override;

    struct Aead;

private:
    std::shared_ptr<const Aead> cipher(const std::string& keyText);

    KeyProvider keyProvider_;
    std::mutex mu_;
    std::string loadedKey_;
    std::shared_ptr<const Aead> aead_;
    std::optional<std::string> loadErr_;
};

// A vault keyed by `ai.encryption-key` of the current configuration, read on
// every use.
std::shared_ptr<CredentialVault> newAESCredentialVault();

bool isEncryptedCredential(std::string_view value);

// Throws "<label>不能为空" when the value is blank or the mask.
void requireCredential(std::string_view value, std::string_view label);

// Masks credential labels' values (authorization bearer, x-api-key, api-key)
// and every occurrence of the given secrets.
std::string redactSensitiveText(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace dv::ai
