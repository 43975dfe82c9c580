#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/ai/model/ai_models.h"

namespace dv::ai {

struct LengthEntry {
    std::string_view value;
    size_t limit;
    std::string_view label;
};

// Throws "%s不能超过 %d 个字符" for the first entry over its limit in characters.
void validateTextFields(std::initializer_list<LengthEntry> entries);
// Throws "%s不能超过 %d 字节" for the first entry over its limit in bytes.
void validateByteFields(std::initializer_list<LengthEntry> entries);

void validateProvider(const Provider& provider);
void validateProxy(const Proxy& proxy);
void validateProxyHost(std::string_view host);
// The checks of a channel that need no database (the references are read
// by the channel service).
void validateChannelFields(const Channel& channel);

// Comma list without blanks or repeats, joined by ",".
std::string normalizeModels(std::string_view text);

// What a base address breaks, if anything; exposed for the tests.
enum class BaseUrlProblem { None, NotHttp, UserInfo, QueryOrFragment };
BaseUrlProblem checkBaseUrl(std::string_view url);

}  // namespace dv::ai
