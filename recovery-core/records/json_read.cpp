/*
 * Implements the pull reader's primitives and the typed field readers that read_json dispatches
 * to. The reader keeps one cursor (m_pos) into the text, a depth counter changed by enter and
 * leave, and a source kind that decides whether errors carry a line and column. Scalar readers try
 * a fast path first (take_plain_unsigned, take_byte_list), which leaves the cursor where it was on
 * refusal. The full grammar readers (parse_string, parse_number, parse_literal, skip_value) then
 * take over and give the positioned errors. Strings are returned as views: into the text when
 * unescaped, or into a caller-owned scratch buffer once an escape appears.
 */
#include "records/json_read.h"

#include "records/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace bcx {

// Steps back from byte 128 over continuation bytes (10xxxxxx). Example: if byte 128 is the second
// byte of a two-byte character, cut becomes 127, and the first 127 bytes plus "..." are returned.
std::string echo_prefix(std::string_view text) {
    if (text.size() <= kEchoPrefixBytes) return std::string(text);
    size_t cut = kEchoPrefixBytes;
    // Back up to the start of a UTF-8 sequence so the cut leaves no half character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

// Each kind prints the field it fills. TooWide has no numeric value, so the literal itself is
// quoted, shortened by echo_prefix.
std::string JsonNumber::describe() const {
    switch (kind) {
        case Unsigned: return fmt::format("integer `{}`", u);
        case Negative: return fmt::format("integer `{}`", i);
        case TooWide: return fmt::format("integer `{}`", echo_prefix(text));
        case Float: return fmt::format("floating point `{}`", f);
    }
    // Reached only when kind holds a value outside the four enumerators.
    return {};
}

std::string expected_variants(const std::string_view* names, size_t count) {
    // An empty name list still yields readable text for the "unknown variant" message.
    if (count == 0) return "no variants";
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Only space, tab, LF and CR are skipped, so a form feed is returned as a byte and reported by the
// caller. The cast keeps bytes at or above 0x80 positive, so -1 means end of text and nothing
// else.
int JsonReader::peek_ws() {
    while (m_pos < m_text.size()) {
        char c = m_text[m_pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++m_pos;
    }
    return -1;
}

JsonError JsonReader::error_at(std::string_view msg, size_t consumed) const {
    if (m_source == JsonSource::Value) return JsonError{std::string(msg)};
    consumed = std::min(consumed, m_text.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{fmt::format("{} at line {} column {}", msg, line, consumed - line_start)};
}

JsonResult JsonReader::enter() {
    // The counter starts at kDepthLimit and is decremented before the test. After 127 unmatched
    // enters it stands at 1, and the next one brings it to 0 and fails.
    if (--m_remaining_depth == 0) return err(error("recursion limit exceeded"));
    return {};
}

namespace {

// Returns -1 for any non-hex byte, which read_hex4 turns into a failed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// While no escape has been seen, the result is a view into m_text and nothing is copied. At the
// first backslash, scratch is cleared and from then on holds the whole decoded string. run_start
// marks the start of the plain bytes not yet appended, and the closing quote flushes the last run.
// A view into scratch stays valid only until the caller changes scratch. The cursor must start at
// the opening quote.
Result<std::string_view, JsonError> JsonReader::parse_string(std::string& scratch) {
    ++m_pos;  // opening quote
    const size_t start = m_pos;
    bool copied = false;
    size_t run_start = start;
    while (true) {
        if (m_pos >= m_text.size()) return err(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"') {
            std::string_view result;
            if (copied) {
                scratch.append(m_text.data() + run_start, m_pos - run_start);
                result = scratch;
            } else {
                result = m_text.substr(start, m_pos - start);
            }
            ++m_pos;
            return result;
        }
        // The cursor moves past the raw control byte first, so the error column counts it as
        // consumed.
        if (c < 0x20) {
            ++m_pos;
            return err(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c < 0x80 && c != '\\') {
            ++m_pos;
            continue;
        }
        // A length of 0 from utf8_sequence_length rejects the byte. A whole valid sequence is
        // stepped over and copied later as part of the run.
        if (c >= 0x80) {
            size_t len = utf8_sequence_length(m_text, m_pos);
            if (len == 0) {
                ++m_pos;
                return err(error("invalid unicode code point"));
            }
            m_pos += len;
            continue;
        }
        // An escape: from here on the string is assembled in scratch.
        if (!copied) {
            scratch.clear();
            copied = true;
        }
        // Flushes the plain run before the backslash, then decodes the escape that follows it.
        scratch.append(m_text.data() + run_start, m_pos - run_start);
        ++m_pos;
        if (m_pos >= m_text.size()) return err(error("EOF while parsing a string"));
        char e = m_text[m_pos++];
        switch (e) {
            case '"': scratch += '"'; break;
            case '\\': scratch += '\\'; break;
            case '/': scratch += '/'; break;
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                auto read_hex4 = [&](uint32_t& v) -> bool {
                    if (m_pos + 4 > m_text.size()) return false;
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(m_text[m_pos + k]);
                        if (h < 0) return false;
                        v = (v << 4) | static_cast<uint32_t>(h);
                    }
                    m_pos += 4;
                    return true;
                };
                uint32_t cp;
                // read_hex4 fails for two reasons: fewer than four bytes left, reported as EOF, or
                // a non-hex digit, reported as an invalid escape.
                if (!read_hex4(cp)) {
                    if (m_pos + 4 > m_text.size()) return err(error("EOF while parsing a string"));
                    return err(error("invalid escape"));
                }
                if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error("lone trailing surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_pos + 2 > m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                        return err(error("unexpected end of hex escape"));
                    m_pos += 2;
                    uint32_t lo;
                    if (!read_hex4(lo)) return err(error("invalid escape"));
                    if (lo < 0xDC00 || lo > 0xDFFF) return err(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(scratch, cp);
                break;
            }
            default:
                return err(error("invalid escape"));
        }
        // The next plain run begins right after the decoded escape.
        run_start = m_pos;
    }
}

// Checks the JSON number grammar by hand before converting: an optional '-', an integer part with
// no leading zero, an optional fraction and an optional signed exponent, each part needing at
// least one digit. It uses peek, not peek_ws, so the cursor must already be at the first byte.
// n.text views the literal in m_text.
Result<JsonNumber, JsonError> JsonReader::parse_number() {
    const size_t start = m_pos;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++m_pos;
    }
    auto is_digit = [&](int c) { return c >= '0' && c <= '9'; };
    if (!is_digit(peek())) return err(peek() < 0 ? error("EOF while parsing a value") : peek_error("invalid number"));
    if (peek() == '0') {
        ++m_pos;
        // Rejects a zero integer part followed by a digit, such as "01".
        if (is_digit(peek())) return err(peek_error("invalid number"));
    } else {
        while (is_digit(peek())) ++m_pos;
    }
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        ++m_pos;
        if (!is_digit(peek())) return err(peek() < 0 ? error("EOF while parsing a value") : peek_error("invalid number"));
        while (is_digit(peek())) ++m_pos;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++m_pos;
        if (peek() == '+' || peek() == '-') ++m_pos;
        if (!is_digit(peek())) return err(peek() < 0 ? error("EOF while parsing a value") : peek_error("invalid number"));
        while (is_digit(peek())) ++m_pos;
    }
    JsonNumber n;
    n.text = m_text.substr(start, m_pos - start);
    const char* b = n.text.data();
    const char* e = b + n.text.size();
    if (is_float) {
        n.kind = JsonNumber::Float;
        // strtod reads until a non-number byte. The NUL-ended copy limits it to the literal.
        std::string tmp(n.text);
        n.f = std::strtod(tmp.c_str(), nullptr);
        return n;
    }
    // from_chars parses the '-' as well. Anything below INT64_MIN, such as "-9223372036854775809",
    // becomes TooWide and keeps only its text.
    if (negative) {
        auto r = std::from_chars(b, e, n.i);
        n.kind = r.ec == std::errc() ? JsonNumber::Negative : JsonNumber::TooWide;
        // "-0" is reported as Unsigned, and u is still its default 0.
        if (n.i == 0 && n.kind == JsonNumber::Negative) n.kind = JsonNumber::Unsigned;  // "-0"
        return n;
    }
    auto r = std::from_chars(b, e, n.u);
    // Values above 18446744073709551615 fail from_chars and become TooWide.
    n.kind = r.ec == std::errc() ? JsonNumber::Unsigned : JsonNumber::TooWide;
    return n;
}

// A leading 0 ends the number at once. Otherwise at most 19 digits are read: the first, then up to
// 18 more before m_pos + 19. On refusal, out and m_pos are untouched. A '-' is never taken,
// because the first byte must be a digit.
bool JsonReader::take_plain_unsigned(uint64_t& out) {
    const size_t n = m_text.size();
    size_t i = m_pos;
    if (i >= n) return false;
    // The subtraction is unsigned, so a byte below '0' wraps to a huge value, and the single v > 9
    // test rejects bytes on both sides of the digit range.
    uint64_t v = static_cast<unsigned char>(m_text[i]) - uint64_t{'0'};
    if (v > 9) return false;
    ++i;
    if (v != 0) {
        // 19 digits cannot overflow; a 20th is left to the full reader.
        for (const size_t end = std::min(n, m_pos + 19); i < end; ++i) {
            const uint64_t d = static_cast<unsigned char>(m_text[i]) - uint64_t{'0'};
            if (d > 9) break;
            v = v * 10 + d;
        }
    }
    // A following digit means 20 or more digits, or a leading zero such as "05". '.', 'e' or 'E'
    // mean a float. The full reader decides each of these.
    if (i < n) {
        const char c = m_text[i];
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') return false;
    }
    out = v;
    m_pos = i;
    return true;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The commas in [p, end), counted in blocks short enough for byte counters, which the compiler turns
// into whole vector compares: several times faster than counting into a wide counter.
size_t count_commas(const char* p, const char* end) {
    constexpr size_t kBlock = 240;  // a multiple of 16 and 32 below 256
    size_t total = 0;
    for (; static_cast<size_t>(end - p) >= kBlock; p += kBlock) {
        uint8_t in_block = 0;
        // in_block counts at most 240 commas, so the byte counter cannot wrap.
        for (size_t k = 0; k < kBlock; ++k) in_block += p[k] == ',';
        total += in_block;
    }
    // The tail is shorter than one block and is counted directly.
    for (; p != end; ++p) total += *p == ',';
    return total;
}

}  // namespace

// The cursor must be at '['. The list is refused when entering one more level would reach the
// depth limit, so the full reader gives that error. On refusal m_pos is unchanged, but out may
// already be resized and partly written.
bool JsonReader::take_byte_list(std::vector<uint8_t>& out) {
    if (m_remaining_depth <= 1) return false;
    const char* const text_end = m_text.data() + m_text.size();
    const char* p = m_text.data() + m_pos + 1;  // past '['
    while (p != text_end && is_json_space(*p)) ++p;
    // Every value is read before the first ']': a list that reads holds one value more than the
    // commas before it, so it is read straight into a list of exactly its length and nothing is kept
    // beside it. The ']' also ends every step below, none of which passes over it.
    const char* const close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(text_end - p)));
    if (!close) return false;
    // "[]" or "[  ]" gives an empty list and consumes the bracket.
    if (p == close) {
        out.clear();
        m_pos = static_cast<size_t>(close - m_text.data()) + 1;
        return true;
    }
    // Example: "[1, 2,3]" has two commas before ']', so three slots are made.
    const size_t count = count_commas(p, close) + 1;
    // A vector with a different capacity is replaced by an empty one first, so a larger old buffer
    // is not kept.
    if (out.capacity() != count) out = std::vector<uint8_t>();
    out.resize(count);
    uint8_t* const values = out.data();
    // The unsigned wrap makes every non-digit byte compare above 9.
    auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
    for (size_t k = 0;; ++k) {
        while (is_json_space(*p)) ++p;
        unsigned v = digit(*p);
        if (v > 9) return false;
        ++p;
        if (v != 0)
            for (int more = 0; more < 2 && digit(*p) <= 9; ++more) v = v * 10 + digit(*p++);
        if (digit(*p) <= 9 || *p == '.' || *p == 'e' || *p == 'E') return false;
        // k == count guards the write into values.
        if (v > 255 || k == count) return false;
        values[k] = static_cast<uint8_t>(v);
        while (is_json_space(*p)) ++p;
        if (*p == ',') {
            ++p;
            continue;
        }
        // After a value only ',' or the ']' found earlier may follow. A trailing comma fails
        // earlier, because ']' is not a digit.
        if (p != close) return false;
        m_pos = static_cast<size_t>(close - m_text.data()) + 1;
        return true;
    }
}

// Mismatch on the first byte means no value starts here. A mismatch later, such as "nulx", reports
// "expected ident" at that byte. Bytes after the word are not checked: "nullx" consumes "null" and
// leaves 'x' for the caller.
JsonResult JsonReader::parse_literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
        if (m_pos >= m_text.size()) return err(error("EOF while parsing a value"));
        if (m_text[m_pos] != word[k]) return err(peek_error(k == 0 ? "expected value" : "expected ident"));
        ++m_pos;
    }
    return {};
}

