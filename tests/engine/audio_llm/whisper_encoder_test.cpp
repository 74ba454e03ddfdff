// One layer of the shared Whisper-style encoder against a numpy pass
// (reference_hojo.py, "layer"), in each attention form, with and without
// rotary positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/audio_transformer_encoder.h"
#include "engine/kit/family_files.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "testkit/testkit.hpp"

namespace whisper_encoder_test {

namespace enc = orvikasr::core_audio_encoder;

// The feed-forward width differs from the model width, so a swapped fc1 or fc2 shape cannot go
// unnoticed. The model width must stay a multiple of the head count: 16 / 2 gives heads of 8, and
// the rotary case turns 4 of those 8.
constexpr int64_t kD = 16, kHeads = 2, kFfn = 24, kT = 7;
// Entry i must name the tensor that enc::layer_slot(layer, i) returns, because the same index
// picks the shape, the value range and the file the reference reads. Weights sit at even indices
// and biases at odd ones, which the scaling in the test relies on.
constexpr const char* kSlots[enc::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn.q.weight",  "attn.q.bias",  "attn.k.weight",   "attn.k.bias",
    "attn.v.weight",    "attn.v.bias",    "attn.o.weight",  "attn.o.bias",  "ffn_norm.weight", "ffn_norm.bias",
    "ffn.fc1.weight",   "ffn.fc1.bias",   "ffn.fc2.weight", "ffn.fc2.bias",
};

// Shapes are in ggml order, input width first: slot 12 (fc1) is {16, 24}, mapping 16 inputs to 24
// outputs, and slot 14 maps them back. The default covers both norms and every bias of model
// width; only the fc1 bias is 24 long.
std::vector<int64_t> slot_shape(int i) {
  switch (i) {
    case 2:
    case 4:
    case 6:
    case 8:
      return {kD, kD};
    case 12:
      return {kD, kFfn};
    case 13:
      return {kFfn};
    case 14:
      return {kFfn, kD};
    default:
      return {kD};
  }
}

void write_raw(const std::filesystem::path& p, const std::vector<float>& v) { orvikasr_testkit::write_floats(p, v); }

std::vector<float> read_raw(const std::filesystem::path& p) { return orvikasr_testkit::read_floats(p); }

TEST(WhisperEncoderLayer, MatchesTheNumpyPassInEachFormWithAndWithoutRotary) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  }
  brelvo::testkit::TempDir dir;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // The weights on a CPU buffer, and their values for the reference.
  ggml_init_params wp{};
  // With no_alloc the context holds tensor headers only, so its size counts headers, not weights.
  // The data gets its memory from the backend buffer below, and values can be set only after that.
  wp.mem_size = ggml_tensor_overhead() * (enc::kLayerSlots + 2);
  wp.no_alloc = true;
  const ggml_context_ptr wctx(ggml_init(wp));
  const ggml_backend_ptr cpu(ggml_backend_cpu_init());
  enc::Layer layer;
  std::vector<std::vector<float>> values(enc::kLayerSlots);
  for (int i = 0; i < enc::kLayerSlots; ++i) {
    const std::vector<int64_t> shape = slot_shape(i);
    ggml_tensor* t = ggml_new_tensor(wctx.get(), GGML_TYPE_F32, static_cast<int>(shape.size()), shape.data());
    *enc::layer_slot(layer, i) = t;
    values[static_cast<size_t>(i)].resize(static_cast<size_t>(ggml_nelements(t)));
    const float scale = i % 2 == 0 && shape.size() == 2 ? 0.4f : (i == 0 || i == 10 ? 1.0f : 0.1f);
    // Norm weights fall in 0.7 to 1.3, around the neutral 1, matrices within 0.4 of zero and
    // biases within 0.1.
    for (float& v : values[static_cast<size_t>(i)]) v = (i == 0 || i == 10 ? 1.0f + 0.3f * u(rng) : scale * u(rng));
    write_raw(dir.path() / (std::string(kSlots[i]) + ".bin"), values[static_cast<size_t>(i)]);
  }
  const ggml_backend_buffer_ptr wbuf(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu.get()));
  ASSERT_NE(wbuf, nullptr);
  for (int i = 0; i < enc::kLayerSlots; ++i) {
    ggml_backend_tensor_set(*enc::layer_slot(layer, i), values[static_cast<size_t>(i)].data(), 0,
                            values[static_cast<size_t>(i)].size() * sizeof(float));
  }
  std::vector<float> x(static_cast<size_t>(kD * kT));
  for (float& v : x) v = u(rng);
  write_raw(dir.path() / "x.bin", x);

  // Weights and input are written once and shared by both passes; only config.json changes. The
  // temporary stream closes at the end of its statement, so the file is complete before Python
  // starts.
  for (int32_t rot : {0, 4}) {
    std::ofstream(dir.path() / "config.json")
        << "{\"d_model\": " << kD << ", \"heads\": " << kHeads << ", \"ffn\": " << kFfn << ", \"T\": " << kT
        << ", \"eps\": 1e-5, \"rot_dim\": " << rot << ", \"rope_theta\": 10000.0}";
    const std::string cmd =
        std::string("/usr/bin/python3 ") + AUDIO_LLM_TEST_DIR + "/reference_hojo.py " + dir.path().string() + " layer";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<float> ref = read_raw(dir.path() / "out.bin");
    ASSERT_EQ(ref.size(), x.size());
    for (enc::Attention form : {enc::Attention::kFlash, enc::Attention::kExplicit, enc::Attention::kFusedCpu}) {
      ggml_init_params gp{};
      gp.mem_size = ggml_tensor_overhead() * 256 + ggml_graph_overhead();
      gp.no_alloc = true;
      const ggml_context_ptr g(ggml_init(gp));
      ggml_cgraph* gf = ggml_new_graph(g.get());
      ggml_tensor* in = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, kD, kT);
      ggml_set_input(in);
      ggml_tensor* pos = ggml_new_tensor_1d(g.get(), GGML_TYPE_I32, kT);
      ggml_set_input(pos);
      enc::Options o;
      o.head_dim = kD / kHeads;
      o.n_heads = kHeads;
      o.attention = form;
      o.rot_dim = rot;
      // The positions tensor is created in both passes, so it has memory and can be filled below
      // even when the graph does not use it.
      o.positions = rot > 0 ? pos : nullptr;
      ggml_tensor* y = enc::layers(g.get(), in, &layer, 1, o);
      ggml_build_forward_expand(gf, y);
      // This must follow the graph's construction, as it gives memory to the tensors that exist in
      // the context by then. Each intermediate keeps its own place, so y can still be read after
      // the compute.
      const ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(g.get(), cpu.get()));
      ASSERT_NE(buf, nullptr);
      ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
      std::vector<int32_t> p(kT);
      for (int32_t i = 0; i < kT; ++i) p[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
      ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), gf), GGML_STATUS_SUCCESS);
      std::vector<float> out(x.size());
      ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
      float diff = 0.0f;
      for (size_t i = 0; i < out.size(); ++i) diff = std::max(diff, std::fabs(out[i] - ref[i]));
      EXPECT_LT(diff, 2e-3f) << "rot_dim " << rot << ", form " << static_cast<int>(form);
    }
  }
}

}  // namespace whisper_encoder_test
