#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dv::ai {

struct Provider {
    std::string name;
    std::string code;
    std::string icon;
    std::string protocol;
    std::string baseUrl;
    std::string models;
    int64_t timeoutMs = 0;
    uint64_t status = 0;
    std::string remark;
};

struct Channel {
    int64_t providerId = 0;
    std::string name;
    std::string modelPricing;
    int64_t priority = 0;
    int64_t weight = 0;
    int64_t proxyId = 0;
    int64_t rpm = 0;
    int64_t tpm = 0;
    double costMultiplier = 0;
    uint64_t status = 0;
    std::string remark;
};

struct ChannelAccount {
    int64_t channelId = 0;
    std::string name;
    std::string apiKey;
    std::string models;
    uint64_t status = 0;
    std::string remark;
};

struct Proxy {
    std::string name;
    std::string scheme;
    std::string host;
    int64_t port = 0;
    std::string username;
    std::string password;
    std::string region;
    uint64_t status = 0;
    std::string remark;
};

struct AccessToken {
    int64_t channelId = 0;
    std::string name;
    std::string token;
    std::string models;
    std::string ipRule;
    std::string rateLimitRule;
    int64_t rpm = 0;
    int64_t tpm = 0;
    double quotaAmount = 0;
    double usedAmount = 0;
    int64_t quotaMicroUsd = 0;
    int64_t usedMicroUsd = 0;
    int64_t successCount = 0;
    int64_t failureCount = 0;
    int64_t promptTokensTotal = 0;
    int64_t completionTokensTotal = 0;
    int64_t reasoningTokensTotal = 0;
    int64_t cacheReadTokensTotal = 0;
    int64_t cacheWriteTokensTotal = 0;
    int64_t lastUsedAt = 0;
    int64_t expireAt = 0;
    uint64_t status = 0;
    std::string remark;
    std::vector<int64_t> tagIds;
};

struct CallLog {
    std::string requestId;
    int64_t accessTokenId = 0;
    int64_t providerId = 0;
    int64_t channelId = 0;
    std::string model;
    std::string path;
    std::string method;
    std::string clientIp;
    int64_t statusCode = 0;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    int64_t reasoningTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t cacheWriteTokens = 0;
    int64_t inputImages = 0;
    int64_t outputImages = 0;
    int64_t inputImageTokens = 0;
    int64_t outputImageTokens = 0;
    int64_t totalTokens = 0;
    std::string pricingModel;
    std::string pricingSnapshot;
    double standardCost = 0;
    double cost = 0;
    int64_t standardCostMicroUsd = 0;
    int64_t costMicroUsd = 0;
    double costMultiplier = 0;
    int64_t latencyMs = 0;
    uint64_t success = 0;
    std::string errorMessage;
};

}  // namespace dv::ai
