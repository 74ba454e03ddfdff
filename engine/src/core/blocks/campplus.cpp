// CAM++ tensor names and their binding.
#include "core/blocks/campplus.h"

#include <functional>

namespace orvikasr {

namespace core_campplus {

namespace {

// This order fixes the slot positions inside each list, so changing it would shift the fixed
// indices that core_present and missing_core read.
constexpr const char* kBn[] = {"weight", "bias", "running_mean", "running_var"};

// Calls `f(slot_list, name)` for every tensor in binding order.
void walk(const std::string& p, Binding& b, const std::function<void(std::vector<ggml_tensor*>&, std::string)>& f) {
  // The lists are emptied first because the callback appends to them; walking into a used Binding
  // would otherwise leave old entries in front.
  b.head.clear();
  f(b.head, p + ".head.conv1.weight");
  for (const char* s : kBn) f(b.head, p + ".head.bn1." + s);
  f(b.head, p + ".head.conv2.weight");
  for (const char* s : kBn) f(b.head, p + ".head.bn2." + s);
  b.head_blocks.assign(4, {});
  for (int blk = 0; blk < 2; ++blk) {
    for (int layer = 1; layer <= 2; ++layer) {
      // Blocks are the outer loop, so layer2.0 lands in list 1 and layer1.1 in list 2 (1 * 2 + 1 -
      // 1).
      std::vector<ggml_tensor*>& slots = b.head_blocks[static_cast<size_t>(blk * 2 + layer - 1)];
      const std::string u = p + ".head.layer" + std::to_string(layer) + "." + std::to_string(blk);
      for (const char* conv : {".conv1", ".conv2"}) {
        f(slots, u + conv + ".weight");
        f(slots, u + conv + ".bias");
        // Character 5 of ".conv1" or ".conv2" is its digit, which selects the batch norm of the
        // same number.
        for (const char* s : kBn) f(slots, u + (conv[5] == '1' ? ".bn1." : ".bn2.") + s);
      }
      f(slots, u + ".shortcut.0.weight");
      f(slots, u + ".shortcut.0.bias");
      for (const char* s : kBn) f(slots, u + ".shortcut.1." + s);
    }
  }
  b.units.assign(4, {});
  const char* const kUnits[] = {".xvector.tdnn", ".xvector.transit1", ".xvector.transit2", ".xvector.transit3"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string u = p + kUnits[i];
    f(b.units[i], u + ".linear.weight");
    f(b.units[i], u + ".linear.bias");
    for (const char* s : kBn) f(b.units[i], u + ".nonlinear.batchnorm." + s);
  }
  b.out.clear();
  for (const char* s : kBn) f(b.out, p + ".xvector.out_nonlinear.batchnorm." + s);
  // Four batch norm tensors come first, so this weight is out[4], the index the core checks use.
  f(b.out, p + ".xvector.dense.linear.weight");
  f(b.out, p + ".xvector.dense.nonlinear.batchnorm.running_mean");
  f(b.out, p + ".xvector.dense.nonlinear.batchnorm.running_var");
  b.dense.assign(3, {});
  for (int blk = 0; blk < 3; ++blk) {
    b.dense[static_cast<size_t>(blk)].assign(static_cast<size_t>(kDenseLayers[blk]), {});
    for (int n = 1; n <= kDenseLayers[blk]; ++n) {
      std::vector<ggml_tensor*>& slots = b.dense[static_cast<size_t>(blk)][static_cast<size_t>(n - 1)];
      const std::string u = p + ".xvector.block" + std::to_string(blk + 1) + ".tdnnd" + std::to_string(n);
      // Slots 0-3 are this batch norm, which puts linear1.weight in slot 4. The layer ends with 4
      // + 2 + 4 + 5 = 15 tensors.
      for (const char* s : kBn) f(slots, u + ".nonlinear1.batchnorm." + s);
      f(slots, u + ".linear1.weight");
      f(slots, u + ".linear1.bias");
      for (const char* s : kBn) f(slots, u + ".nonlinear2.batchnorm." + s);
      for (const char* s : {".cam_layer.linear_local.weight", ".cam_layer.linear1.weight", ".cam_layer.linear1.bias",
                            ".cam_layer.linear2.weight", ".cam_layer.linear2.bias"}) {
        f(slots, u + s);
      }
    }
  }
}

}  // namespace

// The inner lists are indexed without a size check. That holds after bind, where an absent name
// still takes a slot as null, and for a default Binding, where head.empty() ends the test first.
bool Binding::core_present() const {
  return !head.empty() && head[0] != nullptr && !units.empty() && units[0][0] != nullptr && out.size() > 4 &&
         out[4] != nullptr && !dense.empty() && !dense[0].empty() && dense[0][0][4] != nullptr;
}

// The tests and their order mirror core_present, so an empty string means the same as true there.
// Change both together.
std::string Binding::missing_core(const std::string& p) const {
  if (head.empty() || head[0] == nullptr) return p + ".head.conv1.weight";
  if (units.empty() || units[0][0] == nullptr) return p + ".xvector.tdnn.linear.weight";
  if (out.size() <= 4 || out[4] == nullptr) return p + ".xvector.dense.linear.weight";
  if (dense.empty() || dense[0].empty() || dense[0][0][4] == nullptr) {
    return p + ".xvector.block1.tdnnd1.linear1.weight";
  }
  return {};
}

std::vector<std::string> tensor_names(const std::string& prefix) {
  std::vector<std::string> out;
  Binding b;
  // This callback ignores the slot list, so `b` is scratch whose lists stay unfilled; 893 names
  // come out.
  walk(prefix, b, [&](std::vector<ggml_tensor*>&, const std::string& n) { out.push_back(n); });
  return out;
}

Binding bind(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix) {
  Binding b;
  walk(prefix, b, [&](std::vector<ggml_tensor*>& slots, const std::string& n) {
    auto it = map.find(n);
    // A null is pushed for an absent name rather than skipped, since a skipped one would move
    // every later tensor of its list down a slot.
    slots.push_back(it == map.end() ? nullptr : it->second);
  });
  return b;
}

}  // namespace core_campplus

}  // namespace orvikasr
