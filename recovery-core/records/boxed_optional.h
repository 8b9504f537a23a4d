// An optional value held out of line, in 8 bytes. A row's snapshot path is set on the few rows whose
// content was copied during the scan; its resident data is set on most NTFS rows but is nearly always
// empty (a deleted empty file keeps a resident stream of 0 bytes), and every empty value shares one
// instance; its extension is set on most rows, nearly always one of a fixed table of common extensions
// that is kept once (`ShareShortTexts`). None of them costs an allocation per row in the common case.
//
// The value is read-only in place (it may be a shared instance): callers assign a whole new value.
// Copies compare and read as with std::optional; a copy of a boxed value shares the box, so copying a
// row does not copy its content.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bcx {

// The one copy of a text of a fixed table of common extensions, or nothing for any other text.
const std::string* shared_short_text(std::string_view text);

// Every value in its own box.
struct BoxEveryValue {
    template <class T>
    static const T* shared(const T&) noexcept {
        return nullptr;
    }
};

// Common extensions are shared, other texts boxed.
struct ShareShortTexts {
    static const std::string* shared(const std::string& text) { return shared_short_text(text); }
};

template <class T, class Sharing = BoxEveryValue>
class BoxedOptional {
    template <class U>
    static constexpr bool kIsValue = std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, BoxedOptional> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

public:
    using value_type = T;

    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}
    BoxedOptional(const std::optional<T>& o) : m_box(o ? box(T(*o)) : 0) {}
    BoxedOptional(std::optional<T>&& o) : m_box(o ? box(std::move(*o)) : 0) {}
    BoxedOptional(const BoxedOptional& o) : m_box(copy_of(o.m_box)) {}
    BoxedOptional(BoxedOptional&& o) noexcept : m_box(std::exchange(o.m_box, 0)) {}
    template <class U>
        requires kIsValue<U>
    BoxedOptional(U&& v) : m_box(box(T(std::forward<U>(v)))) {}
    ~BoxedOptional() { release(); }

    BoxedOptional& operator=(const BoxedOptional& o) {
        if (this != &o) replace(copy_of(o.m_box));
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&& o) noexcept {
        if (this != &o) replace(std::exchange(o.m_box, 0));
        return *this;
    }
    BoxedOptional& operator=(std::nullopt_t) noexcept {
        release();
        return *this;
    }
    BoxedOptional& operator=(const std::optional<T>& o) {
        replace(o ? box(T(*o)) : 0);
        return *this;
    }
    BoxedOptional& operator=(std::optional<T>&& o) {
        replace(o ? box(std::move(*o)) : 0);
        return *this;
    }
    template <class U>
        requires kIsValue<U>
    BoxedOptional& operator=(U&& v) {
        replace(box(T(std::forward<U>(v))));
        return *this;
    }

    bool has_value() const noexcept { return m_box != 0; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& operator*() const noexcept { return *get(); }
    const T* operator->() const noexcept { return get(); }
    const T& value() const {
        if (!m_box) throw std::bad_optional_access();
        return *get();
    }
    template <class U>
    T value_or(U&& fallback) const {
        return m_box ? *get() : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() noexcept { release(); }
    template <class... A>
    const T& emplace(A&&... args) {
        replace(box(T(std::forward<A>(args)...)));
        return *get();
    }

    operator std::optional<T>() const { return m_box ? std::optional<T>(*get()) : std::nullopt; }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const BoxedOptional& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    template <class U>
        requires(!std::is_same_v<U, BoxedOptional> && !std::is_same_v<U, std::optional<T>> &&
                 !std::is_same_v<U, std::nullopt_t> && requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const BoxedOptional& a, const U& b) {
        return a && *a == b;
    }

private:
    // The low bit marks an instance this box does not own (shared empty value or shared text).
    static constexpr uintptr_t kShared = 1;
    static_assert(alignof(T) > 1);

    // A value of its own, held by every copy of the box that made it.
    struct Owned {
        explicit Owned(T&& v) : value(std::move(v)) {}
        T value;
        mutable std::atomic<uint32_t> holders{1};
    };
    static_assert(alignof(Owned) > 1);

    static const T* shared_empty() noexcept {
        static const T empty{};
        return &empty;
    }
    static uintptr_t shared_bits(const T* p) noexcept { return reinterpret_cast<uintptr_t>(p) | kShared; }
    static const Owned* owned(uintptr_t bits) noexcept { return reinterpret_cast<const Owned*>(bits); }
    static uintptr_t box(T&& v) {
        if (v.empty()) return shared_bits(shared_empty());
        if (const T* shared = Sharing::shared(v)) return shared_bits(shared);
        return reinterpret_cast<uintptr_t>(new Owned(std::move(v)));
    }
    static uintptr_t copy_of(uintptr_t bits) noexcept {
        if (bits != 0 && !(bits & kShared)) owned(bits)->holders.fetch_add(1, std::memory_order_relaxed);
        return bits;
    }
    const T* get() const noexcept {
        return (m_box & kShared) || m_box == 0 ? reinterpret_cast<const T*>(m_box & ~kShared) : &owned(m_box)->value;
    }
    void replace(uintptr_t bits) noexcept {
        release();
        m_box = bits;
    }
    void release() noexcept {
        // The last holder frees the value; what the others did with it happens before.
        if (m_box != 0 && !(m_box & kShared) && owned(m_box)->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete owned(m_box);
        m_box = 0;
    }

    uintptr_t m_box = 0;  // 0: absent
};

}  // namespace bcx
