#include "app/session_summaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/session_file.h"
#include "records/json_read.h"

namespace bcx {

namespace {

// What comes before the results (id, volume, options, times, boot sector) is a few KiB; what comes
// after (warnings) is small. Anything larger is not a report this program wrote.
constexpr uint64_t kMaxHeadBytes = 1u << 20;
constexpr uint64_t kMaxTailBytes = 16u << 20;
constexpr size_t kReadBytes = 1u << 20;
// The head of a report is a few KiB: the first read need not be larger.
constexpr size_t kFirstReadBytes = 64u << 10;
constexpr size_t kMaxKeyBytes = 16;

// The members of a session file ahead of its results, as the session writer puts them there; the
// results (given as empty) and any other member are passed over.
struct SessionHead {
    std::string id;
    VolumeInfo volume;
    ScanOptions options;
    int64_t started_ms = 0;
    std::optional<int64_t> completed_ms;
    std::optional<NtfsBootSummary> boot_sector;
    std::optional<uint64_t> result_count;

    static constexpr std::string_view kExpecting = "struct SessionHead";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.req("volume", s.volume);
        v.req("options", s.options);
        v.req("started_ms", s.started_ms);
        v.opt("completed_ms", s.completed_ms);
        v.opt("boot_sector", s.boot_sector);
        v.opt("result_count", s.result_count);
    }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads up to `size` bytes at `offset`; false on an error.
bool read_at(int fd, uint64_t offset, size_t size, std::string& out) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

// Whether the file ends as the session writer ends one: the results array closed right after its
// last row, then the warnings and the closing brace, read as a load reads them. Only the end is read,
// so a file cut short or followed by anything else is found without reading its rows.
bool ends_as_written(int fd, uint64_t size, uint64_t open, uint64_t result_count, const std::string& head) {
    // A quote after a comma opens a string, so these bytes cannot lie inside the warnings' texts.
    constexpr std::string_view kAfterResults = "],\"warnings\":";
    if (size <= open) return false;
    const uint64_t after_open = size - open;
    std::string tail;
    for (uint64_t want = std::min<uint64_t>(after_open, kFirstReadBytes);; want = std::min(after_open, want * 4)) {
        if (!read_at(fd, size - want, static_cast<size_t>(want), tail) || tail.size() != want) return false;
        const size_t at = tail.rfind(kAfterResults);
        if (at != std::string::npos && (at > 0 || want == after_open)) {
            const uint64_t close = size - want + at;
            // Just before it: the results' own '[' when there are none, else the '}' of the last row.
            if (result_count == 0 ? close != open + 1 : (close <= open + 1 || tail[at - 1] != '}')) return false;
            return from_json_text<ScanReport>(head + "[]" + tail.substr(at + 1)).ok();
        }
        if (want == after_open || want >= kMaxTailBytes) return false;
    }
}

}  // namespace

SessionSummary session_summary(const ScanReport& report) {
    SessionSummary s;
    s.id = report.id;
    s.label = report.volume.mount_point.empty() ? report.volume.id : report.volume.mount_point;
    s.volume_label = report.volume.label;
    s.fs_type = report.volume.fs_type;
    s.completed_ms = report.completed_ms;
    s.result_count = report.results.size();
    return s;
}

ResultsSpanScanner::State ResultsSpanScanner::feed(std::string_view bytes, uint64_t offset) {
    for (size_t i = 0; i < bytes.size() && m_state == State::Searching; ++i) {
        if (m_in_string && !m_escaped && !m_reading_key) {
            // Most of a report is the text of its strings: jump to the next quote or backslash.
            const char* from = bytes.data() + i;
            const size_t left = bytes.size() - i;
            const void* quote = std::memchr(from, '"', left);
            const size_t to_quote = quote ? static_cast<size_t>(static_cast<const char*>(quote) - from) : left;
            const void* slash = std::memchr(from, '\\', to_quote);
            const size_t skip = slash ? static_cast<size_t>(static_cast<const char*>(slash) - from) : to_quote;
            i += skip;
            if (i >= bytes.size()) break;
        }
        const char c = bytes[i];
        if (m_in_string) {
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_in_string = false;
                if (m_reading_key) {
                    m_reading_key = false;
                    m_last_key = m_key;
                }
            }
            if (m_reading_key && m_in_string && m_key.size() <= kMaxKeyBytes) m_key += c;
            continue;
        }
        if (is_space(c)) continue;
        if (!m_started) {
            // A report is an object: anything else is refused at its first byte.
            if (c != '{') {
                m_state = State::NotAReport;
                break;
            }
            m_started = true;
        }
        if (m_depth == 2 && m_value_is_results) {
            if (c == ',') {
                m_expect_element = true;
                continue;
            }
            if (c != ']' && m_expect_element) {
                ++m_span.count;
                m_expect_element = false;
            }
        }
        switch (c) {
            case '"':
                m_in_string = true;
                if (m_depth == 1 && m_expect_key) {
                    m_reading_key = true;
                    m_expect_key = false;
                    m_key.clear();
                }
                break;
            case '{':
            case '[':
                if (m_depth == 1 && c == '[' && m_value_is_results) {
                    m_span.open = offset + i;
                    m_expect_element = true;
                }
                ++m_depth;
                if (m_depth == 1) m_expect_key = true;
                break;
            case '}':
            case ']':
                if (m_depth == 0) {
                    m_state = State::NotAReport;
                    break;
                }
                --m_depth;
                if (m_depth == 1 && c == ']' && m_value_is_results) {
                    m_span.end = offset + i + 1;
                    m_state = State::Found;
                }
                if (m_depth == 0) m_state = State::NotAReport;  // the object ended without results
                break;
            case ':':
                if (m_depth == 1) m_value_is_results = m_last_key == "results";
                break;
            case ',':
                if (m_depth == 1) {
                    m_expect_key = true;
                    m_value_is_results = false;
                }
                break;
            default:
                break;
        }
    }
    return m_state;
}

