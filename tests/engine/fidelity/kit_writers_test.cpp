// The benchmark kit's model writer read back through ggml's reader: the
// keys, every tensor at the offset the header gives (the data streamed
// behind the header with its padding), the values each type promises, and
// the layer writers' names and shapes that the families' loaders look up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "engine/kit/gguf_model.hpp"
#include "ggml.h"
#include "gguf.h"

namespace {

namespace eb = engine_bench;

// The file's keys and its tensors' data, read whole.
struct ReadBack : orvikasr_testkit::LoadedGguf {
  using LoadedGguf::LoadedGguf;
  // Null when the file has no tensor of that name. The result belongs to the loaded context and
  // must not outlive this object.
  ggml_tensor* tensor(const char* name) const { return ggml_get_tensor(ctx, name); }
};

// Only for F16 and F32 tensors. Any other type would be copied as if it were F32, which for Q8_0
// would read well past the data, so the test below decodes those blocks itself. The pointer must
// not be null.
std::vector<float> f32_values(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F16) {
    const auto* h = static_cast<const ggml_fp16_t*>(t->data);
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    std::memcpy(v.data(), t->data, v.size() * sizeof(float));
  }
  return v;
}

TEST(BenchKitWriter, FileReadsBackWithItsKeysOffsetsAndValues) {
  const eb::BenchDir dir("kit_writers_test");
  const std::string path = dir.file("model.gguf");
  // Odd lengths, so that each tensor after the first starts on padding.
  const eb::BenchTensors tensors = {
      {"norm.weight", {7}, GGML_TYPE_F32, 0.0f},
      {"proj.weight", {64, 3}, GGML_TYPE_Q8_0, 0.0f},
      {"conv.weight", {5, 3}, GGML_TYPE_F16, 0.25f},
      {"bias", {9}, GGML_TYPE_F32, 0.5f},
  };
  // The callback adds its keys to the header before the file is written. A list of 5 tokens ends
  // with t4, which is what the check on index 4 relies on.
  ASSERT_TRUE(eb::write_random_model(path, tensors, [](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "bench-test");
    eb::set_token_list(g, 5);
  }));

  ReadBack r(path);
  ASSERT_NE(r.g, nullptr);
  EXPECT_STREQ(gguf_get_val_str(r.g, gguf_find_key(r.g, "general.architecture")), "bench-test");
  // The lookup gives a negative index for a missing key, and that must not reach the array calls
  // below.
  const int64_t tokens = gguf_find_key(r.g, "tokenizer.ggml.tokens");
  ASSERT_GE(tokens, 0);
  ASSERT_EQ(gguf_get_arr_n(r.g, tokens), 5u);
  EXPECT_STREQ(gguf_get_arr_str(r.g, tokens, 4), "t4");
  // Index 3 is used as the last tensor below, which holds only for exactly four tensors kept in
  // list order.
  ASSERT_EQ(gguf_get_n_tensors(r.g), 4);
  // The file ends with the last tensor's data padded to the alignment,
  // nothing short, nothing over.
  const size_t align = gguf_get_alignment(r.g), last = gguf_get_tensor_size(r.g, 3);
  // Rounds the last size up to the alignment. With GGUF's default of 32, the 9 floats of bias take
  // 36 bytes and are padded to 64.
  const size_t end = gguf_get_data_offset(r.g) + gguf_get_tensor_offset(r.g, 3) + (last + align - 1) / align * align;
  EXPECT_EQ(std::filesystem::file_size(path), end);

  // A scale of 0 asks for ones, not zeros.
  for (float v : f32_values(r.tensor("norm.weight"))) EXPECT_EQ(v, 1.0f);
  const ggml_tensor* q8 = r.tensor("proj.weight");
  ASSERT_NE(q8, nullptr);
  ASSERT_EQ(q8->type, GGML_TYPE_Q8_0);
  const auto* blocks = static_cast<const uint8_t*>(q8->data);
  // A Q8_0 block is a 2-byte half-precision scale followed by 32 signed bytes, 34 in all. The 64 x
  // 3 matrix has 192 values, so 6 blocks and 204 bytes.
  for (size_t b = 0; b < ggml_nbytes(q8) / 34; ++b) {
    ggml_fp16_t scale;
    std::memcpy(&scale, blocks + 34 * b, 2);
    // 0.002 has no exact half-precision form, so the expected value takes the same trip through
    // F16 as the stored one.
    EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(scale), ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.002f))) << "block " << b;
  }
  bool negative = false;
  for (float v : f32_values(r.tensor("conv.weight"))) EXPECT_LE(std::fabs(v), 0.25f);
  for (float v : f32_values(r.tensor("bias"))) {
    EXPECT_LE(std::fabs(v), 0.5f);
    negative = negative || v < 0;
  }
  EXPECT_TRUE(negative) << "random F32 values take both signs";
}

