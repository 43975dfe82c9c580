/*
 * Checks the chat test's parameters and turns them into the JSON body of an OpenAI chat request.
 * Validation has to run first, as the encoder checks nothing itself.
 */
#include "app/ai/service/relay/gateway_chat_test.h"

#include <cmath>

#include "app/ai/service/relay/gateway_json.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

void validateAIChatParams(const AIChatParams* p) {
    if (!p) throw dv::Error("聊天请求参数不能为空");
    // In this pass, not a record's rule: the chat test's fields are checked here in one order.
    if (p->TokenID.isZero()) throw dv::Error("tokenId 不能为空");
    // Trimmed for the check alone: the encoder sends p->Model as it was given.
    auto model = toolkit::trimSpace(p->Model);
    if (model.empty() || model.size() > 200) throw dv::Error("model 不能为空且不能超过 200 字节");
    if (p->Messages.empty() || p->Messages.size() > kChatTestMaxMessages)
        throw dv::Error("messages 数量必须在 1 到 64 之间");
    // A conversation of system and assistant turns alone is refused after the loop, once no user
    // turn was seen.
    bool user = false;
    size_t total = 0;
    for (size_t i = 0; i < p->Messages.size(); ++i) {
        const auto& m = p->Messages[i];
        if (m.Role != "user" && m.Role != "system" && m.Role != "assistant")
            throw dv::Error("messages[" + std::to_string(i) + "].role 无效");
        if (m.Role == "system" && i != 0) throw dv::Error("system 消息只能位于 messages 首位");
        if (toolkit::trimSpace(m.Content).empty() || m.Content.size() > kChatTestMaxContentBytes)
            throw dv::Error("messages[" + std::to_string(i) + "].content 不能为空且不能超过 1 MiB");
        user = user || m.Role == "user";
        total += m.Content.size();
    }
    if (!user) throw dv::Error("messages 至少需要一条 user 消息");
    // The sum has a bound of its own: five messages of 1 MiB each pass the loop, yet their 5 MiB
    // are refused here.
    if (total > kChatTestMaxTotalBytes) throw dv::Error("messages 内容总计不能超过 4 MiB");
    // NaN compares false with both bounds, so the finite test is what stops it.
    if (p->Temperature && (!std::isfinite(*p->Temperature) || *p->Temperature < 0 || *p->Temperature > 2))
        throw dv::Error("temperature 必须在 0 到 2 之间");
    if (p->MaxTokens < 0 || p->MaxTokens > kChatTestMaxTokens) throw dv::Error("maxTokens 必须在 0 到 32768 之间");
}

std::string encodeAIChatRequest(const AIChatParams& p) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : p.Messages) messages.push_back({{"role", m.Role}, {"content", m.Content}});
    nlohmann::json body = {{"model", p.Model}, {"messages", std::move(messages)}};
    if (p.Temperature) body["temperature"] = *p.Temperature;
    // A limit of 0 passes validation and is left out of the body, while a temperature of 0 is sent
    // because its presence is tested, not its value.
    if (p.MaxTokens > 0) body["max_tokens"] = p.MaxTokens;
    return marshalJson(body);
}

}  // namespace dv::ai
