// The iLink wire records as they go out, compared byte for byte with
// golden/types.jsonl, and read back: every field set to a value of its own
// survives a round trip, so a field that is written but not read (or read
// under another key) shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ilink/types.h"
#include "support/golden.h"

using namespace dv::ilink;
using ojson = nlohmann::ordered_json;

namespace {

CDNMedia media(int n) {
    return {"q" + std::to_string(n), "k" + std::to_string(n), n, "https://cdn/" + std::to_string(n)};
}

MessageItem fullItem() {
    MessageItem inner;
    inner.type = 1;
    inner.text_item = TextItem{"quoted"};
    MessageItem m;
    m.type = 2;
    m.create_time_ms = 11;
    m.update_time_ms = 12;
    m.is_completed = true;
    m.msg_id = "m-1";
    m.ref_msg = RefMessage{std::make_shared<MessageItem>(inner), "title"};
    m.text_item = TextItem{"hello"};
    m.image_item = ImageItem{media(1), media(2), "aes", "https://img", 21, 22, 23, 24, 25};
    m.voice_item = VoiceItem{media(3), 31, 32, 33, 34, "transcript"};
    m.file_item = FileItem{media(4), "a.txt", "md5", "41"};
    m.video_item = VideoItem{media(5), 51, 52, "vmd5", media(6), 53, 54, 55};
    return m;
}

WeixinMessage fullMessage() {
    WeixinMessage w;
    w.seq = 1;
    w.message_id = 2;
    w.from_user_id = "from";
    w.to_user_id = "to";
    w.client_id = "client";
    w.create_time_ms = 3;
    w.update_time_ms = 4;
    w.delete_time_ms = 5;
    w.session_id = "session";
    w.group_id = "group";
    w.message_type = 6;
    w.message_state = 7;
    w.item_list = {fullItem(), MessageItem{}};
    w.context_token = "ctx";
    return w;
}

template <class T>
std::string line(const char* name, const T& v) {
    return std::string(name) + " " + ojson(v).dump() + "\n";
}

// Decodes the encoded form and encodes it again.
template <class T>
std::string again(const T& v) {
    return ojson(nlohmann::json::parse(ojson(v).dump()).get<T>()).dump();
}

}  // namespace

TEST(ILinkTypes, WireBytesAndRoundTrip) {
    GetUpdatesResp resp{0, -14, "session timeout", {fullMessage(), WeixinMessage{}}, "buf-2", "sync", 35000};
    MessageItem emptyRef;  // a quote of an empty item, and an empty text: both left out
    emptyRef.ref_msg = RefMessage{std::make_shared<MessageItem>(), ""};
    emptyRef.text_item = TextItem{};
    std::string out;
    out += line("CDNMedia", media(9));
    out += line("MessageItem", fullItem());
    out += line("MessageItem.empty", MessageItem{});
    out += line("MessageItem.emptyParts", emptyRef);
    out += line("WeixinMessage", fullMessage());
    out += line("WeixinMessage.empty", WeixinMessage{});
    out += line("QRCodeResponse", QRCodeResponse{"code", "img"});
    out += line("QRCodeResponse.empty", QRCodeResponse{});
    out += line("QRStatusResponse", QRStatusResponse{"confirmed", "tok", "bot", "https://base", "user", "redirect"});
    out += line("QRStatusResponse.empty", QRStatusResponse{});
    out += line("GetUpdatesReq", GetUpdatesReq{"buf-1", BaseInfo{"1.0.2"}});
    out += line("GetUpdatesReq.empty", GetUpdatesReq{"", BaseInfo{}});
    out += line("GetUpdatesResp", resp);
    out += line("SendMessageReq", SendMessageReq{fullMessage(), BaseInfo{"1.0.2"}});
    out += line("SendMessageReq.emptyMsg", SendMessageReq{WeixinMessage{}, std::nullopt});
    out += line("SendMessageReq.empty", SendMessageReq{});
    dv::test::expectGolden(std::filesystem::path(__FILE__).parent_path() / "golden", "types.jsonl", out);

    EXPECT_EQ(again(resp), ojson(resp).dump());
    EXPECT_EQ(again(SendMessageReq{fullMessage(), BaseInfo{"1.0.2"}}),
              ojson(SendMessageReq{fullMessage(), BaseInfo{"1.0.2"}}).dump());
    EXPECT_EQ(again(QRStatusResponse{"confirmed", "tok", "bot", "https://base", "user", "redirect"}),
              ojson(QRStatusResponse{"confirmed", "tok", "bot", "https://base", "user", "redirect"}).dump());
    EXPECT_EQ(again(QRCodeResponse{"code", "img"}), ojson(QRCodeResponse{"code", "img"}).dump());
    EXPECT_EQ(again(GetUpdatesReq{"buf-1", BaseInfo{"1.0.2"}}), ojson(GetUpdatesReq{"buf-1", BaseInfo{"1.0.2"}}).dump());
}

TEST(ILinkTypes, ReadingRules) {
    using nlohmann::json;
    // Keys are matched exactly; absent and null leave zero values.
    auto w = json::parse(R"({"Seq":5,"from_user_id":null,"to_user_id":"to","item_list":null})").get<WeixinMessage>();
    EXPECT_EQ(w.seq, 0);
    EXPECT_EQ(w.from_user_id, "");
    EXPECT_EQ(w.to_user_id, "to");
    EXPECT_TRUE(w.item_list.empty());
    // A value of the wrong type anywhere refuses the whole record.
    for (const char* bad : {R"({"ret":"0"})", R"({"msgs":{}})", R"({"msgs":[{"seq":1.5}]})",
                            R"({"msgs":[{"item_list":[{"text_item":{"text":1}}]}]})", R"({"msgs":[1]})", "[]"}) {
        EXPECT_ANY_THROW(json::parse(bad).get<GetUpdatesResp>()) << bad;
    }
}
