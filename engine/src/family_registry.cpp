#include "family_registry.h"

#include <array>
#include <atomic>
#include <mutex>

namespace orvikasr_family {
namespace {

constexpr const char* kSlotNames[] = {
#define ORVIKASR_SLOT_NAME(name) #name,
    ORVIKASR_FAMILY_SLOTS(ORVIKASR_SLOT_NAME)
#undef ORVIKASR_SLOT_NAME
};
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == static_cast<size_t>(kSlotCount));

struct Registry {
  std::array<std::atomic<const FamilyOps*>, kSlotCount> tables{};
  std::atomic<const SpeakerOps*> speaker{nullptr};
};

Registry& raw_registry() {
  static Registry r;
  return r;
}

// True on the thread that runs the wiring: its installs go straight to the
// tables (call_once is not reentrant).
thread_local bool t_wiring = false;

// The built-in families install themselves on first use, whoever comes first.
Registry& registry() {
  if (t_wiring) return raw_registry();
  static std::once_flag wired;
  std::call_once(wired, [] {
    t_wiring = true;
    wire_builtin_families();
    t_wiring = false;
  });
  return raw_registry();
}

Slot table_slot(Slot slot) { return slot == Slot::parler_tts_2 ? Slot::parler_tts : slot; }

bool valid(Slot slot) { return static_cast<int32_t>(slot) >= 0 && static_cast<int32_t>(slot) < kSlotCount; }

}  // namespace

const char* slot_name(Slot slot) { return valid(slot) ? kSlotNames[static_cast<int32_t>(slot)] : ""; }

const char* family_name(Slot slot) { return slot_name(table_slot(slot)); }

const FamilyOps* ops(Slot slot) {
  if (!valid(slot)) return nullptr;
  return registry().tables[static_cast<size_t>(table_slot(slot))].load(std::memory_order_acquire);
}

const FamilyOps* install(Slot slot, const FamilyOps* table) {
  if (!valid(slot)) return nullptr;
  return registry().tables[static_cast<size_t>(table_slot(slot))].exchange(table, std::memory_order_acq_rel);
}

const SpeakerOps* speaker_ops() { return registry().speaker.load(std::memory_order_acquire); }

const SpeakerOps* install_speaker_ops(const SpeakerOps* table) {
  return registry().speaker.exchange(table, std::memory_order_acq_rel);
}

}  // namespace orvikasr_family
