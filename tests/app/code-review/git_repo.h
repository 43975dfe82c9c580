#pragma once
// A work repository for the code review's tests and benches, made with git
// itself, with a fixed identity and no configuration of the machine's user.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/context.h"
#include "test_util.h"
#include "toolkit/process.h"

namespace dv::test {

class Repo {
public:
    Repo(std::string dir, std::string home) : dir_(std::move(dir)) {
        env_ = {std::string("PATH=") + std::getenv("PATH"), "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
                "GIT_AUTHOR_NAME=Dorvex Test", "GIT_AUTHOR_EMAIL=test@example.com",
                "GIT_COMMITTER_NAME=Dorvex Test", "GIT_COMMITTER_EMAIL=test@example.com",
                "GIT_AUTHOR_DATE=1700000000 +0000", "GIT_COMMITTER_DATE=1700000000 +0000"};
        std::filesystem::create_directories(dir_);
        git({"init", "--quiet"});
    }
    const std::string& dir() const { return dir_; }
    std::string url() const { return "file://" + dir_; }

    std::string git(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = toolkit::runProcess(argv, dir_, env_, llm::Context());
        if (!r.ok()) throw std::runtime_error("git " + args[0] + ": " + r.err + r.errorText());
        return r.out;
    }
    // Writes the files, commits everything (an empty commit when nothing
    // changed) and answers the new commit.
    std::string commit(const std::map<std::string, std::string>& files, const std::string& message = "change") const {
        for (const auto& [name, content] : files) {
            std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
            writeFile(dir_ + "/" + name, content);
        }
        git({"add", "-A"});
        git({"commit", "--quiet", "--allow-empty", "-m", message});
        return head();
    }
    std::string head() const {
        std::string sha = git({"rev-parse", "HEAD"});
        return sha.substr(0, sha.find('\n'));
    }
    void detach(const std::string& sha) const { git({"checkout", "--quiet", "--detach", sha}); }

private:
    std::string dir_;
    std::vector<std::string> env_;
};

}  // namespace dv::test
