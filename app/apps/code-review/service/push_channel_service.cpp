/*
 * Turns submitted push channels into rows with sealed configurations, and delivers text through
 * them. Saving and testing build rows the same way: the type is normalised, blank values are
 * filled from the stored configuration, the result is validated and then encrypted. A save does
 * this inside the repository's transaction, while a test sends at once and stores nothing.
 * Announcing a review builds one text and goes through the enabled channels in turn, opening each
 * configuration just before its send. Robots get an HTTP POST, WeChat bots go through the
 * installed sender callback.
 */
#include "app/apps/code-review/service/push_channel_service.h"

#include <curl/curl.h>

#include "toolkit/strings.h"
#include "app/apps/code-review/service/review_config.h"
#include "core/api/parsers.h"
#include "core/error.h"
#include "core/http/form.h"
#include "llm/http_client.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "toolkit/time.h"

namespace dv::review {

namespace {

// Ten seconds for one robot call. Channels are served one after another in push, so slow robots
// add up.
constexpr int64_t kRobotTimeoutMs = 10000;

bool isRobot(const std::string& type) { return type == kChannelWecomRobot || type == kChannelDingtalkRobot; }

// The robot URL's query values and the signing secret, masked wherever an
// error text could carry them (the URL holds the robot's access token).
std::vector<std::string> robotSecrets(const ChannelConfig& config) {
    std::vector<std::string> out;
    auto url = config.find("webhookUrl");
    if (url != config.end()) {
        out.push_back(url->second);
        auto q = url->second.find('?');
        if (q != std::string::npos)
            for (const auto& [k, v] : http::parseUrlEncoded(std::string_view(url->second).substr(q + 1)))
                if (!v.empty()) out.push_back(v);
    }
    auto secret = config.find("secret");
    if (secret != config.end()) out.push_back(secret->second);
    return out;
}

// The signed text is the timestamp, a newline and the secret, and the secret is the HMAC key as
// well. Base64 can yield "+", "/" and "=", which mean something else in a query, hence the
// percent-encoding. The timestamp must be the one sent in the URL, or the signature does not
// match.
std::string dingtalkSign(const std::string& secret, int64_t timestamp) {
    std::string ts = std::to_string(timestamp);
    return http::percentEncode(toolkit::base64StdEncode(toolkit::hmacSha256(secret, ts + "\n" + secret)));
}

}  // namespace

// Decides what toView blanks. The webhook key is named outright because it contains neither word;
// the rest match by substring, so "accessToken" counts while "botId" and "userId" stay visible.
bool secretLikeKey(const std::string& key) {
    if (key == "webhookUrl") return true;
    std::string lower = toolkit::asciiLower(key);
    return lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos;
}

// Also the default name of a channel saved without one. An unknown type comes back unchanged.
std::string channelTypeName(const std::string& type) {
    if (type == kChannelWecomRobot) return "企业微信机器人";
    if (type == kChannelDingtalkRobot) return "钉钉机器人";
    if (type == kChannelWechatBot) return "微信 Bot";
    return type;
}

// Lets libcurl parse the address instead of matching text. No default scheme is requested, so
// "example.com/hook" fails for want of one.
bool validRobotURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    // The flag lets libcurl parse schemes it cannot transfer itself, which leaves the decision to
    // the http/https comparison below.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            std::string s = toolkit::asciiLower(scheme ? scheme : "");
            ok = s == "http" || s == "https";
        }
        // Both pointers start as null and curl_free ignores null, so this holds even when one of
        // the lookups failed.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

// Requires just what a send cannot do without. The DingTalk secret and the WeChat user are
// optional and are not checked here.
void validateChannelConfig(const std::string& type, const ChannelConfig& config) {
    // A missing key reads as an empty string, so absent and empty values get the same message.
    auto value = [&](const char* key) {
        auto it = config.find(key);
        return it == config.end() ? std::string() : it->second;
    };
    if (isRobot(type)) {
        std::string url = value("webhookUrl");
        if (toolkit::trimSpace(url).empty()) throw Error("请填写机器人 Webhook 地址");
        if (!validRobotURL(url)) throw Error("Webhook 地址格式不正确");
        return;
    }
    if (type == kChannelWechatBot) {
        if (value("botId").empty()) throw Error("请选择微信 Bot");
        return;
    }
    throw Error("不支持的推送渠道类型");
}

// Falls back to a newly created AES vault on each call when none was injected.
std::shared_ptr<ai::CredentialVault> PushChannelService::vault() const {
    return vault_ ? vault_ : ai::newAESCredentialVault();
}

