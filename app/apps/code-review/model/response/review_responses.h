/*
 * Defines what the code review answers after a project save, an accepted webhook and a channel
 * request, with the JSON form of each. The ordered_json converters choose the keys, and the plain
 * json ones delegate to api::plainJson.
 */
#pragma once
// Answer records of the code review.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"

#include "app/apps/code-review/model/review_models.h"

namespace dv::review {

struct ProjectSaveResult {
    Project project;
    std::string webhookSecret;  // plain; only when this save created, took or rotated it
    std::string webhookUrl;
};
inline void to_json(nlohmann::ordered_json& j, const ProjectSaveResult& r) {
    j = nlohmann::ordered_json::object();
    j["project"] = r.project;
    // The key is left out, not sent empty, when this save has no secret to show. The project above
    // never carries it, as its sealed columns are not emitted.
    if (!r.webhookSecret.empty()) j["webhookSecret"] = r.webhookSecret;
    j["webhookUrl"] = r.webhookUrl;
}
inline void to_json(nlohmann::json& j, const ProjectSaveResult& r) { api::plainJson(j, r); }

struct WebhookAccepted {
    std::string taskId;  // decimal; empty for an ignored event
    std::string status;
    bool duplicate = false;
};
inline void to_json(nlohmann::ordered_json& j, const WebhookAccepted& r) {
    j = nlohmann::ordered_json::object();
    // An ignored event has no task, so its answer holds just status and duplicate.
    if (!r.taskId.empty()) j["taskId"] = r.taskId;
    j["status"] = r.status;
    j["duplicate"] = r.duplicate;
}
inline void to_json(nlohmann::json& j, const WebhookAccepted& r) { api::plainJson(j, r); }

struct PushChannelsResult {
    std::vector<PushChannelView> channels;
};
inline void to_json(nlohmann::ordered_json& j, const PushChannelsResult& r) {
    j = nlohmann::ordered_json::object();
    // No channels gives an empty array, not a missing key.
    j["channels"] = r.channels;
}
inline void to_json(nlohmann::json& j, const PushChannelsResult& r) { api::plainJson(j, r); }

}  // namespace dv::review
