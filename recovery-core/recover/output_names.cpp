#include "recover/output_names.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace bcx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kDefaultName = "recovered.bin";
constexpr std::string_view kDefaultStem = "recovered";

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when invalid.
size_t decode_utf8(std::string_view s, uint32_t& cp) {
    const auto b0 = static_cast<uint8_t>(s[0]);
    size_t len = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (!is_continuation(b)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_unsafe(uint32_t cp) {
    switch (cp) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            // Bidirectional controls make a name read as something else ("evil\u202Etxt.exe").
            return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                   (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    }
}

// The longest prefix of valid UTF-8 text that fits in max_bytes without splitting a character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<uint8_t>(s[cut]))) --cut;
    return s.substr(0, cut);
}

struct NameParts {
    std::string_view stem;
    std::string_view ext;  // with its full stop, or empty
};

// Names reaching here are trimmed, so a full stop is never first or last.
NameParts split_name(std::string_view name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {name.empty() ? kDefaultStem : name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// stem + suffix + ext in at most 255 bytes: the stem is cut first; an extension so long that it
// would leave no room for the stem's first character is not worth keeping and goes with it.
std::string fit_name(std::string_view stem, std::string_view suffix, std::string_view ext) {
    constexpr size_t kLongestChar = 4;
    const size_t fixed = suffix.size() + ext.size();
    if (fixed + kLongestChar <= kMaxNameBytes) {
        std::string out(utf8_prefix(stem, kMaxNameBytes - fixed));
        out.append(suffix).append(ext);
        return out;
    }
    std::string whole(stem);
    whole.append(ext);
    std::string out(utf8_prefix(whole, kMaxNameBytes - suffix.size()));
    out.append(suffix);
    return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

constexpr uint64_t kFirstStamped = uint64_t{kMaxNumberedName} + 1;
constexpr uint64_t kAlternatives = kFirstStamped + kMaxNumberedName + 1;

// Alternative i of a name: the name itself, then 9,999 numbered names, then timestamped names.
std::string output_name_alternative(const std::string& base, uint64_t i, uint64_t now_ms) {
    if (i == 0) return base;
    if (i < kFirstStamped) return numbered_output_name(base, static_cast<uint32_t>(i));
    return timestamped_output_name(base, now_ms, static_cast<uint32_t>(i - kFirstStamped));
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        uint32_t cp = 0;
        size_t len = decode_utf8(name, cp);
        if (len == 0) {
            out.append(kReplacement);
            name.remove_prefix(1);
            continue;
        }
        if (is_unsafe(cp)) {
            out.push_back('_');
        } else {
            out.append(name.substr(0, len));
        }
        name.remove_prefix(len);
    }
    return out;
}

std::string output_file_name(std::string_view name) {
    std::string safe = sanitize_file_name(name);
    std::string_view trimmed = safe;
    auto trims = [](char c) { return c == ' ' || c == '.'; };
    while (!trimmed.empty() && trims(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && trims(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::string(kDefaultName);
    if (trimmed.size() <= kMaxNameBytes) return std::string(trimmed);
    NameParts parts = split_name(trimmed);
    return fit_name(parts.stem, {}, parts.ext);
}

std::string numbered_output_name(std::string_view base, uint32_t n) {
    NameParts parts = split_name(base);
    return fit_name(parts.stem, " (" + std::to_string(n) + ")", parts.ext);
}

std::string timestamped_output_name(std::string_view base, uint64_t now_ms, uint32_t k) {
    std::string suffix = fmt::format("_{}", now_ms);
    if (k > 0) suffix += fmt::format("_{}", k);
    return fit_name(split_name(base).stem, suffix, {});
}

std::string unfinished_output_name(std::string_view name, int pid, uint64_t n) {
    constexpr size_t kKeptBytes = 200;  // room for the dot and the suffix within 255 bytes
    std::string out = ".";
    out.append(utf8_prefix(output_file_name(name), kKeptBytes));
    out.append(fmt::format(".{}-{}.partial", pid, n));
    return out;
}

Result<OutputFile, CoreError> create_unfinished_output(int dir_fd, std::string_view folder, std::string_view name,
                                                       BatchNames& names, int mode) {
    // Taken numbers come in runs (a killed batch leaves 0, 1, 2, ...): a step that doubles leaves a
    // run of any length behind in a few tries, and the batch's later files start beyond it.
    constexpr unsigned kAttempts = 32;
    uint64_t step = 1;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt, step *= 2) {
        const uint64_t n = names.next_unfinished;
        std::string candidate = unfinished_output_name(name, ::getpid(), n);
        int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                          mode);
        if (fd >= 0) {
            names.next_unfinished = n + 1;
            return OutputFile{candidate, join_path(folder, candidate), UniqueFd(fd)};
        }
        if (errno != EEXIST) return err(CoreError::from_errno(errno));
        names.next_unfinished = n + step;
    }
    return err(CoreError::from_errno(EEXIST));
}

int rename_to_new_name(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    return link_to_new_name(dir_fd, from, to);
}

int link_to_new_name(int dir_fd, const char* from, const char* to) {
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) {
        const int code = errno;
        // The file was just written into this folder, so a refusal other than a taken name or a
        // vanished file says the file system makes no links here (FAT, network shares, FUSE file
        // systems that answer EPERM, ENOSYS or even EROFS).
        if (code == EEXIST || code == ENOENT) return code;
        return claim_then_rename(dir_fd, from, to);
    }
    if (::unlinkat(dir_fd, from, 0) == 0) return 0;
    // The file keeps its unfinished name alone, as after any other failure to name it.
    const int code = errno;
    ::unlinkat(dir_fd, to, 0);
    return code;
}

// Neither a rename nor a link can refuse a taken name here, so the name is taken first by an
// exclusive create; a kill before the rename leaves that empty file under it.
int claim_then_rename(int dir_fd, const char* from, const char* to) {
    int fd = ::openat(dir_fd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    if (::renameat(dir_fd, from, dir_fd, to) == 0) return 0;
    const int code = errno;
    ::unlinkat(dir_fd, to, 0);
    return code;
}

Result<OutputName, CoreError> unique_output_path(int dir_fd, std::string_view folder, std::string_view unfinished,
                                                 std::string_view name, uint64_t now_ms, BatchNames& names,
                                                 PlaceUnderNewName place) {
    const std::string from(unfinished);
    const std::string base = output_file_name(name);
    // Names this batch gave or found taken stay taken: the search goes on from the first not known
    // to be. Timestamped names of another time are all unknown yet.
    BatchNames::NextAlternative& next = names.next_alternative[base];
    if (next.index > kFirstStamped && next.now_ms != now_ms) next.index = kFirstStamped;
    next.now_ms = now_ms;
    for (; next.index < kAlternatives; ++next.index) {
        const std::string candidate = output_name_alternative(base, next.index, now_ms);
        const int code = place(dir_fd, from.c_str(), candidate.c_str());
        if (code == 0) {
            ++next.index;
            return OutputName{candidate, join_path(folder, candidate)};
        }
        if (code != EEXIST) return err(CoreError::from_errno(code));
    }
    return err(CoreError::from_errno(EEXIST));
}

}  // namespace bcx
