// What a successful submission produces: the configuration with fresh
// secrets, and the two files, each written through a synced temporary file
// and an atomic rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/error.h"
#include "initialize/setup/setup.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "toolkit/fs.h"
#include "toolkit/rsa.h"
#include "toolkit/yaml_writer.h"

namespace dv::initialize::setup {
namespace {

// "label: cause", the form of every failure reported by the wizard.
[[noreturn]] void fail(std::string_view label, std::string_view cause) {
    throw Error(std::string(label) + ": " + std::string(cause));
}
using toolkit::errnoText;

constexpr std::string_view kLoggerJson =
    "{\n"
    "  \"level\": \"error\",\n"
    "  \"encoding\": \"json\",\n"
    "  \"outputPaths\": [\"stdout\", \"./logs/dorvex.log\"],\n"
    "  \"encoderConfig\": {\n"
    "    \"messageKey\": \"message\",\n"
    "    \"levelKey\": \"level\",\n"
    "    \"timeKey\": \"time\",\n"
    "    \"levelEncoder\": \"lowercase\",\n"
    "    \"timeEncoder\": \"iso8601\"\n"
    "  }\n"
    "}\n";

// Creates `dir` and its missing parents with mode 0755; errno on failure.
int makeDirectories(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (int err = makeDirectories(dir.parent_path())) return err;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

enum class Target { Missing, Empty, HasContent };

// The target's state; errno (other than absence) is returned through `err`.
Target examine(const std::string& path, int& err) {
    struct stat st{};
    err = 0;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Target::Missing;
        err = errno;
        return Target::Missing;
    }
    return st.st_size > 0 ? Target::HasContent : Target::Empty;
}

void syncDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A temporary file beside the target, removed on scope exit unless renamed.
class TempFile {
public:
    TempFile(const std::filesystem::path& dir, std::string_view prefix) {
        path_ = (dir / (std::string(prefix) + "XXXXXX.tmp")).string();
        fd_ = ::mkstemps(path_.data(), 4);
        if (fd_ < 0) {
            err_ = errno;
            path_.clear();
        } else {
            ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        }
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int openError() const { return err_; }
    const std::string& path() const { return path_; }

    // Permissions, content and fsync; errno on failure.
    int write(mode_t mode, std::string_view content) {
        if (::fchmod(fd_, mode) != 0) return errno;
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) return errno;
        return 0;
    }
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    // The file is now the target; nothing to remove.
    void release() { path_.clear(); }

private:
    std::string path_;
    int fd_ = -1;
    int err_ = 0;
};

// Moves `from` to `to` only if `to` does not exist, atomically: the check and
// the rename are one step, so a file that appears meanwhile is never replaced.
// Returns 0, EEXIST, or another errno.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // File systems without RENAME_NOREPLACE: link(2) fails with EEXIST just as atomically.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

enum class Placed { Done, TargetHasContent };

// Serialises this program's writers of one directory (threads and processes
// alike); an empty target is briefly moved aside below, and no other writer
// of ours may take that moment for a missing file.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir) {
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

// Puts the finished temporary file at `target`, which may be missing or empty.
// A missing target is taken without a window (no-replace rename). An empty one
// is first moved aside under a private name, so that content another program
// wrote into it up to that moment is seen and put back rather than replaced.
Placed place(TempFile& temp, const std::string& target, std::string_view replaceEmptyLabel,
             std::string_view saveLabel) {
    const auto dir = std::filesystem::path(target).parent_path();
    DirectoryLock lock(dir);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int err = renameNoReplace(temp.path(), target);
        if (err == 0) {
            temp.release();
            syncDirectory(dir);
            return Placed::Done;
        }
        if (err != EEXIST) fail(saveLabel, errnoText(err));

        TempFile aside(dir, ".dorvex-replaced-");
        if (aside.openError() != 0) fail(replaceEmptyLabel, errnoText(aside.openError()));
        if (::rename(target.c_str(), aside.path().c_str()) != 0) {
            if (errno == ENOENT) continue;  // gone again: retry the plain placement
            fail(replaceEmptyLabel, errnoText(errno));
        }
        struct stat st{};
        if (::stat(aside.path().c_str(), &st) == 0 && st.st_size > 0) {
            // Filled meanwhile: put it back; should yet another file have taken
            // its place, it stays under the private name rather than be lost.
            renameNoReplace(aside.path(), target);
            aside.release();
            return Placed::TargetHasContent;
        }
        // The empty file is dropped with `aside`; place ours.
    }
    fail(saveLabel, "target keeps reappearing");
}

std::string renderYaml(const SetupConfig& c) {
    const auto& s = c.server;
    toolkit::YamlWriter w;
    w.text("version", c.version);
    w.begin("system")
        .integer("port", s.system.port)
        .integer("node", s.system.node)
        .text("cluster-name", s.system.clusterName)
        .text("version", s.system.version)
        .text("db-type", s.system.dbType)
        .text("context-path", s.system.contextPath)
        .text("aes-key", s.system.aesKey)
        .text("session-cron", s.system.sessionCron)
        .boolean("print-route", s.system.printRoute)
        .boolean("enable-swagger", s.system.enableSwagger)
        .text("allow-origins", s.system.allowOrigins)
        .end();
    w.begin("jwt")
        .text("signing-key", s.jwt.signingKey)
        .integer("expires-time", s.jwt.expiresTime)
        .boolean("check-ip", s.jwt.checkIp)
        .text("private-key", s.jwt.privateKey)
        .text("public-key", s.jwt.publicKey)
        .end();
    w.begin("ai")
        .text("encryption-key", s.ai.encryptionKey)
        .integer("log-queue-size", s.ai.logQueueSize)
        .integer("log-batch-size", s.ai.logBatchSize)
        .comment("Call logs and key usage are written together in batches, at least once per\n"
                 "interval. A crash (kill -9, power loss; not a shutdown, which flushes, nor a\n"
                 "database outage, which is retried) loses at most the last interval of both,\n"
                 "so a key may overrun its quota by that much. With several instances, each\n"
                 "admits calls against key state up to about a second old: quotas and spend\n"
                 "limits may be overrun by about one second of traffic per instance.")
        .integer("log-flush-interval-ms", s.ai.logFlushIntervalMs)
        .end();
    w.begin("code-review")
        .integer("worker-count", s.codeReview.workerCount)
        .integer("queue-size", s.codeReview.queueSize)
        .text("workspace-root", s.codeReview.workspaceRoot)
        .integer("git-timeout-sec", s.codeReview.gitTimeoutSec)
        .integer("ai-timeout-sec", s.codeReview.aiTimeoutSec)
        .integer("max-diff-bytes", s.codeReview.maxDiffBytes)
        .integer("max-changed-files", s.codeReview.maxChangedFiles)
        .end();
    w.begin("remote-agent")
        .integer("heartbeat-timeout-seconds", s.remoteAgent.heartbeatTimeoutSeconds)
        .integer("command-poll-timeout-seconds", s.remoteAgent.commandPollTimeoutSeconds)
        .integer("dispatch-lease-seconds", s.remoteAgent.dispatchLeaseSeconds)
        .end();
    const auto& d = s.database;
    w.begin("database").text("db-type", d.dbType);
    if (!d.sqlitePath.empty()) w.text("sqlite-path", d.sqlitePath);
    w.text("host", d.host)
        .text("port", d.port)
        .text("db-name", d.dbName)
        .text("username", d.username)
        .text("password", d.password)
        .text("config", d.config)
        .integer("max-idle-conns", d.maxIdleConns)
        .integer("max-open-conns", d.maxOpenConns)
        .text("log-mode", d.logMode)
        .end();
    return w.str();
}

}  // namespace

