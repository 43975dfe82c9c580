#pragma once
// The push channels as the code review's answers carry them (a project's
// list and the editor's).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::review {

// A push channel as the administration sees it; secret-like values are
// blanked unless the view is for editing.
struct PushChannelView {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string type;
    std::string name;
    bool enabled = false;
    std::map<std::string, std::string> config;
    bool secretConfigured = false;
};
void to_json(nlohmann::ordered_json& j, const PushChannelView& v);
void to_json(nlohmann::json& j, const PushChannelView& v);

// A project's channels as its answers carry them; a list sent back by a
// client is read as nothing (channels are saved on their own route).
struct PushChannelList {
    std::vector<PushChannelView> items;
    bool empty() const { return items.empty(); }
};
void to_json(nlohmann::ordered_json& j, const PushChannelList& l);
void to_json(nlohmann::json& j, const PushChannelList& l);
void from_json(const nlohmann::json& j, PushChannelList& l);

}  // namespace dv::review
