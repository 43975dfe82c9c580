#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"

namespace dv::log {

// A log file rotated by size. When the next write would take the file past
// the limit, the file is renamed to "<name>-<UTC time>.<ext>" and a new one is
// started; a background task then gzips rotated files and removes those
// beyond the count and age limits. Write failures are reported on standard
// error ("write error: ...") and the entry is lost.
class RotatingFile {
public:
    explicit RotatingFile(FileOptions options);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void write(std::string_view data);
    // Waits until pending compression and clean-up have finished.
    void sync();

private:
    bool writeLocked(std::string_view data, std::string& err);
    bool openExistingOrNew(size_t writeLen, std::string& err);
    bool openNew(std::string& err);
    bool rotate(std::string& err);
    std::string backupName();
    void requestMill();
    void millLoop();
    void millOnce();

    FileOptions opt_;
    std::string dir_, prefix_, ext_;
    std::mutex mu_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t lastBackupMs_ = 0;

    std::mutex millMu_;
    std::condition_variable millCv_;
    bool millPending_ = false;
    bool millBusy_ = false;
    bool stopping_ = false;
    std::thread mill_;
};

}  // namespace dv::log
