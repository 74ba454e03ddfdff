// The recognisers' table has a row for every family of the list that
// transcribes, so a family added to the list is run through the sweeps and
// the non-finite inputs, or this names it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "families/family.h"
#include "recognisers.hpp"

namespace {

using orvikasr::family::descriptor;
using orvikasr::family::kSlotCount;
using orvikasr::family::Slot;

bool row_family_opens(const orvikasr::family::FamilyDescriptor& d, std::string_view backend) {
  for (const auto& b : d.backends) {
    for (std::string_view n : b.names) {
      if (n == backend || (b.prefix && backend.starts_with(n))) return true;
    }
  }
  return false;
}

TEST(RecogniserRows, EveryFamilyThatTranscribesHasARow) {
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const auto& d = descriptor(static_cast<Slot>(i));
    if (d.route == nullptr) continue;
    bool found = false;
    for (const recogniser_table::Recogniser& r : recogniser_table::recognisers()) {
      found = found || row_family_opens(d, r.backend);
    }
    EXPECT_TRUE(found) << d.name << " transcribes but has no row in tests/engine/families/recognisers.cpp";
  }
}

TEST(RecogniserRows, EveryRowOpensAFamilyThatTranscribes) {
  for (const recogniser_table::Recogniser& r : recogniser_table::recognisers()) {
    bool found = false;
    for (int32_t i = 0; i < kSlotCount; ++i) {
      const auto& d = descriptor(static_cast<Slot>(i));
      found = found || (d.route != nullptr && row_family_opens(d, r.backend));
    }
    EXPECT_TRUE(found) << r.name << " opens " << r.backend << ", which no transcribing family opens";
  }
}

}  // namespace
