// Pretty-printed JSON for files that people may open: two-space indentation,
// one member or element per line, "key": value with one space, empty
// containers as {} and [], no final line break. Scalars are written exactly
// as the compact writer of common/json.hpp writes them.
#pragma once

#include <string>

#include "common/json.hpp"

namespace brelvo::stores {

// Objects in ascending key order (the order of `json::Value`).
std::string to_pretty_string(const json::Value& value);
// Objects in their stored order (records keep their declared member order).
std::string to_pretty_string(const json::OrderedValue& value);

}  // namespace brelvo::stores
