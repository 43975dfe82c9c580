#pragma once
#include <string>
#include <string_view>

namespace dv::toolkit {

// Lower-case hexadecimal of the bytes.
std::string toHex(std::string_view bytes);

// MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string getByteMd5(std::string_view bytes);
// Raw 32-byte SHA-256 digest, and its lower-case hexadecimal form.
std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
// Raw 32-byte HMAC-SHA256 of `message` under `key`.
std::string hmacSha256(std::string_view key, std::string_view message);
// Compares two byte strings in time independent of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// `n` bytes from the system's cryptographic random source; throws dv::Error
// when the source fails.
std::string randomBytes(size_t n);

}  // namespace dv::toolkit
