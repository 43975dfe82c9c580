/*
 * Runs the life of a WeChat bot: binding by QR code, starting and stopping, listing, sending, and
 * the signed webhook. A binding lives in memory as a session that StartBind creates and PollBind
 * moves forward until the confirmed login is saved as a bot and started. Rows go through the
 * repository and connections through the runtime, and the order of calls to the two settles races
 * between enabling, disabling and deleting. Separate mutexes guard the session map, each session,
 * the outbound hook and the making of credentials.
 */
#include "app/apps/wechat-bot/service/bot_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "toolkit/strings.h"
#include "core/log.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "toolkit/time.h"

namespace dv::wechat {

namespace {

// Counted in characters, not bytes, and equal to the size of the bot table's name column.
constexpr size_t kMaxNameChars = 100;
constexpr auto kBindFetchTimeout = std::chrono::seconds(20);
constexpr auto kBindPollTimeout = std::chrono::seconds(40);
constexpr auto kSendTimeout = std::chrono::seconds(20);
constexpr int kWebhookKeyAttempts = 5;

const char* kNoReceiver = "没有可发送的有效会话，请先让用户向 Bot 发送一条消息";
const char* kContentRule = "消息不能为空且不能超过 4000 字节";

// 24 bytes become 32 characters of URL-safe Base64 without padding, so the result fits into a path
// segment as it is. It serves for session IDs, webhook keys and webhook secrets.
std::string randomToken() { return toolkit::base64RawUrlEncode(toolkit::randomBytes(24)); }

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast matters: std::toupper is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool hasSpaceOrControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F;
    });
}

// Scheme, authority and whether the text is "scheme://authority...".
struct UrlParts {
    std::string scheme;
    std::string authority;
};
std::optional<UrlParts> splitUrl(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    UrlParts p;
    p.scheme = toolkit::asciiLower(url.substr(0, sep));
    auto rest = url.substr(sep + 3);
    p.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
    return p;
}

void checkContent(std::string_view content) {
    // The limit is in bytes, so text in Chinese, at usually three bytes a character, reaches it at
    // about a third as many characters. Callers trim first, which makes a blank message count as
    // empty.
    if (content.empty() || content.size() > kMaxContentBytes) throw Error(kContentRule);
}

}  // namespace

// Looks through the whole chain of nested exceptions, so an authentication error is still
// recognised after being wrapped. rethrow_if_nested does nothing when there is no inner exception,
// and an inner one not derived from std::exception counts as no match.
bool isWebhookAuthError(const std::exception& e) {
    if (dynamic_cast<const WebhookAuthError*>(&e)) return true;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return isWebhookAuthError(inner);
    } catch (...) {
    }
    return false;
}

// Expects the signature to be the Base64 form of an HMAC-SHA256, keyed with the secret, over the
// timestamp, a newline and the secret. Malformed input yields false instead of an exception, so
// the caller has a single refusal to handle.
bool verifyWebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view signature,
                            int64_t nowMs) {
    secret = toolkit::trimSpace(secret);
    timestamp = toolkit::trimSpace(timestamp);
    signature = toolkit::trimSpace(signature);
    if (secret.empty() || timestamp.empty() || signature.empty()) return false;
    // Base 10, an optional sign, digits only.
    std::string_view digits = timestamp;
    bool negative = false;
    // std::from_chars accepts "-" but not "+", so the sign is taken off here and only a minus is
    // put back: "+17" is parsed as "17" and "-17" as "-17".
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int64_t ts = 0;
    std::string text = (negative ? "-" : "") + std::string(digits);
    auto r = std::from_chars(text.data(), text.data() + text.size(), ts);
    // A number too large for 64 bits sets an error code and is refused here.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    // In 128 bits the distance cannot overflow, whatever the two values.
    __int128 distance = static_cast<__int128>(ts) - static_cast<__int128>(nowMs);
    // The window reaches equally far into the past and the future, which allows for a sender's
    // clock that runs ahead.
    if (distance < -kSignatureWindowMs || distance > kSignatureWindowMs) return false;
    std::string decoded;
    try {
        decoded = toolkit::base64StdDecode(signature);
    } catch (const std::exception&) {
        return false;
    }
    // The timestamp enters as the trimmed text, not as the parsed number: "+17" and "17" name the
    // same time but need different signatures.
    std::string digest = toolkit::hmacSha256(secret, std::string(timestamp) + "\n" + std::string(secret));
    return decoded.size() == digest.size() && toolkit::constantTimeEqual(decoded, digest);
}

