#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dv::ai {

// Gateway model name -> upstream model name of one channel account.
using AccountModelMapping = std::map<std::string, std::string>;

// Stripped, non-empty entries of a comma list, in order, duplicates kept.
std::vector<std::string> splitModels(std::string_view text);

// Whether a model list (comma list, or an account mapping when it begins
// with "{") allows the model; a blank list or a blank name allows.
bool containsModel(std::string_view list, std::string_view model);

// Reads a mapping written as a JSON object of strings or as a comma list.
// Throws "账户模型映射 JSON 格式错误" or "账户模型映射名称不能为空".
AccountModelMapping parseAccountModelMappings(std::string_view text);

// The stored form: compact JSON object, keys in byte order; "{}" when empty.
std::string normalizeAccountModels(std::string_view text);
std::string formatAccountModels(const AccountModelMapping& mapping);

struct ResolvedModel {
    std::string model;
    bool resolved = false;
};
// The upstream name for a requested model; an exact key beats "*".
ResolvedModel resolveAccountModel(std::string_view mapping, const std::string& requested);

// Gateway names of a mapping, byte order, "*" included. Throws like the parser.
std::vector<std::string> accountGatewayModels(std::string_view mapping);

// Stripped, non-empty, distinct names in byte order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& names);

}  // namespace dv::ai
