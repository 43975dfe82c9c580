/*
 * Appends log lines to one file under mu_, opening it lazily on the first write and renaming it
 * aside when the next line would not fit. A rotation then takes millMu_ while mu_ is still held,
 * so code holding millMu_ must not go on to take mu_. The worker thread it wakes shares only a few
 * flags with the writers: each pass lists the directory again and works from the time stamps in
 * the file names. File errors become text on standard error and are not thrown to the caller.
 */
#include "core/log_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "toolkit/fs.h"
#include "toolkit/thread_name.h"
#include "toolkit/time.h"

namespace dv::log {

namespace {

// parseStamp spells out this same layout and a fixed length of 23, so the two must change
// together, or older backups stop being recognised.
constexpr const char* kStampFormat = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"

// Called from writing threads and from the worker, hence localtime_r with its own buffer. The line
// is built whole and handed over in one fwrite.
void reportError(const std::string& what) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " write error: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Uses lstat, so a dangling symbolic link also counts as a taken name.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates missing parents first by recursing on the part before the last slash; the recursion ends
// at an existing directory, at the root or at a name without a slash.
bool mkdirAll(const std::string& dir, std::string& err) {
    if (dir.empty() || dir == "." || dir == "/") return true;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        err = "mkdir " + dir + ": not a directory";
        return false;
    }
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !mkdirAll(dir.substr(0, slash), err)) return false;
    // EEXIST is accepted because another thread or process may create the directory between the
    // stat above and this call.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        err = "can't make directories for new logfile: mkdir " + dir + ": " + toolkit::errnoText(errno);
        return false;
    }
    return true;
}

// Works in UTC, as parseStamp does with timegm, so a stamp survives the round trip whatever the
// local zone. For example, 1700000000123 gives "2023-11-14T22-13-20.123".
std::string formatStamp(int64_t millis) {
    std::time_t secs = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, kStampFormat, &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis % 1000));
    return buf;
}

// Milliseconds of a "YYYY-MM-DDTHH-MM-SS.mmm" stamp, or -1.
int64_t parseStamp(std::string_view s) {
    if (s.size() != 23) return -1;
    std::tm tm{};
    int ms = 0;
    std::string text(s);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Replaces src by a compressed dst. The source is deleted only after the compressed file has been
// closed without error, so a failure before that leaves the log intact.
bool gzipFile(const std::string& src, const std::string& dst, std::string& err) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = "failed to open log file: " + toolkit::errnoText(errno);
        return false;
    }
    struct stat st{};
    ::fstat(in, &st);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        err = "failed to open compressed log file: " + toolkit::errnoText(errno);
        ::close(in);
        return false;
    }
    gzFile gz = gzdopen(out, "wb");
    bool ok = gz != nullptr;
    char buf[1 << 16];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = "failed to read log file: " + toolkit::errnoText(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            err = "failed to compress log file";
            ok = false;
        }
    }
    // gzclose flushes the remaining data and also closes the descriptor, so out is closed directly
    // only when gzdopen failed. Its result matters: a full disk may show up only at this flush.
    if (gz) {
        if (gzclose(gz) != Z_OK && ok) {
            err = "failed to close compressed log file";
            ok = false;
        }
    } else {
        ::close(out);
        err = "failed to compress log file";
    }
    ::close(in);
    if (!ok) {
        ::unlink(dst.c_str());
        return false;
    }
    if (::unlink(src.c_str()) != 0) {
        err = "failed to delete log file: " + toolkit::errnoText(errno);
        return false;
    }
    return true;
}

}  // namespace

// Splits the path into the parts backup names are built from: "logs/app.log" gives "logs", "app"
// and ".log". A leading dot does not start an extension, so ".app" is all prefix.
RotatingFile::RotatingFile(FileOptions options) : opt_(std::move(options)) {
    auto slash = opt_.path.find_last_of('/');
    std::string base = slash == std::string::npos ? opt_.path : opt_.path.substr(slash + 1);
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : opt_.path.substr(0, slash));
    auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        prefix_ = base;
    } else {
        prefix_ = base.substr(0, dot);
        ext_ = base.substr(dot);
    }
}

