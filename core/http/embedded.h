#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace dv::http {

// A file compiled into the executable; `path` is relative to its set's root
// ("index.html", "assets/index-3f2a.js").
struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

// The files embedded at build time under a set name: "web" (the web
// client's dist/) and "swagger" (the API description page). An unknown or
// unbuilt set is empty. Defined by the generated embedding source.
std::span<const EmbeddedFile> embeddedFiles(std::string_view set);

}  // namespace dv::http
