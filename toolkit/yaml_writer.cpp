#include "toolkit/yaml_writer.h"

#include <cstdio>

namespace dv::toolkit {

std::string YamlWriter::quote(std::string_view v) {
    std::string q;
    q.reserve(v.size() + 2);
    q.push_back('"');
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        switch (c) {
            case '"': q += "\\\""; continue;
            case '\\': q += "\\\\"; continue;
            case '\n': q += "\\n"; continue;
            case '\r': q += "\\r"; continue;
            case '\t': q += "\\t"; continue;
            default: break;
        }
        // C0 controls and DEL, and the code points that YAML 1.1 readers take
        // as line breaks (NEL, LS, PS) or drop (BOM), are escaped.
        unsigned cp = 0;
        std::size_t len = 0;
        if (c < 0x20 || c == 0x7F) {
            cp = c, len = 1;
        } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x85) {
            cp = 0x85, len = 2;
        } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
            cp = static_cast<unsigned char>(v[i + 2]) == 0xA8 ? 0x2028 : 0x2029, len = 3;
        } else if (c == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(v[i + 2]) == 0xBF) {
            cp = 0xFEFF, len = 3;
        }
        if (len == 0) {
            q.push_back(static_cast<char>(c));
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", cp);
        q += buf;
        i += len - 1;
    }
    q.push_back('"');
    return q;
}

void YamlWriter::key(std::string_view k) {
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_.append(k);
    out_ += ":";
}

YamlWriter& YamlWriter::begin(std::string_view k) {
    key(k);
    out_ += "\n";
    ++depth_;
    return *this;
}

YamlWriter& YamlWriter::end() {
    if (depth_ > 0) --depth_;
    return *this;
}

YamlWriter& YamlWriter::text(std::string_view k, std::string_view value) {
    key(k);
    out_ += " ";
    out_ += quote(value);
    out_ += "\n";
    return *this;
}

YamlWriter& YamlWriter::integer(std::string_view k, int64_t value) {
    key(k);
    out_ += " ";
    out_ += std::to_string(value);
    out_ += "\n";
    return *this;
}

YamlWriter& YamlWriter::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? " true\n" : " false\n";
    return *this;
}

}  // namespace dv::toolkit