TEST(BenchKitWriter, PositiveSignsKeepEveryF32ValueAboveZero) {
  const eb::BenchDir dir("kit_writers_test");
  const std::string path = dir.file("positive.gguf");
  // The null callback means that no extra keys are added.
  ASSERT_TRUE(
      eb::write_random_model(path, {{"filters", {257}, GGML_TYPE_F32, 0.1f}}, nullptr, eb::F32Signs::kPositive));
  ReadBack r(path);
  ASSERT_NE(r.g, nullptr);
  for (float v : f32_values(r.tensor("filters"))) {
    // Zero itself is accepted; what is ruled out is a negative value.
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 0.1f);
  }
}

TEST(BenchKitWriter, AWriteIntoAMissingFolderFails) {
  const eb::BenchDir dir("kit_writers_test");
  // The folder itself exists but absent/ inside it does not. The writer must report failure
  // instead of creating it.
  EXPECT_FALSE(eb::write_random_model(dir.file("absent/model.gguf"), {{"x", {4}, GGML_TYPE_F32, 1.0f}}, nullptr));
}

TEST(BenchKitWriter, TheFolderGoesWithEverythingInIt) {
  // Declared outside the inner scope, so the path can still be checked after the folder object is
  // gone.
  std::filesystem::path kept;
  {
    const eb::BenchDir dir("kit_writers_test");
    kept = dir.path();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // check below.
    std::ofstream(dir.file("left.gguf")) << "x";
    ASSERT_TRUE(std::filesystem::exists(kept / "left.gguf"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(BenchKitWriter, SharedBlockWritersGiveQ8MatricesOnesAndSmallBiases) {
  eb::BenchTensors t;
  // Both writers append to the same list through the sink, and their different prefixes keep the
  // names apart.
  orvikasr_testkit::encoder_layers(eb::bench_sink(t), "enc.blk.", 1, {.k_bias = false}, 32, 64);
  orvikasr_testkit::gated_decoder_layers(eb::bench_sink(t), "llm.blk.", 1, orvikasr_testkit::dotted_layer_names(true),
                                         {32, 4, 2, 8, 64});
  const auto find = [&](const std::string& name) -> const eb::BenchTensor& {
    for (const eb::BenchTensor& x : t) {
      if (x.name == name) return x;
    }
    ADD_FAILURE() << "no " << name;
    // Reached only after a failure has been recorded; it gives the reference something valid to
    // refer to, so the other checks still run.
    return t.front();
  };
  EXPECT_EQ(find("enc.blk.0.ffn_up.weight").type, GGML_TYPE_Q8_0);
  EXPECT_EQ(find("enc.blk.0.ffn_up.weight").shape, (std::vector<int64_t>{32, 64}));
  EXPECT_EQ(find("enc.blk.0.attn_norm.weight").type, GGML_TYPE_F32);
  EXPECT_EQ(find("enc.blk.0.attn_norm.weight").scale, 0.0f) << "gains are ones";
  EXPECT_EQ(find("enc.blk.0.attn_q.bias").scale, 0.02f);
  // Two key heads of 8 make 16 outputs, while the four query heads make 32. The query norm works
  // within one head, so its length is 8.
  EXPECT_EQ(find("llm.blk.0.attn.k.weight").shape, (std::vector<int64_t>{32, 16}));
  EXPECT_EQ(find("llm.blk.0.attn.q_norm.weight").shape, (std::vector<int64_t>{8}));
  // Counts the matrices only: 1024 for the query, 2048 / 2 each for key and value, 1024 for the
  // output and 3 x 2048 for the feed-forward part, 9216 in total. The norms are left out.
  EXPECT_DOUBLE_EQ(eb::decoder_layer_params(32, 4, 2, 8, 64), 32.0 * 32 + 2 * 32.0 * 16 + 32.0 * 32 + 3 * 32.0 * 64);
  // Written together, the file holds every one of them.
  const eb::BenchDir dir("kit_writers_test");
  ASSERT_TRUE(eb::write_random_model(dir.file("layers.gguf"), t, nullptr));
  ReadBack r(dir.file("layers.gguf"));
  ASSERT_NE(r.g, nullptr);
  EXPECT_EQ(gguf_get_n_tensors(r.g), static_cast<int64_t>(t.size()));
}

}  // namespace