// Returns the trimmed address if it may be used, or an empty string. Plain http is accepted only
// when the configured base uses http itself.
std::string acceptedPeerBaseURL(std::string_view peer, std::string_view configuredBase) {
    peer = toolkit::trimSpace(peer);
    if (peer.empty() || hasSpaceOrControl(peer)) return "";
    auto p = splitUrl(peer);
    // Whatever stands before an "@" in the authority is user information and not the host, so such
    // an address could be misread.
    if (!p || p->authority.empty() || p->authority.find('@') != std::string::npos) return "";
    auto configured = splitUrl(configuredBase);
    bool plainAllowed = configured && configured->scheme == "http";
    if (p->scheme != "https" && !(p->scheme == "http" && plainAllowed)) return "";
    return std::string(peer);
}

std::string redirectPollBase(const std::string& current, std::string_view host) {
    // Only a bare host, with or without a port, is taken, since it is pasted into a URL. With
    // anything else polling goes on at the current base.
    if (host.empty() || hasSpaceOrControl(host) || host.find_first_of("/@?#\\") != std::string_view::npos)
        return current;
    return "https://" + std::string(host);
}

std::string defaultBotName(std::string_view botId) {
    // Uses the last six bytes: "abcdefgh" gives "cdefgh". The length test keeps the subtraction
    // from wrapping around for shorter IDs.
    return "微信 Bot " + std::string(botId.size() <= 6 ? botId : botId.substr(botId.size() - 6));
}

// An empty clock or a null repository is replaced by the real one. The vault and the runtime have
// no such fallback.
BotService::BotService(std::shared_ptr<ai::CredentialVault> vault, std::shared_ptr<Runtime> runtime, NowFn now,
                       std::shared_ptr<BotRepository> repository)
    : vault_(std::move(vault)),
      runtime_(std::move(runtime)),
      now_(now ? std::move(now) : NowFn(toolkit::getNowUnixMilli)),
      repository_(repository ? std::move(repository) : std::make_shared<BotRepository>()) {}

void BotService::SetInboundHandler(MessageHook handler) { runtime_->SetInboundHandler(std::move(handler)); }

void BotService::SetOutboundHandler(MessageHook handler) {
    std::lock_guard lock(hookMu_);
    outboundHandler_ = std::move(handler);
}

void BotService::setBindLifetimes(BindLifetimes lifetimes) {
    std::unique_lock lock(bindMu_);
    lifetimes_ = lifetimes;
}

// ---- binding -----------------------------------------------------------------

