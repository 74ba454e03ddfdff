// Global shortcuts by id over the platform's facility: checks ids and
// accelerators, replaces the accelerator of an id registered again, calls
// the handler on each key press, and releases a shortcut by id.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::shell {

class ShortcutFacility;

Status validate_shortcut_id(std::string_view id);

class ShortcutRegistry {
 public:
  using Handler = std::function<Status()>;
  // `facility` null: no global shortcuts on this desktop; every
  // registration fails with the facility's absence.
  explicit ShortcutRegistry(ShortcutFacility* facility) : facility_(facility) {}

  Status register_shortcut(std::string_view id, std::string_view accelerator, Handler handler);
  // True when a shortcut was registered under `id` and is released now.
  Result<bool> unregister_shortcut(std::string_view id);
  Status unregister_accelerator(std::string_view accelerator);
  std::map<std::string, std::string> registered() const;

 private:
  ShortcutFacility* facility_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> by_id_;
};

}  // namespace brelvo::shell