// A pass already requested still runs before the join returns, so destruction can take as long as
// compressing the remaining backups.
RotatingFile::~RotatingFile() {
    {
        std::lock_guard lock(millMu_);
        stopping_ = true;
    }
    millCv_.notify_all();
    if (mill_.joinable()) mill_.join();
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::write(std::string_view data) {
    std::string err;
    bool ok;
    {
        std::lock_guard lock(mu_);
        ok = writeLocked(data, err);
    }
    // Reported after mu_ is released, so a slow standard error does not hold up other writers.
    if (!ok) reportError(err);
}

bool RotatingFile::writeLocked(std::string_view data, std::string& err) {
    const auto len = static_cast<int64_t>(data.size());
    // Such a line would not fit even in an empty file, so it is refused before anything is opened
    // or rotated.
    if (len > opt_.maxSizeBytes) {
        err = "write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(opt_.maxSizeBytes);
        return false;
    }
    if (fd_ < 0 && !openExistingOrNew(data.size(), err)) return false;
    // A file may be filled exactly: with a limit of 100 and 90 bytes present, 10 more stay and 11
    // rotate. One rotation is enough, since size_ is then 0 and the length was checked above.
    if (size_ + len > opt_.maxSizeBytes && !rotate(err)) return false;
    size_t done = 0;
    // A write may accept only part of the data, so the loop continues from where it stopped.
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = "write " + opt_.path + ": " + toolkit::errnoText(errno);
            // Start over with a fresh open next time: the file may be gone.
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        done += static_cast<size_t>(n);
        size_ += n;
    }
    return true;
}

bool RotatingFile::openExistingOrNew(size_t writeLen, std::string& err) {
    if (!mkdirAll(dir_, err)) return false;
    struct stat st{};
    if (::stat(opt_.path.c_str(), &st) != 0) return openNew(err);
    // Bytes left by an earlier run count towards the limit, so a nearly full file is rotated
    // before its first new line.
    if (st.st_size + static_cast<int64_t>(writeLen) > opt_.maxSizeBytes) return rotate(err);
    int fd = ::open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return openNew(err);  // unreadable leftovers are moved aside
    fd_ = fd;
    size_ = st.st_size;
    return true;
}

// Expects no open descriptor. A file already at the path is renamed to a backup name, and its
// permission bits carry over to the new one.
bool RotatingFile::openNew(std::string& err) {
    if (!mkdirAll(dir_, err)) return false;
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(opt_.path.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
        std::string backup = backupName();
        if (::rename(opt_.path.c_str(), backup.c_str()) != 0) {
            err = "can't rename log file: " + toolkit::errnoText(errno);
            return false;
        }
    }
    int fd = ::open(opt_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        err = "can't open new logfile: open " + opt_.path + ": " + toolkit::errnoText(errno);
        return false;
    }
    fd_ = fd;
    size_ = 0;
    return true;
}

// The descriptor is closed and cleared first, so if openNew fails the next write tries to open the
// file again.
bool RotatingFile::rotate(std::string& err) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!openNew(err)) return false;
    requestMill();
    return true;
}

std::string RotatingFile::backupName() {
    // Stamps strictly increase, so that several rotations within one
    // millisecond neither share a name nor reuse one the clean-up just freed.
    int64_t ms = std::max(toolkit::getNowUnixMilli(), lastBackupMs_ + 1);
    for (;; ++ms) {
        std::string name = dir_ + "/" + prefix_ + "-" + formatStamp(ms) + ext_;
        // The ".gz" name is checked too, because the backup would later be compressed to it.
        if (!exists(name) && !exists(name + ".gz")) {
            lastBackupMs_ = ms;
            return name;
        }
    }
}