BindStartResult BotService::StartBind(const BindStartParams& p) {
    if (!p.HasCaller) throw Error("扫码绑定参数不能为空");
    std::string name = std::string(toolkit::trimSpace(p.Request.Name));
    if (toolkit::utf8Length(name) > kMaxNameChars) throw Error("Bot 名称不能超过 100 个字符");
    if (p.Request.BotID != 0) {
        // Get throws for an unknown bot, so no QR code is fetched for it. An empty name keeps the
        // bot's present one; for a new bot it stays empty until saveConfirmedBot picks a default.
        Bot existing = repository_->Get(p.Request.BotID);
        if (name.empty()) name = existing.Name;
    }
    // Shared ownership lets a poll in progress finish with its session even after the session has
    // left the map.
    auto session = std::make_shared<BindSession>(ilink::NewClient(""));
    ilink::QRCodeResponse qr;
    try {
        qr = session->client.FetchQRCode(llm::Context().withTimeout(kBindFetchTimeout));
    } catch (const std::exception& e) {
        throw Error(std::string("获取微信登录二维码: ") + e.what());
    }
    std::string id = randomToken();
    static_cast<db::MODEL&>(session->createdBy) = db::NewModel(p.Caller);
    session->qrCode = qr.qrcode;
    session->pollBaseURL = session->client.baseURL();
    session->name = name;
    session->targetBotID = p.Request.BotID;
    int64_t now = now_();
    {
        std::unique_lock lock(bindMu_);
        // Two limits: after expiresAt a poll is told to fetch a new code, and from removeAt on the
        // session is unknown. A confirmed session is still answered after expiresAt.
        session->expiresAt = now + lifetimes_.expires.count();
        session->removeAt = now + lifetimes_.removed.count();
        // Sessions are forgotten lazily: here and at lookup.
        std::erase_if(sessions_, [&](const auto& kv) { return now >= kv.second->removeAt; });
        sessions_[id] = session;
    }
    // The caller gets the session ID and the image content; the code used for polling stays in the
    // session.
    return {id, qr.qrcode_img_content};
}

