/*
 * Maps shortcut ids to accelerators over the platform's facility, which does the real grabbing.
 * Registering checks the id and the accelerator first, then under the lock releases what the id
 * held, grabs the new accelerator and records it once that has succeeded. Releasing by id looks
 * the accelerator up in the same table. Failures come back as text naming the step.
 */
#include "lib/shortcut.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "lib/desktop.hpp"

namespace brelvo::shell {
namespace {
constexpr log::Target kShortcutLog{"brelvo::shortcut"};
constexpr std::string_view kNoFacility = "global shortcuts are not available on this desktop";
}  // namespace

Status validate_shortcut_id(std::string_view id) {
  std::string_view t = text::trim(id);
  if (t.empty()) return Error{"Shortcut id cannot be empty"};
  for (char c : t) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return Error{"Shortcut id may only contain letters, numbers, dots, underscores, and dashes"};
  }
  return {};
}

// Takes no lock: register_shortcut and unregister_shortcut call it while holding mu_, which is not
// recursive, so locking here would deadlock. Updating the table of ids is left to the caller.
Status ShortcutRegistry::unregister_accelerator(std::string_view accelerator) {
  if (!facility_) return Error{fmt::format("Failed to parse shortcut '{}': {}", accelerator, kNoFacility)};
  if (Status p = facility_->parse(accelerator); !p) {
    return Error{fmt::format("Failed to parse shortcut '{}': {}", accelerator, p.error())};
  }
  if (Status u = facility_->unregister_accelerator(accelerator); !u) {
    return Error{fmt::format("Failed to unregister shortcut '{}': {}", accelerator, u.error())};
  }
  return {};
}

Status ShortcutRegistry::register_shortcut(std::string_view id, std::string_view accelerator, Handler handler) {
  BRELVO_CHECK(validate_shortcut_id(id));
  std::string_view trimmed = text::trim(accelerator);
  if (trimmed.empty()) return Error{"Shortcut accelerator cannot be empty"};
  if (!facility_) return Error{fmt::format("Invalid shortcut accelerator '{}': {}", trimmed, kNoFacility)};
  if (Status p = facility_->parse(trimmed); !p) {
    return Error{fmt::format("Invalid shortcut accelerator '{}': {}", trimmed, p.error())};
  }
  // Held from the lookup to the store, so two threads registering one id cannot both find it free.
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    BRELVO_CHECK(unregister_accelerator(it->second));
    // The old accelerator is gone from the facility; forget it so a later
    // registration does not try to release it again.
    by_id_.erase(it);
  }
  std::string id_copy(id);
  // The callback holds copies of the id and the handler and does not take mu_. Key releases are
  // dropped, so a press and its release run the handler once.
  Status reg = facility_->register_accelerator(accelerator, [id_copy, handler](bool pressed) {
    if (!pressed) return;
    if (Status s = handler(); !s) kShortcutLog.error("Shortcut handler failed for {}: {}", id_copy, s.error());
  });
  if (!reg) return Error{fmt::format("Failed to register shortcut '{}': {}", accelerator, reg.error())};
  by_id_[std::string(id)] = std::string(accelerator);
  return {};
}

Result<bool> ShortcutRegistry::unregister_shortcut(std::string_view id) {
  BRELVO_CHECK(validate_shortcut_id(id));
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  std::string accel = it->second;
  by_id_.erase(it);
  BRELVO_CHECK(unregister_accelerator(accel));
  return true;
}

std::map<std::string, std::string> ShortcutRegistry::registered() const {
  std::lock_guard lock(mu_);
  return {by_id_.begin(), by_id_.end()};
}

}  // namespace brelvo::shell