std::optional<SessionSummary> SessionSummaryCache::find(const std::string& path, const Identity& identity) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it == m_entries.end() || !(it->second.first == identity)) return std::nullopt;
    return it->second.second;
}

void SessionSummaryCache::put(const std::string& path, const Identity& identity, SessionSummary summary) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() >= kMaxEntries && !m_entries.contains(path)) m_entries.clear();
    m_entries.insert_or_assign(path, std::make_pair(identity, std::move(summary)));
}

std::optional<SessionSummary> read_session_summary(const std::string& path, SessionSummaryCache* cache) {
    // A FIFO or a link put in the folder is not a session: it is neither waited on nor followed.
    auto fd = SessionFileFd::open(path);
    if (!fd) return std::nullopt;
    const struct stat& st = fd->status();
    const SessionSummaryCache::Identity identity{st.st_dev, st.st_ino, st.st_size,
                                                 int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    if (cache) {
        if (auto known = cache->find(path, identity)) return known;
    }

    // A hole reads as NUL bytes, which no session holds: a sparse file would not load.
    if (session_bytes_before_hole(fd->get(), static_cast<uint64_t>(st.st_size)) < static_cast<uint64_t>(st.st_size))
        return std::nullopt;

    // The head first: everything before the results array's '['.
    ResultsSpanScanner scanner;
    std::string head;
    std::string piece;
    uint64_t offset = 0;
    while (scanner.state() == ResultsSpanScanner::State::Searching && scanner.span().open == 0) {
        if (!read_at(fd->get(), offset, offset == 0 ? kFirstReadBytes : kReadBytes, piece) || piece.empty())
            return std::nullopt;
        scanner.feed(piece, offset);
        if (offset < kMaxHeadBytes) head += piece;
        offset += piece.size();
        // Still no results array after the longest head a report has: not one of ours.
        if (scanner.span().open == 0 && offset >= kMaxHeadBytes) return std::nullopt;
    }
    if (scanner.state() == ResultsSpanScanner::State::NotAReport) return std::nullopt;
    const uint64_t open = scanner.span().open;
    if (open == 0 || open >= kMaxHeadBytes || open > head.size()) return std::nullopt;
    head.resize(open);

    // Written by a writer that stores the count ahead of the results: the head gives the summary.
    if (auto stored = from_json_text<SessionHead>(head + "[]}"); stored && stored->result_count) {
        // A load reads the whole file: one that would fail at its end is not offered.
        if (!ends_as_written(fd->get(), static_cast<uint64_t>(st.st_size), open, *stored->result_count, head))
            return std::nullopt;
        ScanReport report;
        report.id = std::move(stored->id);
        report.volume = std::move(stored->volume);
        report.completed_ms = stored->completed_ms;
        SessionSummary summary = session_summary(report);
        summary.result_count = *stored->result_count;
        if (cache) cache->put(path, identity, summary);
        return summary;
    }

    // An older file: count the results as they stream past.
    while (scanner.state() == ResultsSpanScanner::State::Searching) {
        if (!read_at(fd->get(), offset, kReadBytes, piece) || piece.empty()) return std::nullopt;
        scanner.feed(piece, offset);
        offset += piece.size();
    }
    if (scanner.state() != ResultsSpanScanner::State::Found) return std::nullopt;
    const ResultsSpan span = scanner.span();

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (span.end > size || size - span.end > kMaxTailBytes) return std::nullopt;
    std::string tail;
    if (!read_at(fd->get(), span.end, static_cast<size_t>(size - span.end), tail)) return std::nullopt;

    // The report as written, its results left out: every other field is checked as a load would.
    auto report = from_json_text<ScanReport>(head + "[]" + tail);
    if (!report) return std::nullopt;
    SessionSummary summary = session_summary(*report);
    summary.result_count = span.count;
    if (cache) cache->put(path, identity, summary);
    return summary;
}

}  // namespace bcx
