/*
 * Reads billing counts and image counts out of JSON bodies, and cuts text to a byte limit. The
 * string versions decode the body and pass it to the matching document function, so a caller that
 * already has the JSON can skip the second parse. Lookups tolerate absent or oddly shaped members
 * by reading them as null or 0, so an unexpected body yields zero counts instead of an error.
 */
#include "app/ai/service/relay/gateway_usage.h"

#include "toolkit/strings.h"

#include "core/http/context.h"

namespace dv::ai {

using nlohmann::json;

namespace {

// A missing name, a non-object, a string or a fraction reads as 0, so callers cannot tell "absent"
// from "zero".
int64_t count(const json& obj, const char* name) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(name);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
    }
    return 0;
}

// Returns a shared null when there is nothing to find, which lets lookups be chained without
// checks. Otherwise the reference points into `obj` and lives only as long as it does.
const json& member(const json& obj, const char* name) {
    static const json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(name);
    return it == obj.end() ? none : *it;
}

int64_t firstNonZero(int64_t a, int64_t b) { return a != 0 ? a : b; }

}  // namespace

BillingUsage parseUsage(std::string_view body) {
    json doc;
    if (!dv::http::parseJson(body, doc)) return {};
    return parseUsageDocument(doc);
}

BillingUsage parseUsageDocument(const json& doc) {
    BillingUsage u;
    if (!doc.is_object()) return u;
    const json& usage = member(doc, "usage");
    const json& pd = member(usage, "prompt_tokens_details");
    const json& id = member(usage, "input_tokens_details");
    const json& cd = member(usage, "completion_tokens_details");
    const json& od = member(usage, "output_tokens_details");
    // Both naming styles are read and the first non-zero one is taken, not their sum.
    int64_t cached = firstNonZero(count(pd, "cached_tokens"), count(id, "cached_tokens"));
    int64_t inImg = firstNonZero(count(pd, "image_tokens"), count(id, "image_tokens"));
    int64_t outImg = firstNonZero(count(cd, "image_tokens"), count(od, "image_tokens"));
    int64_t input = firstNonZero(count(usage, "prompt_tokens"), count(usage, "input_tokens"));
    int64_t output = firstNonZero(count(usage, "completion_tokens"), count(usage, "output_tokens"));
    // A body giving just a total has no split, so the whole total is counted as input.
    if (input == 0 && output == 0) input = count(usage, "total_tokens");
    int64_t reasoning = firstNonZero(count(cd, "reasoning_tokens"), count(od, "reasoning_tokens"));
    // Cached and image tokens are part of the input total and are reported separately, so they
    // come off here: 100 input with 30 cached and 20 image leaves 50. The floor of 0 covers
    // details that exceed the total.
    u.promptTokens = std::max<int64_t>(0, input - cached - inImg);
    u.completionTokens = std::max<int64_t>(0, output - outImg);
    u.reasoningTokens = reasoning;
    u.cacheReadTokens = cached;
    u.inputImageTokens = inImg;
    u.outputImageTokens = outImg;
    return u;
}

int64_t countImageValues(const json& value) {
    int64_t n = 0;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Only the value of "type" marks an image.
            // {"type":"image_url","image_url":{"url":"x"}} counts once, as the inner object has no
            // type of its own.
            if (it.key() == "type") {
                if (it->is_string()) {
                    const auto& t = it->get_ref<const std::string&>();
                    if (t == "image" || t == "image_url" || t == "input_image" || t == "output_image") ++n;
                }
                continue;
            }
            n += countImageValues(*it);
        }
    } else if (value.is_array()) {
        for (const auto& el : value) n += countImageValues(el);
    }
    return n;
}

int64_t countRequestImages(std::string_view body) {
    json doc;
    if (!dv::http::parseJson(body, doc)) return 0;
    return countImageValues(doc);
}

int64_t countResponseImages(std::string_view body) {
    json doc;
    if (!dv::http::parseJson(body, doc)) return 0;
    return countResponseImagesOfDocument(doc);
}

int64_t countResponseImagesOfDocument(const json& doc) {
    const json& data = member(doc, "data");
    if (data.is_array()) {
        int64_t n = 0;
        for (const auto& el : data) {
            const json& url = member(el, "url");
            const json& b64 = member(el, "b64_json");
            // An element with both forms is still one image.
            if ((url.is_string() && !url.get_ref<const std::string&>().empty()) ||
                (b64.is_string() && !b64.get_ref<const std::string&>().empty()))
                ++n;
        }
        if (n > 0) return n;
    }
    return countImageValues(doc);
}

std::string truncateUTF8(std::string_view text, int64_t maxBytes) {
    if (maxBytes <= 0) return {};
    // Repair comes before the cut because a replacement character takes three bytes and can make
    // the text longer than it was.
    return std::string(toolkit::utf8PrefixBytes(toolkit::toValidUtf8(text), static_cast<size_t>(maxBytes)));
}

}  // namespace dv::ai