std::string secureRandomString(std::size_t n) { return toolkit::base64RawUrlEncode(toolkit::randomBytes(n)); }

SetupConfig buildConfig(const Request& r) {
    auto keys = toolkit::generateRsaKeyPair(2048);
    std::string signingKey = secureRandomString(48);
    std::string aesKey = secureRandomString(32);
    std::string encryptionKey = secureRandomString(48);

    SetupConfig c;
    c.version = r.version;
    auto& sys = c.server.system;
    sys.port = r.port;
    sys.node = 0;
    sys.version = r.version;
    sys.dbType = r.dbType;
    sys.aesKey = aesKey;
    sys.sessionCron = "*/5 * * * *";
    sys.printRoute = r.printRoute;
    sys.enableSwagger = r.enableSwagger;
    sys.allowOrigins = r.allowOrigins;

    auto& jwt = c.server.jwt;
    jwt.signingKey = signingKey;
    jwt.expiresTime = 30;
    jwt.checkIp = false;
    jwt.privateKey = toolkit::base64StdEncode(keys.privateKeyDer);
    jwt.publicKey = keys.publicKeyBase64;

    auto& ai = c.server.ai;
    ai.encryptionKey = encryptionKey;
    ai.logQueueSize = 2048;
    ai.logBatchSize = 100;
    ai.logFlushIntervalMs = 1000;

    auto& cr = c.server.codeReview;
    cr.workerCount = 2;
    cr.queueSize = 128;
    cr.gitTimeoutSec = 120;
    cr.aiTimeoutSec = 180;
    cr.maxDiffBytes = 524288;
    cr.maxChangedFiles = 200;

    auto& ra = c.server.remoteAgent;
    ra.heartbeatTimeoutSeconds = 30;
    ra.commandPollTimeoutSeconds = 25;
    ra.dispatchLeaseSeconds = 30;

    auto& db = c.server.database;
    db.dbType = r.dbType;
    db.sqlitePath = r.sqlitePath;
    if (r.dbType != "sqlite") {
        db.host = r.host;
        db.port = r.databasePort;
        db.dbName = r.dbName;
        db.username = r.username;
        db.password = r.password;
        db.config = r.dbConfig;
    }
    db.maxIdleConns = r.maxIdleConns;
    db.maxOpenConns = r.maxOpenConns;
    db.logMode = r.logMode;
    return c;
}

