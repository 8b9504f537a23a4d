// Reading the records from JSON. One pull reader serves both sources: JSON text (session files, with
// "at line L column C" in every error) and an already-parsed command argument (no positions, keys in
// sorted order, no duplicates). Records are read straight into their structs; no document tree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/enums.h"
#include "records/errors.h"
#include "records/json_write.h"
#include "records/records.h"

namespace bcx {

enum class JsonSource { Text, Value };

using JsonResult = Result<void, JsonError>;

struct JsonNumber {
    enum Kind { Unsigned, Negative, Float, TooWide } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string_view text;  // the literal as written
    // "integer `5`", "floating point `1.5`"
    std::string describe() const;
};

class JsonReader;

// Text that arrives in pieces while it is read, so that a long file never sits in memory whole. The
// reader's positions restart with each piece, so its errors are no place to point at: a reader with
// a feed is only asked whether the text reads, and the feed's owner places the error in the whole
// text itself.
class JsonTextFeed {
public:
    virtual ~JsonTextFeed() = default;
    // The text from byte `consumed` of `text` on, with at least `ahead` bytes unless it ends first.
    virtual std::string_view refill(std::string_view text, size_t consumed, size_t ahead) = 0;
    // Work on the bytes brought into view so far that may run on another thread while they are read;
    // done anyway by the next refill.
    virtual void take_in() {}
};

// Reads a list of scan results in a way of its own (its rows on several threads); the reader is at
// the list's '['.
class JsonRowsReader {
public:
    virtual ~JsonRowsReader() = default;
    virtual Result<void, JsonError> read_rows(JsonReader& r, std::vector<RecoverableFile>& out) = 0;
};

class JsonReader {
public:
    static constexpr int kDepthLimit = 128;  // nesting 127 deep is accepted, one more is refused

    explicit JsonReader(std::string_view text, JsonSource source = JsonSource::Text)
        : m_text(text), m_source(source) {}

    JsonSource source() const { return m_source; }
    // Skips white space (space, tab, LF, CR); the next byte, or -1 at the end.
    int peek_ws();
    int peek() const { return m_pos < m_text.size() ? static_cast<unsigned char>(m_text[m_pos]) : -1; }
    void bump() { ++m_pos; }
    size_t position() const { return m_pos; }

    // An error positioned after the bytes consumed so far, or at the next byte (peek_error).
    JsonError error(std::string_view msg) const { return error_at(msg, m_pos); }
    JsonError peek_error(std::string_view msg) const { return error_at(msg, m_pos + 1); }

    // Before each row of a list of records, and for the rest after it: brings more of a fed text into view.
    void read_ahead(size_t bytes) {
        if (m_feed && m_text.size() - m_pos < bytes) {
            m_text = m_feed->refill(m_text, m_pos, bytes);
            m_pos = 0;
        }
    }
    void set_feed(JsonTextFeed* feed) { m_feed = feed; }
    JsonTextFeed* feed() const { return m_feed; }
    void set_rows_reader(JsonRowsReader* rows) { m_rows = rows; }
    JsonRowsReader* rows_reader() const { return m_rows; }
    // The text in view from the position on, and a step over part of it read elsewhere.
    std::string_view rest() const { return m_text.substr(m_pos); }
    void skip(size_t bytes) { m_pos += bytes; }
    // How many rows the next list of scan results is expected to hold: room for them is made at once.
    void expect_rows(size_t rows) { m_rows_hint = rows; }
    size_t take_rows_hint() { return std::exchange(m_rows_hint, 0); }

    // The fast forms of the common values: a plain unsigned integer of up to 19 digits, and a list
    // of byte values. Anything else leaves the position alone (a list maybe part filled) and gives
    // false, and the full reader, with its errors, takes over.
    bool take_plain_unsigned(uint64_t& out);
    bool take_byte_list(std::vector<uint8_t>& out);

    JsonResult enter();  // one nesting level deeper; "recursion limit exceeded" past the limit
    void leave() { ++m_remaining_depth; }

    // A string at the next byte (which must be '"'); the view points into the text or into scratch.
    Result<std::string_view, JsonError> parse_string(std::string& scratch);
    Result<JsonNumber, JsonError> parse_number();
    JsonResult parse_literal(std::string_view word);  // "null", "true", "false" at the next byte
    JsonResult skip_value();
    // Describes and consumes the value at the next byte: "string \"x\"", "integer `5`", "map"...
    Result<std::string, JsonError> describe_value();
    // "invalid type: <what is here>, expected <expected>", positioned at the value.
    JsonError invalid_type(std::string_view expected);
    // After a container's element: ',' (then true) or the closing byte (then false).
    Result<bool, JsonError> next_separator(char close, std::string_view eof_msg);
    // Before the first element: skips white space, true when another element follows.
    Result<bool, JsonError> has_element(bool first, char close, std::string_view eof_msg);

private:
    JsonError error_at(std::string_view msg, size_t consumed) const;

