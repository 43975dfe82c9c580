/*
 * Answers GET and HEAD requests from a set of embedded files held in memory. A FileSet is filled
 * once, each file getting its MIME type, ETag, optional compressed variants and parent directories
 * worked out up front. The handler then strips the mount, normalises the rest into a relative path
 * and tries an exact file, a directory's index, a generated listing and a fallback file, in that
 * order. Requests it cannot answer go on to the next handler, so it can sit in front of other
 * routes.
 */
#include "core/http/static_files.h"

#include <cstdint>
#include <cstdio>

#include "core/http/form.h"
#include "toolkit/strings.h"

namespace dv::http {

namespace {
struct MimeEntry {
    std::string_view ext, type;
};
// Extensions must be lower case here, since mimeType lowers only the path's side before comparing.
// The search is linear and the first match wins.
constexpr MimeEntry kMime[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"md", "text/markdown; charset=utf-8"},
};

// Both kinds of quote are replaced, so the result fits inside an attribute value as well as in
// text. Input is taken as raw text: an "&amp;" already in it becomes "&amp;amp;".
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Encodes segment by segment so that the slashes between them stay separators: "a b/c" becomes
// "a%20b/c". A leading or trailing slash survives too.
std::string encodePath(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        auto slash = path.find('/');
        out += percentEncode(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Decoded path below the mount, without leading or trailing "/"; "." and
// ".." segments resolved inside the tree. Nothing for malformed escapes.
std::optional<std::string> relativePath(std::string_view raw) {
    // Decoding comes before splitting, so an escaped slash separates segments and an escaped ".."
    // is resolved like a plain one. Splitting first would let either slip through into the lookup
    // key.
    auto decoded = percentDecode(raw, false);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    // These views point into decoded, which has to outlive them until the result is joined below.
    std::vector<std::string_view> parts;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the root there is nothing to pop and the ".." is dropped: "/a/./b/../c/" gives
            // "a/c", and "/../../x" gives "x".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(p);
    }
    return out;
}

// A strong validator of the file's bytes: 64-bit FNV-1a and the length.
std::string etagOf(std::string_view data) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The longest tag is two quotes, 16 hash digits, a dash and 16 length digits for a 64-bit
    // size, 35 characters and the terminator, so 48 bytes never truncate it.
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%016llx-%zx\"", static_cast<unsigned long long>(h), data.size());
    return buf;
}

// Whether Accept-Encoding takes `coding` (a q of 0 refuses it; "*" counts).
bool accepts(std::string_view header, std::string_view coding) {
    // The wildcard is only remembered, as a later item naming the coding outranks it. For "gzip",
    // the header "*;q=0, gzip" gives true and "gzip;q=0, *" gives false. An empty header gives
    // false.
    bool star = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = toolkit::trimOws(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view name = toolkit::trimOws(item.substr(0, semi));
        bool refused = false;
        if (semi != std::string_view::npos) {
            std::string_view param = toolkit::trimOws(item.substr(semi + 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string_view q = param.substr(2);
                // Zero is recognised by its characters, without parsing a number: "0" and "0.000"
                // hold nothing but zeros and dots, while "0.5" does not. Nonzero weights are not
                // ranked against each other.
                refused = q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (iequals(name, coding)) return !refused;
        if (name == "*") star = !refused;
    }
    return star;
}

// Whether If-None-Match names `etag` (or is "*"); weak tags compare too.
bool etagMatches(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = toolkit::trimOws(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item == "*") return true;
        // Dropping the weak prefix from the client's tag lets W/"x" match "x", the weak comparison
        // that If-None-Match calls for. Splitting at commas works because tags from etagOf contain
        // none.
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == etag) return true;
    }
    return false;
}
}  // namespace

std::string_view mimeType(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory name: in "v1.2/readme" the dot is at 2
    // and the slash at 4, so the file has no extension and gets the generic type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto ext = toolkit::asciiLower(path.substr(dot + 1));
    for (const auto& m : kMime)
        if (m.ext == ext) return m.type;
    return "application/octet-stream";
}

FileSet::FileSet(std::span<const EmbeddedFile> files) {
    for (const auto& f : files) add(f.path, f.data);
}

