// The loader-frame sweep (see frame_sweep.hpp).
#include "engine/kit/frame_sweep.hpp"

#include <cstdio>

namespace orvikasr_testkit {

std::string layer_name(const std::string& pattern, uint32_t layer) {
  std::string out;
  const size_t at = pattern.find('%');
  // Only the first '%' and the one character after it are replaced, so "a.%u.b" with layer 3 gives
  // "a.3.b"; a pattern without '%', or ending in it, comes back unchanged.
  if (at == std::string::npos || at + 1 >= pattern.size()) return pattern;
  out = pattern.substr(0, at) + std::to_string(layer) + pattern.substr(at + 2);
  return out;
}

namespace {

void add_row(GgufModel& m, const SweepRow& r, const std::string& name) {
  if (r.elementwise) {
    m.add_tensor(name, {16}, GGML_TYPE_F32);
  } else {
    m.add_tensor(name, {16, 8}, GGML_TYPE_F16);
  }
}

}  // namespace

GgufModel minimal_model(const SweepFamily& f) {
  GgufModel m(f.architecture);
  for (const auto& [key, v] : f.u32_keys) m.set_u32(key, v);
  for (const auto& [key, v] : f.str_keys) m.set_str(key, v);
  for (const SweepRow& r : f.globals) add_row(m, r, r.name);
  // Layers are numbered from 0, so the last index written is n_layers - 1, the one sweep_cases
  // drops from.
  for (uint32_t il = 0; il < f.n_layers; ++il) {
    for (const SweepRow& r : f.layers) add_row(m, r, layer_name(r.name, il));
  }
  return m;
}

std::vector<SweepCase> sweep_cases(const SweepFamily& f) {
  std::vector<SweepCase> out{{"", true}};
  for (const SweepRow& r : f.globals) out.push_back({r.name, !r.fatal});
  for (const SweepRow& r : f.layers) {
    // A tensor's must_load is the inverse of its row's fatal flag. The test for zero layers keeps
    // the unsigned subtraction from wrapping to 4294967295.
    out.push_back({layer_name(r.name, f.n_layers > 0 ? f.n_layers - 1 : 0), !r.fatal});
  }
  return out;
}

}  // namespace orvikasr_testkit
