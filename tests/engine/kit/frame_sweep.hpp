// The loader-frame sweep: from a family's own tensor tables (given as
// plain rows, so the kit stays free of engine headers) a minimal model file
// with every tensor of the tables, and the cases of the sweep: the file as
// is, each fatal tensor dropped, each optional one dropped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace orvikasr_testkit {

struct SweepRow {
  std::string name;  // a global name, or a per-layer pattern with one %u / %d
  bool fatal = true;
  bool elementwise = false;  // a norm or bias: written 1-D, F32
};

struct SweepFamily {
  std::string family;  // for test names
  std::string architecture;
  std::vector<std::pair<std::string, uint32_t>> u32_keys;  // small dimensions
  std::vector<std::pair<std::string, std::string>> str_keys;
  uint32_t n_layers = 2;
  std::vector<SweepRow> globals;
  std::vector<SweepRow> layers;
};

// The layer pattern filled with the index.
std::string layer_name(const std::string& pattern, uint32_t layer);

// Every tensor of the tables (matrices [16, 8] F16, norms [16] F32).
GgufModel minimal_model(const SweepFamily& f);

struct SweepCase {
  std::string dropped;  // empty: the minimal file
  bool must_load = true;
};
// The minimal file, then each tensor of the tables dropped once (layer
// tensors in the last layer, where a loader that stops early would miss them).
std::vector<SweepCase> sweep_cases(const SweepFamily& f);

}  // namespace orvikasr_testkit
