#pragma once
// The wire records of the iLink bot HTTP API, each with its field list
// (keys matched exactly). Encoding leaves out every field that is zero or
// empty, except "from_user_id" of a message, "get_updates_buf" of a poll
// request, the message of a send and the QR answers' fields; decoding takes
// absent and null fields as zero and refuses a value of the wrong type.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"

namespace dv::ilink {

struct CDNMedia {
    std::string encrypt_query_param;
    std::string aes_key;
    int64_t encrypt_type = 0;
    std::string full_url;

    static const api::Fields<CDNMedia>& fields();
};

struct TextItem {
    std::string text;

    static const api::Fields<TextItem>& fields();
};

struct ImageItem {
    std::optional<CDNMedia> media;
    std::optional<CDNMedia> thumb_media;
    std::string aeskey;
    std::string url;
    int64_t mid_size = 0;
    int64_t thumb_size = 0;
    int64_t thumb_height = 0;
    int64_t thumb_width = 0;
    int64_t hd_size = 0;

    static const api::Fields<ImageItem>& fields();
};

struct VoiceItem {
    std::optional<CDNMedia> media;
    int64_t encode_type = 0;
    int64_t bits_per_sample = 0;
    int64_t sample_rate = 0;
    int64_t playtime = 0;
    std::string text;  // the transcript

    static const api::Fields<VoiceItem>& fields();
};

struct FileItem {
    std::optional<CDNMedia> media;
    std::string file_name;
    std::string md5;
    std::string len;

    static const api::Fields<FileItem>& fields();
};

struct VideoItem {
    std::optional<CDNMedia> media;
    int64_t video_size = 0;
    int64_t play_length = 0;
    std::string video_md5;
    std::optional<CDNMedia> thumb_media;
    int64_t thumb_size = 0;
    int64_t thumb_height = 0;
    int64_t thumb_width = 0;

    static const api::Fields<VideoItem>& fields();
};

struct MessageItem;

struct RefMessage {
    std::shared_ptr<MessageItem> message_item;  // the quoted item
    std::string title;

    static const api::Fields<RefMessage>& fields();
};

// Item types: 1 text, 2 image, 3 voice, 4 file, 5 video.
struct MessageItem {
    int64_t type = 0;
    int64_t create_time_ms = 0;
    int64_t update_time_ms = 0;
    bool is_completed = false;
    std::string msg_id;
    std::optional<RefMessage> ref_msg;
    std::optional<TextItem> text_item;
    std::optional<ImageItem> image_item;
    std::optional<VoiceItem> voice_item;
    std::optional<FileItem> file_item;
    std::optional<VideoItem> video_item;

    static const api::Fields<MessageItem>& fields();
};

struct WeixinMessage {
    int64_t seq = 0;
    int64_t message_id = 0;
    std::string from_user_id;
    std::string to_user_id;
    std::string client_id;
    int64_t create_time_ms = 0;
    int64_t update_time_ms = 0;
    int64_t delete_time_ms = 0;
    std::string session_id;
    std::string group_id;
    int64_t message_type = 0;
    int64_t message_state = 0;
    std::vector<MessageItem> item_list;
    std::string context_token;

    static const api::Fields<WeixinMessage>& fields();
};

struct BaseInfo {
    std::string channel_version;

    static const api::Fields<BaseInfo>& fields();
};

struct QRCodeResponse {
    std::string qrcode;
    std::string qrcode_img_content;

    static const api::Fields<QRCodeResponse>& fields();
};

struct QRStatusResponse {
    std::string status;
    std::string bot_token;
    std::string ilink_bot_id;
    std::string baseurl;
    std::string ilink_user_id;
    std::string redirect_host;

    static const api::Fields<QRStatusResponse>& fields();
};

struct GetUpdatesReq {
    std::string get_updates_buf;
    std::optional<BaseInfo> base_info;

    static const api::Fields<GetUpdatesReq>& fields();
};

struct GetUpdatesResp {
    int64_t ret = 0;
    int64_t errcode = 0;
    std::string errmsg;
    std::vector<WeixinMessage> msgs;
    std::string get_updates_buf;
    std::string sync_buf;
    int64_t longpolling_timeout_ms = 0;

    static const api::Fields<GetUpdatesResp>& fields();
};

struct SendMessageReq {
    std::optional<WeixinMessage> msg;
    std::optional<BaseInfo> base_info;

    static const api::Fields<SendMessageReq>& fields();
};

}  // namespace dv::ilink
