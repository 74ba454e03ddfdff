// Vocoder-loader benchmark: MeloTTS and Piper files of their default sizes
// whose tensor data are holes (only the header is written, then the file is
// extended), opened and freed with and without the F32 weight cache; load
// time and the peak resident memory of each load are printed. Then the
// upsampling bake of a 64 MiB F16 kernel in MB/s of source read, beside the
// measured memcpy bandwidth of the same buffer, which bounds any pass that
// reads it once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "families/melotts/melotts.h"
#include "families/piper_tts/piper_tts.h"
#include "ggml-cpu.h"

namespace {

using engine_bench::Clock;
using engine_bench::seconds_since;

namespace fs = std::filesystem;
using orvikasr_testkit::SparseFile;

// A relative-position transformer layer of width h and filter f.
void encoder_layer(SparseFile& f, const std::string& p, int i, int64_t h, int64_t ff) {
  const std::string n = std::to_string(i);
  for (const char* c : {"conv_q", "conv_k", "conv_v", "conv_o"}) {
    f.tensor(p + ".attn_layers." + n + "." + c + ".weight", {1, h, h});
    f.tensor(p + ".attn_layers." + n + "." + c + ".bias", {h}, GGML_TYPE_F32);
  }
  f.tensor(p + ".attn_layers." + n + ".emb_rel_k", {96, 9, 1}, GGML_TYPE_F32);
  f.tensor(p + ".attn_layers." + n + ".emb_rel_v", {96, 9, 1}, GGML_TYPE_F32);
  f.tensor(p + ".ffn_layers." + n + ".conv_1.weight", {3, h, ff});
  f.tensor(p + ".ffn_layers." + n + ".conv_2.weight", {3, ff, h});
}

// The HiFi-GAN decoder: upsampling stages and three residual kernels per stage.
void decoder(SparseFile& f, int64_t ch, const std::vector<int64_t>& kernels) {
  f.tensor("dec.conv_pre.weight", {7, 192, ch});
  for (size_t s = 0; s < kernels.size(); ++s) {
    const int64_t out = ch >> (s + 1);
    f.tensor("dec.ups." + std::to_string(s) + ".weight", {kernels[s], out, ch >> s});
    for (int k = 0; k < 3; ++k) {
      const std::string p = "dec.resblocks." + std::to_string(s * 3 + k);
      for (int j = 0; j < 3; ++j) {
        f.tensor(p + ".convs1." + std::to_string(j) + ".weight", {3 + 4 * k, out, out});
        f.tensor(p + ".convs2." + std::to_string(j) + ".weight", {3 + 4 * k, out, out});
      }
    }
  }
  f.tensor("dec.conv_post.weight", {7, ch >> kernels.size(), 1});
}

void melo(SparseFile& f) {
  f.tensor("enc_p.emb.weight", {192, 112});
  for (int i = 0; i < 6; ++i) encoder_layer(f, "enc_p.encoder", i, 192, 768);
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 3; ++i) encoder_layer(f, "flow.flows." + std::to_string(2 * b) + ".enc", i, 192, 768);
  }
  f.tensor("emb_g.weight", {256, 256});
  decoder(f, 512, {16, 16, 8, 2, 2});
}

void piper(SparseFile& f) {
  f.tensor("enc_p.emb.weight", {192, 256});
  f.tensor("enc_p.proj.weight", {1, 192, 384});
  for (int i = 0; i < 6; ++i) encoder_layer(f, "enc_p.encoder", i, 192, 768);
  for (int b = 0; b < 4; ++b) {
    for (int l = 0; l < 4; ++l) {
      f.tensor("flow.flows." + std::to_string(2 * b) + ".enc.in_layers." + std::to_string(l) + ".weight",
               {5, 192, 384});
    }
  }
  decoder(f, 512, {16, 16, 4});
}

void run(const char* name, const char* arch, void (*fill)(SparseFile&), const std::function<bool(const char*)>& open,
         const char* cache_switch, const fs::path& dir) {
  SparseFile f(arch);
  fill(f);
  const fs::path p = dir / (std::string(name) + ".gguf");
  if (!f.write(p)) return;
  for (const char* value : {"1", "0"}) {
    setenv(cache_switch, value, 1);
    orvikasr_testkit::reset_peak_rss();
    // The sparse files hold only the larger weights: the loaders' lines
    // about the rest are not part of the figures.
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) dup2(fileno(null), 2);
    const auto t0 = Clock::now();
    const bool ok = open(p.string().c_str());
    const double s = seconds_since(t0);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (null != nullptr) std::fclose(null);
    std::printf("%-8s %6.1f MB file  weight cache %-3s  load+free %7.1f ms  peak RSS %7.1f MiB  %s\n", name,
                static_cast<double>(f.bytes()) / 1e6, value[0] == '1' ? "on" : "off", s * 1e3,
                orvikasr_testkit::peak_rss_mib(), ok ? "ok" : "FAILED");
  }
  unsetenv(cache_switch);
  fs::remove(p);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vocoder_loaders_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf("load of default-size sparse files (data are holes)\n");
  run("melotts", "melotts", melo,
      [](const char* p) {
        melotts_params q = melotts_default_params();
        q.verbosity = 0;
        melotts_context* c = melotts_init_from_file(p, q);
        melotts_free(c);
        return c != nullptr;
      },
      "ORVIKASR_MELOTTS_WEIGHT_CACHE", dir);
  run("piper", "piper", piper,
      [](const char* p) {
        piper_tts_params q = piper_tts_default_params();
        q.verbosity = 0;
        piper_tts_context* c = piper_tts_init_from_file(p, q);
        piper_tts_free(c);
        return c != nullptr;
      },
      "ORVIKASR_PIPER_WEIGHT_CACHE", dir);

  // The bake of a 64 MiB F16 kernel [K=16, C_out=1024, C_in=2048].
  ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 16, 1024, 2048);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<uint8_t> raw(ggml_nbytes(w), 0x3c);
  ggml_backend_tensor_set(w, raw.data(), 0, raw.size());
  std::vector<uint8_t> dst(raw.size());
  double copy = 1e9, bake = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), raw.data(), raw.size());
    copy = std::min(copy, seconds_since(t0));
  }
  for (int r = 0; r < 3; ++r) {
    orvikasr::core_frame::UpsampleSet set;
    const auto t0 = Clock::now();
    set.build_slots({w}, cpu, "bench");
    bake = std::min(bake, seconds_since(t0));
  }
  const double mb = static_cast<double>(raw.size()) / 1e6;
  std::printf("upsampling bake of %.0f MB of F16 source: %8.0f MB/s (memcpy of the same buffer: %.0f MB/s, %5.1f%%)\n",
              mb, mb / bake, mb / copy, 100.0 * copy / bake);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  fs::remove_all(dir);
  return 0;
}
