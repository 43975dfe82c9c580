#pragma once
// Child processes run from an argument array, never through a shell, with
// their output collected in memory and their whole process group killed when
// the caller's context ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "llm/context.h"

namespace dv::toolkit {

struct ProcessCaps {
    size_t maxStdout = SIZE_MAX;   // bytes of standard output kept; the rest is read and dropped
    size_t maxStderr = 64 * 1024;  // the same for standard error
};

struct ProcessResult {
    std::string startError;     // set when the program never ran
    int exitCode = -1;          // when it exited
    int signal = 0;             // when a signal ended it
    bool contextEnded = false;  // killed because the context ended (deadline or cancel)
    bool contextExpired = false;
    std::string out;
    std::string err;
    bool outTruncated = false;  // standard output was longer than its cap

    bool ok() const { return startError.empty() && !contextEnded && signal == 0 && exitCode == 0; }
    // "exit status 128", "signal: killed", "context deadline exceeded",
    // "context canceled", or the start error; empty when ok().
    std::string errorText() const;
};

// Runs argv[0] (looked up in the PATH of `env`, else of this process, when it
// has no "/") in `dir` (empty: the current one) with exactly `env` as its
// environment and /dev/null as its standard input. Standard output and error
// are drained together, so neither pipe can fill and stall the child. The
// child leads its own process group and gets SIGKILL when the forking thread
// dies; when `ctx` ends the whole group is killed and reaped before this
// returns. Safe to call from many threads at once.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, const llm::Context& ctx, const ProcessCaps& caps = {});

}  // namespace dv::toolkit
