#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/strings.h"

// Request bodies other than JSON: urlencoded and multipart forms, and the
// small text helpers they share with the query string.
namespace dv::http {

struct FormFile {
    std::string field;
    std::string filename;
    std::string contentType;
    std::string data;
};

struct Form {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<FormFile> files;

    // First value of the field; empty when absent.
    std::string value(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    const FormFile* file(std::string_view name) const;
};

// Percent-decoding; `plusIsSpace` for query strings and urlencoded bodies.
// Returns nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace);
std::string percentEncode(std::string_view in);

// "a=1&b=x+y" into pairs, in order; malformed escapes are kept literally.
std::vector<std::pair<std::string, std::string>> parseUrlEncoded(std::string_view text);

// Media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType);
// A parameter of a Content-Type value (e.g. "boundary"), unquoted.
std::optional<std::string> contentTypeParam(std::string_view contentType, std::string_view name);

// Parses a multipart/form-data body; throws dv::Error (400) when malformed.
Form parseMultipart(std::string_view body, std::string_view boundary);

using toolkit::iequals;

}  // namespace dv::http
