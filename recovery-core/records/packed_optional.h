// An optional 64-bit number held in 8 bytes: one value of the number stands for "absent". A row holds
// eight of these; as std::optional each took 16 bytes.
//
// The value that stands for absent is one no scanner produces:
// - unsigned (record numbers, offsets, lengths, compression units): UINT64_MAX. Record numbers are 48
//   bits (NTFS) or 32 bits (FAT clusters, ext inodes); offsets and lengths lie inside a source that was
//   read, so an offset plus at least one byte fits in 64 bits; a compression unit is at most a 2 MiB
//   cluster times 2^8.
// - signed (times in Unix milliseconds): INT64_MIN. NTFS times convert from an unsigned FILETIME
//   (never below 1970, so never negative); file-system times from the kernel are seconds times 1000,
//   which cannot reach INT64_MIN without overflowing first.
// Outside input (session files, command arguments) is refused at that value by the JSON reader.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace bcx {

template <class T>
struct PackedAbsent;
template <>
struct PackedAbsent<uint64_t> {
    static constexpr uint64_t value = std::numeric_limits<uint64_t>::max();
};
template <>
struct PackedAbsent<int64_t> {
    static constexpr int64_t value = std::numeric_limits<int64_t>::min();
};

template <class T>
class PackedOptional {
public:
    using value_type = T;
    static constexpr T kAbsent = PackedAbsent<T>::value;

    constexpr PackedOptional() noexcept = default;
    constexpr PackedOptional(std::nullopt_t) noexcept {}
    constexpr PackedOptional(T v) noexcept : m_value(v) { assert(v != kAbsent); }
    constexpr PackedOptional(const std::optional<T>& o) noexcept : m_value(o ? *o : kAbsent) {
        assert(!o || *o != kAbsent);
    }

    constexpr PackedOptional& operator=(std::nullopt_t) noexcept {
        m_value = kAbsent;
        return *this;
    }
    constexpr PackedOptional& operator=(T v) noexcept {
        assert(v != kAbsent);
        m_value = v;
        return *this;
    }
    constexpr PackedOptional& operator=(const std::optional<T>& o) noexcept { return *this = PackedOptional(o); }

    constexpr bool has_value() const noexcept { return m_value != kAbsent; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr const T& operator*() const noexcept { return m_value; }
    constexpr T& operator*() noexcept { return m_value; }
    constexpr const T* operator->() const noexcept { return &m_value; }
    constexpr T* operator->() noexcept { return &m_value; }
    constexpr const T& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return m_value;
    }
    constexpr T& value() {
        if (!has_value()) throw std::bad_optional_access();
        return m_value;
    }
    template <class U>
    constexpr T value_or(U&& fallback) const {
        return has_value() ? m_value : static_cast<T>(std::forward<U>(fallback));
    }
    constexpr void reset() noexcept { m_value = kAbsent; }
    constexpr T& emplace(T v) noexcept {
        *this = v;
        return m_value;
    }

    constexpr operator std::optional<T>() const {
        return has_value() ? std::optional<T>(m_value) : std::nullopt;
    }

    friend constexpr bool operator==(const PackedOptional& a, const PackedOptional& b) noexcept {
        return a.m_value == b.m_value;
    }
    friend constexpr bool operator==(const PackedOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend constexpr bool operator==(const PackedOptional& a, const T& b) noexcept {
        return a.has_value() && a.m_value == b;
    }
    friend constexpr bool operator==(const PackedOptional& a, const std::optional<T>& b) noexcept {
        return a.has_value() == b.has_value() && (!b || a.m_value == *b);
    }
    // As std::optional: absent before every value.
    friend constexpr std::strong_ordering operator<=>(const PackedOptional& a, const PackedOptional& b) noexcept {
        if (a.has_value() && b.has_value()) return a.m_value <=> b.m_value;
        return a.has_value() <=> b.has_value();
    }

private:
    T m_value = kAbsent;
};

using OptionalU64 = PackedOptional<uint64_t>;
using OptionalI64 = PackedOptional<int64_t>;

}  // namespace bcx
