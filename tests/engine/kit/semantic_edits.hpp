// Well-formed model files with wrong values, for every family's loader
// tests. Each edit leaves a file that ggml's parser reads without complaint
// (valid types, shapes and offsets) but whose values no graph of the family
// can run: a norm stored in a block type, a rope base of 0, a layer count of
// three million. A loader must refuse such a file at open with a message
// that names the tensor or key, or, for the kit's own sweep over every key
// and 1-D tensor, either refuse it or run it; it never aborts, hangs or
// leaks what it built.
//
//   for (const auto& e : orvikasr_testkit::retyped(m, {"output_norm.weight"})) {
//     GgufModel edited = m;
//     e.apply(edited);
//     ... open, expect null and e.names in the messages
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace orvikasr_testkit {

struct SemanticEdit {
  std::string name;                       // short, unique within a table
  std::function<void(GgufModel&)> apply;  // the edit
  // The tensor or key a refusal must name; empty for the kit's own sweep,
  // where refusing and running are both acceptable.
  std::string names;
};

// Each named tensor stored as each of `types` (block types only where its
// rows are whole blocks, so that the file can be written).
std::vector<SemanticEdit> retyped(const GgufModel& m, const std::vector<std::string>& tensors,
                                  std::initializer_list<ggml_type> types = {GGML_TYPE_F16, GGML_TYPE_Q8_0,
                                                                            GGML_TYPE_Q4_0});

// An unsigned key, or a float key, set to each value.
std::vector<SemanticEdit> u32_values(const std::string& key, std::initializer_list<uint32_t> values);
std::vector<SemanticEdit> f32_values(const std::string& key, std::initializer_list<float> values);

// The values a rope base, a norm epsilon and a layer count are checked with.
std::vector<SemanticEdit> bad_rope_theta(const std::string& key);   // 0, -1, NaN, infinity
std::vector<SemanticEdit> bad_norm_eps(const std::string& key);     // -1e-6, NaN, infinity
std::vector<SemanticEdit> bad_layer_count(const std::string& key);  // 0, 3000000

// True for the eight GGUF integer types (booleans aside).
bool is_integer_key(gguf_type t);

// The 1-D tensors of `m` whose names contain one of `parts` (as "norm", "bias").
std::vector<std::string> tensors_matching(const GgufModel& m, std::initializer_list<const char*> parts);

// The kit's own sweep: every 1-D F32 tensor of `m` as F16 and Q8_0, every
// integer key at 0 and at 3000000, every float key at 0, -1 and NaN.
std::vector<SemanticEdit> kit_edits(const GgufModel& m);

// `names` with every table joined (convenience for building a family's table).
std::vector<SemanticEdit> join(std::initializer_list<std::vector<SemanticEdit>> tables);

}  // namespace orvikasr_testkit
