#pragma once
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/context.h"
#include "core/http/embedded.h"

namespace dv::http {

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mimeType(std::string_view path);

// A read-only tree of files held in memory.
class FileSet {
public:
    struct File {
        std::string_view data;
        std::string_view mime;
        // The same bytes compressed at build time; empty when not worth it.
        std::string_view gzip;
        std::string_view brotli;
        std::string etag;  // of the identity bytes, quoted
    };
    FileSet() = default;
    explicit FileSet(std::span<const EmbeddedFile> files);
    // With the compressed forms of some of the files, under the same paths.
    FileSet(std::span<const EmbeddedFile> files, std::span<const EmbeddedFile> gzip,
            std::span<const EmbeddedFile> brotli);
    void add(std::string_view path, std::string_view data, std::string_view gzip = {}, std::string_view brotli = {});

    const File* find(std::string_view path) const;
    bool isDirectory(std::string_view path) const;
    // Entries directly below a directory; sub-directories end with "/".
    std::vector<std::string> list(std::string_view dir) const;
    bool empty() const { return files_.empty(); }

private:
    std::map<std::string, File, std::less<>> files_;
    std::set<std::string, std::less<>> dirs_;
};

struct StaticOptions {
    std::string index = "index.html";         // a directory's page
    std::string notFoundFile = "index.html";  // sent for a path naming nothing ("" passes on)
    bool browse = true;                       // list a directory without an index page
    int maxAge = 3600;                        // Cache-Control max-age for GET
    // Files below this directory ("assets") are named by their content: they
    // are cached for a year as immutable. The others are sent with an ETag
    // and answered 304 when it matches, and the index page is never cached.
    // Empty keeps max-age for every file.
    std::string immutableDir;
};

// Serves the set under `mount` for GET and HEAD; other methods, and paths
// outside the mount, go on to the next handler. Lookups never leave the set.
// A file with a compressed form is sent in the best coding the client's
// Accept-Encoding takes (brotli, then gzip), with "Vary: Accept-Encoding".
Handler serveStatic(std::shared_ptr<const FileSet> files, std::string mount, StaticOptions options = {});

}  // namespace dv::http