// The reverse of the sealing at the end of fromRequest. What the vault throws passes through; text
// that opens but is not a JSON object of strings is refused, so {"botId": 12} fails while
// {"botId": "12"} passes.
ChannelConfig PushChannelService::decryptConfig(const std::string& sealed) {
    std::string plain = vault()->Decrypt(sealed);
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // turns into the service's own error.
    auto j = nlohmann::json::parse(plain, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw Error("推送渠道配置格式无效");
    ChannelConfig out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) throw Error("推送渠道配置格式无效");
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// With editing set, secrets are returned in clear text. Otherwise their keys stay with empty
// values, and secretConfigured tells that at least one of them is filled.
PushChannelView PushChannelService::toView(const PushChannel& row, bool editing) {
    PushChannelView v;
    v.config = decryptConfig(row.Config);
    for (auto& [key, value] : v.config) {
        if (!secretLikeKey(key)) continue;
        // Must come before the clearing below, which would make a filled secret look empty.
        if (!value.empty()) v.secretConfigured = true;
        if (!editing) value.clear();
    }
    v.id = row.ID;
    v.projectId = row.ProjectID;
    v.type = row.Type;
    v.name = row.Name;
    v.enabled = row.Enabled;
    return v;
}

std::vector<PushChannelView> PushChannelService::list(int64_t projectId, bool editing) {
    auto rows = channels_->List(projectId);
    std::vector<PushChannelView> out;
    for (const auto& row : rows) out.push_back(toView(row, editing));
    return out;
}

std::vector<PushChannelView> PushChannelService::List(int64_t projectId) { return list(projectId, false); }
std::vector<PushChannelView> PushChannelService::ListForEdit(int64_t projectId) { return list(projectId, true); }

// Builds the row in memory for both Save and Test. A null storedSealed means a new channel with
// nothing to inherit. ID and creation time are left to the repository's Replace.
PushChannel PushChannelService::fromRequest(int64_t projectId, const PushChannelRequest& channel,
                                            const std::string* storedSealed) {
    // The normalised type is what the row stores, because later comparisons are exact.
    std::string type = toolkit::asciiLower(toolkit::trimSpace(channel.type));
    if (type != kChannelWecomRobot && type != kChannelDingtalkRobot && type != kChannelWechatBot)
        throw Error("不支持的推送渠道类型");
    std::string name = std::string(toolkit::trimSpace(channel.name));
    if (name.empty()) name = channelTypeName(type);
    ChannelConfig config;
    for (const auto& [k, v] : channel.config) config[std::string(toolkit::trimSpace(k))] = std::string(toolkit::trimSpace(v));
    if (storedSealed) {
        ChannelConfig stored;
        try {
            stored = decryptConfig(*storedSealed);
        } catch (const std::exception&) {
            // A stored configuration that no longer opens contributes nothing.
        }
        // An empty or missing submitted value means "unchanged", which lets a client send back a
        // list whose secrets were blanked. Stored {secret: "s1", userId: "u"} with submitted
        // {secret: "", userId: "v"} gives "s1" and "v".
        for (const auto& [k, v] : stored) {
            auto it = config.find(k);
            if (it == config.end() || it->second.empty()) config[k] = v;
        }
    }
    // Has to follow the merge: a webhook address left blank is valid when the stored one fills it.
    validateChannelConfig(type, config);
    PushChannel row;
    row.ProjectID = projectId;
    row.Type = type;
    row.Name = name;
    row.Enabled = channel.enabled;
    // Seals a JSON object whose values are all strings, the one shape decryptConfig accepts.
    row.Config = vault()->Encrypt(nlohmann::json(config).dump());
    return row;
}

// Replaces the project's whole list. The rows are built while the project is locked, so blanks are
// filled from the configurations being replaced, and one invalid channel throws and undoes the
// entire save.
PushChannelsResult PushChannelService::Save(const PushChannelsSaveRequest& request) {
    // The operation's first step, kept with it: its tests drive it without a body to parse.
    if (request.projectId == 0) throw Error("项目 ID 不能为空");
    channels_->Replace(request.projectId, [&](const PushChannelRepository::StoredConfigs& stored) {
        std::vector<PushChannel> rows;
        for (const auto& channel : request.channels) {
            // ID 0 marks a new channel. An ID not stored for this project is treated the same way
            // and inherits nothing.
            auto it = channel.id ? stored.find(channel.id) : stored.end();
            rows.push_back(fromRequest(request.projectId, channel, it == stored.end() ? nullptr : &it->second));
        }
        return rows;
    });
    // Read again because the rows were given new IDs; this is the view with secrets blanked.
    return PushChannelsResult{List(request.projectId)};
}

// Sends with the values as submitted, without storing them. The stored channel serves just to fill
// blanks, as in Save, and failures reach the caller as exceptions.
bool PushChannelService::Test(const PushChannelTestRequest& request) {
    // The operation's first step, kept with it: its tests drive it without a body to parse.
    if (request.projectId == 0) throw Error("项目 ID 不能为空");
    std::optional<PushChannel> stored;
    if (request.channel.id != 0) stored = channels_->Find(request.projectId, request.channel.id);
    PushChannel row = fromRequest(request.projectId, request.channel, stored ? &stored->Config : nullptr);
    auto project = projects_->Get(request.projectId);
    // Opens the configuration just sealed, so the test covers the same round trip as a saved
    // channel.
    send(llm::Context(), row.Type, decryptConfig(row.Config),
         "代码评审渠道测试\n项目：" + project.Name + "\n消息发送正常");
    return true;
}

void PushChannelService::push(const Task& task, const Project& project) {
    std::vector<PushChannel> rows;
    try {
        rows = channels_->ListEnabled(project.ID);
    } catch (const std::exception& e) {
        logReviewError("加载推送渠道失败", &e);
        return;
    }
    // Built once, after the channels are loaded, so that all of them carry the same text.
    std::string text = buildReviewPushMessage(task, project);
    for (const auto& row : rows) {
        ChannelConfig config;
        // Opening and sending are guarded apart, so the log tells which of the two failed and the
        // loop goes on either way.
        try {
            config = decryptConfig(row.Config);
        } catch (const std::exception& e) {
            logReviewError("解密推送渠道失败", &e);
            continue;
        }
        try {
            send(llm::Context(), row.Type, config, text);
        } catch (const std::exception& e) {
            logReviewError("发送代码评审结果失败", &e);
        }
    }
}

// Shared by Test, which lets the exception through, and push, which logs it.
void PushChannelService::send(const llm::Context& ctx, const std::string& type, const ChannelConfig& config,
                              const std::string& text) {
    auto value = [&](const char* key) {
        auto it = config.find(key);
        return it == config.end() ? std::string() : it->second;
    };
    if (type == kChannelWechatBot) {
        // Configuration values are strings, so the bot ID is parsed here; validation checked
        // merely that it is not empty.
        auto botId = api::parseDecimalId(value("botId"));
        if (!botId) throw Error("微信 Bot ID 不正确");
        if (!sendTakeover) throw Error("微信 Bot 服务尚未启用");
        sendTakeover(ctx, *botId, value("userId"), text);
        return;
    }
    if (!isRobot(type)) throw Error("不支持的推送渠道类型");

    // Both robot types get this same text message.
    nlohmann::ordered_json body = {{"msgtype", "text"}, {"text", {{"content", text}}}};
    std::string url = value("webhookUrl");
    std::string secret = value("secret");
    // Signing applies to DingTalk alone and just when a secret is set; otherwise the URL is used
    // as configured.
    if (type == kChannelDingtalkRobot && !toolkit::trimSpace(secret).empty()) {
        int64_t ts = clock ? clock() : toolkit::getNowUnixMilli();
        url += url.find('?') == std::string::npos ? "?" : "&";
        url += "timestamp=" + std::to_string(ts) + "&sign=" + dingtalkSign(secret, ts);
    }
    llm::HttpClientOptions options;
    options.timeoutMs = kRobotTimeoutMs;
    llm::HttpClient client(options);
    llm::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    // By default dump throws on invalid UTF-8. With the replace handler bad bytes become U+FFFD
    // and the message still goes out.
    req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    int status = 0;
    try {
        // Only the status counts; the body is never read.
        auto head = client.stream(
            req, ctx, [](const llm::HttpResponse&) { return false; }, [](std::string_view) { return false; });
        status = head.status;
    } catch (const std::exception& e) {
        // The text ends up in the log or with Test's caller, so the URL, its query values and the
        // secret are masked first.
        throw Error(ai::redactSensitiveText(e.what(), robotSecrets(config)));
    }
    // 200 to 299 count as delivered; a 302 or 404 throws.
    if (status < 200 || status > 299) throw Error("推送返回 HTTP " + std::to_string(status));
}

}  // namespace dv::review
