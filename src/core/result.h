// A value or an error text. Errors are values here: every fallible operation returns one of these,
// and exceptions are kept for programming faults.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace km {

// The error side of a Result: a displayable text.
struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // By reference, so a returned value is moved into place once rather than twice.
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}    // NOLINT: implicit by design
  Result(const T& value) : state_(std::in_place_index<0>, value) {}          // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // A result of another type whose value converts to this one's, e.g. a tree to a command's answer.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
  Result(Result<U> other)  // NOLINT: implicit by design
      : state_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                          : std::variant<T, Error>(std::in_place_index<1>, std::move(other).take_error())) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // An ok status has no error: asking for one throws, as it does of a Result holding a value.
  const std::string& error() const {
    if (!error_) throw std::bad_optional_access();
    return error_->text;
  }
  Error take_error() && {
    if (!error_) throw std::bad_optional_access();
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace km

// Propagates the error of an expression that yields a Result; evaluates to nothing on success.
#define KM_TRY(expr)                                                         \
  do {                                                                       \
    auto km_try_result_ = (expr);                                            \
    if (!km_try_result_.ok()) return std::move(km_try_result_).take_error(); \
  } while (0)

#define KM_CONCAT_INNER(a, b) a##b
#define KM_CONCAT(a, b) KM_CONCAT_INNER(a, b)
// Declares `decl` from the value of a Result, or returns its error.
#define KM_ASSIGN(decl, expr) KM_ASSIGN_IMPL(KM_CONCAT(km_assign_, __LINE__), decl, expr)
#define KM_ASSIGN_IMPL(tmp, decl, expr)              \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()
