/*
 * Reads a file to its end into a string, and turns system errors into dv::Error messages worded by
 * errnoText.
 */
#include "toolkit/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"

namespace dv::toolkit {

std::string errnoText(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf.
    std::string text = strerror_r(err, buf, sizeof buf);
    // "Permission denied" becomes "permission denied"; a second capital, as in an acronym, keeps
    // the first.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("open " + path + ": " + errnoText(errno));
    struct stat st{};
    // Opening a directory for reading succeeds, so it is told apart here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error("read " + path + ": is a directory");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            throw Error("read " + path + ": " + errnoText(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace dv::toolkit
