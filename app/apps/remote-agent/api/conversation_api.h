#pragma once
// HTTP handlers of the conversation administration, bound to one
// ConversationService.
#include <memory>

#include "app/apps/remote-agent/service/conversation_service.h"
#include "core/http/context.h"

namespace dv::remoteagent {

class ConversationApi {
public:
    explicit ConversationApi(std::shared_ptr<ConversationService> conversations)
        : conversations_(std::move(conversations)) {}

    void Create(http::Context& c);
    void Page(http::Context& c);
    void Get(http::Context& c);
    void Pin(http::Context& c);
    void Rename(http::Context& c);
    void Delete(http::Context& c);
    void Send(http::Context& c);
    void Pause(http::Context& c);
    void Resume(http::Context& c);
    void Cancel(http::Context& c);
    void StartTakeover(http::Context& c);
    void StopTakeover(http::Context& c);
    // The output of one assistant message as an event stream.
    void Stream(http::Context& c);

    // Agent protocol.
    void NextCommand(http::Context& c);
    void Acknowledge(http::Context& c);
    void CommandStatus(http::Context& c);
    void AppendChunks(http::Context& c);
    void Complete(http::Context& c);

private:
    std::shared_ptr<ConversationService> conversations_;
};

}  // namespace dv::remoteagent
