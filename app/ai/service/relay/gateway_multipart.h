#pragma once
// Media types and multipart forms as the pass-through and the transcription
// endpoint read them: parts in order with their header fields as received,
// read lazily so that a part found early is not spoilt by a damaged tail.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dv::ai {

struct MediaType {
    std::string type;  // lower-case, without parameters
    std::map<std::string, std::string> params;  // names lower-case, values unquoted
    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
};

// A media type with parameters ("type/subtype; a=b"), or a disposition
// ("form-data; name=x"). Nothing when it does not parse.
std::optional<MediaType> parseMediaType(std::string_view text);

struct MultipartPart {
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string_view content;
    std::string header(std::string_view name) const;  // first value; "" when absent
    // The form field name of a "form-data" disposition; "" otherwise.
    std::string formName() const;
    std::string fileName() const;
};

class MultipartReader {
public:
    MultipartReader(std::string_view body, std::string boundary);
    enum class Next { Part, End, Malformed };
    // The next part; End after the closing delimiter.
    Next next(MultipartPart& part);

private:
    std::string_view body_;
    std::string dash_;  // "--" boundary
    std::string_view nl_ = "\r\n";  // the line end the first delimiter used
    size_t pos_ = 0;
    bool started_ = false;
    bool done_ = false;
};

// A fresh boundary: 60 lower-case hexadecimal digits (30 random bytes).
std::string newMultipartBoundary();

// Writes parts with their header fields; `content` of each part is taken
// from `contents` (same order).
std::string writeMultipart(const std::string& boundary, const std::vector<MultipartPart>& parts,
                           const std::vector<std::string_view>& contents);

}  // namespace dv::ai