// For the first element, any byte other than the closer counts as an element, and the element
// reader judges it. Later elements need a ',', and a closer right after it is a trailing comma.
// The closer is never consumed here; the caller bumps past it.
Result<bool, JsonError> JsonReader::has_element(bool first, char close, std::string_view eof_msg) {
    int c = peek_ws();
    if (c < 0) return err(error(eof_msg));
    if (c == close) return false;
    if (first) return true;
    if (c != ',') return err(peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++m_pos;
    c = peek_ws();
    if (c < 0) return err(error(eof_msg));
    if (c == close) return err(error("trailing comma"));
    return true;
}

// Unlike has_element, it does not look past the comma for a trailing comma.
Result<bool, JsonError> JsonReader::next_separator(char close, std::string_view eof_msg) {
    int c = peek_ws();
    if (c < 0) return err(error(eof_msg));
    if (c == close) return false;
    if (c != ',') return err(peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++m_pos;
    return true;
}

// Checks and consumes exactly one value of any kind. The local scratch holds escaped strings that
// are thrown away. Containers recurse with enter and leave, so deep input meets the same depth
// limit as typed reading.
JsonResult JsonReader::skip_value() {
    std::string scratch;
    int c = peek_ws();
    switch (c) {
        case -1: return err(error("EOF while parsing a value"));
        case '"': {
            BCX_TRY_VOID(parse_string(scratch));
            return {};
        }
        case 'n': return parse_literal("null");
        case 't': return parse_literal("true");
        case 'f': return parse_literal("false");
        case '[': {
            ++m_pos;
            BCX_TRY_VOID(enter());
            for (bool first = true;; first = false) {
                BCX_TRY(bool more, has_element(first, ']', "EOF while parsing a list"));
                if (!more) break;
                BCX_TRY_VOID(skip_value());
            }
            // has_element stopped at the closer without consuming it.
            ++m_pos;
            leave();
            return {};
        }
        case '{': {
            ++m_pos;
            BCX_TRY_VOID(enter());
            for (bool first = true;; first = false) {
                BCX_TRY(bool more, has_element(first, '}', "EOF while parsing an object"));
                if (!more) break;
                if (peek() != '"') return err(peek_error("key must be a string"));
                BCX_TRY_VOID(parse_string(scratch));
                if (peek_ws() != ':') return err(peek() < 0 ? error("EOF while parsing an object") : peek_error("expected `:`"));
                ++m_pos;
                BCX_TRY_VOID(skip_value());
            }
            ++m_pos;
            leave();
            return {};
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                BCX_TRY_VOID(parse_number());
                return {};
            }
            return err(peek_error("expected value"));
    }
}

// Consumes the value while naming it for type errors. Strings are shortened with echo_prefix.
// Containers are skipped in full and named only "sequence" or "map".
Result<std::string, JsonError> JsonReader::describe_value() {
    int c = peek_ws();
    std::string scratch;
    switch (c) {
        case -1: return err(error("EOF while parsing a value"));
        case '"': {
            BCX_TRY(std::string_view s, parse_string(scratch));
            return fmt::format("string \"{}\"", echo_prefix(s));
        }
        case 'n': BCX_TRY_VOID(parse_literal("null")); return std::string("null");
        case 't': BCX_TRY_VOID(parse_literal("true")); return std::string("boolean `true`");
        case 'f': BCX_TRY_VOID(parse_literal("false")); return std::string("boolean `false`");
        case '[': BCX_TRY_VOID(skip_value()); return std::string("sequence");
        case '{': BCX_TRY_VOID(skip_value()); return std::string("map");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                BCX_TRY(JsonNumber n, parse_number());
                return n.describe();
            }
            return err(peek_error("expected value"));
    }
}

JsonError JsonReader::invalid_type(std::string_view expected) {
    // The position is taken before describe_value moves the cursor, so the error points at the
    // value's first byte, as peek_error would. A malformed value gives its own syntax error
    // instead.
    const size_t at = m_pos + 1;
    auto what = describe_value();
    if (!what) return what.error();
    return error_at(fmt::format("invalid type: {}, expected {}", *what, expected), at);
}

namespace detail {

// read_record_object passes the index after the last matched field as hint, so keys in declared
// order match with one compare. Unknown keys return fields.size(). With duplicate names, the first
// wins.
size_t find_field(const std::vector<FieldInfo>& fields, std::string_view key, size_t hint) {
    if (hint < fields.size() && fields[hint].name == key) return hint;
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) return i;
    return fields.size();
}

// Called with the cursor at the first extra element. Text gets a positioned error there. A command
// argument is read to its end instead, adding each extra element to the field count. Example: a
// 3-field record given 5 elements reports "invalid length 5".
JsonError array_too_long(JsonReader& r, size_t fields) {
    if (r.source() == JsonSource::Text) return r.peek_error("trailing characters");
    // A command argument: count every element, as the argument's own length is what is reported.
    size_t count = fields;
    while (true) {
        if (auto s = r.skip_value(); !s) return s.error();
        ++count;
        auto more = r.next_separator(']', "EOF while parsing a list");
        if (!more) return more.error();
        if (!*more) break;
    }
    return r.error(fmt::format("invalid length {}, expected fewer elements in array", count));
}

// The view may point into the local scratch, so it is copied into out before scratch goes away.
JsonResult read_string(JsonReader& r, std::string& out) {
    int c = r.peek_ws();
    if (c != '"') return err(c < 0 ? r.peek_error("EOF while parsing a value") : r.invalid_type("a string"));
    std::string scratch;
    BCX_TRY(std::string_view s, r.parse_string(scratch));
    out.assign(s);
    return {};
}

JsonResult read_bool(JsonReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
        BCX_TRY_VOID(r.parse_literal("true"));
        out = true;
        return {};
    }
    if (c == 'f') {
        BCX_TRY_VOID(r.parse_literal("false"));
        out = false;
        return {};
    }
    // Anything other than 't' or 'f' is described and reported as the wrong type. Only end of text
    // gives EOF.
    return err(c < 0 ? r.peek_error("EOF while parsing a value") : r.invalid_type("a boolean"));
}