std::shared_ptr<BotService::BindSession> BotService::findSession(const std::string& id) {
    std::shared_ptr<BindSession> s;
    {
        std::shared_lock lock(bindMu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return nullptr;
        if (now_() < it->second->removeAt) return it->second;
        // The entry cannot be erased under a shared lock, so the pointer is kept and removeSession
        // takes the exclusive lock afterwards.
        s = it->second;
    }
    removeSession(id, s);
    return nullptr;
}

void BotService::removeSession(const std::string& id, const std::shared_ptr<BindSession>& session) {
    std::unique_lock lock(bindMu_);
    auto it = sessions_.find(id);
    // The map was unlocked in between, so the entry is erased only if it is still the same
    // session.
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

BindStatusResult BotService::PollBind(const BindStatusParams& p) {
    if (toolkit::trimSpace(p.SessionID).empty()) throw Error("扫码会话不能为空");
    // Looked up as sent: session ids are case-sensitive even though paths
    // are matched without regard to case.
    auto session = findSession(p.SessionID);
    if (!session) throw Error("扫码会话不存在或已过期");
    // Held across the network call, so polls of one session run one after another. Without it two
    // polls could both see "confirmed" and save the bot twice; now the second finds the result.
    std::lock_guard lock(session->mu);
    if (session->result) return {"CONFIRMED", "", session->result};
    if (now_() > session->expiresAt) throw Error("扫码会话已过期，请重新获取二维码");
    // Not bound to the request: a saved login should not depend on the
    // browser staying.
    auto ctx = llm::Context().withTimeout(kBindPollTimeout);
    auto st = session->client.PollQRStatus(ctx, session->qrCode, session->pollBaseURL);
    if (st.status == "wait") return {"WAITING", "", std::nullopt};
    if (st.status == "scaned") return {"SCANNED", "", std::nullopt};
    if (st.status == "scaned_but_redirect") {
        // The answer stays "SCANNED"; the new host is used from the next poll on.
        session->pollBaseURL = redirectPollBase(session->pollBaseURL, st.redirect_host);
        return {"SCANNED", "", std::nullopt};
    }
    if (st.status == "expired") {
        ilink::QRCodeResponse qr;
        try {
            qr = session->client.FetchQRCode(ctx);
        } catch (const std::exception& e) {
            throw Error(std::string("刷新微信登录二维码: ") + e.what());
        }
        // The new code replaces the old one and polling returns to the client's own base, dropping
        // a redirect that belonged to the old code. expiresAt is not moved, so refreshing does not
        // prolong the session.
        session->qrCode = qr.qrcode;
        session->pollBaseURL = session->client.baseURL();
        return {"EXPIRED", qr.qrcode_img_content, std::nullopt};
    }
    if (st.status == "confirmed") {
        Bot bot = saveConfirmedBot(*session, st);
        session->result = bot;
        {
            // removeAt belongs to bindMu_, not to the session's own mutex. The order is session
            // first, then map; taking them the other way round elsewhere could deadlock. The
            // minimum can shorten the session's life but not extend it.
            std::unique_lock lk(bindMu_);
            session->removeAt = std::min(session->removeAt, now_() + lifetimes_.confirmed.count());
        }
        return {"CONFIRMED", "", bot};
    }
    // A status not handled above is passed on in upper case.
    return {upper(st.status), "", std::nullopt};
}

// Saves the login as a new bot, or over the target bot, and then starts it. The row is written
// first because the runtime is given only its ID.
Bot BotService::saveConfirmedBot(BindSession& s, const ilink::QRStatusResponse& st) {
    if (st.ilink_bot_id.empty() || st.bot_token.empty()) throw Error("微信扫码确认结果缺少 Bot 身份凭据");
    std::string sealed = vault_->Encrypt(st.bot_token);
    // The peer's address receives the token on every later call: only a
    // safe one is kept; otherwise the configured base serves the bot.
    std::string baseURL = acceptedPeerBaseURL(st.baseurl, s.client.baseURL());
    if (baseURL.empty() && !toolkit::trimSpace(st.baseurl).empty())
        log::warn("refused the iLink base URL of a confirmed WeChat login", {{"botId", st.ilink_bot_id}});
    const int64_t now = now_();
    Bot bot;
    if (s.targetBotID != 0) {
        // Read again, since the bot may have changed or gone since StartBind. Its row ID stays the
        // same, so its contacts and messages remain attached even if the identity differs.
        bot = repository_->Get(s.targetBotID);
        bot.Name = s.name;
        bot.BotID = st.ilink_bot_id;
        bot.BotToken = sealed;
        bot.BaseURL = baseURL;
        bot.ILinkUserID = st.ilink_user_id;
        bot.Status = kStatusConnecting;
        bot.Enabled = true;
        bot.SyncBuf = "";
        bot.LastError = "";
        bot.ConnectedAt = now;
        repository_->UpdateBinding(bot);
    } else {
        const char* taken = "该微信 Bot 已存在，请在原账户上执行重新扫码";
        if (repository_->BotIdTaken(st.ilink_bot_id)) throw Error(taken);
        bot = s.createdBy;
        bot.Name = s.name.empty() ? defaultBotName(st.ilink_bot_id) : s.name;
        bot.BotID = st.ilink_bot_id;
        bot.BotToken = sealed;
        bot.BaseURL = baseURL;
        bot.ILinkUserID = st.ilink_user_id;
        bot.Status = kStatusConnecting;
        bot.Enabled = true;
        bot.ConnectedAt = now;
        // Another binding of the same identity may have saved it since the
        // check: the unique index refuses this one.
        db::refuseTaken(taken, [&] { repository_->Create(bot); });
    }
    try {
        runtime_->StartBot(bot.ID);
    } catch (const std::exception& e) {
        // The bot stays saved with the failure recorded. Since the exception goes on to PollBind,
        // the session gets no result.
        runtime_->markStartFailure(bot.ID, e);
        throw;
    }
    bot.Status = kStatusConnecting;
    bot.LastError = "";
    return bot;
}

// ---- administration ------------------------------------------------------

void BotService::restart(int64_t botId) {
    // False means there is no such bot. The start is still tried, and if it fails, the error
    // reaches the caller.
    bool marked = repository_->MarkRestarting(botId);
    seam.at("restart");
    try {
        runtime_->StartBot(botId);
    } catch (const std::exception& e) {
        // A disable or delete after this call's write wins, and this call
        // answers as it would had that one come after it.
        if (marked && !repository_->IsEnabled(botId)) return;
        runtime_->markStartFailure(botId, e);
        throw;
    }
}

bool BotService::Rename(const RenameRequest& r) {
    std::string name = std::string(toolkit::trimSpace(r.Name));
    if (name.empty() || toolkit::utf8Length(name) > kMaxNameChars) throw Error("Bot 名称不能为空且不能超过 100 个字符");
    repository_->Rename(r.ID, name);
    return true;
}

bool BotService::Reconnect(const BotIDRequest& r) {
    restart(r.ID);
    return true;
}

bool BotService::SetEnabled(const SetEnabledRequest& r) {
    if (r.Enabled) {
        restart(r.ID);
        return true;
    }
    runtime_->StopBot(r.ID);
    repository_->MarkDisabled(r.ID);
    // A start that registered between the first stop and the write is
    // stopped here; its own "CONNECTING" write is conditional on enabled.
    runtime_->StopBot(r.ID);
    return true;
}

bool BotService::Delete(const BotIDRequest& r) {
    runtime_->StopBot(r.ID);
    repository_->Delete(r.ID);
    // As in SetEnabled, the second stop catches a start that registered while the row was being
    // removed.
    runtime_->StopBot(r.ID);
    return true;
}

db::PageResult<Bot> BotService::Page(const BotPageParams& p) {
    // Statuses are stored in upper case, so " online " has to become "ONLINE" to match.
    return repository_->Page(toolkit::trimSpace(p.Keyword), upper(toolkit::trimSpace(p.Status)), p.PageInfo);
}

std::vector<Bot> BotService::List(const BotListParams& p) {
    return repository_->List(toolkit::trimSpace(p.Name), upper(toolkit::trimSpace(p.Status)), p.Enabled);
}

std::vector<ContactResult> BotService::Contacts(const ContactListParams& p) {
    // The bot ID is a query parameter: no body rule sees it.
    if (p.BotID == 0) throw Error("Bot ID 不能为空");
    auto rows = repository_->RecentContacts(p.BotID);
    // One clock reading serves the whole list. A contact active 23 hours ago can be sent to; one
    // at exactly 24 hours cannot.
    const int64_t now = now_();
    std::vector<ContactResult> out;
    for (const auto& c : rows)
        out.push_back({c.ID, c.UserID, c.LastMessage, c.MessageCount, c.LastActiveAt,
                       now - c.LastActiveAt < kContactWindowMs});
    return out;
}

db::PageResult<Message> BotService::Messages(const MessagePageParams& p) {
    // One refusal for a 0 bot and a contact that is blank once trimmed, which a rule cannot see.
    std::string user = std::string(toolkit::trimSpace(p.UserID));
    if (p.BotID == 0 || user.empty()) throw Error("Bot 和联系人不能为空");
    return repository_->Messages(p.BotID, user, p.PageInfo);
}

// ---- sending ---------------------------------------------------------------

Message BotService::send(int64_t botId, const std::string& userId, const std::string& text) {
    Message msg = runtime_->Send(llm::Context().withTimeout(kSendTimeout), botId, userId, text);
    MessageHook hook;
    {
        std::lock_guard lock(hookMu_);
        // Copied under the lock and called outside it, so a slow hook blocks nobody and a hook may
        // itself set a new handler.
        hook = outboundHandler_;
    }
    if (hook) {
        try {
            hook(botId, userId, text);
        } catch (const std::exception& e) {
            // Logged and not rethrown: the message has already gone out, and an error here would
            // invite the caller to send it again.
            logWechatError("同步 Bot 管理端消息到 Agent 接管会话", e);
        }
    }
    return msg;
}

std::string BotService::chooseReceiver(int64_t botId) {
    auto c = repository_->LatestActiveContact(botId, now_() - kContactWindowMs);
    if (!c) throw Error(kNoReceiver);
    return c->UserID;
}

Message BotService::Send(const SendMessageRequest& r) {
    // As Messages: one refusal for a 0 bot and a blank contact.
    std::string user = std::string(toolkit::trimSpace(r.UserID));
    if (r.BotID == 0 || user.empty()) throw Error("Bot 和联系人不能为空");
    std::string content = std::string(toolkit::trimSpace(r.Content));
    checkContent(content);
    return send(r.BotID, user, content);
}

void BotService::SendTakeover(const llm::Context& ctx, int64_t botId, const std::string& userId,
                              const std::string& text) {
    std::string user = std::string(toolkit::trimSpace(userId));
    if (user.empty()) user = chooseReceiver(botId);
    // Goes to the runtime directly and not through send(), so the outbound hook does not run for a
    // takeover's own messages.
    runtime_->Send(ctx, botId, user, text);
}

std::string BotService::uniqueWebhookKey() {
    for (int i = 0; i < kWebhookKeyAttempts; ++i) {
        std::string candidate = randomToken();
        if (!repository_->WebhookKeyTaken(candidate)) return candidate;
    }
    throw Error("生成 Webhook 标识失败，请重试");
}

WebhookCredentialsResult BotService::WebhookCredentials(const WebhookCredentialsParams& p) {
    // One refusal for a call without its request context and for a 0 ID.
    if (!p.HasContext || p.Request.ID == 0) throw Error("Bot ID 不能为空");
    // Serialises calls within this process; the conditional update below covers other servers.
    std::lock_guard lock(credentialMu_);
    while (true) {
        // A failed update leads back here. If the bot was deleted meanwhile, Get throws, which
        // ends the loop.
        Bot read = repository_->Get(p.Request.ID);
        Bot bot = read;
        if (toolkit::trimSpace(bot.WebhookKey).empty()) bot.WebhookKey = uniqueWebhookKey();
        // Stays empty when the existing secret is kept, and the JSON then has no secret member.
        // The stored form is encrypted, so a new secret is handed out in this answer alone.
        std::string plain;
        if (toolkit::trimSpace(bot.WebhookSecret).empty() || p.Request.RotateSecret) {
            plain = randomToken();
            bot.WebhookSecret = vault_->Encrypt(plain);
        }
        // Written only over what was read: when another server made or
        // rotated them meanwhile, this call starts again after it.
        if (repository_->UpdateWebhookCredentials(bot, read))
            return {p.BaseURL + "/v1/apps/wechat-bot/webhook/" + bot.WebhookKey, plain};
    }
}

// The key and signature are checked before the bot's state and the content, so a caller who fails
// them gets the same WebhookAuthError whether the bot is online or not.
WebhookPushResult BotService::WebhookPush(const std::string& webhookKey, const std::string& timestamp,
                                          const std::string& signature, const WebhookPushRequest& r) {
    std::string key = std::string(toolkit::trimSpace(webhookKey));
    if (key.empty()) throw WebhookAuthError();
    // The key must match byte for byte.
    auto rows = repository_->FindByWebhookKey(key);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Bot& b) { return b.WebhookKey == key; });
    if (it == rows.end()) throw WebhookAuthError();
    const Bot& bot = *it;
    std::string secret = vault_->Decrypt(bot.WebhookSecret);
    if (!verifyWebhookSignature(secret, timestamp, signature, now_())) throw WebhookAuthError();
    if (!bot.Enabled || bot.Status != kStatusOnline) throw Error("微信 Bot 当前不在线");
    std::string content = std::string(toolkit::trimSpace(r.Content));
    checkContent(content);
    std::string user = std::string(toolkit::trimSpace(r.UserID));
    if (user.empty()) user = chooseReceiver(bot.ID);
    seam.at("webhook-push");
    try {
        return {send(bot.ID, user, content)};
    } catch (const Error& e) {
        // Only the "not connected" error is looked at again; others go on unchanged. A bot that is
        // still there and enabled has really lost its connection, so the first error stands.
        if (std::string_view(e.what()) != kNotConnected) throw;
        // Disabled or deleted since the checks above: answered as if that
        // had come first.
        auto now = repository_->Find(bot.ID);
        if (!now) throw WebhookAuthError();
        if (!now->Enabled) throw Error("微信 Bot 当前不在线");
        throw;
    }
}

}  // namespace dv::wechat
