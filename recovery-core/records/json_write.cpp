/*
 * Writes records as JSON text. json_write_string escapes strings, and serialize_report_compact
 * writes a whole report into one reserved string through CompactObject. PrettyOutput builds
 * indented text in a buffer that it hands to an OutputStream whenever the buffer passes 64 KiB;
 * FdOutputStream is the stream that writes to a file descriptor. PrettyOutput keeps one "has
 * members" flag per open container, so begin, key or element, and end must be called in nesting
 * order, and finish must come last to write the rest and report the first write error.
 */
#include "records/json_write.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace bcx {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Marks control bytes below 0x20, the quote and the backslash. Bytes 0x80 and above are copied as
// they are, so UTF-8 passes through unchanged.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

bool needs_escape(unsigned char c) { return kNeedsEscape[c]; }
}  // namespace

void json_write_string(std::string& out, std::string_view s) {
    out += '"';
    size_t run_start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) continue;
        // Copies the stretch of bytes that needs no escape in one append, then skips the byte
        // being escaped.
        out.append(s.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run_start, s.size() - run_start);
    out += '"';
}

void serialize_results_field(CompactObject& obj, const std::vector<RecoverableFile>& results) {
    obj.member("results", results);
}

void serialize_boot_sector_field(CompactObject& obj, const std::optional<NtfsBootSummary>& boot) {
    obj.member("boot_sector", boot);
}

std::string serialize_report_compact(const ScanReport& report) {
    std::string out;
    // Rows with a few runs and notes take 500-700 bytes; one reservation spares copying the text.
    out.reserve(256 + report.results.size() * 768);
    CompactObject obj{out};
    obj.member("id", report.id);
    obj.member("volume", report.volume);
    obj.member("options", report.options);
    obj.member("started_ms", report.started_ms);
    obj.member("completed_ms", report.completed_ms);
    serialize_boot_sector_field(obj, report.boot_sector);
    serialize_results_field(obj, report.results);
    obj.member("warnings", report.warnings);
    obj.finish();
    return out;
}

// Retries after EINTR and continues after short writes. A write of zero bytes counts as failure so
// the loop cannot spin.
Result<void, IoError> FdOutputStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (n == 0) return err(IoError::plain("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

PrettyOutput::PrettyOutput(OutputStream& stream, std::string_view indent) : m_stream(stream), m_indent(indent) {
    // Room beyond the threshold, because the buffer is flushed only after a piece is appended and
    // so can pass 64 KiB before it is written.
    m_buf.reserve(kFlushAt + 4096);
}

void PrettyOutput::newline_and_indent(size_t level) {
    m_buf += '\n';
    for (size_t i = 0; i < level; ++i) m_buf += m_indent;
}

void PrettyOutput::begin(char open) {
    m_buf += open;
    m_has_members.push_back(false);
}

void PrettyOutput::end(char close) {
    bool had = m_has_members.back();
    m_has_members.pop_back();
    // The closing bracket goes on its own line only when the container had members, so empty ones
    // stay "[]" or "{}".
    if (had) newline_and_indent(m_has_members.size());
    m_buf += close;
    flush_if_full();
}

void PrettyOutput::key(std::string_view name) {
    element();
    json_write_string(m_buf, name);
    m_buf += ": ";
}

void PrettyOutput::element() {
    // Puts a comma before every member except the first, and indents to the number of containers
    // currently open.
    if (m_has_members.back()) m_buf += ',';
    m_has_members.back() = true;
    newline_and_indent(m_has_members.size());
}

void PrettyOutput::raw(std::string_view text) {
    m_buf += text;
    flush_if_full();
}

void PrettyOutput::flush_if_full() {
    if (m_buf.size() < kFlushAt) return;
    // After the first error, later output is dropped, but the buffer is still cleared so it stays
    // bounded. The error is kept for finish to report.
    if (!m_error) {
        auto r = m_stream.write_all(m_buf);
        if (!r) m_error = r.error();
    }
    m_buf.clear();
}

Result<void, JsonError> PrettyOutput::finish() {
    if (!m_error && !m_buf.empty()) {
        auto r = m_stream.write_all(m_buf);
        if (!r) m_error = r.error();
    }
    m_buf.clear();
    if (m_error) return err(JsonError{m_error->to_string()});
    return {};
}

}  // namespace bcx
