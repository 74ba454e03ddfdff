// KV-cache synthesis loaders benchmark: per family, a file of the family's
// default sizes (no keys, so every hyper-parameter keeps its default; the
// embedding and the first layer at full size) whose tensor data are holes,
// opened and freed: load time and the peak resident memory of the load are
// printed, the default caches included (Dia's 2016 MiB host cache among
// them). Then the rate of zeroing a cache of Dia's size, beside the measured
// read bandwidth that bounds a pass over the same bytes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/frame_store.h"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "families/csm_tts/csm_tts.h"
#include "families/dia_tts/dia_tts.h"
#include "families/dots_tts/dots_tts.h"
#include "families/miotts/miotts.h"
#include "families/omnivoice/omnivoice.h"
#include "families/tada/tada.h"
#include "families/voxcpm2/voxcpm2.h"
#include "families/voxtral_tts/voxtral_tts.h"
#include "families/zonos_tts/zonos_tts.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "read_bandwidth.hpp"

namespace {

using engine_bench::Clock;
using engine_bench::seconds_since;

namespace fs = std::filesystem;
using orvikasr_testkit::SparseFile;

// Stores one decoder block. Shapes are in ggml order, row length first, so {d, q} is a matrix that
// takes width d to width q and the output matrix {q, d} brings it back. q and kv are total widths
// over all heads: miotts passes 2048 and 1024, so its key and value matrices have half as many
// rows as the query one. The two norms are given a float type, while the matrices take the kit's
// default type.
void layer(SparseFile& f, const std::string& pre, int64_t d, int64_t q, int64_t kv, int64_t ff) {
  f.tensor(pre + "attn_norm.weight", {d}, GGML_TYPE_F32);
  f.tensor(pre + "attn_q.weight", {d, q});
  f.tensor(pre + "attn_k.weight", {d, kv});
  f.tensor(pre + "attn_v.weight", {d, kv});
  f.tensor(pre + "attn_output.weight", {q, d});
  f.tensor(pre + "ffn_norm.weight", {d}, GGML_TYPE_F32);
  f.tensor(pre + "ffn_gate.weight", {d, ff});
  f.tensor(pre + "ffn_up.weight", {d, ff});
  f.tensor(pre + "ffn_down.weight", {ff, d});
}

// One benchmark row. `fill` declares the tensors, and `open_free` opens the written file, frees
// the context at once and tells whether the open gave one. Opening and freeing are therefore timed
// as a single step. `family` serves as the row's label and as the stem of the file name.
struct Case {
  const char* family;
  std::function<void(SparseFile&)> fill;
  std::function<bool(const char*)> open_free;
};

// Turns a family's three C functions into the `open_free` shape, for families whose init takes its
// parameters by pointer. The compiler deduces Ctx and Params from the functions passed in, so a
// mismatched trio does not compile. The lambda captures the function pointers by value because it
// outlives this call inside the case table.
template <typename Ctx, typename Params>
std::function<bool(const char*)> by_pointer(Params (*defaults)(), Ctx* (*init)(const char*, const Params*),
                                            void (*release)(Ctx*)) {
  return [=](const char* p) {
    Params q = defaults();
    // Silences the loader, so its own log lines neither mix with the table nor add to the measured
    // time.
    q.verbosity = 0;
    Ctx* c = init(p, &q);
    // Runs after a failed init too, so `release` has to accept null, as the explicit miotts and
    // voxtral lambdas also expect of their free functions.
    release(c);
    return c != nullptr;
  };
}

// Measures one family from file to printed row. The order matters: the file is written first, then
// the peak is reset and the clock started, so the cost of writing stays out of both figures.
void run_load(const Case& c, const fs::path& dir) {
  SparseFile f(c.family);
  c.fill(f);
  const fs::path p = dir / (std::string(c.family) + ".gguf");
  if (!f.write(p)) {
    std::printf("%-12s could not write %s\n", c.family, p.string().c_str());
    return;
  }
  // Without this reset a row would inherit the highest peak of the families that ran before it,
  // since all of them share one process.
  orvikasr_testkit::reset_peak_rss();
  const auto t0 = Clock::now();
  const bool ok = c.open_free(p.string().c_str());
  // Taken before the printing, so that formatting and the peak query are not timed. The peak can
  // still be read after the context is freed, because a high-water mark does not fall with the
  // memory.
  const double s = seconds_since(t0);
  // Sizes are binary, 1 << 30 bytes to the GiB, and seconds become milliseconds: 0.25 s prints as
  // 250.0 ms. A failed load shows as FAILED in its row and the remaining families still run.
  std::printf("%-12s %7.2f GiB file  load+free %8.1f ms  peak RSS %8.1f MiB  %s\n", c.family,
              static_cast<double>(f.bytes()) / (1 << 30), s * 1e3, orvikasr_testkit::peak_rss_mib(),
              ok ? "ok" : "FAILED");
  // Each file goes as soon as its row is printed; whatever an early return leaves behind is
  // removed with the directory at the end of main.
  fs::remove(p);
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time from writing to or deleting each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tts_kv_loaders_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<Case> cases = {
      {"miotts",
       [](SparseFile& f) {
         f.tensor("token_embd.weight", {1024, 164480});
         layer(f, "blk.0.", 1024, 2048, 1024, 3072);
       },
       [](const char* p) {
         // This init takes its parameters by value, which by_pointer cannot express, so the case
         // spells out the same open, free and report steps. voxtral_tts below does likewise.
         miotts_context_params q = miotts_context_default_params();
         q.verbosity = 0;
         miotts_context* c = miotts_init_from_file(p, q);
         miotts_free(c);
         return c != nullptr;
       }},
      {"voxtral_tts",
       [](SparseFile& f) {
         f.tensor("token_embd.weight", {3072, 131072});
         layer(f, "blk.0.", 3072, 4096, 1024, 9216);
         // 256 x 8192 floats, 2,097,152 values or 8 MiB.
         f.tensor("codec.semantic_cb.weight", {256, 8192}, GGML_TYPE_F32);
       },
       [](const char* p) {
         voxtral_tts_context_params q = voxtral_tts_context_default_params();
         q.verbosity = 0;
         voxtral_tts_context* c = voxtral_tts_init_from_file(p, q);
         voxtral_tts_free(c);
         return c != nullptr;
       }},
      {"omnivoice",
       [](SparseFile& f) {
         f.tensor("llm.token_embd.weight", {1024, 151676});
         f.tensor("llm.output_norm.weight", {1024}, GGML_TYPE_F32);
         f.tensor("audio_embd.weight", {1024, 8 * 1025});
         f.tensor("audio_output.weight", {1024, 8 * 1025});
         for (int i = 0; i < 28; ++i) f.tensor("llm.blk." + std::to_string(i) + ".attn_q.weight", {1024, 2048});
       },
       by_pointer(omnivoice_context_default_params, omnivoice_init_from_file, omnivoice_free)},
      {"dots_tts",
       [](SparseFile& f) {
         f.tensor("dots.llm.tok_emb.weight", {1536, 151672});
         f.tensor("dots.latent_stats.mean", {128}, GGML_TYPE_F32);
         f.tensor("dots.latent_stats.std", {128}, GGML_TYPE_F32);
       },
       by_pointer(dots_tts_context_default_params, dots_tts_init_from_file, dots_tts_free)},
      {"voxcpm2",
       [](SparseFile& f) {
         f.tensor("tslm.token_embd.weight", {2048, 73448});
         layer(f, "tslm.blk.0.", 2048, 2048, 256, 6144);
       },
       by_pointer(voxcpm2_context_default_params, voxcpm2_init_from_file, voxcpm2_free)},
      {"tada",
       [](SparseFile& f) {
         f.tensor("talker.token_embd.weight", {3072, 128256});
         layer(f, "talker.blk.0.", 3072, 3072, 1024, 8192);
       },
       by_pointer(tada_context_default_params, tada_init_from_file, tada_free)},
      {"zonos",
       [](SparseFile& f) {
         for (int k = 0; k < 9; ++k) f.tensor("embeddings." + std::to_string(k) + ".weight", {2048, 1026});
       },
       by_pointer(zonos_tts_default_params, zonos_tts_init_from_file, zonos_tts_free)},
      {"dia",
       [](SparseFile& f) {
         f.tensor("dia.encoder.embedding", {1024, 256});
         f.tensor("dia.decoder.layers.0.self_q_proj", {2048, 2048});
       },
       by_pointer(dia_tts_context_default_params, dia_tts_init_from_file, dia_tts_free)},
      {"csm",
       [](SparseFile& f) {
         f.tensor("backbone.text_embd.weight", {2048, 128256});
         // Here every layer of both stacks is stored in full, 16 and 4 of them, not just the first
         // one.
         for (int i = 0; i < 16; ++i) layer(f, "backbone.blk." + std::to_string(i) + ".", 2048, 2048, 512, 8192);
         for (int i = 0; i < 4; ++i) layer(f, "depth.blk." + std::to_string(i) + ".", 1024, 1024, 256, 8192);
       },
       by_pointer(csm_tts_context_default_params, csm_tts_init_from_file, csm_tts_free)},
  };
  std::printf("default-size sparse files (data are holes: loading measures binding and the caches, not disk)\n");
  for (const Case& c : cases) run_load(c, dir);
  fs::remove_all(dir);

  // Zeroing a cache of Dia's size beside the read bandwidth of this machine.
  ggml_backend_t cpu = ggml_backend_cpu_init();
  orvikasr::core_frame::KvPair kv;
  const auto t0 = Clock::now();
  // 4096 x 3072 x 1 x 18 is 226,492,416 elements, and at 4 bytes each that is 905,969,664 bytes
  // per tensor. The timed span is the whole call, so obtaining the memory counts along with
  // clearing it.
  const bool ok = kv.alloc(cpu, GGML_TYPE_F32, GGML_TYPE_F32, 4096, 3072, 1, 18);  // 2 x 864 MiB
  const double s = seconds_since(t0);
  const double bytes = static_cast<double>(kv.size());
  // Measured after the timed allocation, so the two do not compete for memory.
  const double bw = engine_bench::read_bandwidth(1);
  // The size is in binary MiB but the rates are in decimal GB: 1728 MiB in one second prints as
  // 1.81 GB/s.
  std::printf("cache zeroing: %.0f MiB in %.1f ms = %.2f GB/s  (one-thread read bandwidth %.2f GB/s)  %s\n",
              bytes / 1048576.0, s * 1e3, bytes / s / 1e9, bw / 1e9, ok ? "ok" : "FAILED");
  // The cache is released before the backend it was allocated on.
  kv.release();
  ggml_backend_free(cpu);
  return 0;
}
