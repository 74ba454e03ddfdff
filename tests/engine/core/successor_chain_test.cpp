// End to end through the test kit: a random-weight model written with the
// successor-chain weights, loaded by the weight loader, decodes the planned
// sequence greedily.
#include "engine/kit/successor_chain.hpp"

#include <gtest/gtest.h>

#include "core/files/gguf_loader.h"
#include "engine/kit/gguf_model.hpp"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "testkit/testkit.hpp"

namespace {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int32_t kVocab = 16;
constexpr int32_t kEmbd = 32;

// Sends one token through the embedding, one residual matrix and the output head, then returns the
// id of the largest logit. Nothing is kept between calls, so the next token depends on the current
// one alone.
int32_t greedy_step(ggml_backend_t cpu, const orvikasr::core_gguf::WeightLoad& wl, int32_t token) {
  ggml_init_params ip{};
  // Holds descriptors only, since no_alloc is set; the eight tensors built below fit in the 16
  // slots.
  ip.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* inp = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_tensor* x = ggml_get_rows(ctx, wl.tensors.at("token_embd.weight"), inp);
  ggml_tensor* h =
      ggml_add(ctx, x, ggml_mul_mat(ctx, wl.tensors.at("blk.0.ffn_down.weight"), ggml_rms_norm(ctx, x, 1e-6f)));
  ggml_tensor* logits = ggml_mul_mat(ctx, wl.tensors.at("output.weight"), ggml_rms_norm(ctx, h, 1e-6f));
  ggml_tensor* best = ggml_argmax(ctx, logits);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, best);
  ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, g));
  // The input has no storage until the graph allocator has run, so the token can't be written
  // earlier.
  ggml_backend_tensor_set(inp, &token, 0, sizeof token);
  EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
  int32_t out = -1;
  ggml_backend_tensor_get(best, &out, 0, sizeof out);
  ggml_gallocr_free(ga);
  ggml_free(ctx);
  return out;
}

TEST(SuccessorChain, RandomModelDecodesThePlannedSequence) {
  const std::vector<int32_t> plan = {1, 5, 9, 7, 3, 2};  // 1 = bos, 2 = eos
  const SuccessorChain chain = SuccessorChain::plan(kVocab, plan);
  ASSERT_TRUE(chain.ok());
  brelvo::testkit::TempDir dir;
  GgufModel m("toy");
  m.add_tensor("token_embd.weight", {kEmbd, kVocab}, GGML_TYPE_F32, chain.embedding(kEmbd));
  // The small scale keeps this matrix's share of the residual sum minor, so the head still sees
  // nearly the planned embedding.
  m.add_tensor("blk.0.ffn_down.weight", {kEmbd, kEmbd}, GGML_TYPE_F16, 1e-4f);
  m.add_tensor("output.weight", {kEmbd, kVocab}, GGML_TYPE_Q8_0, chain.head(kEmbd));
  ASSERT_TRUE(m.write(dir / "toy.gguf"));

  ggml_backend_t cpu = ggml_backend_cpu_init();
  orvikasr::core_gguf::WeightLoad wl;
  ASSERT_TRUE(orvikasr::core_gguf::load_weights((dir / "toy.gguf").c_str(), cpu, "toy", wl));
  std::vector<int32_t> decoded;
  int32_t t = plan.front();
  // A token is stored before the stop test sees it, so the closing 2 is part of the result: five
  // steps give 5, 9, 7, 3, 2, within the cap of 8.
  for (int k = 0; k < 8 && t != 2; ++k) {
    t = greedy_step(cpu, wl, t);
    decoded.push_back(t);
  }
  EXPECT_EQ(decoded, std::vector<int32_t>(plan.begin() + 1, plan.end()));
  EXPECT_EQ(decoded, chain.decode(plan.front(), 8, 2));
  orvikasr::core_gguf::free_weights(wl);
  ggml_backend_free(cpu);
}

TEST(SuccessorChain, RefusesAPlanThatNeedsTwoSuccessors) {
  // Token 1 would be followed by both 2 and 3.
  EXPECT_FALSE(SuccessorChain::plan(8, {1, 2, 1, 3}).ok());
  // A vocabulary of 8 ends at id 7.
  EXPECT_FALSE(SuccessorChain::plan(8, {1, 9}).ok());
  // Repeating 1 to 2 is no conflict, and the cycle back from 2 to 1 is allowed.
  EXPECT_TRUE(SuccessorChain::plan(8, {1, 2, 1, 2}).ok());
}

}  // namespace
