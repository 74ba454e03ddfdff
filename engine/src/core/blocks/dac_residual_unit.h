// The residual unit of the DAC-style audio codecs: Snake, a dilated
// convolution, Snake, a one-tap convolution, added to the unit's input. The
// record and its stored part names ("<unit prefix>snake1.alpha", ...; or by
// their place in the unit's sequence, "<unit prefix>block.0.alpha", ...),
// for the codecs that bind it by name or through a tensor table.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"

struct ggml_tensor;

namespace orvikasr::core_dac {

struct ResidualUnit {
  ggml_tensor* snake1 = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* snake2 = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
};

struct UnitPart {
  const char* name;  // after the unit's prefix
  ggml_tensor* ResidualUnit::*member;
  core_gguf::TensorUse use;
};

inline constexpr UnitPart kUnitParts[] = {
    {"snake1.alpha", &ResidualUnit::snake1, core_gguf::TensorUse::kElementwise},
    {"conv1.weight", &ResidualUnit::conv1_w, core_gguf::TensorUse::kConvKernel},
    {"conv1.bias", &ResidualUnit::conv1_b, core_gguf::TensorUse::kElementwise},
    {"snake2.alpha", &ResidualUnit::snake2, core_gguf::TensorUse::kElementwise},
    {"conv2.weight", &ResidualUnit::conv2_w, core_gguf::TensorUse::kConvKernel},
    {"conv2.bias", &ResidualUnit::conv2_b, core_gguf::TensorUse::kElementwise},
};

// The same parts named by their place in the unit's sequence, in part
// order.
inline constexpr const char* kSequenceNames[] = {"block.0.alpha", "block.1.weight", "block.1.bias",
                                                 "block.2.alpha", "block.3.weight", "block.3.bias"};
static_assert(std::size(kSequenceNames) == std::size(kUnitParts));

// The six rows of a unit under `prefix`, each of `kind`, in part order.
inline std::vector<core_frame::TensorRow<ResidualUnit>> unit_rows(const std::string& prefix,
                                                                  core_frame::TensorKind kind) {
  std::vector<core_frame::TensorRow<ResidualUnit>> rows;
  for (const UnitPart& p : kUnitParts)
    rows.push_back({core_frame::kept_name(prefix + p.name), p.member, kind, 0, p.use});
  return rows;
}

}  // namespace orvikasr::core_dac
