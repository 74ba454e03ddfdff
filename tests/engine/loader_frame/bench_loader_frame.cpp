// Loader-frame benchmark: per family, a file of the family's default sizes
// whose tensor data are holes (only the header is written, then the file is
// extended), opened and freed; load time and the peak resident memory since
// start are printed. Then the host preparations (F16 copy through the
// to-float routine, the upsampling matrix, the weight-norm rebuild) on a
// 64 MiB weight, in MB/s of source read, beside the measured memcpy
// bandwidth of the same buffer, which bounds any pass that reads it once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "families/confucius4_tts/confucius4_tts.h"
#include "families/cosyvoice3_tts/cosyvoice3_tts.h"
#include "families/indextts/indextts.h"
#include "families/moss_tts/moss_tts.h"
#include "families/moss_tts_local/moss_tts_local.h"
#include "families/orpheus/orpheus.h"
#include "families/outetts/outetts.h"
#include "families/qwen3_tts/qwen3_tts.h"
#include "families/qwen3_tts/qwen3_tts_tables.h"
#include "ggml-cpu.h"

namespace {

using engine_bench::Clock;
using engine_bench::seconds_since;

namespace fs = std::filesystem;
using orvikasr_testkit::SparseFile;

// The suffix brings its own leading dot: "talker.blk.", 3 and ".attn_q.weight" give
// "talker.blk.3.attn_q.weight".
std::string L(const char* pre, int i, const char* suf) { return std::string(pre) + std::to_string(i) + suf; }

// Declares a Llama-style stack for the two families that share these tensor names. Shapes are in
// ggml order, input width first, so {d, kv} maps d values to kv. `norms` governs only the two
// norms inside each layer; the output norm is declared either way. Norms are given as F32, while
// the other tensors take the default type of SparseFile::tensor.
void llama(SparseFile& f, int n_layers, int64_t d, int64_t kv, int64_t ff, int64_t vocab, bool norms) {
  f.tensor("talker.token_embd.weight", {d, vocab});
  f.tensor("talker.output_norm.weight", {d}, GGML_TYPE_F32);
  for (int i = 0; i < n_layers; ++i) {
    if (norms) f.tensor(L("talker.blk.", i, ".attn_norm.weight"), {d}, GGML_TYPE_F32);
    // Queries keep the full width while keys and values may be narrower: 3072 against 1024 for
    // orpheus, but 2048 for both in outetts.
    f.tensor(L("talker.blk.", i, ".attn_q.weight"), {d, d});
    f.tensor(L("talker.blk.", i, ".attn_k.weight"), {d, kv});
    f.tensor(L("talker.blk.", i, ".attn_v.weight"), {d, kv});
    f.tensor(L("talker.blk.", i, ".attn_output.weight"), {d, d});
    if (norms) f.tensor(L("talker.blk.", i, ".ffn_norm.weight"), {d}, GGML_TYPE_F32);
    f.tensor(L("talker.blk.", i, ".ffn_gate.weight"), {d, ff});
    f.tensor(L("talker.blk.", i, ".ffn_up.weight"), {d, ff});
    f.tensor(L("talker.blk.", i, ".ffn_down.weight"), {ff, d});
  }
}

// The MOSS language model: 32 heads of 128, 8 key-value heads.
void moss_llm(SparseFile& f, int64_t d, int64_t ff, int64_t vocab, int layers) {
  f.tensor("llm.embed.weight", {d, vocab});
  f.tensor("llm.final_norm.weight", {d}, GGML_TYPE_F32);
  f.tensor("llm.lm_head.weight", {d, vocab});
  for (int i = 0; i < layers; ++i) {
    for (const char* n : {".attn_norm.weight", ".ffn_norm.weight"}) f.tensor(L("llm.blk.", i, n), {d}, GGML_TYPE_F32);
    // The query and key norms are one head wide, hence 128 whatever the model width.
    f.tensor(L("llm.blk.", i, ".attn.q_norm.weight"), {128}, GGML_TYPE_F32);
    f.tensor(L("llm.blk.", i, ".attn.k_norm.weight"), {128}, GGML_TYPE_F32);
    // The projection widths come from the heads and not from d: 32 * 128 = 4096 for queries and 8
    // * 128 = 1024 for keys and values. A model of width 2560 therefore widens to 4096 here, and
    // attn.o brings it back to 2560.
    f.tensor(L("llm.blk.", i, ".attn.q.weight"), {d, 4096});
    f.tensor(L("llm.blk.", i, ".attn.k.weight"), {d, 1024});
    f.tensor(L("llm.blk.", i, ".attn.v.weight"), {d, 1024});
    f.tensor(L("llm.blk.", i, ".attn.o.weight"), {4096, d});
    f.tensor(L("llm.blk.", i, ".ffn.gate.weight"), {d, ff});
    f.tensor(L("llm.blk.", i, ".ffn.up.weight"), {d, ff});
    f.tensor(L("llm.blk.", i, ".ffn.down.weight"), {ff, d});
  }
}

// One audio embedding and head per code stream (1024 codes and the pad).
void moss_streams(SparseFile& f, int64_t d, int streams) {
  // The embedding and the head of a stream have the same shape, 1024 + 1 = 1025 rows of width d.
  // Stream numbers start at 0, so 12 streams end at index 11.
  for (int k = 0; k < streams; ++k) {
    f.tensor(L("moss.audio_embed.", k, ".weight"), {d, 1025});
    f.tensor(L("moss.audio_head.", k, ".weight"), {d, 1025});
  }
}

// Qwen3 TTS at its default size: the talker (28 layers of 1024, 16 heads and
// 8 key-value heads of 128), the text embedding and projection, and the
// 5-layer code predictor with its 15 embeddings and heads.
void qwen3_tts_model(SparseFile& f) {
  f.tensor("talker.token_embd.weight", {1024, 3072});
  f.tensor("talker.token_embd_text.weight", {2048, 151936});
  // The text embedding is 2048 wide and the talker 1024, so the second projection layer halves the
  // width.
  f.tensor("talker.text_proj.fc1.weight", {2048, 2048});
  f.tensor("talker.text_proj.fc1.bias", {2048}, GGML_TYPE_F32);
  f.tensor("talker.text_proj.fc2.weight", {2048, 1024});
  f.tensor("talker.text_proj.fc2.bias", {1024}, GGML_TYPE_F32);
  f.tensor("talker.output_norm.weight", {1024}, GGML_TYPE_F32);
  f.tensor("talker.output.weight", {1024, 3072});
  // The talker and the code predictor have layers of identical shape and differ only in prefix and
  // count, so one lambda declares both. The prefix must end in a dot, since the layer number
  // follows it directly.
  auto layers = [&](const char* pre, int n) {
    for (int i = 0; i < n; ++i) {
      for (const char* e : {".attn_norm.weight", ".ffn_norm.weight"}) f.tensor(L(pre, i, e), {1024}, GGML_TYPE_F32);
      for (const char* e : {".attn_q_norm.weight", ".attn_k_norm.weight"}) f.tensor(L(pre, i, e), {128}, GGML_TYPE_F32);
      // 16 heads of 128 make 2048 query values, twice the model width, and 8 heads make 1024 for
      // keys and values; the output projection takes the 2048 back to 1024.
      f.tensor(L(pre, i, ".attn_q.weight"), {1024, 2048});
      f.tensor(L(pre, i, ".attn_k.weight"), {1024, 1024});
      f.tensor(L(pre, i, ".attn_v.weight"), {1024, 1024});
      f.tensor(L(pre, i, ".attn_output.weight"), {2048, 1024});
      f.tensor(L(pre, i, ".ffn_gate.weight"), {1024, 3072});
      f.tensor(L(pre, i, ".ffn_up.weight"), {1024, 3072});
      f.tensor(L(pre, i, ".ffn_down.weight"), {3072, 1024});
    }
  };
  layers("talker.blk.", 28);
  f.tensor("code_pred.output_norm.weight", {1024}, GGML_TYPE_F32);
  for (int u = 0; u < 15; ++u) {
    f.tensor(L("code_pred.token_embd.", u, ".weight"), {1024, 2048});
    f.tensor(L("code_pred.output.", u, ".weight"), {1024, 2048});
  }
  layers("code_pred.blk.", 5);
}

// CosyVoice3's speech language model at its default size: 24 layers of
// 896 (14 heads, 2 key-value heads of 64, biased projections), the text and
// speech embeddings and the speech head.
void cosyvoice3_model(SparseFile& f) {
  const int64_t d = 896;
  const int64_t ff = 4864;
  f.tensor("token_embd.weight", {d, 151936});
  f.tensor("output_norm.weight", {d}, GGML_TYPE_F32);
  f.tensor("cosyvoice3.speech_embd.weight", {d, 6761});
  f.tensor("cosyvoice3.speech_lm_head.weight", {d, 6761});
  for (int i = 0; i < 24; ++i) {
    // The query bias is listed with the norms because 14 heads of 64 make 896, the model width.
    // The key and value biases cover 2 * 64 = 128 values and are declared separately below.
    for (const char* n : {".attn_norm.weight", ".ffn_norm.weight", ".attn_q.bias"}) {
      f.tensor(L("blk.", i, n), {d}, GGML_TYPE_F32);
    }
    f.tensor(L("blk.", i, ".attn_k.bias"), {128}, GGML_TYPE_F32);
    f.tensor(L("blk.", i, ".attn_v.bias"), {128}, GGML_TYPE_F32);
    f.tensor(L("blk.", i, ".attn_q.weight"), {d, d});
    f.tensor(L("blk.", i, ".attn_k.weight"), {d, 128});
    f.tensor(L("blk.", i, ".attn_v.weight"), {d, 128});
    f.tensor(L("blk.", i, ".attn_output.weight"), {d, d});
    f.tensor(L("blk.", i, ".ffn_gate.weight"), {d, ff});
    f.tensor(L("blk.", i, ".ffn_up.weight"), {d, ff});
    f.tensor(L("blk.", i, ".ffn_down.weight"), {ff, d});
  }
}

// Confucius4's T2S GPT at its default size: 24 layers of 1280, the text
// projector, the semantic tables (copied to the host at load) and head.
void confucius4_model(SparseFile& f) {
  const int64_t d = 1280;
  f.tensor("text_projector.embed.weight", {d, 32000});
  f.tensor("semantic_embedding.weight", {d, 8194});
  f.tensor("text_position_embedding.embedding.weight", {d, 520});
  f.tensor("semantic_position_embedding.embedding.weight", {d, 1520});
  for (const char* n : {"transformer.ln_f.weight", "transformer.ln_f.bias", "final_norm.weight", "final_norm.bias"}) {
    f.tensor(n, {d}, GGML_TYPE_F32);
  }
  f.tensor("semantic_head.weight", {d, 8194});
  f.tensor("semantic_head.bias", {8194}, GGML_TYPE_F32);
  for (int i = 0; i < 24; ++i) {
    // These six share one shape because each applies to a result of model width. The biases of
    // c_attn and c_fc are longer and are declared beside their weights.
    for (const char* n : {".ln_1.weight", ".ln_1.bias", ".ln_2.weight", ".ln_2.bias", ".attn.c_proj.bias",
                          ".mlp.c_proj.bias"}) {
      f.tensor(L("transformer.h.", i, n), {d}, GGML_TYPE_F32);
    }
    // One matrix produces query, key and value together: 3 * 1280 = 3840 outputs. The feed-forward
    // part widens to 4 * 1280 = 5120 and c_proj narrows it again.
    f.tensor(L("transformer.h.", i, ".attn.c_attn.weight"), {d, 3 * d});
    f.tensor(L("transformer.h.", i, ".attn.c_attn.bias"), {3 * d}, GGML_TYPE_F32);
    f.tensor(L("transformer.h.", i, ".attn.c_proj.weight"), {d, d});
    f.tensor(L("transformer.h.", i, ".mlp.c_fc.weight"), {d, 4 * d});
    f.tensor(L("transformer.h.", i, ".mlp.c_fc.bias"), {4 * d}, GGML_TYPE_F32);
    f.tensor(L("transformer.h.", i, ".mlp.c_proj.weight"), {4 * d, d});
  }
}

// One row of the load table. `family` is the printed label, the file's base name and the argument
// SparseFile is built with; `fill` declares the tensors, and `open_free` loads the file, releases
// it and tells whether the load gave a context.
struct Case {
  const char* family;
  std::function<void(SparseFile&)> fill;
  std::function<bool(const char*)> open_free;
};

// Measures one family from declaration to removal of its file. Only the open_free call is timed,
// so building and writing the file do not count. A file that can't be written gives a message in
// place of a result line, and the caller goes on to the next family.
void run_load(const Case& c, const fs::path& dir) {
  SparseFile f(c.family);
  c.fill(f);
  const fs::path p = dir / (std::string(c.family) + ".gguf");
  if (!f.write(p)) {
    std::printf("%-16s could not write %s\n", c.family, p.string().c_str());
    return;
  }
  // Resetting after the write and before the clock starts keeps the memory used to build the file
  // out of the peak, and the reset itself out of the time.
  orvikasr_testkit::reset_peak_rss();
  const auto t0 = Clock::now();
  const bool ok = c.open_free(p.string().c_str());
  const double s = seconds_since(t0);
  // The size is the file's full length with its holes, so it can be far larger than the disk space
  // used. It is made a double before the division so that fractions of a GiB survive.
  std::printf("%-16s %8.1f GiB file  load+free %7.1f ms  peak RSS %7.1f MiB  %s\n", c.family,
              static_cast<double>(f.bytes()) / (1 << 30), s * 1e3, orvikasr_testkit::peak_rss_mib(), ok ? "ok" : "FAILED");
  // Removing each file before the next case keeps a single model file in the directory at a time.
  fs::remove(p);
}

// Returns bytes per second from the fastest of five copies; 64 MiB in 10 ms would give about
// 6.7e9. The destination vector is zero-filled when built, so its pages have been touched before
// the first timed copy. The source must not be empty, or there is nothing to measure.
double copy_bandwidth(const std::vector<uint8_t>& src) {
  std::vector<uint8_t> dst(src.size());
  // Starts at a billion seconds so that the first real measurement replaces it.
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    best = std::min(best, seconds_since(t0));
  }
  return static_cast<double>(src.size()) / best;
}

}  // namespace

