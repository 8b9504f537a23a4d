/*
 * Reads a machine's system files through a root folder: an empty root is this machine, and any
 * other root is a copy of it such as the tests' fake tree. Every method maps a system path such as
 * "/sys/..." to a host path with path(), then reads it. File reads are capped and refuse anything
 * that is not a regular file. Link resolution must stay below the root. udev database files are
 * parsed into key/value properties, and their \xHH escapes are decoded on request.
 */
#include "platform/system_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace bcx {

namespace {

// Matches the six ASCII whitespace characters and does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// sysfs attributes end in a newline, which has to go before values are compared or parsed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Returns -1 for any character that is not a hex digit, upper or lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Strips trailing slashes so that path() never makes "//": "/tmp/fake/" becomes "/tmp/fake", and
// "/" becomes the empty root, meaning this machine.
SystemRoot::SystemRoot(std::string root_dir) : m_root(std::move(root_dir)) {
    while (!m_root.empty() && m_root.back() == '/') m_root.pop_back();
}

// Inserts a slash only when the path lacks one: root "/tmp/r" with "sys/x" gives "/tmp/r/sys/x",
// and the empty root with "/dev/sda" gives "/dev/sda".
std::string SystemRoot::path(std::string_view system_path) const {
    std::string out = m_root;
    if (system_path.empty() || system_path.front() != '/') out += '/';
    out += system_path;
    return out;
}

// Returns nullopt when the file is missing or not a regular file, on a read error, and when it
// holds more than max_bytes; exactly max_bytes is accepted.
std::optional<std::string> SystemRoot::read_file(std::string_view system_path, size_t max_bytes) const {
    // O_NONBLOCK: a FIFO planted in the tree must not stall the listing; it is refused below.
    int fd = ::open(path(system_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // sysfs and procfs files report a size of 0 or 4096 whatever they hold: read to the end.
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read cut short by a signal is retried rather than treated as failure.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // text.size() never exceeds max_bytes, so the subtraction cannot wrap: with max 10 and 8
        // bytes held, a read of 4 is refused because 4 > 2.
        if (static_cast<size_t>(n) > max_bytes - text.size()) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> SystemRoot::read_attribute(std::string_view system_path) const {
    auto text = read_file(system_path);
    if (!text) return std::nullopt;
    // Trimmed, so "8:16\n" reads as "8:16".
    return std::string(trim(*text));
}

std::optional<uint64_t> SystemRoot::read_number(std::string_view system_path) const {
    auto text = read_attribute(system_path);
    // Twenty digits is the longest a uint64_t can print as; the overflow checks below refuse
    // 20-digit values above its maximum. Signs, spaces inside the value and hex are refused.
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

bool SystemRoot::exists(std::string_view system_path) const {
    struct stat st {};
    // stat follows links, so a broken link counts as absent.
    return ::stat(path(system_path).c_str(), &st) == 0;
}

std::optional<std::pair<uint32_t, uint32_t>> SystemRoot::block_device_number(std::string_view system_path) const {
    struct stat st {};
    // A plain file is refused, which is what a fake tree's /dev holds.
    if (::stat(path(system_path).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{major(st.st_rdev), minor(st.st_rdev)};
}

std::vector<std::string> SystemRoot::list_dir(std::string_view system_path) const {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path(system_path).c_str()), ::closedir);
    if (!dir) return names;
    // The cap counts names in readdir's order, so in a larger folder the names kept are not the
    // first in sorted order. The sort makes the result the same from run to run.
    while (names.size() < kMaxDirEntries) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> SystemRoot::canonical(std::string_view system_path) const {
    char buf[PATH_MAX];
    // Resolves the host path, then maps it back below the root; nullopt when the path does not
    // exist or resolves outside the root.
    if (!::realpath(path(system_path).c_str(), buf)) return std::nullopt;
    std::string_view resolved = buf;
    if (m_root.empty()) return std::string(resolved);
    if (!resolved.starts_with(m_root)) return std::nullopt;
    resolved.remove_prefix(m_root.size());
    // The root itself resolves to "/".
    if (resolved.empty()) return std::string("/");
    if (resolved.front() != '/') return std::nullopt;  // "/tmp/xy" is not inside "/tmp/x"
    return std::string(resolved);
}

std::optional<uint64_t> SystemRoot::available_bytes(std::string_view mount_point) const {
    struct statvfs st {};
    if (::statvfs(path(mount_point).c_str(), &st) != 0) return std::nullopt;
    uint64_t bytes = 0;
    // Saturates instead of wrapping when free blocks times fragment size overflows.
    if (__builtin_mul_overflow(uint64_t{st.f_bavail}, uint64_t{st.f_frsize}, &bytes)) return UINT64_MAX;
    return bytes;
}

std::optional<std::string> UdevProperties::get(std::string_view key) const {
    // The first entry with the key wins when a file repeats it.
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    return std::nullopt;
}

// udev stores each block device's properties in b<major>:<minor> as "E:KEY=VALUE" lines; other
// line kinds and empty keys are skipped, and empty values are kept. A missing file gives no
// properties.
UdevProperties read_udev_properties(const SystemRoot& root, uint32_t major, uint32_t minor) {
    UdevProperties props;
    auto text = root.read_file("/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor));
    if (!text) return props;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline is still read.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.starts_with("E:")) continue;
        line.remove_prefix(2);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        props.entries.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return props;
}

std::string decode_udev_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs both hex digits present: "WDC\x20WD40" decodes to "WDC WD40", while a short or bad
        // escape such as "\xZ1" is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            int hi = hex_value(text[i + 2]);
            int lo = hex_value(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace bcx
