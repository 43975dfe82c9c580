// Calls through real proxies: tinyproxy (HTTP forwarding and CONNECT with
// basic authentication) and microsocks (SOCKS5 with user and password).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "llm/http_client.h"
#include "support/fake_upstream.h"
#include "support/eventually.h"

using namespace dv::llm;
using dv::test::FakeUpstream;
using dv::test::RecordedRequest;
using dv::test::Reply;
using namespace std::chrono_literals;

namespace {

// Looks in fixed directories rather than PATH and returns the first executable match, or an empty
// string. The full path matters because execv does no search of its own.
std::string findBinary(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Only the exact value "true" counts; an unset variable or "1" does not.
bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Binds to port 0 on loopback so that the kernel picks a port, then reads the number back with
// getsockname. The socket is closed before returning so that the proxy can bind the port itself.
// The result is 0 when the family is unavailable or a call fails.
int freePort(int family = AF_INET) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int port = 0;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin6_port);
    }
    ::close(fd);
    return port;
}

// A colon in the host selects IPv6. The host must be a numeric address, since inet_pton does not
// resolve names.
bool canConnect(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    bool ok;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

// A proxy process started for one test and stopped at its end.
class ProxyProcess {
public:
    ProxyProcess(const std::vector<std::string>& argv, const std::string& host, int port,
                 const std::filesystem::path& log) {
        // The child becomes the proxy, while the parent goes on to wait for its port.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Standard output and error go to the log file, keeping proxy messages out of the test
            // output. If the file cannot be opened, the proxy still starts with the inherited
            // streams.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // execv wants mutable pointers and a closing null. The strings stay alive in the
            // child's copy of memory until the program is replaced. If execv fails, _exit ends the
            // child without running the exit handlers inherited from the test process.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Polls until the port accepts a connection, for up to 2 seconds. A proxy that never
        // started leaves ready_ false, so tests must assert ready() before sending anything.
        ready_ = dv::test::eventually([&] { return canConnect(host, port); }, 2s);
    }
    ~ProxyProcess() {
        // The guard matters: after a failed fork pid_ is -1, and kill(-1, ...) would signal every
        // process the user may signal. waitpid then reaps the child, so no zombie remains and the
        // proxy has ended before the test goes on.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Gives each test its own scratch directory and a controlled no_proxy variable, and puts the
// environment back afterwards.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs from sharing configuration and log
        // files.
        dir_ = std::filesystem::temp_directory_path() / ("dorvex-proxy-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // Proxied calls must ignore the proxy exceptions of the environment.
        const char* old = std::getenv("no_proxy");
        // nullopt records that the variable was unset, which differs from set but empty; TearDown
        // relies on this to choose between setenv and unsetenv.
        savedNoProxy_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    }
    void TearDown() override {
        if (savedNoProxy_) ::setenv("no_proxy", savedNoProxy_->c_str(), 1);
        else ::unsetenv("no_proxy");
        // With an error_code, remove_all reports failure without throwing, so clean-up problems do
        // not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A missing program is a failure in CI but only a notice elsewhere. The empty result tells the
    // test to skip; GTEST_SKIP has to stand in the test body because it returns only from the
    // function it is in.
    std::string binary(const std::string& name) {
        std::string p = findBinary(name);
        if (p.empty()) {
            if (inCI()) ADD_FAILURE() << name << " is not installed (scripts/deps.sh lists it)";
            std::fprintf(stderr, "*** SKIPPING: %s is not installed ***\n", name.c_str());
        }
        return p;
    }

    std::filesystem::path dir_;
    std::optional<std::string> savedNoProxy_;
};

HttpRequest get(const FakeUpstream& f) {
    HttpRequest r;
    r.url = f.url() + "/via-proxy";
    return r;
}

// Echoes the X-Who header, so the body proves that this very request reached the upstream and its
// answer came back.
Reply ok(const RecordedRequest& r) { return Reply::text(200, "hello " + r.header("X-Who")); }

}  // namespace

TEST_F(ProxyTest, Socks5WithCredentials) {
    std::string bin = binary("microsocks");
    if (bin.empty()) GTEST_SKIP() << "microsocks missing";
    FakeUpstream fake(ok);
    int port = freePort();
    // The password contains "@" and ":", which are separators in a URL's user part, so it only
    // works if it arrives intact. Declared after the upstream, the proxy is destroyed first, and
    // both are gone before TearDown removes the directory.
    ProxyProcess proxy({bin, "-u", "user", "-P", "p@ss:word", "-p", std::to_string(port), "-i", "127.0.0.1"},
                       "127.0.0.1", port, dir_ / "microsocks.log");
    ASSERT_TRUE(proxy.ready());

    HttpClientOptions opts;
    opts.proxy = ProxyConfig{"socks5", "127.0.0.1", port, "user", "p@ss:word"};
    HttpRequest req = get(fake);
    req.headers = {{"X-Who", "socks"}};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(HttpClient(opts).send(req).body, "hello socks");
    // No keep-alive through a proxy: every call opens its own connection.
    EXPECT_EQ(fake.connections(), 2);

    // The proxy refuses a wrong password, so the credentials did reach it.
    opts.proxy->password = "wrong";
    EXPECT_THROW(HttpClient(opts).send(req), TransportError);
    opts.proxy->username.clear();
    EXPECT_THROW(HttpClient(opts).send(req), TransportError);
    // Still the two successful calls from the loop: neither refused attempt reached the upstream.
    EXPECT_EQ(fake.requestCount(), 2u);
}

TEST_F(ProxyTest, Socks5OnAnIPv6Host) {
    std::string bin = binary("microsocks");
    if (bin.empty()) GTEST_SKIP() << "microsocks missing";
    int port = freePort(AF_INET6);
    // Port 0 means that binding to ::1 failed, so the machine cannot run this test.
    if (port == 0) GTEST_SKIP() << "no IPv6 loopback";
    FakeUpstream fake(ok);
    ProxyProcess proxy({bin, "-u", "u6", "-P", "p6", "-p", std::to_string(port), "-i", "::1"}, "::1", port,
                       dir_ / "microsocks.log");
    ASSERT_TRUE(proxy.ready());
    HttpClientOptions opts;
    opts.proxy = ProxyConfig{"socks5", "::1", port, "u6", "p6"};
    HttpRequest req = get(fake);
    req.headers = {{"X-Who", "v6"}};
    EXPECT_EQ(HttpClient(opts).send(req).body, "hello v6");
}

// Runs the same upstream through both HTTP proxy modes, plain forwarding and a CONNECT tunnel,
// first with good credentials and then with bad ones.
TEST_F(ProxyTest, HttpProxyWithBasicAuthForwardingAndConnect) {
    std::string bin = binary("tinyproxy");
    if (bin.empty()) GTEST_SKIP() << "tinyproxy missing";
    FakeUpstream fake(ok);
    int port = freePort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the proxy reads it. ConnectPort permits tunnels to the upstream's port.
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\n"
                                           << "Listen 127.0.0.1\n"
                                           << "Timeout 30\n"
                                           << "MaxClients 20\n"
                                           << "Allow 127.0.0.1\n"
                                           << "BasicAuth proxyuser s3cret\n"
                                           << "ConnectPort " << fake.port() << "\n"
                                           << "LogLevel Info\n";
    // -d keeps tinyproxy in the foreground, so pid_ stays the process to stop.
    ProxyProcess proxy({bin, "-d", "-c", (dir_ / "tinyproxy.conf").string()}, "127.0.0.1", port,
                       dir_ / "tinyproxy.log");
    ASSERT_TRUE(proxy.ready());

    HttpClientOptions opts;
    opts.proxy = ProxyConfig{"http", "127.0.0.1", port, "proxyuser", "s3cret"};
    HttpRequest req = get(fake);
    req.headers = {{"X-Who", "forward"}};
    EXPECT_EQ(HttpClient(opts).send(req).body, "hello forward");

    opts.proxyTunnel = true;  // CONNECT, as for every HTTPS upstream
    req.headers = {{"X-Who", "tunnel"}};
    EXPECT_EQ(HttpClient(opts).send(req).body, "hello tunnel");
    EXPECT_EQ(fake.requestCount(), 2u);
    EXPECT_EQ(fake.connections(), 2);
    // The last request came through the tunnel; the proxy credentials must not travel on to the
    // upstream.
    EXPECT_EQ(fake.last().header("Proxy-Authorization"), "");

    // Wrong or missing credentials: the proxy answers itself (forwarding)
    // or refuses the tunnel; nothing reaches the upstream.
    opts.proxy->password = "nope";
    opts.proxyTunnel = false;
    // When forwarding, the refusal is an ordinary HTTP response, so send returns a status instead
    // of throwing.
    int refused = HttpClient(opts).send(req).status;
    EXPECT_TRUE(refused == 401 || refused == 407) << refused;
    opts.proxy->username.clear();
    EXPECT_EQ(HttpClient(opts).send(req).status, 407);
    // The user name is back but the password is still "nope", so this tunnel is refused for a
    // wrong password. No response from the upstream exists then, hence the exception.
    opts.proxy->username = "proxyuser";
    opts.proxyTunnel = true;
    EXPECT_THROW(HttpClient(opts).send(req), TransportError);
    EXPECT_EQ(fake.requestCount(), 2u);
}