// Runs two independent parts: the load table over the sparse files, then the host preparations on
// tensors made in memory. The preparations need the memcpy bandwidth first, because every rate is
// also printed as a share of it.
int main() {
  // The process id in the name keeps two runs at the same time from writing or deleting each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / ("loader_frame_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<Case> cases = {
      {"orpheus", [](SparseFile& f) { llama(f, 28, 3072, 1024, 8192, 156938, true); },
       [](const char* p) {
         orpheus_context_params q = orpheus_context_default_params();
         q.verbosity = 0;
         orpheus_context* c = orpheus_init_from_file(p, q);
         orpheus_free(c);
         return c != nullptr;
       }},
      {"outetts", [](SparseFile& f) { llama(f, 16, 2048, 2048, 8192, 57344, false); },
       [](const char* p) {
         outetts_context_params q = outetts_context_default_params();
         q.verbosity = 0;
         outetts_context* c = outetts_init_from_file(p, q);
         outetts_free(c);
         return c != nullptr;
       }},
      {"indextts",
       [](SparseFile& f) {
         // Here the layers have the same shapes as in confucius4_model, under other names: fused
         // query, key and value of 3 * 1280 and a feed-forward width of 4 * 1280.
         const int64_t d = 1280;
         f.tensor("text_embedding.weight", {d, 12001});
         f.tensor("mel_embedding.weight", {d, 8194});
         f.tensor("text_pos.weight", {d, 602});
         f.tensor("mel_pos.weight", {d, 803});
         f.tensor("final_norm.weight", {d}, GGML_TYPE_F32);
         f.tensor("final_norm.bias", {d}, GGML_TYPE_F32);
         f.tensor("mel_head.weight", {d, 8194});
         for (int i = 0; i < 24; ++i) {
           for (const char* n : {".ln_1.weight", ".ln_1.bias", ".ln_2.weight", ".ln_2.bias"}) {
             f.tensor(L("gpt.h.", i, n), {d}, GGML_TYPE_F32);
           }
           f.tensor(L("gpt.h.", i, ".attn.c_attn.weight"), {d, 3 * d});
           f.tensor(L("gpt.h.", i, ".attn.c_attn.bias"), {3 * d}, GGML_TYPE_F32);
           f.tensor(L("gpt.h.", i, ".attn.c_proj.weight"), {d, d});
           f.tensor(L("gpt.h.", i, ".attn.c_proj.bias"), {d}, GGML_TYPE_F32);
           f.tensor(L("gpt.h.", i, ".mlp.c_fc.weight"), {d, 4 * d});
           f.tensor(L("gpt.h.", i, ".mlp.c_fc.bias"), {4 * d}, GGML_TYPE_F32);
           f.tensor(L("gpt.h.", i, ".mlp.c_proj.weight"), {4 * d, d});
           f.tensor(L("gpt.h.", i, ".mlp.c_proj.bias"), {d}, GGML_TYPE_F32);
         }
       },
       [](const char* p) {
         indextts_context_params q = indextts_context_default_params();
         q.verbosity = 0;
         // This loader takes its parameters by pointer, where the other families' loaders take
         // them by value.
         indextts_context* c = indextts_init_from_file(p, &q);
         indextts_free(c);
         return c != nullptr;
       }},
      {"moss_tts_local",
       [](SparseFile& f) {
         const int64_t d = 2560;
         const int64_t ff = 9728;
         // The large language model has 36 layers; the single local block declared after it has
         // the same width, 2560, but a fused qkv matrix of 3 * 2560 = 7680 outputs and biases on
         // its projections.
         moss_llm(f, d, ff, 151936, 36);
         for (const char* n : {"attn_norm.weight", "attn_norm.bias", "ffn_norm.weight", "ffn_norm.bias", "attn.o.bias",
                               "ffn.out.bias"}) {
           f.tensor(std::string("local.blk.0.") + n, {d}, GGML_TYPE_F32);
         }
         f.tensor("local.blk.0.attn.qkv.weight", {d, 3 * d});
         f.tensor("local.blk.0.attn.qkv.bias", {3 * d}, GGML_TYPE_F32);
         f.tensor("local.blk.0.attn.o.weight", {d, d});
         f.tensor("local.blk.0.ffn.in.weight", {d, ff});
         f.tensor("local.blk.0.ffn.in.bias", {ff}, GGML_TYPE_F32);
         f.tensor("local.blk.0.ffn.out.weight", {ff, d});
         f.tensor("local.final_norm.weight", {d}, GGML_TYPE_F32);
         f.tensor("local.final_norm.bias", {d}, GGML_TYPE_F32);
         moss_streams(f, d, 12);
         f.tensor("moss.local_text_head.weight", {d, 151936});
       },
       [](const char* p) {
         moss_tts_local_context_params q = moss_tts_local_context_default_params();
         q.verbosity = 0;
         // Asks for a load without the GPU. The table reports this process's resident memory,
         // which is no measure of weights held in a device's own memory.
         q.use_gpu = false;
         moss_tts_local_context* c = moss_tts_local_init_from_file(p, q);
         moss_tts_local_free(c);
         return c != nullptr;
       }},
      {"moss_tts",
       [](SparseFile& f) {
         // At width 4096 the 32 heads of 128 match the model width, so the query and output
         // projections are square here, unlike in moss_tts_local.
         moss_llm(f, 4096, 12288, 155648, 36);
         moss_streams(f, 4096, 32);
       },
       [](const char* p) {
         moss_tts_context_params q = moss_tts_context_default_params();
         q.verbosity = 0;
         q.use_gpu = false;
         moss_tts_context* c = moss_tts_init_from_file(p, q);
         moss_tts_free(c);
         return c != nullptr;
       }},
      {"qwen3_tts", qwen3_tts_model,
       [](const char* p) {
         qwen3_tts_context_params q = qwen3_tts_context_default_params();
         q.verbosity = 0;
         q.use_gpu = false;
         qwen3_tts_context* c = qwen3_tts_init_from_file(p, q);
         qwen3_tts_free(c);
         return c != nullptr;
       }},
      {"cosyvoice3_tts", cosyvoice3_model,
       [](const char* p) {
         cosyvoice3_tts_context_params q = cosyvoice3_tts_context_default_params();
         q.verbosity = 0;
         q.use_gpu = false;
         cosyvoice3_tts_context* c = cosyvoice3_tts_init_from_file(p, q);
         cosyvoice3_tts_free(c);
         return c != nullptr;
       }},
      {"confucius4_tts", confucius4_model,
       [](const char* p) {
         confucius4_tts_params q = confucius4_tts_default_params();
         q.verbosity = 0;
         confucius4_tts_context* c = confucius4_tts_init_from_file(p, q);
         confucius4_tts_free(c);
         return c != nullptr;
       }},
  };
  std::printf("load of default-size sparse files (data are holes: binding only)\n");
  // The families run one after another in the order listed, in the same process, which is why
  // run_load resets the peak for each. A failed load shows as FAILED in its own line and the rest
  // still run.
  for (const Case& c : cases) run_load(c, dir);

  // Host preparations on a 64 MiB F16 kernel [K=16, C_out=1024, C_in=2048].
  ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
  // The context is created with no_alloc set, so it holds only tensor descriptions, with room for
  // four. The data get their memory from the backend buffer allocated below, which must exist
  // before anything is written to the tensor.
  ggml_context* ctx = ggml_init(ip);
  // 16 * 1024 * 2048 = 33,554,432 values of two bytes each are 67,108,864 bytes, which is 64 MiB.
  ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 16, 1024, 2048);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  // With every byte 0x3c, each F16 value is 0x3c3c, an ordinary finite number near 1.06, so the
  // conversions work on normal values.
  std::vector<uint8_t> raw(ggml_nbytes(w), 0x3c);
  ggml_backend_tensor_set(w, raw.data(), 0, raw.size());
  const double bw = copy_bandwidth(raw);
  // Megabytes here are decimal, so the 64 MiB buffer counts as 67.1 MB, in line with the
  // bandwidth, which is divided by 1e6 when printed.
  const double mb = static_cast<double>(raw.size()) / 1e6;
  // The best of three runs (the first also pays for first-touch page faults).
  auto time = [](const std::function<void()>& fn) {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = Clock::now();
      fn();
      best = std::min(best, seconds_since(t0));
    }
    return best;
  };
  // The result vectors live outside the timed calls, so memory obtained in the first run is still
  // there for the later ones.
  std::vector<float> out;
  std::vector<ggml_fp16_t> half;
  const double t_f16 = time([&] { orvikasr::core_frame::to_f16(w, half, "bench"); });
  const double t_up = time([&] { orvikasr::core_frame::upsample_matrix(w, out, "bench"); });
  // One float for each F16 element gives 134.2 MB of source, twice `mb`; this is why the
  // weight-norm line below multiplies by two.
  std::vector<float> v(static_cast<size_t>(ggml_nelements(w)), 0.5f);
  // One entry for each of the 2048 passed as the count; the 33,554,432 values of v divide into
  // that many groups of 16,384.
  std::vector<float> g(2048, 1.0f);
  const double t_wn = time([&] { orvikasr::core_frame::weight_norm(g, v, 2048, out); });
  std::printf("host preparations on %.0f MB of F16 source (memcpy of the same buffer: %.0f MB/s)\n", mb, bw / 1e6);
  // The share is this rate over the memcpy rate: 67.1 MB in 13.4 ms is about 5000 MB/s, or 50% if
  // memcpy reaches 10,000 MB/s.
  std::printf("  F16 copy via to-float   %8.0f MB/s  (%5.1f%% of memcpy)\n", mb / t_f16,
              100.0 * mb / t_f16 / (bw / 1e6));
  std::printf("  upsampling matrix       %8.0f MB/s  (%5.1f%% of memcpy)\n", mb / t_up, 100.0 * mb / t_up / (bw / 1e6));
  std::printf("  weight-norm rebuild     %8.0f MB/s of F32 (%5.1f%% of memcpy)\n", 2 * mb / t_wn,
              100.0 * 2 * mb / t_wn / (bw / 1e6));
  {
    // The code predictor's type conversion (Q8_0 rows to F16) on 64 MiB of F16 values.
    ggml_init_params qp{ggml_tensor_overhead() * 4, nullptr, true};
    // A second context keeps this pair apart from the F16 kernel, whose buffer is already
    // allocated, so both can be released as soon as this measurement ends.
    ggml_context* qctx = ggml_init(qp);
    ggml_tensor* q8 = ggml_new_tensor_2d(qctx, GGML_TYPE_Q8_0, 4096, 8192);
    ggml_tensor* f16 = ggml_new_tensor_2d(qctx, GGML_TYPE_F16, 4096, 8192);
    ggml_backend_buffer_t qbuf = ggml_backend_alloc_ctx_tensors(qctx, cpu);
    // Q8_0 stores 32 values in 34 bytes, so 4096 * 8192 values take about 35.7 MB against 67.1 MB
    // as F16. The rate printed counts the smaller source and not the output.
    const double q8_mb = static_cast<double>(ggml_nbytes(q8)) / 1e6;
    // The destination comes first: the Q8_0 tensor is read and the F16 one written.
    const double t_q8 = time([&] { orvikasr::qwen3_tts::copy_tensor_convert(f16, q8); });
    std::printf("  Q8_0 -> F16 conversion  %8.0f MB/s of Q8_0 (%5.1f%% of memcpy)\n", q8_mb / t_q8,
                100.0 * q8_mb / t_q8 / (bw / 1e6));
    ggml_backend_buffer_free(qbuf);
    ggml_free(qctx);
  }
  // The buffer goes first, then the backend it was allocated from, then the context with the
  // tensor description. The tensor must not be used from here on, as its data are gone.
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  // Also clears away a partly written file left by a case that stopped early.
  fs::remove_all(dir);
  return 0;
}
