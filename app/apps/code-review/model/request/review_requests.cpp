#include "app/apps/code-review/model/request/review_requests.h"

#include "core/api/json.h"
#include "core/error.h"

namespace dv::review {

using api::readId;
using api::readUnsigned;

namespace {
void readText(const nlohmann::json& j, std::string_view name, std::string& out) { api::read(j, name, out); }
void readBool(const nlohmann::json& j, std::string_view name, bool& out) { api::read(j, name, out); }
// The member when present and not null.
const nlohmann::json* field(const nlohmann::json& j, std::string_view name) {
    const nlohmann::json* v = api::findKey(j, name);
    return v && !v->is_null() ? v : nullptr;
}
}  // namespace

void from_json(const nlohmann::json& j, ProjectSaveRequest& r) {
    db::fromJson(j, r.project);
    readText(j, "webhookSecret", r.webhookSecret);
    readText(j, "repositoryToken", r.repositoryToken);
    readBool(j, "rotateWebhookSecret", r.rotateWebhookSecret);
}

void from_json(const nlohmann::json& j, ProjectPageParams& p) {
    if (j.is_null()) return;
    from_json(j, p.PageInfo);
    readText(j, "keyword", p.Keyword);
    readText(j, "provider", p.Provider);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, TaskPageParams& p) {
    if (j.is_null()) return;
    from_json(j, p.PageInfo);
    readId(j, "projectId", p.ProjectID);
    readText(j, "eventType", p.EventType);
    readText(j, "status", p.Status);
    readText(j, "keyword", p.Keyword);
}

void from_json(const nlohmann::json& j, RetryTaskParams& p) {
    api::requireObject(j);
    readId(j, "id", p.id);
}

void from_json(const nlohmann::json& j, PushChannelRequest& r) {
    api::requireObject(j);
    readId(j, "id", r.id);
    readText(j, "type", r.type);
    readText(j, "name", r.name);
    readBool(j, "enabled", r.enabled);
    if (auto f = field(j, "config")) {
        if (!f->is_object()) throw Error("json: cannot read config as an object");
        for (auto it = f->begin(); it != f->end(); ++it) {
            if (!it.value().is_string()) throw Error("json: cannot read config." + it.key() + " as text");
            r.config[it.key()] = it.value().get<std::string>();
        }
    }
}

void from_json(const nlohmann::json& j, PushChannelsSaveRequest& r) {
    api::requireObject(j);
    readId(j, "projectId", r.projectId);
    if (auto f = field(j, "channels")) {
        if (!f->is_array()) throw Error("json: cannot read channels as a list");
        for (const auto& c : *f) r.channels.push_back(c.get<PushChannelRequest>());
    }
}

void from_json(const nlohmann::json& j, PushChannelTestRequest& r) {
    api::requireObject(j);
    readId(j, "projectId", r.projectId);
    if (auto f = field(j, "channel")) r.channel = f->get<PushChannelRequest>();
}

}  // namespace dv::review
