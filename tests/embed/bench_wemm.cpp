// One text and one key frame through the WeMM embedder at the 2B shapes
// (language model: 24 layers of width 2048, 18 Gated DeltaNet layers of 16
// key and 16 value heads of 128 and 6 gated attention layers of 8 heads over
// 2 key/value heads of 256, feed-forward 6144, the 248320-row token table;
// vision tower: 24 blocks of width 1024, 16 heads, feed-forward 4096, 16-pixel
// patches, the 2 × 2 merger into 2048) with random Q8_0 weights: the time of
// each beside its FLOPs, the product rate it reached and measured sgemm.
//   cmake --build build --target embed_bench && build/tests/embed/embed_bench --benchmark_filter=Wemm
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "sgemm_rate.hpp"
#include "wemm_model.h"

// Named, not anonymous: the benchmarks are built in unity files.
namespace wemm_bench {

// Both loads below get this count. It is also why the benchmarks report wall time: the calling
// thread's CPU time would leave out the work of the others.
constexpr int32_t kWemmThreads = 4;
// These values hang together: kHeads × kHd is 8 × 256 = 2048, the same as kD, and the rotary
// sections written below, 11 + 11 + 10 = 32, are half of kRot. The FLOP counts and the written
// files read the same constants, so a new shape reaches both.
constexpr int64_t kD = 2048, kFf = 6144, kLayers = 24, kHeads = 8, kKvHeads = 2, kHd = 256, kRot = 64;
constexpr int64_t kGdnHeads = 16, kGdnDim = 128, kConv = 4, kVocab = 248320;
// kGrid is the side of the stored position table, 48 × 48 = 2304 rows, and is independent of the
// frame's own 40 × 22 patches.
constexpr int64_t kVd = 1024, kVff = 4096, kVdepth = 24, kVheads = 16, kPatch = 16, kGrid = 48;
// A 640 × 352 key frame: 40 × 22 patches, 220 language-model tokens.
constexpr int32_t kFrameW = 640, kFrameH = 352;
const char* const kText = "a man rides a red bicycle along the beach at sunset while gulls circle overhead";

// True for layers 3, 7, 11, 15, 19 and 23, counted from 0. The FLOP count, the layer_kinds array
// and the choice of tensors all ask this function, so they agree on which layer is which.
bool full_layer(int64_t i) { return (i + 1) % 4 == 0; }

// Multiply-adds × 2 of the language model over t tokens: the matrices, the
// attention products and the delta rule's state updates.
double lm_flops(double t) {
  const double gdn_conv = 2.0 * kGdnHeads * kGdnDim * 2 + kGdnHeads * kGdnDim;
  double f = 0.0;
  for (int64_t i = 0; i < kLayers; ++i) {
    // The gate, up and down matrices each hold kD × kFf weights: 2 × 3 × 2048 × 6144 is about 75.5
    // million operations a token in each layer.
    f += 2.0 * t * 3.0 * kD * kFf;
    if (full_layer(i)) {
      // The terms follow the written tensors: attn_q gives 4096 values, attn_k and attn_v 512
      // each, and attn_output takes 2048 back to kD.
      f += 2.0 * t * kD * (2.0 * kHeads * kHd + 2.0 * kKvHeads * kHd + kHeads * kHd);
      f += 2.0 * 2.0 * t * t * kHeads * kHd / 2.0;  // causal scores and sums
    } else {
      f += 2.0 * t * kD * (gdn_conv + kGdnHeads * kGdnDim + 2.0 * kGdnHeads) + 2.0 * t * kGdnHeads * kGdnDim * kD;
      // Linear in t, because each head updates a 128 × 128 state of fixed size: 16 × 6 × 128² is
      // about 1.57 million operations a token.
      f += t * kGdnHeads * 6.0 * kGdnDim * kGdnDim;  // decay, recall, update, read per head
    }
  }
  return f;
}

// Counts the tower for n patches before merging, in three parts: patch embedding, blocks, merger.
// For the 880 patches of the key frame they come to about 2.8, 607.6 and 11.1 GFLOP, 621.5 in all,
// so the blocks decide the result.
double vision_flops(double n) {
  const double k = 3.0 * 2 * kPatch * kPatch;
  double f = 2.0 * n * k * kVd;
  // 4 × kVd² covers attn_qkv (three squares) and attn_out (one). The n² term is not halved as in
  // lm_flops, since each patch attends to all the others, later ones included.
  f += kVdepth * (2.0 * n * (4.0 * kVd * kVd + 2.0 * kVd * kVff) + 4.0 * n * n * kVd);
  // Four patches become one row of 4 × kVd = 4096 values, so the merger's two matrices run n / 4
  // times, 220 for the frame.
  f += 2.0 * (n / 4) * (4.0 * kVd * 4.0 * kVd + 4.0 * kVd * kD);
  return f;
}

struct WemmFiles {
  embed_test::TempDir dir;
  std::filesystem::path lm, mm, frame;
  bool ok = false;
  // Writes both models and the frame into dir. ok turns true only when all three writes succeed,
  // and the benchmarks must check it before they load anything.
  WemmFiles() {
    embed_test::GgufModel m("qwen35", 17);
    std::vector<int32_t> kinds;
    for (int64_t i = 0; i < kLayers; ++i) kinds.push_back(full_layer(i) ? 1 : 0);
    m.set_u32("qwen35.block_count", kLayers).set_u32("qwen35.embedding_length", kD);
    m.set_u32("qwen35.feed_forward_length", kFf).set_u32("qwen35.attention.head_count", kHeads);
    m.set_u32("qwen35.attention.head_count_kv", kKvHeads).set_u32("qwen35.attention.key_length", kHd);
    m.set_u32("qwen35.rope.dimension_count", kRot).set_i32_array("qwen35.rope.dimension_sections", {11, 11, 10});
    m.set_f32("qwen35.rope.freq_base", 1e7f).set_u32("qwen35.ssm.conv_kernel", kConv);
    m.set_u32("qwen35.ssm.group_count", kGdnHeads).set_u32("qwen35.ssm.head_count", kGdnHeads);
    m.set_u32("qwen35.ssm.key_length", kGdnDim).set_u32("qwen35.ssm.value_length", kGdnDim);
    m.set_i32_array("qwen35.layer_kinds", kinds);
    std::vector<std::string> tokens;
    // Tokens 0 to 255 are the single bytes in order, so a token's id is its byte value and any
    // text can be spelled without a merge list.
    for (int b = 0; b < 256; ++b) tokens.push_back(embed_test::byte_level_token(std::string(1, static_cast<char>(b))));
    for (const char* s :
         {"<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<embedding>"}) {
      // The order of this list fixes the ids: the first entry lands on 256 and the last on 261,
      // which the keys set next repeat as plain numbers. Inserting or moving an entry means
      // changing those too.
      tokens.push_back(s);
    }
    m.set_u32("qwen35.turn_start_token_id", 256).set_u32("qwen35.turn_end_token_id", 257);
    m.set_u32("qwen35.vision_start_token_id", 258).set_u32("qwen35.vision_end_token_id", 259);
    m.set_u32("qwen35.image_token_id", 260).set_u32("qwen35.embedding_token_id", 261);
    m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", {});
    // The table keeps its full row count although the tokenizer names just 262 tokens. At 34 bytes
    // per 32 values in Q8_0 this tensor alone takes about 540 MB of the temporary directory.
    m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_Q8_0, 0.5f);
    m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, 0.1f);
    const int64_t key_dim = kGdnHeads * kGdnDim, conv_dim = 3 * key_dim;
    for (int64_t i = 0; i < kLayers; ++i) {
      const std::string p = "blk." + std::to_string(i) + ".";
      m.add_tensor(p + "attn_norm.weight", {kD}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + "ffn_norm.weight", {kD}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + "ffn_gate.weight", {kD, kFf}, GGML_TYPE_Q8_0, 0.02f);
      m.add_tensor(p + "ffn_up.weight", {kD, kFf}, GGML_TYPE_Q8_0, 0.02f);
      m.add_tensor(p + "ffn_down.weight", {kFf, kD}, GGML_TYPE_Q8_0, 0.02f);
      if (full_layer(i)) {
        // Twice the width that attn_output reads back, 4096 against 2048, hence the factor 2 in
        // lm_flops.
        m.add_tensor(p + "attn_q.weight", {kD, 2 * kHeads * kHd}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "attn_k.weight", {kD, kKvHeads * kHd}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "attn_v.weight", {kD, kKvHeads * kHd}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "attn_output.weight", {kHeads * kHd, kD}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "attn_q_norm.weight", {kHd}, GGML_TYPE_F32, 0.1f);
        m.add_tensor(p + "attn_k_norm.weight", {kHd}, GGML_TYPE_F32, 0.1f);
      } else {
        m.add_tensor(p + "ssm_in_qkv.weight", {kD, conv_dim}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "ssm_in_z.weight", {kD, key_dim}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "ssm_in_b.weight", {kD, kGdnHeads}, GGML_TYPE_Q8_0, 0.02f);
        m.add_tensor(p + "ssm_in_a.weight", {kD, kGdnHeads}, GGML_TYPE_Q8_0, 0.02f);
        // Four taps for each of the 6144 channels. A row of 4 values cannot fill a Q8_0 block of
        // 32, so this tensor stays F32.
        m.add_tensor(p + "ssm_conv.weight", {kConv, conv_dim}, GGML_TYPE_F32, 0.5f);
        m.add_tensor(p + "ssm_a_log", {kGdnHeads}, GGML_TYPE_F32, 0.5f);
        m.add_tensor(p + "ssm_dt_bias", {kGdnHeads}, GGML_TYPE_F32, 0.5f);
        m.add_tensor(p + "ssm_norm.weight", {kGdnDim}, GGML_TYPE_F32, 1.0f);
        m.add_tensor(p + "ssm_out.weight", {key_dim, kD}, GGML_TYPE_Q8_0, 0.02f);
      }
    }
    embed_test::GgufModel v("qwen35-vision", 18);
    v.set_u32("qwen35-vision.block_count", kVdepth).set_u32("qwen35-vision.embedding_length", kVd);
    v.set_u32("qwen35-vision.feed_forward_length", kVff).set_u32("qwen35-vision.attention.head_count", kVheads);
    v.set_u32("qwen35-vision.patch_size", kPatch).set_u32("qwen35-vision.temporal_patch_size", 2);
    v.set_u32("qwen35-vision.spatial_merge_size", 2).set_u32("qwen35-vision.position_grid", kGrid);
    v.set_u32("qwen35-vision.out_width", kD);
    v.add_tensor("v.patch_embd.weight", {3 * 2 * kPatch * kPatch, kVd}, GGML_TYPE_Q8_0, 0.02f);
    v.add_tensor("v.patch_embd.bias", {kVd}, GGML_TYPE_F32, 0.1f);
    v.add_tensor("v.position_embd.weight", {kVd, kGrid * kGrid}, GGML_TYPE_F32, 0.1f);
    for (int64_t i = 0; i < kVdepth; ++i) {
      const std::string p = "v.blk." + std::to_string(i) + ".";
      for (const char* n : {"ln1", "ln2"}) {
        v.add_tensor(p + n + ".weight", {kVd}, GGML_TYPE_F32, 1.0f)
            .add_tensor(p + n + ".bias", {kVd}, GGML_TYPE_F32, 0.1f);
      }
      v.add_tensor(p + "attn_qkv.weight", {kVd, 3 * kVd}, GGML_TYPE_Q8_0, 0.02f);
      v.add_tensor(p + "attn_qkv.bias", {3 * kVd}, GGML_TYPE_F32, 0.1f);
      v.add_tensor(p + "attn_out.weight", {kVd, kVd}, GGML_TYPE_Q8_0, 0.02f);
      v.add_tensor(p + "attn_out.bias", {kVd}, GGML_TYPE_F32, 0.1f);
      v.add_tensor(p + "ffn_up.weight", {kVd, kVff}, GGML_TYPE_Q8_0, 0.02f);
      v.add_tensor(p + "ffn_up.bias", {kVff}, GGML_TYPE_F32, 0.1f);
      v.add_tensor(p + "ffn_down.weight", {kVff, kVd}, GGML_TYPE_Q8_0, 0.02f);
      v.add_tensor(p + "ffn_down.bias", {kVd}, GGML_TYPE_F32, 0.1f);
    }
    v.add_tensor("v.merger_norm.weight", {kVd}, GGML_TYPE_F32, 1.0f);
    v.add_tensor("v.merger_norm.bias", {kVd}, GGML_TYPE_F32, 0.1f);
    v.add_tensor("v.merger_fc1.weight", {4 * kVd, 4 * kVd}, GGML_TYPE_Q8_0, 0.02f);
    v.add_tensor("v.merger_fc1.bias", {4 * kVd}, GGML_TYPE_F32, 0.1f);
    v.add_tensor("v.merger_fc2.weight", {4 * kVd, kD}, GGML_TYPE_Q8_0, 0.02f);
    v.add_tensor("v.merger_fc2.bias", {kD}, GGML_TYPE_F32, 0.1f);
    lm = dir.path / "WeMM-Embedding-2B-Q8_0.gguf";
    mm = dir.path / "mmproj-WeMM-Embedding-2B.gguf";
    frame = dir.path / "frame.png";
    std::vector<uint8_t> px(static_cast<size_t>(kFrameW) * kFrameH * 3);
    // A multiplicative hash, of which the cast keeps bits 24 to 31: i = 1 gives 158 and i = 2
    // gives 60. The pixels vary without a random generator and are the same on every run.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    ok = m.write(lm) && v.write(mm) && embed_test::write_png(frame, kFrameW, kFrameH, px);
  }
};

