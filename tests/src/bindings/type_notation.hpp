// Type descriptions written in the notation of the command tables (i32,
// list<T>, optional<T>, (f64, f64), unit, map<K,V>, a named type by name),
// so tests compare one short text instead of walking the description.
#pragma once

#include <string>

#include "types/type_description.hpp"

namespace brelvo::types::testing {

std::string notation(const TypeDescription& type);

}  // namespace brelvo::types::testing
