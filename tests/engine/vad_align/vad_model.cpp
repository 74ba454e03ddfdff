/*
 * Builds the detector's model files in memory from one table of tensor names and shapes, so the
 * three kinds of model differ only in the values they put in. A builder writes the hyperparameter
 * keys, then walks the table through a callback that returns each tensor's values, and adds the
 * two normalisation vectors last. An empty answer from the callback leaves the filling to
 * GgufModel. The order of the table matters: the reference weights take one seed per tensor as the
 * walk goes on.
 */
#include "vad_model.hpp"

#include <cmath>
#include <vector>

#include "kernel_support.hpp"

namespace vad_test {
namespace {

using orvikasr_testkit::GgufModel;

std::string block(const char* suffix, int32_t i) { return "dfsmn.fsmns." + std::to_string(i) + "." + suffix; }

void keys(GgufModel& m, const Shape& s) {
  m.set_u32("firered_vad.R", static_cast<uint32_t>(s.R))
      .set_u32("firered_vad.H", static_cast<uint32_t>(s.H))
      .set_u32("firered_vad.P", static_cast<uint32_t>(s.P))
      .set_u32("firered_vad.N1", static_cast<uint32_t>(s.N1))
      .set_u32("firered_vad.N2", static_cast<uint32_t>(s.N2))
      .set_u32("firered_vad.S1", static_cast<uint32_t>(s.S1))
      .set_u32("firered_vad.S2", static_cast<uint32_t>(s.S2))
      .set_u32("firered_vad.idim", 80)
      .set_u32("firered_vad.odim", 1);
}

// Adds the tensors in table order; `next` gives each one's values (empty: random).
template <typename Next>
void tensors(GgufModel& m, const Shape& s, Next next) {
  const int64_t H = s.H, P = s.P, N1 = s.N1, N2 = s.N2;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = next(name, n, scale);
    if (v.empty()) {
      m.add_tensor(name, shape, GGML_TYPE_F32, scale);
    } else {
      m.add_tensor(name, shape, GGML_TYPE_F32, std::move(v));
    }
  };
  add("dfsmn.fc1.0.weight", {80, H}, 0.125f);
  add("dfsmn.fc1.0.bias", {H}, 0.25f);
  add("dfsmn.fc2.0.weight", {H, P}, 0.25f);
  add("dfsmn.fc2.0.bias", {P}, 0.25f);
  add("dfsmn.fsmn1.lookback_filter.weight", {N1, P}, 0.25f);
  add("dfsmn.fsmn1.lookahead_filter.weight", {N2, P}, 0.25f);
  // R counts the first stage too, which has its own fsmn1 names above, so R 3 adds blocks 0 and 1
  // and R 1 adds none.
  for (int32_t i = 0; i < s.R - 1; ++i) {
    add(block("fc1.0.weight", i), {P, H}, 0.25f);
    add(block("fc1.0.bias", i), {H}, 0.25f);
    add(block("fc2.weight", i), {H, P}, 0.25f);
    add(block("fsmn.lookback_filter.weight", i), {N1, P}, 0.25f);
    add(block("fsmn.lookahead_filter.weight", i), {N2, P}, 0.25f);
  }
  add("dfsmn.dnns.0.weight", {P, H}, 0.25f);
  add("dfsmn.dnns.0.bias", {H}, 0.25f);
  add("out.weight", {H, 1}, 0.25f);
  add("out.bias", {1}, 0.25f);
}

}  // namespace

GgufModel random_model(const Shape& s, bool write_keys, uint32_t seed) {
  GgufModel m("firered_vad", seed);
  if (write_keys) keys(m, s);
  tensors(m, s, [](const std::string&, int64_t, float) { return std::vector<float>(); });
  std::vector<float> mean(80), std(80);
  for (int i = 0; i < 80; ++i) {
    mean[i] = 8.0f + 0.05f * static_cast<float>(i % 7);
    std[i] = 3.0f;
  }
  m.add_tensor("cmvn.mean", {80}, GGML_TYPE_F32, mean).add_tensor("cmvn.std", {80}, GGML_TYPE_F32, std);
  return m;
}

GgufModel reference_model() {
  GgufModel m("firered_vad");
  keys(m, kReferenceShape);
  uint64_t seed = 100;
  // Each tensor takes the next seed. R 3 gives 6 + 2 * 5 + 4 = 20 tensors, seeds 100 to 119, which
  // leaves 120 for the mean and 121 for the divisor. A tensor added or moved in the table shifts
  // the seeds after it, and the network no longer matches the fixture.
  tensors(m, kReferenceShape, [&](const std::string&, int64_t n, float scale) {
    return kernels_test::lcg(seed++, static_cast<size_t>(n), scale);
  });
  std::vector<float> mean = kernels_test::lcg(seed, 80, 4.0);
  std::vector<float> std = kernels_test::lcg(seed + 1, 80, 2.0);
  for (int i = 0; i < 80; ++i) {
    mean[i] = static_cast<float>(static_cast<double>(mean[i]) + 8.0);
    // The magnitude plus 2 keeps every divisor at 2 or more, never near zero or negative.
    std[i] = static_cast<float>(std::fabs(static_cast<double>(std[i])) + 2.0);
  }
  m.add_tensor("cmvn.mean", {80}, GGML_TYPE_F32, mean).add_tensor("cmvn.std", {80}, GGML_TYPE_F32, std);
  return m;
}

GgufModel energy_model(float level) {
  const Shape s{1, 1, 1, 3, 2, 1, 1};
  GgufModel m("firered_vad");
  keys(m, s);
  tensors(m, s, [&](const std::string& name, int64_t n, float) {
    std::vector<float> v(static_cast<size_t>(n), 0.0f);
    if (name == "dfsmn.fc1.0.weight") {
      for (float& x : v) x = 1.0f / 80.0f;  // mean log energy of the frame
    } else if (name == "dfsmn.fc1.0.bias") {
      v[0] = -level;  // above `level`: positive, else cut by the ReLU
    } else if (name == "dfsmn.fc2.0.weight" || name == "dfsmn.dnns.0.weight") {
      v[0] = 1.0f;
    } else if (name == "dfsmn.fsmn1.lookback_filter.weight") {
      // The last look-back tap is the frame itself, which the memory stage already adds once, so
      // it stays 0. The taps sum to 1 with the look-ahead, and a steady input comes out doubled.
      v = {0.25f, 0.25f, 0.0f};
    } else if (name == "dfsmn.fsmn1.lookahead_filter.weight") {
      v = {0.25f, 0.25f};
    } else if (name == "out.weight") {
      // With `level` 2 and a steady energy of 3, the first layer gives 1, the memory 2 and this
      // layer 4 * 2 - 3 = 5. A cut input gives the bias, -3.
      v[0] = 4.0f;
    } else if (name == "out.bias") {
      v[0] = -3.0f;
    }
    return v;
  });
  // Features stay log energies: mean 0, divisor 1.
  m.add_tensor("cmvn.mean", {80}, GGML_TYPE_F32, std::vector<float>(80, 0.0f))
      .add_tensor("cmvn.std", {80}, GGML_TYPE_F32, std::vector<float>(80, 1.0f));
  return m;
}

}  // namespace vad_test
