// Result<T, E>: the value of an operation or the error record that says why it failed. Every operation of the
// public-key library answers this way; nothing throws on bad input. Result<void, E> carries success or an error.
//
// A Result holds exactly one of the two. value() and error() may only be called for the case held (checked in
// debug builds by assert). The type is a thin layer over std::variant, so it is movable and copyable when its
// parts are.
//
// PKI_TRY(expr) returns the error of a failed Result from the enclosing function (whose Result's error type must
// be constructible from it); PKI_TRY_ASSIGN(target, expr) does the same and otherwise moves the value into the
// target, which may be a declaration: `PKI_TRY_ASSIGN(auto length, reader.open_constructed());`.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace pki {

// Wraps an error for construction: `return Err(DerError::truncated());`.
template <typename E> struct Err {
    E error;
};
template <typename E> Err(E) -> Err<E>;

template <typename T, typename E> class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!has_value()); return std::get<1>(state_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <typename E> class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> err) : error_(std::in_place, E(std::move(err.error))), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return error_.value(); }
    const E& error() const& { assert(failed_); return error_.value(); }
    E&& error() && { assert(failed_); return std::move(error_.value()); }

private:
    std::optional<E> error_;
    bool failed_ = false;
};

} // namespace pki

#define PKI_TRY_CONCAT_INNER_(a, b) a##b
#define PKI_TRY_CONCAT_(a, b) PKI_TRY_CONCAT_INNER_(a, b)
#define PKI_TRY(expr)                                                                                            \
    do {                                                                                                         \
        auto&& pki_try_result_ = (expr);                                                                         \
        if (!pki_try_result_) return ::pki::Err{std::move(pki_try_result_).error()};                             \
    } while (0)
#define PKI_TRY_ASSIGN_IMPL_(tmp, target, expr)                                                                  \
    auto&& tmp = (expr);                                                                                         \
    if (!tmp) return ::pki::Err{std::move(tmp).error()};                                                         \
    target = std::move(tmp).value()
#define PKI_TRY_ASSIGN(target, expr) PKI_TRY_ASSIGN_IMPL_(PKI_TRY_CONCAT_(pki_try_tmp_, __LINE__), target, expr)
