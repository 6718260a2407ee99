// Result<T>: a value or an error message. Every operation that can fail in both
// programs returns one of these instead of throwing across task boundaries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace common {

struct Error {
    std::string message;
    // The lower-level failure behind the message (a system error text), when there is one.
    std::string cause;
};

inline Error make_error(std::string message) { return Error{std::move(message), {}}; }
inline Error make_error(std::string message, std::string cause) { return Error{std::move(message), std::move(cause)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    // addressof: a value type may overload unary & (COM's ComPtr does, and empties itself).
    T* operator->() { return std::addressof(value()); }
    const T* operator->() const { return std::addressof(value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    const std::string& cause() const { return std::get<1>(state_).cause; }
    const Error& error_value() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), cause_(std::move(error.cause)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    const std::string& cause() const { return cause_; }
    Error error_value() const { return Error{error_, cause_}; }

private:
    std::string error_;
    std::string cause_;
    bool failed_ = false;
};

}  // namespace common