// Starts the worker on first use. Requests made before it wakes merge into one pass, which is
// enough because the pass looks at the whole directory.
void RotatingFile::requestMill() {
    {
        std::lock_guard lock(millMu_);
        millPending_ = true;
        if (!mill_.joinable()) mill_ = std::thread([this] {
            toolkit::nameThisThread("dv-log-mill");
            millLoop();
        });
    }
    millCv_.notify_all();
}

void RotatingFile::millLoop() {
    std::unique_lock lock(millMu_);
    for (;;) {
        millCv_.wait(lock, [&] { return millPending_ || stopping_; });
        // Pending work is tested before stopping, so a shutdown does not drop it.
        if (!millPending_) return;
        // Cleared before the pass, so a rotation during it sets the flag again and causes another
        // pass.
        millPending_ = false;
        millBusy_ = true;
        // Released while files are compressed, otherwise a writer that rotates would block in
        // requestMill.
        lock.unlock();
        millOnce();
        lock.lock();
        millBusy_ = false;
        millCv_.notify_all();
    }
}

void RotatingFile::sync() {
    std::unique_lock lock(millMu_);
    // Without a worker no rotation has been requested, so there is nothing to wait for.
    millCv_.wait(lock, [&] { return (!millPending_ && !millBusy_) || !mill_.joinable(); });
}

void RotatingFile::millOnce() {
    struct Backup {
        std::string name;
        int64_t stamp;
        bool compressed;
    };
    std::vector<Backup> files;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) {
        reportError("can't read log file directory: " + toolkit::errnoText(errno));
        return;
    }
    const std::string head = prefix_ + "-";
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The active file lacks the hyphen after the prefix, so it is not picked up here.
        if (name.rfind(head, 0) != 0) continue;
        bool compressed = false;
        std::string rest = name.substr(head.size());
        if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) {
            compressed = true;
            rest.resize(rest.size() - 3);
        }
        if (rest.size() < ext_.size() || rest.compare(rest.size() - ext_.size(), ext_.size(), ext_) != 0) continue;
        int64_t stamp = parseStamp(std::string_view(rest).substr(0, rest.size() - ext_.size()));
        // Files that merely share the prefix, such as "app-notes.log", have no valid stamp and are
        // left alone.
        if (stamp < 0) continue;
        files.push_back({dir_ + "/" + name, stamp, compressed});
    }
    ::closedir(d);
    // Newest first, so the count limit below keeps the most recent backups.
    std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });

    std::vector<Backup> keep, remove;
    if (opt_.maxBackups > 0) {
        // A plain file and its compressed copy count once.
        std::vector<std::string> seen;
        for (auto& f : files) {
            std::string base = f.compressed ? f.name.substr(0, f.name.size() - 3) : f.name;
            if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
            (static_cast<int>(seen.size()) > opt_.maxBackups ? remove : keep).push_back(f);
        }
        files = keep;
        keep.clear();
    }
    if (opt_.maxAgeDays > 0) {
        // Age runs from the rotation time in the name, not the file's modification time. The
        // product needs 64 bits: 30 days are 2,592,000,000 ms, beyond a 32-bit int.
        int64_t cutoff = toolkit::getNowUnixMilli() - static_cast<int64_t>(opt_.maxAgeDays) * 24 * 3600 * 1000;
        for (auto& f : files) (f.stamp < cutoff ? remove : keep).push_back(f);
        files = keep;
    }
    for (auto& f : remove)
        if (::unlink(f.name.c_str()) != 0 && errno != ENOENT)
            reportError("failed to remove old log file: " + toolkit::errnoText(errno));
    if (opt_.compress) {
        // Only survivors of both limits remain in files, so no time goes into compressing a backup
        // about to be removed.
        for (auto& f : files) {
            if (f.compressed || exists(f.name + ".gz")) continue;
            std::string err;
            if (!gzipFile(f.name, f.name + ".gz", err)) reportError(err);
        }
    }
}

}  // namespace dv::log
