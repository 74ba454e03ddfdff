// One front-end call of an application command as the shell hands it to the
// dispatcher: the command name, the payload (normally a JSON object of
// arguments by camelCase key, possibly raw bytes), a one-shot responder that
// carries the reply back to the calling page, and the application handle
// (the app context and the shell's managed state).
//
// Lifetimes: the app context and the managed state belong to the shell and
// outlive every invocation, including the tasks of asynchronous commands
// still running when the shell stops taking calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"

namespace brelvo::bindings {

using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<json::Value, RawBytes>;

// A command's answer: its result (ok) or its error, as compact JSON text
// (records keep their declared member order).
struct Reply {
  bool ok = false;
  std::string json;

  static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
  static Reply failure(std::string json_text) { return {false, std::move(json_text)}; }
  // An error whose value is the JSON string of `text`.
  static Reply failure_text(std::string_view text);
};

// Delivers exactly one reply; later sends are dropped. Move-only, so one
// invocation has one responder.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Reply)> deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void send(Reply reply) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(reply));
  }
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  std::function<void(Reply)> deliver_;
};

// The shell's managed state: one shared object per type, registered once
// before the first invocation (task queue state, socket server state,
// pending authentication callback ...) and fetched by type from any thread.
class ManagedState {
 public:
  // False (and nothing changes) when an object of that type is already
  // managed: the first registration stays.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mu_);
    return states_.emplace(key<T>(), std::shared_ptr<void>(std::move(state))).second;
  }
  // The managed object of type T, or null.
  template <class T>
  T* get() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(key<T>());
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The same object as a shared owner, for parts that keep it (task handlers).
  template <class T>
  std::shared_ptr<T> shared() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(key<T>());
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  template <class T>
  static const void* key() {
    static const char k = 0;
    return &k;
  }

  mutable std::shared_mutex mu_;
  std::map<const void*, std::shared_ptr<void>> states_;
};

// What every command body may reach besides its arguments. Either pointer
// may be null in a test; bodies then see an empty context and no state.
struct AppHandle {
  const AppContext* context = nullptr;
  const ManagedState* state = nullptr;
};

struct Invocation {
  std::string command;
  Payload payload;
  Responder responder;
  AppHandle app;
};

}  // namespace brelvo::bindings
