// What a command body declares besides its arguments: the command context,
// managed-state parameters and the outcome types (see bindings/registry.hpp
// for how bodies are written and registered). Light enough for a command
// group's headers.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bindings/invocation.hpp"

namespace brelvo::bindings {

class CommandContext {
 public:
  CommandContext(std::string_view command, const AppHandle& app) : command_(command), app_(app) {}

  std::string_view command() const { return command_; }
  // The app context; an empty one (no events, no folder) when the shell
  // gave none.
  const AppContext& app() const;
  // The managed object of type T, or null.
  template <class T>
  T* state() const {
    return app_.state ? app_.state->get<T>() : nullptr;
  }

 private:
  std::string_view command_;
  AppHandle app_;
};

// A managed state parameter of a body.
template <class T>
class State {
 public:
  explicit State(T& value) : value_(&value) {}
  T& get() const { return *value_; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
};

template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// The outcome of a body whose error is a record rather than a text.
template <class T, class E>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  Outcome(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Outcome<void, E> {
 public:
  Outcome() = default;
  Outcome(Failure<E> f) : e_(std::move(f.error)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace brelvo::bindings
