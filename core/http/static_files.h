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
    };
    FileSet() = default;
    explicit FileSet(std::span<const EmbeddedFile> files);
    void add(std::string_view path, std::string_view data);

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
};

// Serves the set under `mount` for GET and HEAD; other methods, and paths
// outside the mount, go on to the next handler. Lookups never leave the set.
Handler serveStatic(std::shared_ptr<const FileSet> files, std::string mount, StaticOptions options = {});

}  // namespace dv::http
