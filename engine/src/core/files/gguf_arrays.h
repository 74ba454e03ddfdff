// Integer array keys read at their stored width: a model file may hold an
// int32 array as any GGUF integer type, so each element is converted and
// checked instead of reading the data as if it were int32.
#pragma once

#include <cstdint>
#include <vector>

struct gguf_context;

namespace orvikasr::core_gguf_arrays {

// The key's elements as int32: any integer element type whose values fit.
// A missing key gives an empty list and true. False, after
// "<tag>: <key> must be an integer array" or "<tag>: <key>[i] does not fit
// in 32 bits", for another type or a value outside int32.
bool read_i32_array(const gguf_context* g, const char* key, const char* tag, std::vector<int32_t>& out);

}  // namespace orvikasr::core_gguf_arrays
