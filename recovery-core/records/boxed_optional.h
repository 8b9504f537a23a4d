// An optional value held out of line, in 8 bytes. A row's snapshot path is set on the few rows whose
// content was copied during the scan; its resident data is set on most NTFS rows but is nearly always
// empty (a deleted empty file keeps a resident stream of 0 bytes), and every empty value shares one
// instance, so neither costs an allocation in the common case.
//
// The value is read-only in place (it may be that shared instance): callers assign a whole new value.
// Copies are deep, as with std::optional.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace bcx {

template <class T>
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
    BoxedOptional(const std::optional<T>& o) : m_box(o ? box(T(*o)) : nullptr) {}
    BoxedOptional(std::optional<T>&& o) : m_box(o ? box(std::move(*o)) : nullptr) {}
    BoxedOptional(const BoxedOptional& o) : m_box(o.m_box ? box(T(*o.m_box)) : nullptr) {}
    BoxedOptional(BoxedOptional&& o) noexcept : m_box(std::exchange(o.m_box, nullptr)) {}
    template <class U>
        requires kIsValue<U>
    BoxedOptional(U&& v) : m_box(box(T(std::forward<U>(v)))) {}
    ~BoxedOptional() { release(); }

    BoxedOptional& operator=(const BoxedOptional& o) {
        if (this != &o) replace(o.m_box ? box(T(*o.m_box)) : nullptr);
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&& o) noexcept {
        if (this != &o) replace(std::exchange(o.m_box, nullptr));
        return *this;
    }
    BoxedOptional& operator=(std::nullopt_t) noexcept {
        release();
        return *this;
    }
    BoxedOptional& operator=(const std::optional<T>& o) {
        replace(o ? box(T(*o)) : nullptr);
        return *this;
    }
    BoxedOptional& operator=(std::optional<T>&& o) {
        replace(o ? box(std::move(*o)) : nullptr);
        return *this;
    }
    template <class U>
        requires kIsValue<U>
    BoxedOptional& operator=(U&& v) {
        replace(box(T(std::forward<U>(v))));
        return *this;
    }

    bool has_value() const noexcept { return m_box != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& operator*() const noexcept { return *m_box; }
    const T* operator->() const noexcept { return m_box; }
    const T& value() const {
        if (!m_box) throw std::bad_optional_access();
        return *m_box;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return m_box ? *m_box : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() noexcept { release(); }
    template <class... A>
    const T& emplace(A&&... args) {
        replace(box(T(std::forward<A>(args)...)));
        return *m_box;
    }

    operator std::optional<T>() const { return m_box ? std::optional<T>(*m_box) : std::nullopt; }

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
    static const T* shared_empty() noexcept {
        static const T empty{};
        return &empty;
    }
    static const T* box(T&& v) { return v.empty() ? shared_empty() : new T(std::move(v)); }
    void replace(const T* box) noexcept {
        release();
        m_box = box;
    }
    void release() noexcept {
        if (m_box != shared_empty()) delete m_box;
        m_box = nullptr;
    }

    const T* m_box = nullptr;  // nullptr: absent
};

}  // namespace bcx
