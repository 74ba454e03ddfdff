/*
 * Records emitted events for later inspection and finds the directory for application data. The
 * JSON form of emit serialises its payload and goes through emit_json, where the recording sink
 * parses it again and stores both forms under a mutex.
 */
#include "common/app_context.hpp"

#include <cstdlib>

namespace brelvo {

void EventSink::emit(std::string_view event, const nlohmann::json& payload) {
  emit_json(event, json::to_string(payload));
}

void RecordingEventSink::emit_json(std::string_view event, std::string_view payload_json) {
  // With exceptions off, malformed text gives a discarded JSON value, and the event is still
  // recorded with its raw text.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::move(payload), std::string(payload_json)});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  // The copy is made under the lock, so callers can read it while other threads emit.
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::filesystem::path default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // A relative or empty value is ignored and the path under HOME is used.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / std::string(kAppIdentifier);
}

}  // namespace brelvo