    std::string_view m_text;
    JsonSource m_source;
    size_t m_pos = 0;
    int m_remaining_depth = kDepthLimit;
    JsonTextFeed* m_feed = nullptr;
    JsonRowsReader* m_rows = nullptr;
    size_t m_rows_hint = 0;
};

// A fed text brings at least this much into view before each row; a longer row fails to read there.
inline constexpr size_t kJsonRowAhead = size_t{1} << 20;

// Error texts quote what they were given; a hostile argument may be megabytes long.
inline constexpr size_t kEchoPrefixBytes = 128;
// `text` itself when short, else its first kEchoPrefixBytes (on a UTF-8 boundary) and "...".
std::string echo_prefix(std::string_view text);

// "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_variants(const std::string_view* names, size_t count);

template <class T>
JsonResult read_json(JsonReader& r, T& out);

namespace detail {

enum class FieldRule { Required, Optional, Defaulted };

struct FieldInfo {
    std::string_view name;
    FieldRule rule;
};

struct FieldCollector {
    std::vector<FieldInfo>& fields;
    template <class F>
    void req(std::string_view n, F&) { fields.push_back({n, FieldRule::Required}); }
    template <class F>
    void opt(std::string_view n, F&) { fields.push_back({n, FieldRule::Optional}); }
    template <class F, class D>
    void def(std::string_view n, F&, const D&) { fields.push_back({n, FieldRule::Defaulted}); }
};

template <class T>
const std::vector<FieldInfo>& field_table() {
    static const std::vector<FieldInfo> table = [] {
        std::vector<FieldInfo> fields;
        T probe{};
        FieldCollector c{fields};
        T::visit(probe, c);
        return fields;
    }();
    return table;
}

// Reads the value of field `target` of a record.
struct FieldReader {
    JsonReader& r;
    size_t target;
    size_t index = 0;
    JsonResult result{};
    template <class F>
    void read(F& f) {
        if (index++ == target) result = read_json(r, f);
    }
    template <class F>
    void req(std::string_view, F& f) { read(f); }
    template <class F>
    void opt(std::string_view, F& f) { read(f); }
    template <class F, class D>
    void def(std::string_view, F& f, const D&) { read(f); }
};

// Gives field `target` its value for "not given": its default, or absent.
struct FieldDefaulter {
    size_t target;
    size_t index = 0;
    template <class F>
    void req(std::string_view, F&) { ++index; }
    template <class F>
    void opt(std::string_view, F& f) {
        if (index++ == target) f = F{};
    }
    template <class F, class D>
    void def(std::string_view, F& f, const D& d) {
        if (index++ == target) f = d;
    }
};

size_t find_field(const std::vector<FieldInfo>& fields, std::string_view key, size_t hint);

template <class T>
JsonResult read_record_object(JsonReader& r, T& out) {
    const auto& fields = field_table<T>();
    uint64_t seen = 0;  // records have at most 64 fields
    static_assert(sizeof(seen) * 8 >= 20);
    r.bump();  // '{'
    BCX_TRY_VOID(r.enter());
    std::string scratch;
    size_t hint = 0;
    for (bool first = true;; first = false) {
        BCX_TRY(bool more, r.has_element(first, '}', "EOF while parsing an object"));
        if (!more) break;
        if (r.peek() != '"') return err(r.peek_error("key must be a string"));
        BCX_TRY(std::string_view key, r.parse_string(scratch));
        if (r.peek_ws() != ':') return err(r.peek() < 0 ? r.peek_error("EOF while parsing an object") : r.peek_error("expected `:`"));
        r.bump();
        size_t idx = find_field(fields, key, hint);
        if (idx == fields.size()) {
            BCX_TRY_VOID(r.skip_value());
            continue;
        }
        if (seen & (uint64_t{1} << idx)) return err(r.error("duplicate field `" + std::string(key) + "`"));
        seen |= uint64_t{1} << idx;
        hint = idx + 1;
        FieldReader fr{r, idx};
        T::visit(out, fr);
        BCX_TRY_VOID(std::move(fr.result));
    }
    r.bump();  // '}'
    r.leave();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (seen & (uint64_t{1} << i)) continue;
        if (fields[i].rule == FieldRule::Required)
            return err(r.error("missing field `" + std::string(fields[i].name) + "`"));
        FieldDefaulter d{i};
        T::visit(out, d);
    }
    return {};
}

JsonError array_too_long(JsonReader& r, size_t fields);

template <class T>
JsonResult read_record_array(JsonReader& r, T& out) {
    const auto& fields = field_table<T>();
    r.bump();  // '['
    BCX_TRY_VOID(r.enter());
    bool ended = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!ended) {
            BCX_TRY(bool more, r.has_element(i == 0, ']', "EOF while parsing a list"));
            ended = !more;
        }
        if (ended) {
            if (fields[i].rule != FieldRule::Defaulted)
                return err(r.peek_error("invalid length " + std::to_string(i) + ", expected " +
                                   std::string(T::kExpecting) + " with " + std::to_string(fields.size()) +
                                   " elements"));
            FieldDefaulter d{i};
            T::visit(out, d);
            continue;
        }
        FieldReader fr{r, i};
        T::visit(out, fr);
        BCX_TRY_VOID(std::move(fr.result));
    }
    if (!ended) {
        BCX_TRY(bool more, r.has_element(false, ']', "EOF while parsing a list"));
        if (more) return err(array_too_long(r, fields.size()));
    }
    r.bump();  // ']'
    r.leave();
    return {};
}