FileSet::FileSet(std::span<const EmbeddedFile> files, std::span<const EmbeddedFile> gzip,
                 std::span<const EmbeddedFile> brotli) {
    // Variants are paired with the plain files by exact path. A variant without a plain file is
    // ignored, and a file without a variant gets an empty view, which serveStatic reads as not
    // available.
    std::map<std::string_view, std::string_view> gz, br;
    for (const auto& f : gzip) gz[f.path] = f.data;
    for (const auto& f : brotli) br[f.path] = f.data;
    auto variant = [](const auto& m, std::string_view path) {
        auto it = m.find(path);
        return it == m.end() ? std::string_view() : it->second;
    };
    for (const auto& f : files) add(f.path, f.data, variant(gz, f.path), variant(br, f.path));
}

void FileSet::add(std::string_view path, std::string_view data, std::string_view gzip, std::string_view brotli) {
    std::string p(path);
    // Adding a path again replaces the earlier entry. The ETag is taken from the uncompressed
    // data.
    files_[p] = File{data, mimeType(p), gzip, brotli, etagOf(data)};
    // Records each ancestor, so "a/b/c.js" adds "a/b" and then "a". isDirectory and the handler's
    // index lookup depend on these entries.
    for (auto slash = p.rfind('/'); slash != std::string::npos; slash = p.rfind('/', slash - 1)) {
        dirs_.insert(p.substr(0, slash));
        // Needed for a path with a leading slash: slash - 1 would wrap round to npos, and the
        // search would start again from the end without finishing.
        if (slash == 0) break;
    }
}

const FileSet::File* FileSet::find(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

// The root counts as a directory even when the set is empty.
bool FileSet::isDirectory(std::string_view path) const { return path.empty() || dirs_.count(path) > 0; }

std::vector<std::string> FileSet::list(std::string_view dir) const {
    // The closing slash keeps siblings apart: listing "doc" must not pick up "docs/x". Keys
    // sharing a prefix are adjacent in the ordered map, so the loop can stop at the first that
    // differs.
    std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
    std::set<std::string> names;
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        auto slash = rest.find('/');
        // Deeper paths are cut after their first slash, and the set merges the repeats: "a/x.js"
        // and "a/y.js" give a single "a/". That trailing slash marks a directory for the sorting
        // below and for the listing page.
        names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
    }
    // Directories first, then files, each alphabetically.
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n.back() == '/') out.push_back(n);
    for (const auto& n : names)
        if (n.back() != '/') out.push_back(n);
    return out;
}