// Examples with max 255 and expected "u8": "300" passes the fast path and fails the bound. "-1" is
// Negative, giving "invalid value: integer `-1`". "1.5" gives "invalid type: floating point
// `1.5`".
JsonResult read_unsigned(JsonReader& r, uint64_t& out, uint64_t max, std::string_view expected) {
    int c = r.peek_ws();
    // When the fast path refuses, the cursor is where it was, so parse_number reads the same bytes
    // again.
    if (uint64_t v = 0; c >= '0' && c <= '9' && r.take_plain_unsigned(v)) {
        if (v <= max) {
            out = v;
            return {};
        }
        return err(r.error(fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
    }
    if (c != '-' && !(c >= '0' && c <= '9'))
        return err(c < 0 ? r.peek_error("EOF while parsing a value") : r.invalid_type(expected));
    BCX_TRY(JsonNumber n, r.parse_number());
    switch (n.kind) {
        case JsonNumber::Float:
            return err(r.error(fmt::format("invalid type: {}, expected {}", n.describe(), expected)));
        case JsonNumber::Negative:
        case JsonNumber::TooWide:
            return err(r.error(fmt::format("invalid value: {}, expected {}", n.describe(), expected)));
        case JsonNumber::Unsigned:
            if (n.u > max) return err(r.error(fmt::format("invalid value: {}, expected {}", n.describe(), expected)));
            out = n.u;
            return {};
    }
    return {};
}

// read_json refuses a PackedOptional value equal to its kAbsent marker with this message. The
// bound quoted is that same marker.
JsonError packed_absent_refused(JsonReader& r, uint64_t value) {
    return r.error(fmt::format("invalid value: integer `{}`, expected u64 below {}", value, value));
}

JsonError packed_absent_refused(JsonReader& r, int64_t value) {
    return r.error(fmt::format("invalid value: integer `{}`, expected i64 above {}", value, value));
}

JsonResult read_signed(JsonReader& r, int64_t& out) {
    int c = r.peek_ws();
    // 19 digits stay below 2^63 only up to its own 19 digits; the wider ones go the full way.
    if (uint64_t v = 0; c >= '0' && c <= '9' && r.take_plain_unsigned(v)) {
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v);
            return {};
        }
        return err(r.error(fmt::format("invalid value: integer `{}`, expected i64", v)));
    }
    if (c != '-' && !(c >= '0' && c <= '9'))
        return err(c < 0 ? r.peek_error("EOF while parsing a value") : r.invalid_type("i64"));
    BCX_TRY(JsonNumber n, r.parse_number());
    switch (n.kind) {
        case JsonNumber::Float:
            return err(r.error(fmt::format("invalid type: {}, expected i64", n.describe())));
        case JsonNumber::TooWide:
            return err(r.error(fmt::format("invalid value: {}, expected i64", n.describe())));
        // from_chars already placed every Negative literal within int64.
        case JsonNumber::Negative:
            out = n.i;
            return {};
        case JsonNumber::Unsigned:
            if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return err(r.error(fmt::format("invalid value: {}, expected i64", n.describe())));
            out = static_cast<int64_t>(n.u);
            return {};
    }
    return {};
}