std::string renderConfig(const SetupConfig& config) { return renderYaml(config); }

void writeSetupLoggerConfig(const std::string& path) {
    const auto dir = std::filesystem::path(path).parent_path();
    if (int err = makeDirectories(dir)) fail("创建日志配置目录", errnoText(err));
    int err = 0;
    if (examine(path, err) == Target::HasContent) return;
    if (err) fail("检查日志配置文件", errnoText(err));

    TempFile temp(dir, ".dorvex-logger-");
    if (temp.openError()) fail("创建临时日志配置", errnoText(temp.openError()));
    if (int e = temp.write(0644, kLoggerJson)) fail("写入日志配置", errnoText(e));
    if (int e = temp.close()) fail("关闭日志配置文件", errnoText(e));

    // A file that another process filled meanwhile is kept; that is success too.
    place(temp, path, "替换空日志配置文件", "保存日志配置");
}

void writeSetupConfig(const std::string& absolutePath, const SetupConfig& config) {
    std::string yaml;
    try {
        yaml = renderYaml(config);
    } catch (const std::exception& e) {
        fail("生成配置", e.what());
    }
    const auto dir = std::filesystem::path(absolutePath).parent_path();
    if (int err = makeDirectories(dir)) fail("创建配置目录", errnoText(err));
    int err = 0;
    if (examine(absolutePath, err) == Target::HasContent) throw Error("配置文件已存在，拒绝覆盖");
    if (err) fail("检查配置文件", errnoText(err));

    TempFile temp(dir, ".dorvex-config-");
    if (temp.openError()) fail("创建临时配置", errnoText(temp.openError()));
    if (int e = temp.write(0600, yaml)) fail("写入配置", errnoText(e));
    if (int e = temp.close()) fail("关闭配置文件", errnoText(e));

    if (place(temp, absolutePath, "替换空配置文件", "保存配置") == Placed::TargetHasContent)
        throw Error("配置文件已存在，拒绝覆盖");
}

}  // namespace dv::initialize::setup