// The static is built on the first call, so both benchmarks share one set of files and a run that
// selects neither writes nothing. That first call comes before the timed loops, which keeps the
// writing out of the results.
WemmFiles& wemm_files() {
  static WemmFiles f;
  return f;
}

// flops is the work of one iteration. The rate therefore multiplies by the iteration count before
// the library divides by the elapsed time: 10 GFLOP over 3 iterations in 2 seconds reads as 15.
// Call it after the timed loop, since the sgemm figure is asked for here as well.
void report(benchmark::State& state, double flops) {
  state.counters["gflop"] = flops / 1e9;
  state.counters["gflops_per_s"] =
      benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["sgemm_gflops"] = embed_bench::sgemm_gflops();
}

void BM_WemmText(benchmark::State& state) {
  if (!wemm_files().ok) return state.SkipWithError("write failed");
  auto m = orvikembed::WemmModel::load(wemm_files().lm.c_str(), wemm_files().mm.c_str(), kWemmThreads);
  if (m == nullptr) return state.SkipWithError("load failed");
  std::vector<float> out;
  for (auto _ : state) benchmark::DoNotOptimize(m->encode_text(kText, out));
  // Counts the tokens of the whole prompt built around kText, not of the text alone, because the
  // language model runs over all of them.
  report(state, lm_flops(static_cast<double>(m->text_prompt(kText).size())));
}
// Three fixed iterations stop the library from searching for a count of its own. UseRealTime also
// makes the rate counter divide by wall time.
BENCHMARK(BM_WemmText)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WemmKeyFrame(benchmark::State& state) {
  if (!wemm_files().ok) return state.SkipWithError("write failed");
  auto m = orvikembed::WemmModel::load(wemm_files().lm.c_str(), wemm_files().mm.c_str(), kWemmThreads);
  if (m == nullptr) return state.SkipWithError("load failed");
  std::vector<float> out;
  for (auto _ : state) benchmark::DoNotOptimize(m->encode_image(wemm_files().frame.c_str(), "", out));
  // Both divisions are exact, 40 × 22 = 880. A frame side that is no multiple of 16 would be
  // rounded down here.
  const double patches = (kFrameW / kPatch) * (kFrameH / kPatch);
  // The language model is counted over 880 / 4 = 220 merged patches and 6 further tokens, 226 in
  // all.
  report(state, vision_flops(patches) + lm_flops(patches / 4 + 6));
}
BENCHMARK(BM_WemmKeyFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace wemm_bench