// Builds the handler for one mount point. Trailing slashes are trimmed, so a mount of "/" becomes
// empty and takes in every path.
Handler serveStatic(std::shared_ptr<const FileSet> files, std::string mount, StaticOptions options) {
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    std::string cacheControl = "public, max-age=" + std::to_string(options.maxAge);
    // With the slash, a directory "assets" does not also cover "assets-old/x.js".
    std::string immutablePrefix = options.immutableDir.empty() ? "" : options.immutableDir + "/";
    return [files = std::move(files), mount = toolkit::asciiLower(mount), options = std::move(options),
            cacheControl = std::move(cacheControl), immutablePrefix = std::move(immutablePrefix)](Context& ctx) {
        if (ctx.method() != "GET" && ctx.method() != "HEAD") return ctx.next();
        std::string_view path = ctx.path();
        if (!mount.empty()) {
            // The mount matches without regard to case and only at a segment boundary: "/static"
            // takes "/static" and "/Static/x" but leaves "/staticx" to the next handler.
            if (path.size() < mount.size() || !iequals(path.substr(0, mount.size()), mount) ||
                (path.size() > mount.size() && path[mount.size()] != '/'))
                return ctx.next();
            path.remove_prefix(mount.size());
        }
        auto rel = relativePath(path);
        if (!rel) return ctx.next();

        auto sendFile = [&](const FileSet::File& f, std::string_view name) {
            ctx.status(200);
            ctx.setHeader("Content-Type", f.mime);
            bool get = ctx.method() == "GET";
            // Without an immutableDir, no ETag is sent and If-None-Match is not looked at.
            if (options.immutableDir.empty()) {
                if (get && options.maxAge > 0) ctx.setHeader("Cache-Control", cacheControl);
            } else if (name == options.index || name.ends_with("/" + options.index)) {
                // The page names the current assets: never a stale one.
                ctx.setHeader("Cache-Control", "no-store");
            } else if (name.starts_with(immutablePrefix)) {
                // One year in seconds. Clients may not ask again in that time, so a file under
                // this directory needs a new name whenever its content changes.
                ctx.setHeader("Cache-Control", "public, max-age=31536000, immutable");
            } else {
                if (options.maxAge > 0) ctx.setHeader("Cache-Control", cacheControl);
                ctx.setHeader("ETag", f.etag);
                if (etagMatches(ctx.header("If-None-Match"), f.etag)) {
                    // Set here as well because the 304 returns before the variant choice below,
                    // and caches need the same Vary on both answers.
                    if (!f.gzip.empty() || !f.brotli.empty()) ctx.setHeader("Vary", "Accept-Encoding");
                    ctx.status(304);
                    return;
                }
            }
            std::string_view body = f.data;
            if (!f.gzip.empty() || !f.brotli.empty()) {
                // Sent even when the plain bytes go out, so that a shared cache does not hand one
                // client's encoding to another.
                ctx.setHeader("Vary", "Accept-Encoding");
                std::string_view accept = ctx.header("Accept-Encoding");
                // Brotli is preferred whenever it is accepted, whatever the weights: "gzip,
                // br;q=0.5" still gets brotli. Content-Type keeps describing the uncompressed
                // file.
                if (!f.brotli.empty() && accepts(accept, "br")) {
                    ctx.setHeader("Content-Encoding", "br");
                    body = f.brotli;
                } else if (!f.gzip.empty() && accepts(accept, "gzip")) {
                    ctx.setHeader("Content-Encoding", "gzip");
                    body = f.gzip;
                }
            }
            ctx.sendStatic(body);
        };

        if (const auto* f = files->find(*rel)) return sendFile(*f, *rel);
        // The second test makes an empty set fall through at the root instead of showing an empty
        // listing.
        if (files->isDirectory(*rel) && !(rel->empty() && files->empty())) {
            std::string indexPath = rel->empty() ? options.index : *rel + "/" + options.index;
            if (const auto* f = files->find(indexPath)) return sendFile(*f, indexPath);
            if (options.browse) {
                // For mount "/static" and "a/b" this becomes "/static/a/b/"; with both empty it is
                // already "/". Links are built from this absolute base, so they work whether or
                // not the request ended in a slash.
                std::string base = mount + "/" + *rel;
                if (base.back() != '/') base.push_back('/');
                std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(base) +
                                   "</title></head><body><h1>" + htmlEscape(base) + "</h1><ul>";
                std::string baseHref = encodePath(base);
                if (!rel->empty()) {
                    // Starting at size - 2 skips the closing slash, so "/static/a/b/" is cut to
                    // "/static/a/". The root listing has no such link, which keeps navigation
                    // inside the mount.
                    auto up = base.substr(0, base.rfind('/', base.size() - 2) + 1);
                    html += "<li><a href=\"" + htmlEscape(encodePath(up)) + "\">../</a></li>";
                }
                for (const auto& name : files->list(*rel)) {
                    bool dir = name.back() == '/';
                    // The directory's slash is taken off before encoding and put back after, so it
                    // remains a separator.
                    std::string href =
                        baseHref + percentEncode(dir ? name.substr(0, name.size() - 1) : name) + (dir ? "/" : "");
                    html += "<li><a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a></li>";
                }
                html += "</ul></body></html>\n";
                ctx.status(200);
                ctx.setHeader("Content-Type", "text/html; charset=utf-8");
                ctx.send(std::move(html));
                return;
            }
        }
        // The fallback goes through sendFile, so it is answered with status 200 and the same
        // caching rules as a direct request for that file.
        if (!options.notFoundFile.empty())
            if (const auto* f = files->find(options.notFoundFile)) return sendFile(*f, options.notFoundFile);
        ctx.next();
    };
}

}  // namespace dv::http
