// Result<T>: the value of an operation that can fail, or the text of why it
// failed. Errors travel as values through the whole application; exceptions
// are kept for programming faults and never cross the engine's C boundary.
//
//   Result<int> parse(std::string_view s);
//   auto r = parse("12");
//   if (!r) return r.error();          // propagate the text
//   int v = *r;
//
// BRELVO_TRY(x, expr) binds x to the value of expr or returns its error from
// the enclosing function (which must return some Result<U>).
//
// Reading the value of a failed Result, or the error of a successful one, is
// a programming fault: it is checked in every build and ends the process with
// the text of the error it met.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brelvo {

// The failure side of a Result: a display text.
struct Error {
  std::string message;
  explicit Error(std::string m) : message(std::move(m)) {}
};

inline Error err(std::string message) { return Error(std::move(message)); }

namespace detail {
// Prints what was misused (and the error text, when there is one) to standard
// error and aborts.
[[noreturn]] void result_misuse(const char* what, const std::string* error);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    check_error();
    return std::get_if<1>(&v_)->message;
  }
  Error take_error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  void check_value() const {
    if (!ok()) detail::result_misuse("value of a failed Result", &std::get_if<1>(&v_)->message);
  }
  void check_error() const {
    if (ok()) detail::result_misuse("error of a successful Result", nullptr);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    check_error();
    return e_->message;
  }
  Error take_error() && {
    check_error();
    return std::move(*e_);
  }

 private:
  void check_error() const {
    if (ok()) detail::result_misuse("error of a successful Status", nullptr);
  }

  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// `r`, with its error text (if any) passed through `wrap_text`, a function
// from text to text; for modules that prefix every inner error the same way.
template <class T, class F>
Result<T> map_error(Result<T> r, F&& wrap_text) {
  if (!r) return err(wrap_text(r.error()));
  return r;
}

}  // namespace brelvo

#define BRELVO_CONCAT_INNER(a, b) a##b
#define BRELVO_CONCAT(a, b) BRELVO_CONCAT_INNER(a, b)

// Binds `decl` to the value of `expr`, or returns the error from the caller.
#define BRELVO_TRY(decl, expr) BRELVO_TRY_IMPL(BRELVO_CONCAT(brelvo_try_, __LINE__), decl, expr)
#define BRELVO_TRY_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()

// Returns the error of a Status-returning `expr` from the caller.
#define BRELVO_CHECK(expr)                                                 \
  do {                                                                     \
    auto brelvo_check_ = (expr);                                           \
    if (!brelvo_check_.ok()) return std::move(brelvo_check_).take_error(); \
  } while (0)
