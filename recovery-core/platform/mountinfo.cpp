/*
 * Turns the text of /proc/self/mountinfo into MountEntry values, one line at a time.
 * parse_mountinfo splits the text on newlines. parse_line splits each line on spaces and finds the
 * "-" separator that follows the six fixed fields and any optional ones. It parses the device and
 * id numbers, and it drops the line when any of these steps fails. Path-like fields go through
 * unescape_mount_field. Super options are kept escaped so that super_option can split them on
 * plain commas before unescaping the value it finds.
 */
#include "platform/mountinfo.h"

#include <charconv>
#include <optional>

namespace bcx {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Repeated spaces would produce empty fields; these are dropped, so "a  b" gives {"a", "b"}.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        size_t sp = line.find(' ');
        std::string_view f = line.substr(0, sp);
        if (!f.empty()) fields.push_back(f);
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return fields;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view s) {
    Number v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects empty text, trailing characters and values that do not fit the type, so "4294967296"
    // fails for uint32_t with result_out_of_range.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<MountEntry> parse_line(std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto f = split_spaces(line);
    // The search starts at index 6 because fields 0 to 5 are fixed; any optional fields lie
    // between them and the separator.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // The separator needs two fields after it. For "36 35 8:1 / /mnt rw - ext4" there are 8 fields
    // and sep is 6, so sep + 2 = 8 is not below the size and the line is rejected; with no "-" at
    // all, sep equals the size.
    if (f.size() < 6 || sep + 2 >= f.size()) return std::nullopt;

    size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto major = parse_number<uint32_t>(f[2].substr(0, colon));
    auto minor = parse_number<uint32_t>(f[2].substr(colon + 1));
    auto id = parse_number<uint64_t>(f[0]);
    if (!major || !minor || !id) return std::nullopt;

    MountEntry e;
    e.major = *major;
    e.minor = *minor;
    e.root = unescape_mount_field(f[3]);
    e.mount_point = unescape_mount_field(f[4]);
    e.fs_type = unescape_mount_field(f[sep + 1]);
    e.source = unescape_mount_field(f[sep + 2]);
    e.id = *id;
    // The super options stay escaped so that an escaped comma inside a value cannot split it when
    // super_option reads them.
    if (sep + 3 < f.size()) e.super_options = std::string(f[sep + 3]);
    return e;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three octal digits after it; a shorter tail or a non-octal digit is
        // copied through literally.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            // For example, \040 gives 0*64 + 4*8 + 0 = 32, a space; \400 gives 256, which is above
            // one byte, so it falls through and is kept as text.
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (v <= 0xFF) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::optional<std::string> super_option(const MountEntry& mount, std::string_view key) {
    // Commas and equals signs inside a value are written octal-escaped, so plain ones separate.
    std::string_view rest = mount.super_options;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // The key must be followed directly by '=', so "dir" never matches "upperdir", "upper"
        // never matches it either, and valueless flags such as "xino" never match.
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=')
            return unescape_mount_field(option.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A final line with no newline is still parsed, after which the loop ends.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (auto e = parse_line(line)) mounts.push_back(std::move(*e));
    }
    return mounts;
}

}  // namespace bcx
