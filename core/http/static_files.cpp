#include "core/http/static_files.h"

#include "core/http/form.h"
#include "toolkit/strings.h"

namespace dv::http {

namespace {
struct MimeEntry {
    std::string_view ext, type;
};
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
    auto decoded = percentDecode(raw, false);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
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
}  // namespace

std::string_view mimeType(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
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

void FileSet::add(std::string_view path, std::string_view data) {
    std::string p(path);
    files_[p] = File{data, mimeType(p)};
    for (auto slash = p.rfind('/'); slash != std::string::npos; slash = p.rfind('/', slash - 1)) {
        dirs_.insert(p.substr(0, slash));
        if (slash == 0) break;
    }
}

const FileSet::File* FileSet::find(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

bool FileSet::isDirectory(std::string_view path) const { return path.empty() || dirs_.count(path) > 0; }

std::vector<std::string> FileSet::list(std::string_view dir) const {
    std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
    std::set<std::string> names;
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        auto slash = rest.find('/');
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

Handler serveStatic(std::shared_ptr<const FileSet> files, std::string mount, StaticOptions options) {
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    std::string cacheControl = "public, max-age=" + std::to_string(options.maxAge);
    return [files = std::move(files), mount = toolkit::asciiLower(mount), options = std::move(options),
            cacheControl = std::move(cacheControl)](Context& ctx) {
        if (ctx.method() != "GET" && ctx.method() != "HEAD") return ctx.next();
        std::string_view path = ctx.path();
        if (!mount.empty()) {
            if (path.size() < mount.size() || !iequals(path.substr(0, mount.size()), mount) ||
                (path.size() > mount.size() && path[mount.size()] != '/'))
                return ctx.next();
            path.remove_prefix(mount.size());
        }
        auto rel = relativePath(path);
        if (!rel) return ctx.next();

        auto sendFile = [&](const FileSet::File& f) {
            ctx.status(200);
            ctx.setHeader("Content-Type", f.mime);
            if (ctx.method() == "GET" && options.maxAge > 0) ctx.setHeader("Cache-Control", cacheControl);
            ctx.sendStatic(f.data);
        };

        if (const auto* f = files->find(*rel)) return sendFile(*f);
        if (files->isDirectory(*rel) && !(rel->empty() && files->empty())) {
            std::string indexPath = rel->empty() ? options.index : *rel + "/" + options.index;
            if (const auto* f = files->find(indexPath)) return sendFile(*f);
            if (options.browse) {
                std::string base = mount + "/" + *rel;
                if (base.back() != '/') base.push_back('/');
                std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(base) +
                                   "</title></head><body><h1>" + htmlEscape(base) + "</h1><ul>";
                std::string baseHref = encodePath(base);
                if (!rel->empty()) {
                    auto up = base.substr(0, base.rfind('/', base.size() - 2) + 1);
                    html += "<li><a href=\"" + htmlEscape(encodePath(up)) + "\">../</a></li>";
                }
                for (const auto& name : files->list(*rel)) {
                    bool dir = name.back() == '/';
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
        if (!options.notFoundFile.empty())
            if (const auto* f = files->find(options.notFoundFile)) return sendFile(*f);
        ctx.next();
    };
}

}  // namespace dv::http
