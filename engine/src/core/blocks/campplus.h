// The tensors of a CAM++ x-vector network as the synthesis families store
// it (a convolutional head with residual blocks, a TDNN unit, three dense
// blocks with transit units, an output normalisation and a dense layer),
// named under a family's prefix, bound from a weight map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ggml_tensor;

namespace orvikasr {

namespace core_campplus {

inline constexpr int32_t kDenseLayers[3] = {12, 24, 16};

struct Binding {
  // Head: conv1, bn1 (weight, bias, mean, var), conv2, bn2 (4).
  std::vector<ggml_tensor*> head;
  // Head residual blocks: layer1 0, layer2 0, layer1 1, layer2 1; 18 each.
  std::vector<std::vector<ggml_tensor*>> head_blocks;
  // tdnn, transit1..3: linear weight and bias, batch norm (4).
  std::vector<std::vector<ggml_tensor*>> units;
  // out batch norm (4), dense linear weight, dense batch norm mean and var.
  std::vector<ggml_tensor*> out;
  // Dense blocks 1..3, their layers, 15 tensors each.
  std::vector<std::vector<std::vector<ggml_tensor*>>> dense;

  // The four tensors without which the network cannot run.
  bool core_present() const;
  // The name of the first of them that is missing (empty when none is).
  std::string missing_core(const std::string& prefix) const;
};

// Every name under `prefix`, in binding order (for tests).
std::vector<std::string> tensor_names(const std::string& prefix);

// Looks every name up (absent names stay null).
Binding bind(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix);

}  // namespace core_campplus

}  // namespace orvikasr
