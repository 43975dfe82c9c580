#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace dv::config {

struct System {
    int64_t port = 0;
    int64_t node = 0;
    std::string clusterName;
    std::string version;
    std::string dbType;
    std::string contextPath;
    std::string aesKey;
    std::string sessionCron;
    bool printRoute = false;
    bool enableSwagger = false;
    std::string allowOrigins;
};

struct Jwt {
    std::string signingKey;
    int64_t expiresTime = 0;  // minutes
    bool checkIp = false;
    std::string privateKey;
    std::string publicKey;

    // The cut-off of expired login sessions: now in Unix milliseconds minus
    // the access-token lifetime. The lifetime is taken from the record at the
    // first call and kept for the process (taken again while it is 0).
    int64_t getExpiresTime() const;
};

struct Database {
    std::string dbType;
    std::string sqlitePath;
    std::string host;
    std::string port;
    std::string dbName;
    std::string username;
    std::string password;
    std::string config;
    int64_t maxIdleConns = 0;
    int64_t maxOpenConns = 0;
    std::string logMode;
};

struct Ai {
    std::string encryptionKey;
    int64_t logQueueSize = 0;
    int64_t logBatchSize = 0;
    int64_t logFlushIntervalMs = 0;
};

struct CodeReview {
    int64_t workerCount = 0;
    int64_t queueSize = 0;
    std::string workspaceRoot;
    int64_t gitTimeoutSec = 0;
    int64_t aiTimeoutSec = 0;
    int64_t maxDiffBytes = 0;
    int64_t maxChangedFiles = 0;
};

struct RemoteAgent {
    int64_t heartbeatTimeoutSeconds = 0;
    int64_t commandPollTimeoutSeconds = 0;
    int64_t dispatchLeaseSeconds = 0;
};

// The iLink bot API's address unless `wechat-bot.ilink-base-url` names another.
inline constexpr const char* kDefaultIlinkBaseUrl = "https://ilinkai.weixin.qq.com";

struct WechatBot {
    std::string ilinkBaseUrl;  // the iLink bot API's default base
};

struct Server {
    System system;
    Jwt jwt;
    Database database;
    Ai ai;
    CodeReview codeReview;
    RemoteAgent remoteAgent;
    WechatBot wechatBot;
};

// The process-wide configuration. Readers take a snapshot and read what they
// need from it; the file watcher publishes a whole new record, so a reader
// never sees a half-applied change.
std::shared_ptr<const Server> get();
void publish(std::shared_ptr<const Server> next);

namespace detail {
// Forgets the lifetime kept by Jwt::getExpiresTime; for tests.
void resetExpiresTime();
}  // namespace detail

}  // namespace dv::config
