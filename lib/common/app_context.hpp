// What library code sees of the running application: where to send events
// for the front end, the application data folder, and the config store.
// The desktop shell fills these in; tests use `RecordingEventSink` and a
// folder of their own.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelvo {

// Receives events for the front end: a kebab-case name and a JSON payload.
// Implementations must be safe to call from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Drops every event.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// Keeps every event in order, for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Reads a key of the persistent config store (for example "settings.indexing").
class ConfigLookup {
 public:
  virtual ~ConfigLookup() = default;
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
};

// The application's reverse-domain identifier; names its data folder.
inline constexpr std::string_view kAppIdentifier = "com.quornit.brelvo";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
std::filesystem::path default_app_data_dir();

// The context handed to library code. It borrows its parts: the shell (or
// the test) owns them and keeps them alive while the context is used.
struct AppContext {
  EventSink* events = nullptr;
  std::filesystem::path app_data_dir;
  const ConfigLookup* config = nullptr;

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (events) events->emit(event, payload);
  }
  std::optional<nlohmann::json> config_value(std::string_view key) const {
    return config ? config->get(key) : std::nullopt;
  }
};

}  // namespace brelvo
