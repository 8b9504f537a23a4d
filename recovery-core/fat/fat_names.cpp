/*
 * Text helpers for FAT and exFAT directory walks. They turn UTF-16 units into code points with
 * U+FFFD for unpaired surrogates, reject names made only of white space, and trim 8.3 name parts.
 * They also join and split backslash paths, with the root written as a single backslash.
 */
#include "fat/fat_names.h"

namespace bcx::fat_text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void decode_utf16_lossy(std::span<const uint16_t> units, std::u32string& out) {
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // A high/low pair combines: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(kReplacement);
        } else {
            out.push_back(u);
        }
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> non_blank_name(const std::u32string& code_points) {
    // An empty sequence stays blank, so it also yields nothing.
    bool blank = true;
    for (char32_t c : code_points)
        if (!is_unicode_white_space(c)) {
            blank = false;
            break;
        }
    if (blank) return std::nullopt;
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::string trim_short_name_part(std::span<const uint8_t> bytes) {
    std::string s = utf8_lossy(bytes);
    const auto is_pad = [](char c) { return c == ' ' || c == '\0'; };
    size_t begin = 0, end = s.size();
    while (begin < end && is_pad(s[begin])) ++begin;
    while (end > begin && is_pad(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::string join_child_path(std::string_view parent, std::string_view name) {
    std::string out;
    // Under the root the parent is not copied, which avoids a doubled backslash.
    if (parent == "\\") {
        out.reserve(1 + name.size());
        out += '\\';
    } else {
        out.reserve(parent.size() + 1 + name.size());
        out += parent;
        out += '\\';
    }
    out += name;
    return out;
}

std::vector<std::string_view> backslash_components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // `<=` lets a final segment after the last backslash be taken. Empty segments from leading,
    // doubled or trailing separators are skipped.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace bcx::fat_text
