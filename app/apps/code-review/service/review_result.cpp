/*
 * Turns a model's answer into an AIReviewResult, and findings into JSON text and back. A fresh
 * answer and stored text both pass through findingsFrom and findingFrom, so they are held to the
 * same field types. Those helpers reject a bad shape by throwing; parseAIReview and decodeFindings
 * catch that and give a fallback instead.
 */
#include "app/apps/code-review/service/review_result.h"

#include "app/ai/service/strict_json.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::review {

namespace {

using Json = nlohmann::ordered_json;

// An absent or null field leaves `out` as it was; another non-text value throws, which costs the
// caller the whole document, not just this field.
void readText(const Json& object, std::string_view name, std::string& out) {
    const Json* v = ai::findField(object, name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) throw Error("json: cannot read " + std::string(name) + " as text");
    out = v->get<std::string>();
}

Finding findingFrom(const Json& j) {
    if (!j.is_object()) throw Error("json: a finding must be an object");
    Finding f;
    readText(j, "severity", f.severity);
    readText(j, "file", f.file);
    if (const Json* v = ai::findField(j, "line"); v && !v->is_null()) {
        // Text such as "12" and fractions such as 12.5 are refused, not converted; without a line
        // the field stays 0.
        if (!v->is_number_integer()) throw Error("json: cannot read line as an integer");
        f.line = v->get<int64_t>();
    }
    readText(j, "category", f.category);
    readText(j, "title", f.title);
    readText(j, "description", f.description);
    readText(j, "suggestion", f.suggestion);
    return f;
}

std::vector<Finding> findingsFrom(const Json& j) {
    std::vector<Finding> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw Error("json: findings must be a list");
    for (const auto& e : j) out.push_back(findingFrom(e));
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

AIReviewResult parseAIReview(const std::string& answer) {
    std::string_view text = toolkit::trimSpace(answer);
    // The longer fence is tried first: stripping bare backticks first would leave "json" in front
    // of the object.
    if (text.size() >= 7 && startsWith(text, "```json")) text.remove_prefix(7);
    if (text.size() >= 3 && startsWith(text, "```")) text.remove_prefix(3);
    if (text.size() >= 3 && text.substr(text.size() - 3) == "```") text.remove_suffix(3);
    text = toolkit::trimSpace(text);
    AIReviewResult r;
    try {
        Json j = ai::decodeStrictJSON(text);
        if (!j.is_object()) throw Error("json: not an object");
        readText(j, "riskLevel", r.riskLevel);
        readText(j, "summary", r.summary);
        readText(j, "report", r.report);
        if (const Json* f = ai::findField(j, "findings")) r.findings = findingsFrom(*f);
    } catch (const std::exception&) {
        // Fields already read into `r` are dropped, and the report gets the answer untrimmed,
        // fence included.
        return AIReviewResult{kRiskUnknown, kNotJSONSummary, {}, answer};
    }
    // Defaults apply only to an answer that decoded: "{}" gives risk "low", while undecodable text
    // has already returned "unknown".
    if (r.riskLevel.empty()) r.riskLevel = "low";
    if (r.report.empty()) r.report = r.summary;
    return r;
}

std::string encodeFindings(const std::vector<Finding>& findings) {
    Json list = Json::array();
    for (const auto& f : findings) {
        Json o = Json::object();
        o["severity"] = f.severity;
        o["file"] = f.file;
        o["line"] = f.line;
        o["category"] = f.category;
        o["title"] = f.title;
        o["description"] = f.description;
        o["suggestion"] = f.suggestion;
        list.push_back(std::move(o));
    }
    // Model text is not always valid UTF-8; replacing keeps the column storable.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<Finding> decodeFindings(const std::string& text) {
    if (toolkit::trimSpace(text).empty()) return {};
    try {
        // One malformed element throws out of the loop, so the whole list comes back empty.
        return findingsFrom(Json::parse(text));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace dv::review
