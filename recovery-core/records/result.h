// Result<T, E>: a value or an error, the one error-carrying type of the whole tree.
// g++ 12 has no std::expected in C++20, so this is a small stand-in with the same shape.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace bcx {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : m_v(std::in_place_index<0>, v) {}
    Result(T&& v) : m_v(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& v) : m_v(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class G>
    Result(Err<G>&& e) : m_v(std::in_place_index<1>, E(std::move(e.error))) {}
    template <class G>
    Result(const Err<G>& e) : m_v(std::in_place_index<1>, E(e.error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(m_v); }
    const E& error() const& { assert(!ok()); return std::get<1>(m_v); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_v)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> m_v;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Err<G>&& e) : m_err(E(std::move(e.error))) {}
    template <class G>
    Result(const Err<G>& e) : m_err(E(e.error)) {}

    bool ok() const { return !m_err.has_value(); }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(!ok()); return *m_err; }
    const E& error() const& { assert(!ok()); return *m_err; }
    E&& error() && { assert(!ok()); return std::move(*m_err); }

private:
    std::optional<E> m_err;
};

}  // namespace bcx

#define BCX_CONCAT_INNER(a, b) a##b
#define BCX_CONCAT(a, b) BCX_CONCAT_INNER(a, b)

// BCX_TRY(decl, expr): evaluates expr (a Result); on error returns the error from the enclosing
// function, else binds the value: BCX_TRY(auto boot, parse_boot(r));
#define BCX_TRY(decl, expr) BCX_TRY_IMPL(BCX_CONCAT(bcx_try_, __LINE__), decl, expr)
#define BCX_TRY_IMPL(tmp, decl, expr)             \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return ::bcx::err(std::move(tmp).error()); \
    decl = std::move(tmp).value()

// BCX_TRY_VOID(expr): for a Result<void, E> or when the value is not needed.
#define BCX_TRY_VOID(expr) BCX_TRY_VOID_IMPL(BCX_CONCAT(bcx_tryv_, __LINE__), expr)
#define BCX_TRY_VOID_IMPL(tmp, expr) \
    do {                             \
        auto tmp = (expr);           \
        if (!tmp.ok()) return ::bcx::err(std::move(tmp).error()); \
    } while (0)
