#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace dv::config {

// Reads the configuration file (YAML whatever its extension), merges it with
// the defaults and the "DORVEX_" environment overrides, and watches the
// file's directory for changes.
class Loader {
public:
    explicit Loader(std::string path);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Reads and parses the file; on failure throws dv::Error with the reason
    // and keeps the previous contents.
    void read();
    // The merged settings decoded over `base`: each key that the file or the
    // defaults hold takes the environment's value when its variable is set
    // and not empty, else the file's, else the default; other fields keep
    // their value in `base`. A value that does not convert leaves its field
    // as it was and is reported in `errors`.
    Server decode(const Server& base, std::string* errors = nullptr) const;

    // Starts the watcher thread; `onChange` runs on it after each change of
    // the file (already read again when readable). Watching ends when the file
    // is removed or stop() is called.
    void watch(std::function<void()> onChange);
    void stop();
    bool watching() const;
    const std::string& path() const { return path_; }

private:
    struct State;
    std::string path_;
    std::unique_ptr<State> state_;
};

// The process-wide load: prints the path in use, reads the file (throws
// dv::Error "Fatal error config file: <reason> \n"), decodes it, refuses a
// node number outside 0..1023 (throws dv::Error), publishes the record and
// starts the watcher, which decodes again and publishes after every change,
// printing "config file changed: <path>".
void loadConfig(const std::string& path);

// The environment variable of a key: "DORVEX_" and the key in upper case
// with "." and "-" turned into "_".
std::string envName(const std::string& key);

}  // namespace dv::config
