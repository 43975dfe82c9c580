/*
 * Maps the iLink message structs to their JSON keys. Each fields() builds one table that pairs
 * member pointers with key names, keeps it for the life of the program and hands out a reference
 * to it. The structs nest: a poll answer holds messages, a message holds items, and an item holds
 * its text, image, voice, file or video part, so a change to an inner table shows in whatever
 * contains that struct. The tables hold no message data and are constant once built.
 */
#include "ilink/types.h"

namespace dv::ilink {

using api::Fields;
using api::KeyMatch;

// Every field is left out when zero or empty, except the two marked always.

const Fields<CDNMedia>& CDNMedia::fields() {
    // The static local is built on the first call, and the language makes that initialisation run
    // once even when several threads arrive together. Plain auto gives f an object of its own, so
    // nothing returned refers to the temporary that starts the chain. The member pointer is
    // checked by the compiler but the string is not: renaming a member must leave its key as it
    // is, or the peer's field is no longer matched.
    static const auto f = Fields<CDNMedia>(KeyMatch::Exact)
                              .field(&CDNMedia::encrypt_query_param, "encrypt_query_param")
                              .field(&CDNMedia::aes_key, "aes_key")
                              .field(&CDNMedia::encrypt_type, "encrypt_type")
                              .field(&CDNMedia::full_url, "full_url");
    return f;
}

const Fields<TextItem>& TextItem::fields() {
    static const auto f = Fields<TextItem>(KeyMatch::Exact).field(&TextItem::text, "text");
    return f;
}

// Both media and thumb_media are nested objects. The key aeskey belongs to the image itself and is
// spelled without the underscore that CDNMedia's aes_key has; under exact matching the two
// spellings are not interchangeable.
const Fields<ImageItem>& ImageItem::fields() {
    static const auto f = Fields<ImageItem>(KeyMatch::Exact)
                              .field(&ImageItem::media, "media")
                              .field(&ImageItem::thumb_media, "thumb_media")
                              .field(&ImageItem::aeskey, "aeskey")
                              .field(&ImageItem::url, "url")
                              .field(&ImageItem::mid_size, "mid_size")
                              .field(&ImageItem::thumb_size, "thumb_size")
                              .field(&ImageItem::thumb_height, "thumb_height")
                              .field(&ImageItem::thumb_width, "thumb_width")
                              .field(&ImageItem::hd_size, "hd_size");
    return f;
}

// Besides the audio's properties this carries text, which lets a voice item yield words:
// ExtractText falls back to a voice transcript when a message has no text item.
const Fields<VoiceItem>& VoiceItem::fields() {
    static const auto f = Fields<VoiceItem>(KeyMatch::Exact)
                              .field(&VoiceItem::media, "media")
                              .field(&VoiceItem::encode_type, "encode_type")
                              .field(&VoiceItem::bits_per_sample, "bits_per_sample")
                              .field(&VoiceItem::sample_rate, "sample_rate")
                              .field(&VoiceItem::playtime, "playtime")
                              .field(&VoiceItem::text, "text");
    return f;
}

const Fields<FileItem>& FileItem::fields() {
    static const auto f = Fields<FileItem>(KeyMatch::Exact)
                              .field(&FileItem::media, "media")
                              .field(&FileItem::file_name, "file_name")
                              .field(&FileItem::md5, "md5")
                              .field(&FileItem::len, "len");
    return f;
}

const Fields<VideoItem>& VideoItem::fields() {
    static const auto f = Fields<VideoItem>(KeyMatch::Exact)
                              .field(&VideoItem::media, "media")
                              .field(&VideoItem::video_size, "video_size")
                              .field(&VideoItem::play_length, "play_length")
                              .field(&VideoItem::video_md5, "video_md5")
                              .field(&VideoItem::thumb_media, "thumb_media")
                              .field(&VideoItem::thumb_size, "thumb_size")
                              .field(&VideoItem::thumb_height, "thumb_height")
                              .field(&VideoItem::thumb_width, "thumb_width");
    return f;
}

// Refers back to MessageItem, whose table in turn lists ref_msg, so a quoted message can itself
// quote another. Building either table must not call the other's fields(), because re-entering the
// initialisation of a static local is undefined behaviour.
const Fields<RefMessage>& RefMessage::fields() {
    static const auto f = Fields<RefMessage>(KeyMatch::Exact)
                              .field(&RefMessage::message_item, "message_item")
                              .field(&RefMessage::title, "title");
    return f;
}

// One struct covers all kinds of item: type stands beside a separate member for each kind, and
// members left empty are not written. A text item thus goes out with text_item and without keys
// such as image_item or voice_item. A new kind needs its own table and a line here.
const Fields<MessageItem>& MessageItem::fields() {
    static const auto f = Fields<MessageItem>(KeyMatch::Exact)
                              .field(&MessageItem::type, "type")
                              .field(&MessageItem::create_time_ms, "create_time_ms")
                              .field(&MessageItem::update_time_ms, "update_time_ms")
                              .field(&MessageItem::is_completed, "is_completed")
                              .field(&MessageItem::msg_id, "msg_id")
                              .field(&MessageItem::ref_msg, "ref_msg")
                              .field(&MessageItem::text_item, "text_item")
                              .field(&MessageItem::image_item, "image_item")
                              .field(&MessageItem::voice_item, "voice_item")
                              .field(&MessageItem::file_item, "file_item")
                              .field(&MessageItem::video_item, "video_item");
    return f;
}

// With always set, from_user_id is written even when empty, as "from_user_id": "", while an empty
// to_user_id or group_id drops out of the JSON. Code reading such output has to treat a missing
// key as the zero or empty value.
const Fields<WeixinMessage>& WeixinMessage::fields() {
    static const auto f = Fields<WeixinMessage>(KeyMatch::Exact)
                              .field(&WeixinMessage::seq, "seq")
                              .field(&WeixinMessage::message_id, "message_id")
                              .field(&WeixinMessage::from_user_id, "from_user_id", {.always = true})
                              .field(&WeixinMessage::to_user_id, "to_user_id")
                              .field(&WeixinMessage::client_id, "client_id")
                              .field(&WeixinMessage::create_time_ms, "create_time_ms")
                              .field(&WeixinMessage::update_time_ms, "update_time_ms")
                              .field(&WeixinMessage::delete_time_ms, "delete_time_ms")
                              .field(&WeixinMessage::session_id, "session_id")
                              .field(&WeixinMessage::group_id, "group_id")
                              .field(&WeixinMessage::message_type, "message_type")
                              .field(&WeixinMessage::message_state, "message_state")
                              .field(&WeixinMessage::item_list, "item_list")
                              .field(&WeixinMessage::context_token, "context_token");
    return f;
}

const Fields<BaseInfo>& BaseInfo::fields() {
    static const auto f = Fields<BaseInfo>(KeyMatch::Exact).field(&BaseInfo::channel_version, "channel_version");
    return f;
}

const Fields<QRCodeResponse>& QRCodeResponse::fields() {
    static const auto f = Fields<QRCodeResponse>(KeyMatch::Exact)
                              .field(&QRCodeResponse::qrcode, "qrcode", {.always = true})
                              .field(&QRCodeResponse::qrcode_img_content, "qrcode_img_content", {.always = true});
    return f;
}

// status is written even when empty, so the key is present in any output; the remaining keys
// appear only once they have a value. PollQRStatus also reports a failed request through status,
// as "wait", so that value need not have come from the peer.
const Fields<QRStatusResponse>& QRStatusResponse::fields() {
    static const auto f = Fields<QRStatusResponse>(KeyMatch::Exact)
                              .field(&QRStatusResponse::status, "status", {.always = true})
                              .field(&QRStatusResponse::bot_token, "bot_token")
                              .field(&QRStatusResponse::ilink_bot_id, "ilink_bot_id")
                              .field(&QRStatusResponse::baseurl, "baseurl")
                              .field(&QRStatusResponse::ilink_user_id, "ilink_user_id")
                              .field(&QRStatusResponse::redirect_host, "redirect_host");
    return f;
}

// get_updates_buf has the same key here as in GetUpdatesResp: the cursor from one answer goes back
// in the next request. Without always, the first poll would lack the key altogether.
const Fields<GetUpdatesReq>& GetUpdatesReq::fields() {
    // The cursor is sent empty on a first poll.
    static const auto f = Fields<GetUpdatesReq>(KeyMatch::Exact)
                              .field(&GetUpdatesReq::get_updates_buf, "get_updates_buf", {.always = true})
                              .field(&GetUpdatesReq::base_info, "base_info");
    return f;
}

// A missing ret or errcode reads like zero, which means success; a non-zero value in either makes
// the answer an APIError, and -14 in either marks an expired login. longpolling_timeout_ms
// replaces the next poll's deadline only when positive and is held to 1000..120000, so 500 becomes
// 1000, 300000 becomes 120000, and 0 keeps the previous wait.
const Fields<GetUpdatesResp>& GetUpdatesResp::fields() {
    static const auto f = Fields<GetUpdatesResp>(KeyMatch::Exact)
                              .field(&GetUpdatesResp::ret, "ret")
                              .field(&GetUpdatesResp::errcode, "errcode")
                              .field(&GetUpdatesResp::errmsg, "errmsg")
                              .field(&GetUpdatesResp::msgs, "msgs")
                              .field(&GetUpdatesResp::get_updates_buf, "get_updates_buf")
                              .field(&GetUpdatesResp::sync_buf, "sync_buf")
                              .field(&GetUpdatesResp::longpolling_timeout_ms, "longpolling_timeout_ms");
    return f;
}

const Fields<SendMessageReq>& SendMessageReq::fields() {
    // The message goes out whenever it is there, even with nothing set.
    static const auto f = Fields<SendMessageReq>(KeyMatch::Exact)
                              .field(&SendMessageReq::msg, "msg", {.always = true})
                              .field(&SendMessageReq::base_info, "base_info");
    return f;
}

}  // namespace dv::ilink
