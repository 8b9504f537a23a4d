// Streaming JSON writers for the records: the compact form (command replies, session files) appends
// to a string; the pretty form (report export) goes through PrettyOutput to a byte stream. No document
// tree is ever built.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/enums.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// Appends s as a JSON string: only ", \, \b \t \n \f \r and \u00XX for other bytes below 0x20 are
// escaped; everything else (DEL and non-ASCII included) is copied unchanged.
void json_write_string(std::string& out, std::string_view s);

inline void json_write_u64(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void json_write_i64(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<PackedOptional<T>> : std::true_type {};
template <class T, class S>
struct IsOptional<BoxedOptional<T, S>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- compact ----

template <class T>
void write_compact(std::string& out, const T& v);

namespace detail {
struct CompactFieldWriter {
    std::string& out;
    bool first = true;
    template <class F>
    void member(std::string_view name, const F& f) {
        out += first ? '{' : ',';
        first = false;
        out += '"';
        out += name;  // field names need no escaping
        out += "\":";
        write_compact(out, f);
    }
    template <class F>
    void req(std::string_view n, const F& f) { member(n, f); }
    template <class F>
    void opt(std::string_view n, const F& f) { member(n, f); }
    template <class F, class D>
    void def(std::string_view n, const F& f, const D&) { member(n, f); }
};
}  // namespace detail

template <class T>
void write_compact(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        json_write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (NamedEnum<T>) {
        out += '"';
        out += enum_name(v);
        out += '"';
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        json_write_u64(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        json_write_i64(out, v);
    } else if constexpr (IsOptional<T>::value) {
        if (v) write_compact(out, *v);
        else out += "null";
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_compact(out, e);
        }
        out += ']';
    } else if constexpr (std::is_same_v<T, std::map<std::string, uint64_t>>) {
        out += '{';
        bool first = true;
        for (const auto& [k, n] : v) {
            if (!first) out += ',';
            first = false;
            json_write_string(out, k);
            out += ':';
            json_write_u64(out, n);
        }
        out += '}';
    } else if constexpr (std::is_pointer_v<T>) {
        write_compact(out, *v);
    } else {
        detail::CompactFieldWriter w{out};
        T::visit(v, w);
        out += w.first ? "{}" : "}";
    }
}

// The compact JSON text of a record, in a buffer that starts at 128 bytes.
template <class T>
std::string to_compact_json(const T& v) {
    std::string out;
    out.reserve(128);
    write_compact(out, v);
    return out;
}

// A compact object written member by member (the session writer and the results page).
struct CompactObject {
    std::string& out;
    bool has_members = false;

    template <class F>
    void member(std::string_view key, const F& value) {
        out += has_members ? ',' : '{';
        has_members = true;
        json_write_string(out, key);
        out += ':';
        write_compact(out, value);
    }
    void finish() { out += has_members ? "}" : "{}"; }
};

void serialize_results_field(CompactObject& obj, const std::vector<RecoverableFile>& results);
void serialize_boot_sector_field(CompactObject& obj, const std::optional<NtfsBootSummary>& boot);
// The whole compact form of a report, member by member as the session writer does it.
std::string serialize_report_compact(const ScanReport& report);

// ---- pretty ----

// Where pretty output goes; a failed write ends the output with that error.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Result<void, IoError> write_all(std::string_view bytes) = 0;
};

class StringOutputStream final : public OutputStream {
public:
    Result<void, IoError> write_all(std::string_view bytes) override {
        m_text.append(bytes);
        return {};
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// Writes to an open file descriptor (not owned); EINTR is retried.
class FdOutputStream final : public OutputStream {
public:
    explicit FdOutputStream(int fd) : m_fd(fd) {}
    Result<void, IoError> write_all(std::string_view bytes) override;

private:
    int m_fd;
};

// Two-space indentation, LF line breaks, level 0 at the start; buffered, and latched on the first
// failed write so that nothing more is written after it.
class PrettyOutput {
public:
    explicit PrettyOutput(OutputStream& stream, std::string_view indent = "  ");
    ~PrettyOutput() = default;

    void begin(char open);  // '{' or '['
    void end(char close);
    void key(std::string_view name);  // the next member of the current object
    void element();                   // the next element of the current array
    void raw(std::string_view text);  // a scalar in its compact form
    // Flushes what is buffered; gives the first write error as a JSON error.
    Result<void, JsonError> finish();

private:
    void newline_and_indent(size_t level);
    void flush_if_full();

    OutputStream& m_stream;
    std::string m_indent;
    std::string m_buf;
    std::vector<bool> m_has_members;  // one per open object or array
    std::optional<IoError> m_error;
};

template <class T>
void write_pretty(PrettyOutput& p, const T& v);

namespace detail {
struct PrettyFieldWriter {
    PrettyOutput& p;
    template <class F>
    void member(std::string_view name, const F& f) {
        p.key(name);
        write_pretty(p, f);
    }
    template <class F>
    void req(std::string_view n, const F& f) { member(n, f); }
    template <class F>
    void opt(std::string_view n, const F& f) { member(n, f); }
    template <class F, class D>
    void def(std::string_view n, const F& f, const D&) { member(n, f); }
};
}  // namespace detail

template <class T>
void write_pretty(PrettyOutput& p, const T& v) {
    if constexpr (IsOptional<T>::value) {
        if (v) write_pretty(p, *v);
        else p.raw("null");
    } else if constexpr (IsVector<T>::value) {
        p.begin('[');
        for (const auto& e : v) {
            p.element();
            write_pretty(p, e);
        }
        p.end(']');
    } else if constexpr (std::is_same_v<T, std::map<std::string, uint64_t>>) {
        p.begin('{');
        for (const auto& [k, n] : v) {
            p.key(k);
            write_pretty(p, n);
        }
        p.end('}');
    } else if constexpr (std::is_pointer_v<T>) {
        write_pretty(p, *v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || NamedEnum<T> ||
                         std::is_integral_v<T>) {
        std::string tmp;
        write_compact(tmp, v);
        p.raw(tmp);
    } else {
        p.begin('{');
        detail::PrettyFieldWriter w{p};
        T::visit(v, w);
        p.end('}');
    }
}

// The pretty form of a record into a stream: the report export writes nothing else.
template <class T>
Result<void, JsonError> serialize_pretty(const T& v, OutputStream& stream) {
    PrettyOutput p(stream);
    write_pretty(p, v);
    return p.finish();
}

template <class T>
std::string to_pretty_json(const T& v) {
    StringOutputStream s;
    (void)serialize_pretty(v, s);
    return s.text();
}

}  // namespace bcx
