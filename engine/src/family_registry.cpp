/*
 * Expands the family list into parallel arrays of names and descriptor functions, both indexed by
 * slot, and keeps one atomic table pointer per slot. The first call that needs a table builds the
 * registry from the descriptors; later calls read or swap the pointers. Calls that look up or
 * install a table first map the slot through table_slot, so slots that share a family see the same
 * table.
 */
#include "family_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "families/family.h"

namespace orvikasr::family {

namespace descriptors {
#define ORVIKASR_DECLARE_DESCRIPTOR(line) const FamilyDescriptor &line();
ORVIKASR_FAMILY_LIST(ORVIKASR_DECLARE_DESCRIPTOR)
#undef ORVIKASR_DECLARE_DESCRIPTOR
}  // namespace descriptors

namespace {

// Generated from the same list as the Slot enum, so a slot's value is its index here and in
// kDescribe.
constexpr const char *kSlotNames[] = {
#define ORVIKASR_SLOT_NAME(line) #line,
    ORVIKASR_FAMILY_LIST(ORVIKASR_SLOT_NAME)
#undef ORVIKASR_SLOT_NAME
};
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == static_cast<size_t>(kSlotCount));

using DescribeFn = const FamilyDescriptor &(*)();
constexpr DescribeFn kDescribe[] = {
#define ORVIKASR_DESCRIBE_FN(line) &descriptors::line,
    ORVIKASR_FAMILY_LIST(ORVIKASR_DESCRIBE_FN)
#undef ORVIKASR_DESCRIBE_FN
};

bool valid(Slot slot) { return static_cast<int32_t>(slot) >= 0 && static_cast<int32_t>(slot) < kSlotCount; }

struct Registry {
  // Atomic because install() may swap a table while other threads look it up; null means nothing
  // is installed.
  std::array<std::atomic<const FamilyOps *>, kSlotCount> tables{};
  // Written only by build(), before registry() hands the object out, so plain reads are enough
  // afterwards.
  std::array<Slot, kSlotCount> table_slot{};  // the slot whose table a slot uses
};

Registry &build() {
  static Registry r;
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const FamilyDescriptor &d = kDescribe[i]();
    // A missing or unknown ops_from leaves the slot on its own table. Sharing is followed one step
    // only, so the slot named there must own its table. slot_of() reads just the name array; a
    // call back into registry() from here would re-enter its static initialisation.
    const Slot from = d.ops_from != nullptr ? slot_of(d.ops_from) : Slot::kCount;
    r.table_slot[static_cast<size_t>(i)] = from != Slot::kCount ? from : static_cast<Slot>(i);
  }
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const FamilyDescriptor &d = kDescribe[i]();
    // Only owners are filled. The entry of a sharing slot stays null and is not read, since
    // lookups go to the owner's entry.
    if (d.builtin != nullptr && r.table_slot[static_cast<size_t>(i)] == static_cast<Slot>(i)) {
      r.tables[static_cast<size_t>(i)].store(d.builtin(), std::memory_order_release);
    }
  }
  return r;
}

// The built-in families install themselves on first use, whoever comes first.
Registry &registry() {
  static Registry &r = build();
  return r;
}

Slot table_slot(Slot slot) { return registry().table_slot[static_cast<size_t>(slot)]; }

}  // namespace

// Names with an explicit position come first, in ascending order, then those marked kInListOrder.
// For example a (in list order), b (position 2) and c (position 1) come out as c, b, a.
std::vector<const char *> listing_order(const std::vector<std::vector<ListedName>> &per_slot) {
  struct Entry {
    bool in_list_order;
    int32_t position;
    const char *name;
  };
  std::vector<Entry> entries;
  for (const auto &listed : per_slot) {
    for (const ListedName &l : listed) entries.push_back({l.position == kInListOrder, l.position, l.name});
  }
  // Stable: names in list order keep the order they were gathered in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    if (a.in_list_order != b.in_list_order) return !a.in_list_order;
    return !a.in_list_order && a.position < b.position;
  });
  std::vector<const char *> out;
  out.reserve(entries.size());
  for (const Entry &e : entries) out.push_back(e.name);
  return out;
}

const FamilyDescriptor &descriptor(Slot slot) {
  // An invalid slot gets the first family's descriptor, so the returned reference always refers to
  // a real one.
  return valid(slot) ? kDescribe[static_cast<int32_t>(slot)]() : kDescribe[0]();
}

const char *slot_name(Slot slot) { return valid(slot) ? kSlotNames[static_cast<int32_t>(slot)] : ""; }

const char *family_name(Slot slot) { return valid(slot) ? slot_name(table_slot(slot)) : ""; }

Slot slot_of(const char *name) {
  if (name == nullptr) return Slot::kCount;
  for (int32_t i = 0; i < kSlotCount; ++i) {
    if (std::strcmp(kSlotNames[i], name) == 0) return static_cast<Slot>(i);
  }
  return Slot::kCount;
}

const FamilyOps *ops(Slot slot) {
  if (!valid(slot)) return nullptr;
  return registry().tables[static_cast<size_t>(table_slot(slot))].load(std::memory_order_acquire);
}

const FamilyOps *install(Slot slot, const FamilyOps *table) {
  if (!valid(slot)) return nullptr;
  // For a sharing slot this replaces the owner's table, and with it the table of every slot that
  // shares it.
  return registry().tables[static_cast<size_t>(table_slot(slot))].exchange(table, std::memory_order_acq_rel);
}

const FamilyOps *builtin_ops(Slot slot) {
  if (!valid(slot)) return nullptr;
  // Reads the descriptor and not the registry, so a table put in by install() has no effect here.
  const FamilyDescriptor &d = descriptor(table_slot(slot));
  return d.builtin != nullptr ? d.builtin() : nullptr;
}

Part open_part(Slot owner, PartKind kind, const OpenArgs &args) {
  const PartOps *parts = find<PartOps>(builtin_ops(owner));
  if (parts == nullptr || parts->open == nullptr || parts->free == nullptr) {
    std::fprintf(stderr, "%s: the family offers no part of kind %d\n", slot_name(owner), static_cast<int>(kind));
    return Part(nullptr, PartRelease{});
  }
  // When open returns null the handle is simply empty: unique_ptr does not run its deleter on a
  // null pointer.
  return Part(parts->open(kind, args), PartRelease{parts->free, kind});
}

}  // namespace orvikasr::family
