// Opening the wizard's address in the desktop's default browser.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "initialize/setup/setup.h"

namespace dv::initialize::setup {
namespace {
#ifndef _WIN32
// The absolute path of `name` on PATH, or "" when it is not installed.
std::string findExecutable(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}
#endif
}  // namespace

void openBrowser(const std::string& url) {
    const char* off = std::getenv("DORVEX_NO_BROWSER");
    if (off && std::strcmp(off, "1") == 0) return;
#ifdef _WIN32
    // Started without waiting; a failure only means the user opens the address.
    _spawnlp(_P_NOWAIT, "rundll32", "rundll32", "url.dll,FileProtocolHandler", url.c_str(), nullptr);
#else
#ifdef __APPLE__
    std::string opener = findExecutable("open");
#else
    std::string opener = findExecutable("xdg-open");
#endif
    if (opener.empty()) return;
    // The address goes as one argument, never through a shell. The opener's
    // own chatter stays off the console that shows the wizard's address.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = opener;
    char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Reaped in the background so that no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
#endif
}

}  // namespace dv::initialize::setup
