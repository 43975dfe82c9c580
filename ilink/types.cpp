#include "ilink/types.h"

#include "core/error.h"

namespace dv::ilink {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Writers: a field goes out only when it is not zero or empty.
void put(ojson& j, const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
}
void put(ojson& j, const char* k, int64_t v) {
    if (v != 0) j[k] = v;
}
void put(ojson& j, const char* k, bool v) {
    if (v) j[k] = v;
}
template <class T>
void put(ojson& j, const char* k, const std::optional<T>& v) {
    if (!v) return;
    ojson inner = *v;
    if (!inner.empty()) j[k] = std::move(inner);
}
template <class T>
void put(ojson& j, const char* k, const std::vector<T>& v) {
    if (!v.empty()) j[k] = v;
}

// Readers: absent or null leaves the zero value; a wrong type is an error.
const json* field(const json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}
void get(const json& j, const char* k, std::string& out) {
    if (const json* v = field(j, k)) {
        if (!v->is_string()) throw Error(std::string("json: cannot unmarshal into field ") + k + " of type string");
        out = v->get<std::string>();
    }
}
void get(const json& j, const char* k, int64_t& out) {
    if (const json* v = field(j, k)) {
        if (!v->is_number_integer()) throw Error(std::string("json: cannot unmarshal into field ") + k + " of type int64");
        out = v->get<int64_t>();
    }
}
void get(const json& j, const char* k, bool& out) {
    if (const json* v = field(j, k)) {
        if (!v->is_boolean()) throw Error(std::string("json: cannot unmarshal into field ") + k + " of type bool");
        out = v->get<bool>();
    }
}
template <class T>
void get(const json& j, const char* k, std::optional<T>& out) {
    if (const json* v = field(j, k)) out = v->get<T>();
}
template <class T>
void get(const json& j, const char* k, std::vector<T>& out) {
    if (const json* v = field(j, k)) {
        if (!v->is_array()) throw Error(std::string("json: cannot unmarshal into field ") + k + " of type array");
        out = v->get<std::vector<T>>();
    }
}
void requireObject(const json& j) {
    if (!j.is_object()) throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

}  // namespace

void to_json(ojson& j, const CDNMedia& v) {
    j = ojson::object();
    put(j, "encrypt_query_param", v.encrypt_query_param);
    put(j, "aes_key", v.aes_key);
    put(j, "encrypt_type", v.encrypt_type);
    put(j, "full_url", v.full_url);
}
void from_json(const json& j, CDNMedia& v) {
    requireObject(j);
    get(j, "encrypt_query_param", v.encrypt_query_param);
    get(j, "aes_key", v.aes_key);
    get(j, "encrypt_type", v.encrypt_type);
    get(j, "full_url", v.full_url);
}

void to_json(ojson& j, const TextItem& v) {
    j = ojson::object();
    put(j, "text", v.text);
}
void from_json(const json& j, TextItem& v) {
    requireObject(j);
    get(j, "text", v.text);
}

void to_json(ojson& j, const ImageItem& v) {
    j = ojson::object();
    put(j, "media", v.media);
    put(j, "thumb_media", v.thumb_media);
    put(j, "aeskey", v.aeskey);
    put(j, "url", v.url);
    put(j, "mid_size", v.mid_size);
    put(j, "thumb_size", v.thumb_size);
    put(j, "thumb_height", v.thumb_height);
    put(j, "thumb_width", v.thumb_width);
    put(j, "hd_size", v.hd_size);
}
void from_json(const json& j, ImageItem& v) {
    requireObject(j);
    get(j, "media", v.media);
    get(j, "thumb_media", v.thumb_media);
    get(j, "aeskey", v.aeskey);
    get(j, "url", v.url);
    get(j, "mid_size", v.mid_size);
    get(j, "thumb_size", v.thumb_size);
    get(j, "thumb_height", v.thumb_height);
    get(j, "thumb_width", v.thumb_width);
    get(j, "hd_size", v.hd_size);
}

void to_json(ojson& j, const VoiceItem& v) {
    j = ojson::object();
    put(j, "media", v.media);
    put(j, "encode_type", v.encode_type);
    put(j, "bits_per_sample", v.bits_per_sample);
    put(j, "sample_rate", v.sample_rate);
    put(j, "playtime", v.playtime);
    put(j, "text", v.text);
}
void from_json(const json& j, VoiceItem& v) {
    requireObject(j);
    get(j, "media", v.media);
    get(j, "encode_type", v.encode_type);
    get(j, "bits_per_sample", v.bits_per_sample);
    get(j, "sample_rate", v.sample_rate);
    get(j, "playtime", v.playtime);
    get(j, "text", v.text);
}

void to_json(ojson& j, const FileItem& v) {
    j = ojson::object();
    put(j, "media", v.media);
    put(j, "file_name", v.file_name);
    put(j, "md5", v.md5);
    put(j, "len", v.len);
}
void from_json(const json& j, FileItem& v) {
    requireObject(j);
    get(j, "media", v.media);
    get(j, "file_name", v.file_name);
    get(j, "md5", v.md5);
    get(j, "len", v.len);
}

void to_json(ojson& j, const VideoItem& v) {
    j = ojson::object();
    put(j, "media", v.media);
    put(j, "video_size", v.video_size);
    put(j, "play_length", v.play_length);
    put(j, "video_md5", v.video_md5);
    put(j, "thumb_media", v.thumb_media);
    put(j, "thumb_size", v.thumb_size);
    put(j, "thumb_height", v.thumb_height);
    put(j, "thumb_width", v.thumb_width);
}
void from_json(const json& j, VideoItem& v) {
    requireObject(j);
    get(j, "media", v.media);
    get(j, "video_size", v.video_size);
    get(j, "play_length", v.play_length);
    get(j, "video_md5", v.video_md5);
    get(j, "thumb_media", v.thumb_media);
    get(j, "thumb_size", v.thumb_size);
    get(j, "thumb_height", v.thumb_height);
    get(j, "thumb_width", v.thumb_width);
}

void to_json(ojson& j, const RefMessage& v) {
    j = ojson::object();
    if (v.message_item) {
        ojson inner = *v.message_item;
        if (!inner.empty()) j["message_item"] = std::move(inner);
    }
    put(j, "title", v.title);
}
void from_json(const json& j, RefMessage& v) {
    requireObject(j);
    if (const json* m = field(j, "message_item")) v.message_item = std::make_shared<MessageItem>(m->get<MessageItem>());
    get(j, "title", v.title);
}

void to_json(ojson& j, const MessageItem& v) {
    j = ojson::object();
    put(j, "type", v.type);
    put(j, "create_time_ms", v.create_time_ms);
    put(j, "update_time_ms", v.update_time_ms);
    put(j, "is_completed", v.is_completed);
    put(j, "msg_id", v.msg_id);
    put(j, "ref_msg", v.ref_msg);
    put(j, "text_item", v.text_item);
    put(j, "image_item", v.image_item);
    put(j, "voice_item", v.voice_item);
    put(j, "file_item", v.file_item);
    put(j, "video_item", v.video_item);
}
void from_json(const json& j, MessageItem& v) {
    requireObject(j);
    get(j, "type", v.type);
    get(j, "create_time_ms", v.create_time_ms);
    get(j, "update_time_ms", v.update_time_ms);
    get(j, "is_completed", v.is_completed);
    get(j, "msg_id", v.msg_id);
    get(j, "ref_msg", v.ref_msg);
    get(j, "text_item", v.text_item);
    get(j, "image_item", v.image_item);
    get(j, "voice_item", v.voice_item);
    get(j, "file_item", v.file_item);
    get(j, "video_item", v.video_item);
}

void to_json(ojson& j, const WeixinMessage& v) {
    j = ojson::object();
    put(j, "seq", v.seq);
    put(j, "message_id", v.message_id);
    j["from_user_id"] = v.from_user_id;  // always written
    put(j, "to_user_id", v.to_user_id);
    put(j, "client_id", v.client_id);
    put(j, "create_time_ms", v.create_time_ms);
    put(j, "update_time_ms", v.update_time_ms);
    put(j, "delete_time_ms", v.delete_time_ms);
    put(j, "session_id", v.session_id);
    put(j, "group_id", v.group_id);
    put(j, "message_type", v.message_type);
    put(j, "message_state", v.message_state);
    put(j, "item_list", v.item_list);
    put(j, "context_token", v.context_token);
}
void from_json(const json& j, WeixinMessage& v) {
    requireObject(j);
    get(j, "seq", v.seq);
    get(j, "message_id", v.message_id);
    get(j, "from_user_id", v.from_user_id);
    get(j, "to_user_id", v.to_user_id);
    get(j, "client_id", v.client_id);
    get(j, "create_time_ms", v.create_time_ms);
    get(j, "update_time_ms", v.update_time_ms);
    get(j, "delete_time_ms", v.delete_time_ms);
    get(j, "session_id", v.session_id);
    get(j, "group_id", v.group_id);
    get(j, "message_type", v.message_type);
    get(j, "message_state", v.message_state);
    get(j, "item_list", v.item_list);
    get(j, "context_token", v.context_token);
}

void to_json(ojson& j, const BaseInfo& v) {
    j = ojson::object();
    put(j, "channel_version", v.channel_version);
}
void from_json(const json& j, BaseInfo& v) {
    requireObject(j);
    get(j, "channel_version", v.channel_version);
}

void to_json(ojson& j, const QRCodeResponse& v) {
    j = ojson::object();
    j["qrcode"] = v.qrcode;
    j["qrcode_img_content"] = v.qrcode_img_content;
}
void from_json(const json& j, QRCodeResponse& v) {
    requireObject(j);
    get(j, "qrcode", v.qrcode);
    get(j, "qrcode_img_content", v.qrcode_img_content);
}

void to_json(ojson& j, const QRStatusResponse& v) {
    j = ojson::object();
    j["status"] = v.status;
    put(j, "bot_token", v.bot_token);
    put(j, "ilink_bot_id", v.ilink_bot_id);
    put(j, "baseurl", v.baseurl);
    put(j, "ilink_user_id", v.ilink_user_id);
    put(j, "redirect_host", v.redirect_host);
}
void from_json(const json& j, QRStatusResponse& v) {
    requireObject(j);
    get(j, "status", v.status);
    get(j, "bot_token", v.bot_token);
    get(j, "ilink_bot_id", v.ilink_bot_id);
    get(j, "baseurl", v.baseurl);
    get(j, "ilink_user_id", v.ilink_user_id);
    get(j, "redirect_host", v.redirect_host);
}

void to_json(ojson& j, const GetUpdatesReq& v) {
    j = ojson::object();
    j["get_updates_buf"] = v.get_updates_buf;  // always written, empty on a first poll
    put(j, "base_info", v.base_info);
}
void from_json(const json& j, GetUpdatesReq& v) {
    requireObject(j);
    get(j, "get_updates_buf", v.get_updates_buf);
    get(j, "base_info", v.base_info);
}

void to_json(ojson& j, const GetUpdatesResp& v) {
    j = ojson::object();
    put(j, "ret", v.ret);
    put(j, "errcode", v.errcode);
    put(j, "errmsg", v.errmsg);
    put(j, "msgs", v.msgs);
    put(j, "get_updates_buf", v.get_updates_buf);
    put(j, "sync_buf", v.sync_buf);
    put(j, "longpolling_timeout_ms", v.longpolling_timeout_ms);
}
void from_json(const json& j, GetUpdatesResp& v) {
    requireObject(j);
    get(j, "ret", v.ret);
    get(j, "errcode", v.errcode);
    get(j, "errmsg", v.errmsg);
    get(j, "msgs", v.msgs);
    get(j, "get_updates_buf", v.get_updates_buf);
    get(j, "sync_buf", v.sync_buf);
    get(j, "longpolling_timeout_ms", v.longpolling_timeout_ms);
}

void to_json(ojson& j, const SendMessageReq& v) {
    j = ojson::object();
    if (v.msg) j["msg"] = *v.msg;
    put(j, "base_info", v.base_info);
}
void from_json(const json& j, SendMessageReq& v) {
    requireObject(j);
    get(j, "msg", v.msg);
    get(j, "base_info", v.base_info);
}

}  // namespace dv::ilink
