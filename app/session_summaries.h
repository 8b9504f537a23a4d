// The summaries that the session list shows, read without loading whole reports: a saved report can
// be hundreds of megabytes, nearly all of it results, and the list needs only their number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/records.h"

namespace bcx {

// Where the top-level "results" array of a report's JSON text lies, and how many elements it holds.
struct ResultsSpan {
    uint64_t open = 0;   // offset of its '['
    uint64_t end = 0;    // offset just past its ']'
    uint64_t count = 0;  // its elements
};

// Finds the results array while the text streams past, one piece at a time, holding nothing but a
// few flags. Strings are followed with their escapes; nothing else is validated.
class ResultsSpanScanner {
public:
    enum class State { Searching, Found, NotAReport };

    // `offset` is where `bytes` begins in the text; pieces come in order.
    State feed(std::string_view bytes, uint64_t offset);
    State state() const { return m_state; }
    const ResultsSpan& span() const { return m_span; }

private:
    State m_state = State::Searching;
    ResultsSpan m_span;
    uint64_t m_depth = 0;
    bool m_started = false;
    bool m_in_string = false;
    bool m_escaped = false;
    // Top-level keys: the one being read, the last one read, and the one whose value comes next.
    bool m_reading_key = false;
    bool m_expect_key = false;
    std::string m_key;
    std::string m_last_key;
    bool m_value_is_results = false;
    bool m_expect_element = false;  // inside the results array, before an element
};

// Summaries already read, by file path, trusted while the file's identity (device, inode, size,
// modification time) is unchanged.
class SessionSummaryCache {
public:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Identity&) const = default;
    };

    std::optional<SessionSummary> find(const std::string& path, const Identity& identity) const;
    void put(const std::string& path, const Identity& identity, SessionSummary summary);

private:
    static constexpr size_t kMaxEntries = 4096;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::pair<Identity, SessionSummary>> m_entries;
};

// What the session list shows of a report.
SessionSummary session_summary(const ScanReport& report);

// The summary of the session file at `path`, or nothing when it is not a readable saved report.
// A file that stores its result count ahead of the results is summarised from that head, and listed
// only when its end reads as the writer leaves it (a file cut short or with bytes after it is not). An
// older one is read before and after the results (parsed as a report whose results are left out),
// its results counted as they stream past. A file that does not begin like a report is left after
// its first bytes; one with a hole (a sparse file) is not read at all.
std::optional<SessionSummary> read_session_summary(const std::string& path, SessionSummaryCache* cache);

}  // namespace bcx
