/*
 * Gives callers one way to return a value or an error, whichever branch the library's feature
 * macro picks at compile time. In the second branch a two-way variant holds the outcome:
 * Unexpected carries an error into Expected, and the accessors read one side of the variant.
 */
#pragma once

// The helper's result type. With g++ this is std::expected; clang 14, which
// builds the fuzz target, cannot compile libstdc++'s <expected>, so there a
// small stand-in with the same subset of the interface takes its place.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace vornek::helper {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace vornek::helper

#else
#include <utility>
#include <variant>

namespace vornek::helper {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
public:
    Expected() requires std::is_void_v<T> || std::is_default_constructible_v<T>
        : state_(std::in_place_index<0>) {}
    template <class U = T>
    Expected(U&& value) requires(!std::is_void_v<T> && std::is_constructible_v<T, U>)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // std::get throws std::bad_variant_access when the error is held. The * and -> operators go
    // through value() and are checked too, while std::expected leaves them undefined on an error,
    // so test has_value first.
    auto& value() & { return std::get<0>(state_); }
    const auto& value() const& { return std::get<0>(state_); }
    auto&& value() && { return std::get<0>(std::move(state_)); }
    auto& operator*() & { return value(); }
    const auto& operator*() const& { return value(); }
    auto* operator->() { return &value(); }
    const auto* operator->() const { return &value(); }
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    struct Empty {};
    using Stored = std::conditional_t<std::is_void_v<T>, Empty, T>;
    // Index 0 is success and 1 is failure; going by index keeps them apart even when T and E are
    // the same type. Empty fills in for void, which a variant cannot hold.
    std::variant<Stored, E> state_;
};

}  // namespace vornek::helper
#endif