namespace {
// The returned index is the position in names, which read_json casts to the enumerator.
Result<size_t, JsonError> variant_by_name(JsonReader& r, std::string_view name, const std::string_view* names,
                                          size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (names[i] == name) return i;
    return err(r.error(fmt::format("unknown variant `{}`, expected {}", echo_prefix(name), expected_variants(names, count))));
}
}  // namespace

// Takes either a string "Name" or a one-key map {"Name": null}. For a command argument, an empty
// map or extra keys get the map-shape message. For text, they get positioned syntax errors. leave
// is called only after the closing brace is read.
Result<size_t, JsonError> read_variant(JsonReader& r, const std::string_view* names, size_t count) {
    int c = r.peek_ws();
    std::string scratch;
    if (c == '"') {
        BCX_TRY(std::string_view name, r.parse_string(scratch));
        return variant_by_name(r, name, names, count);
    }
    if (c == '{') {
        // {"Name": null}, the map form of a unit variant.
        r.bump();
        BCX_TRY_VOID(r.enter());
        int k = r.peek_ws();
        // Only a command argument treats "{}" as a map of the wrong size. In text, the '}' falls
        // through to "key must be a string".
        if (k == '}' && r.source() == JsonSource::Value)
            return err(r.error("invalid value: map, expected map with a single key"));
        if (k < 0) return err(r.error("EOF while parsing an object"));
        if (k != '"') return err(r.peek_error("key must be a string"));
        BCX_TRY(std::string_view name, r.parse_string(scratch));
        BCX_TRY(size_t idx, variant_by_name(r, name, names, count));
        if (r.peek_ws() != ':') return err(r.peek() < 0 ? r.error("EOF while parsing an object") : r.peek_error("expected `:`"));
        r.bump();
        // The variant's value must be the literal null; anything else is described as the wrong
        // type.
        if (r.peek_ws() != 'n') return err(r.invalid_type("unit variant"));
        BCX_TRY_VOID(r.parse_literal("null"));
        int e = r.peek_ws();
        if (e != '}') {
            if (r.source() == JsonSource::Value)
                return err(r.error("invalid value: map, expected map with a single key"));
            return err(e < 0 ? r.error("EOF while parsing an object") : r.peek_error("expected `}`"));
        }
        r.bump();
        r.leave();
        return idx;
    }
    if (c < 0) return err(r.peek_error("EOF while parsing a value"));
    // A command argument names both accepted forms. Text gets a plain syntax error.
    if (r.source() == JsonSource::Value) return err(r.invalid_type("string or map"));
    return err(r.peek_error("expected value"));
}

}  // namespace detail
}  // namespace bcx
