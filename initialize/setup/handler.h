#pragma once
// The wizard's request handling, apart from the transport that carries it.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "initialize/setup/setup.h"

namespace dv::initialize::setup {

struct Exchange {
    // request
    std::string_view method;
    std::string_view path;  // without the query
    std::function<std::string_view(std::string_view)> header;  // "" when absent
    std::function<std::string(std::string_view)> query;        // "" when absent
    std::string_view body;
    // answer
    int status = 200;
    std::string contentType;
    std::string location;
    std::string responseBody;
};

class Handler {
public:
    explicit Handler(Wizard::Options options);
    // Answers one request. `onSuccess` is called once a submission succeeded
    // (the caller stops the server shortly after the answer is written).
    void handle(Exchange& x, const std::function<void()>& onSuccess);

private:
    bool authorized(const Exchange& x) const;
    void meta(Exchange& x) const;
    void submit(Exchange& x, const std::function<void()>& onSuccess);

    Wizard::Options options_;
    std::atomic<bool> busy_{false};
};

}  // namespace dv::initialize::setup
