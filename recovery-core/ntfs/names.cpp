#include "ntfs/names.h"

#include "records/utf16.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr uint32_t kDirectoryFlags = 0x10000010;

bool is_continuation_byte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_file_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == ".") return false;
    for (size_t pos = 0; pos < name.size();) {
        const char32_t cp = next_code_point(name, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        switch (cp) {
            case '"': case '/': case ':': case '<': case '>': case '\\': case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool is_plausible_slack_file_name(const NtfsBootSector& boot, std::string_view name, uint32_t flags,
                                  uint64_t allocated_size) {
    if (flags & kDirectoryFlags) return false;
    if (!is_valid_file_name(name) || name.front() == '$') return false;
    const uint64_t limit = saturating_add(saturating_mul(boot.total_sectors, boot.bytes_per_sector),
                                          cluster_size_of(boot));
    return allocated_size <= limit;
}

bool text_has_prefix(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && !is_continuation_byte(name[prefix.size()]) &&
           ascii_iequals(name.substr(0, prefix.size()), prefix);
}

bool name_has_prefix(const MftEntry& entry, std::string_view prefix) {
    return entry.file_name && text_has_prefix(entry.file_name->name, prefix);
}

bool has_recycle_prefix(std::string_view name) { return text_has_prefix(name, "$R") || text_has_prefix(name, "$I"); }

std::vector<std::string> lowercase_path_components(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t stop = path.find_first_of("\\/", start);
        if (stop == std::string_view::npos) stop = path.size();
        const std::string_view piece = trim_white_space(path.substr(start, stop - start));
        if (!piece.empty()) out.push_back(ascii_lower(piece));
        start = stop + 1;
    }
    return out;
}

}  // namespace bcx