JsonResult read_string(JsonReader& r, std::string& out);
JsonResult read_bool(JsonReader& r, bool& out);
JsonResult read_unsigned(JsonReader& r, uint64_t& out, uint64_t max, std::string_view expected);
JsonResult read_signed(JsonReader& r, int64_t& out);
// The index of the variant named at the next value, or an error.
Result<size_t, JsonError> read_variant(JsonReader& r, const std::string_view* names, size_t count);

// "invalid value: integer `18446744073709551615`, expected u64 below 18446744073709551615"
JsonError packed_absent_refused(JsonReader& r, uint64_t value);
JsonError packed_absent_refused(JsonReader& r, int64_t value);

template <class T>
struct IsPackedOptional : std::false_type {};
template <class T>
struct IsPackedOptional<PackedOptional<T>> : std::true_type {};

template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

}  // namespace detail

template <class T>
JsonResult read_json(JsonReader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(r, out);
    } else if constexpr (NamedEnum<T>) {
        BCX_TRY(size_t idx, detail::read_variant(r, EnumNames<T>::names, enum_count<T>()));
        out = static_cast<T>(idx);
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        uint64_t v = 0;
        BCX_TRY_VOID(detail::read_unsigned(r, v, std::numeric_limits<T>::max(), detail::unsigned_name<T>()));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return detail::read_signed(r, out);
    } else if constexpr (IsOptional<T>::value) {
        if (r.peek_ws() == 'n') {
            BCX_TRY_VOID(r.parse_literal("null"));
            out.reset();
            return {};
        }
        typename T::value_type v{};
        BCX_TRY_VOID(read_json(r, v));
        // The one number that stands for "absent" inside a row is no value outside it.
        if constexpr (detail::IsPackedOptional<T>::value)
            if (v == T::kAbsent) return err(detail::packed_absent_refused(r, v));
        out = std::move(v);
        return {};
    } else if constexpr (IsVector<T>::value) {
        constexpr bool kRows = std::is_same_v<typename T::value_type, RecoverableFile>;
        int c = r.peek_ws();
        if (c != '[') return err(c < 0 ? r.peek_error("EOF while parsing a value") : r.invalid_type("a sequence"));
        // Resident file content is most of a session's bytes.
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
            if (r.take_byte_list(out)) return {};
        if constexpr (kRows)
            if (JsonRowsReader* rows = r.rows_reader()) return rows->read_rows(r, out);
        r.bump();
        BCX_TRY_VOID(r.enter());
        out.clear();
        // Room made once: growing a list of many rows copies it and leaves the old pages resident.
        if constexpr (kRows) out.reserve(r.take_rows_hint());
        for (bool first = true;; first = false) {
            if constexpr (kRows) r.read_ahead(kJsonRowAhead);
            BCX_TRY(bool more, r.has_element(first, ']', "EOF while parsing a list"));
            if (!more) break;
            out.emplace_back();
            BCX_TRY_VOID(read_json(r, out.back()));
        }
        r.bump();
        r.leave();
        if constexpr (kRows) r.read_ahead(SIZE_MAX);
        return {};
    } else {
        int c = r.peek_ws();
        if (c == '{') return detail::read_record_object(r, out);
        if (c == '[') return detail::read_record_array(r, out);
        if (c < 0) return err(r.peek_error("EOF while parsing a value"));
        return err(r.invalid_type(T::kExpecting));
    }
}

// A whole JSON text holding one value of T; only white space may follow it.
template <class T>
Result<T, JsonError> from_json_text(std::string_view text) {
    JsonReader r(text, JsonSource::Text);
    T out{};
    BCX_TRY_VOID(read_json(r, out));
    if (r.peek_ws() >= 0) return err(r.peek_error("trailing characters"));
    return out;
}

// A value of T from the compact text of an already-parsed command argument (sorted keys, no positions).
template <class T>
Result<T, JsonError> from_json_value_text(std::string_view compact) {
    JsonReader r(compact, JsonSource::Value);
    T out{};
    BCX_TRY_VOID(read_json(r, out));
    return out;
}

}  // namespace bcx
