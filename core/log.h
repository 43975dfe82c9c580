#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace dv::log {

// One named member of a log entry: text or integer. Errors are logged as
// their text.
struct Field {
    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, int64_t v) : key(std::move(k)), value(v) {}
    Field(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
    std::string key;
    std::variant<std::string, int64_t> value;
};
using Fields = std::initializer_list<Field>;

void debug(std::string_view message, Fields fields = {});
void info(std::string_view message, Fields fields = {});
void warn(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {});
// Writes the entry, then ends the process with the message on standard error.
[[noreturn]] void panic(std::string_view message, Fields fields = {});

}  // namespace dv::log
