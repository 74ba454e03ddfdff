// Parakeet's front end and FastConformer encoder run: log-mel frames, the
// encoder graph (cached per length and attention settings), the memory
// guard and parakeet_encode.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/audio/mel.h"
#include "core/diagnostics/imatrix.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "families/parakeet/parakeet_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

using enc_clock = std::chrono::steady_clock;
// Capacity shared by the metadata buffer, the graph object and the scheduler. All three use this
// one constant, so a graph that fits the metadata also fits the scheduler; raise it here if a
// deeper model needs more nodes.
constexpr int kEncGraphNodes = 8192;

double enc_ms(enc_clock::time_point a, enc_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Reads an on/off switch, with the default given by unset_on. A default-on switch goes off only
// for a value starting with '0'; a default-off switch needs a non-empty value that doesn't start
// with '0'. An empty value therefore keeps the default in both cases, while "off" counts as on.
bool enc_once_on(const char* name, bool unset_on) {
  const char* v = orvikasr_env::value(name);
  if (v == nullptr) return unset_on;
  if (unset_on) return v[0] != '0';
  return v[0] != '\0' && v[0] != '0';
}

// Tests only that a value exists, not what it says, unlike parakeet_bench, where an empty value or
// a leading '0' means off.
bool enc_debug() { return orvikasr_env::get("ORVIKASR_PARAKEET_DEBUG", nullptr) != nullptr; }

// Room for tensor headers and the graph's own tables only. Tensor data is never stored here,
// because the graph context is opened in no-alloc mode.
size_t enc_meta_size() {
  return ggml_tensor_overhead() * kEncGraphNodes + ggml_graph_overhead_custom(kEncGraphNodes, false);
}

// Unset, empty and negative values all give 0; larger ones are capped at 1048576, so the cast to
// 32 bits can't overflow.
int32_t enc_block_override() {
  const char* v = orvikasr_env::value("ORVIKASR_FC_WINDOW_BLOCK");
  if (v == nullptr || v[0] == '\0') return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(orvikasr_env::leading_int(v), 0, 1 << 20));
}

// Anything below 1, including an unset variable, falls back to 512.
int32_t enc_tile() {
  const char* v = orvikasr_env::value("ORVIKASR_FC_TILED_BLOCK");
  const int64_t t = v != nullptr ? orvikasr_env::leading_int(v) : 0;
  return t < 1 ? 512 : static_cast<int32_t>(std::min<int64_t>(t, 1 << 20));
}

// Describes the encoder graph without allocating or computing tensors. The graph and its tensors
// live inside `meta`, which the caller owns, so the returned pointer outlasts the ggml context
// freed on return, but dies when `meta` is resized, destroyed or used for another build. `layers`
// limits how many conformer layers are built; the default takes them all.
ggml_cgraph* enc_build_graph(parakeet_context* ctx, int32_t t_mel, std::vector<uint8_t>& meta,
                             const fc_layer_params& p, size_t layers = SIZE_MAX) {
  // The buffer is only ever grown, so later builds in the same one allocate nothing here.
  if (meta.size() < enc_meta_size()) meta.assign(enc_meta_size(), 0);
  ggml_init_params ip{meta.size(), meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return nullptr;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kEncGraphNodes, false);
  // With xscaling the input is scaled by the square root of d_model, for example 32 for a width of
  // 1024; otherwise 0 is passed.
  const fc_encoder_input in =
      fc_build_encoder_input(g, ctx->pre, "mel", ctx->n_mels, t_mel, static_cast<int32_t>(ctx->subsampling_channels),
                             ctx->d_model, ctx->xscaling ? std::sqrt(static_cast<float>(ctx->d_model)) : 0.0f);
  ggml_tensor* x = in.x;
  ggml_tensor* pos = in.pos;
  const int32_t T = in.T;
  // The attention form depends on the encoder length T as well as the settings, so two inputs of
  // different length may get different mask tensors. Full attention needs neither mask.
  const fc_attention_mode mode = fc_choose_attention(p, T);
  ggml_tensor* band = nullptr;
  ggml_tensor* local = nullptr;
  if (mode.windowed) {
    // With a block of 128, for example, each of the n_blocks slices is 384 by 128.
    // parakeet_run_encoder later reads the block size back from the second dimension.
    band = ggml_new_tensor_3d(g, GGML_TYPE_F32, 3 * mode.block, mode.block, mode.n_blocks);
    // The names are the link to parakeet_run_encoder, which looks tensors up by them; renaming one
    // here without changing the lookup leaves its input unfilled.
    ggml_set_name(band, "window_band_mask");
    ggml_set_input(band);
  } else if (mode.limited) {
    // One float per pair of frames, so the size grows with the square of the length: 1000 frames
    // take 4,000,000 bytes.
    local = ggml_new_tensor_2d(g, GGML_TYPE_F32, T, T);
    ggml_set_name(local, "local_attn_mask");
    ggml_set_input(local);
  }
  if (orvikasr_env::value("ORVIKASR_FC_MEM_DEBUG") != nullptr) {
    std::fprintf(stderr, "[fc-encode] T=%d windowed=%d local=%d\n", T, mode.windowed ? 1 : 0, mode.limited ? 1 : 0);
  }
  x = fc_build_conformer_layers(g, x, pos, T, ctx->layers, p, local, band, layers);
  ggml_set_name(x, "enc_out");
  // Marking the output stops the allocator from reusing its memory for other tensors, so it can
  // still be read after the compute.
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  return graph;
}

}  // namespace

bool parakeet_bench() {
  static const bool on = [] {
    const char* v = orvikasr_env::get("ORVIKASR_PARAKEET_BENCH", nullptr);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

// Combines the model's dimensions with the environment switches into the one description that both
// graph building and the cache key draw on.
fc_layer_params parakeet_layer_params(const parakeet_context* ctx) {
  // Read at every build (a few environment lookups): the graph key holds
  // them, so a changed switch builds a new graph instead of reusing one.
  const bool windowed = enc_once_on("ORVIKASR_FC_WINDOWED_ATTN", true);
  const bool tiled = enc_once_on("ORVIKASR_FC_TILED_ATTN", false);
  const bool no_flash = enc_once_on("ORVIKASR_FC_NO_FLASH", false);
  const bool cont = enc_once_on("ORVIKASR_FC_ATTN_CONT", false);
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->d_model);
  p.n_heads = static_cast<int32_t>(ctx->n_heads);
  p.head_dim = static_cast<int32_t>(ctx->head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  p.att_left = ctx->att_context_left;
  p.att_right = ctx->att_context_right;
  p.global_tokens = static_cast<int32_t>(ctx->global_tokens);
  p.windowed_switch = windowed;
  p.tiled = tiled;
  p.tile = enc_tile();
  p.window_block_override = enc_block_override();
  p.attn_cont = cont;
  // The switch can only force manual attention on; it can't turn it off for a backend that
  // requires it.
  p.manual_attention = no_flash || fc_gpu_manual_attention(ctx->backend);
  p.joined_norms = true;
  p.fused_conv_module = true;
  // Points into the context, so these parameters must not outlive it.
  p.positions = &ctx->encoder_calls.positions;
  return p;
}

double parakeet_available_mib() {
  // Read into a buffer on the stack: every encoding asks, and an encoding
  // of a length the session has run allocates nothing.
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1.0;
  char text[8192];
  size_t used = 0;
  // Reads until end of file, as one read may return only part of the text, and keeps one byte free
  // for the terminator. An interrupted read is retried.
  while (used + 1 < sizeof(text)) {
    const ssize_t n = ::read(fd, text + used, sizeof(text) - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text[used] = '\0';
  static constexpr char kKey[] = "MemAvailable:";
  for (const char* line = text; *line != '\0';) {
    if (std::strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
      char* end = nullptr;
      const long long kb = std::strtoll(line + sizeof(kKey) - 1, &end, 10);
      // The kernel reports kB, so 8388608 becomes 8192 MiB. If strtoll consumed nothing there was
      // no number, and the result is -1.
      return end != line + sizeof(kKey) - 1 ? static_cast<double>(kb) / 1024.0 : -1.0;
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return -1.0;
}

// Creates the scheduler on first use and keeps it for the life of the context; later calls return
// at once.
bool parakeet_ensure_sched(parakeet_context* ctx) {
  if (ctx->sched) return true;
  ggml_backend_t list[2] = {ctx->backend, ctx->cpu_backend};
  // When the CPU is also the main backend it must be listed once, not twice. Otherwise the main
  // backend comes first, which gives it priority.
  const int n = ctx->backend == ctx->cpu_backend ? 1 : 2;
  ctx->sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, kEncGraphNodes, "parakeet"));
  if (!ctx->sched) return false;
  orvikasr_imatrix_install(ctx->sched.get());
  return true;
}

bool parakeet_warm_encoder(parakeet_context* ctx) {
  if (!parakeet_ensure_sched(ctx)) return false;
  // Built in the metadata buffer the calls build theirs in, which is then
  // made too.
  const int32_t t_mel = fc_warm_mel_frames(ctx->sample_rate, ctx->hop_length);
  const fc_layer_params p = parakeet_layer_params(ctx);
  // The callback lets the warm-up choose how many layers to build. Each build overwrites the
  // previous graph in graph_meta, so only the latest one is valid.
  return fc_warm_encoder(
      ctx->sched.get(), [&](size_t layers) { return enc_build_graph(ctx, t_mel, ctx->graph_meta, p, layers); },
      &ctx->encoder_calls, &ctx->layers, ctx->n_threads);
}

// The window and filterbank come from the context and must match its n_fft and win_length. With
// the default values the filterbank has 257 bins per mel band, and a hop of 160 samples at 16 kHz
// is 10 ms per frame.
std::vector<float> parakeet_compute_mel(parakeet_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel) {
  const core_mel::Params mp = fc_mel_params(ctx->n_fft, ctx->hop_length, ctx->win_length, ctx->n_mels, 0, true);
  return fc_file_mel(pcm, n_samples, ctx->window, ctx->fb, mp, fc_fft_radix2, "parakeet", t_mel);
}

// Every failure returns the session's frame buffer empty with t_enc at 0, so callers test for
// emptiness. The order is fixed: build, allocate, fill the inputs, compute, read. The reference is
// to shared session storage, so the next call on this context overwrites it.
const std::vector<float>& parakeet_run_encoder(parakeet_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                               int32_t& t_enc) {
  static std::atomic<int> calls{0};
  t_enc = 0;
  std::vector<float>& frames = ctx->encoder_calls.frames;
  // Cleared before any check, so an early return can't hand back the frames of the previous call.
  frames.clear();
  if (n_mels != static_cast<int32_t>(ctx->n_mels)) {
    std::fprintf(stderr, "parakeet: mel feature mismatch (%d vs %u)\n", n_mels, ctx->n_mels);
    return frames;
  }
  if (t_mel < 1 || mel == nullptr) return frames;
  // Memory guard on the attention score matrices.
  {
    // Ten minutes at 10 ms per frame is 60000 mel frames, so T is 7500 with a factor of 8. With 8
    // heads and the default coefficient of 8 the estimate is about 13733 MiB, which is refused
    // when less than about 18311 MiB is available.
    const int64_t T = std::max<int64_t>(t_mel / std::max<uint32_t>(ctx->subsampling_factor, 1), 1);
    const int64_t H = std::max<uint32_t>(ctx->n_heads, 1);
    const char* cv = orvikasr_env::value("ORVIKASR_PARAKEET_MEM_COEFF");
    // Text that atof can't parse gives 0, and a coefficient of 0 or less turns the guard off.
    const double coeff = cv != nullptr ? std::atof(cv) : 8.0;
    double avail = parakeet_available_mib();
    if (const char* av = orvikasr_env::value("ORVIKASR_PARAKEET_AVAILABLE_MB")) avail = std::atof(av);
    const double est =
        coeff * static_cast<double>(T) * static_cast<double>(T) * static_cast<double>(H) * 4.0 / (1024.0 * 1024.0);
    // An unmeasurable amount arrives as -1 and skips the guard instead of refusing the input.
    if (coeff > 0 && avail > 0 && est > 0 && est > 0.75 * avail) {
      std::fprintf(stderr,
                   "orvikasr[parakeet]: refusing encoder graph: est %.0f MiB exceeds safe share of %.0f MiB "
                   "available (T=%d, H=%d); use streamed/chunked orchestration\n",
                   est, avail, static_cast<int>(T), static_cast<int>(H));
      return frames;
    }
  }
  if (!parakeet_ensure_sched(ctx)) {
    std::fprintf(stderr, "parakeet: failed to create the scheduler\n");
    return frames;
  }
  const auto t0 = enc_clock::now();
  const fc_layer_params p = parakeet_layer_params(ctx);
  // Rough size of the graph's first layer, to fail before building a graph
  // whose tensors could not be described at all.
  const int64_t T_guess = fc_stride2_len(fc_stride2_len(fc_stride2_len(t_mel, 3), 3), 3);
  if (T_guess < 1) return frames;
  parakeet_graph_key key;
  key.t_mel = t_mel;
  key.left = p.att_left;
  key.right = p.att_right;
  key.global = p.global_tokens;
  key.windowed = p.windowed_switch;
  key.tiled = p.tiled;
  key.tile = p.tile;
  key.block = p.window_block_override;
  key.manual = p.manual_attention;
  const char* label = "off";
  ggml_cgraph* graph = nullptr;
  // The cached graph has its own metadata buffer, so builds in graph_meta, such as the warm-up's,
  // don't overwrite it.
  if (orvikasr_env::value("ORVIKASR_PARAKEET_ENC_CACHE") != nullptr) {
    auto& cache = ctx->encoder_graph_cache;
    if (cache.graph != nullptr && cache.key == key) {
      graph = cache.graph;
      label = "reuse";
    } else {
      // Overwrites the old graph's metadata, so pointer and key are replaced together. A failed
      // build leaves the pointer null, and the next call builds again.
      cache.graph = enc_build_graph(ctx, t_mel, cache.meta, p);
      cache.key = key;
      graph = cache.graph;
      label = "fill";
    }
  } else {
    graph = enc_build_graph(ctx, t_mel, ctx->graph_meta, p);
  }
  const auto t1 = enc_clock::now();
  if (graph == nullptr) {
    std::fprintf(stderr, "parakeet: failed to alloc encoder graph\n");
    return frames;
  }
  // The scheduler still holds the previous encoding's assignments and must drop them before
  // another graph is allocated.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "parakeet: failed to alloc encoder graph\n");
    return frames;
  }
  const auto t2 = enc_clock::now();
  // Inputs can be written only after allocation, since until then the tensors have no memory.
  ggml_tensor* mel_t = ggml_graph_get_tensor(graph, "mel");
  ggml_backend_tensor_set(mel_t, mel, 0, static_cast<size_t>(n_mels) * t_mel * sizeof(float));
  ggml_tensor* out = ggml_graph_get_tensor(graph, "enc_out");
  if (out == nullptr) {
    std::fprintf(stderr, "parakeet: missing enc_out tensor\n");
    return frames;
  }
  const int32_t T = static_cast<int32_t>(out->ne[1]);
  if (ggml_tensor* pos = ggml_graph_get_tensor(graph, "pos_enc")) {  // absent without layers
    // The table holds 2Z - 1 rows, one per relative offset, so 1999 rows give Z = 1000.
    const int32_t Z = static_cast<int32_t>((pos->ne[1] + 1) / 2);
    const std::vector<float>& table = ctx->encoder_calls.position_table(static_cast<int32_t>(ctx->d_model), Z);
    ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
  }
  // At most one of the two masks exists, because the builder creates them in exclusive branches.
  if (ggml_tensor* m = ggml_graph_get_tensor(graph, "local_attn_mask")) {
    const std::vector<float>& v = ctx->encoder_calls.local_mask(T, p.att_left, p.att_right, p.global_tokens);
    ggml_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
  }
  if (ggml_tensor* m = ggml_graph_get_tensor(graph, "window_band_mask")) {
    const std::vector<float>& v =
        ctx->encoder_calls.band_mask(T, static_cast<int32_t>(m->ne[1]), p.att_left, p.att_right, p.global_tokens);
    ggml_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
  }
  core_threads::set_cpu_threads(ctx->cpu_backend, ctx->n_threads, core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "parakeet: encoder graph compute failed\n");
    return frames;
  }
  const auto t3 = enc_clock::now();
  // Fills the buffer that `frames` refers to; t_enc is set only now, after a successful compute.
  ctx->encoder_calls.read_output(out);
  t_enc = T;
  // Counts successful encodings across all contexts in the process, starting at 0.
  const int call = calls.fetch_add(1);
  if (orvikasr_env::get("ORVIKASR_PARAKEET_ENC_PROBE", "PARAKEET_ENC_PROBE") != nullptr) {
    double s = 0, s2 = 0;
    for (float v : frames) {
      s += v;
      s2 += static_cast<double>(v) * v;
    }
    const double n = std::max<double>(static_cast<double>(frames.size()), 1.0);
    const double mean = s / n;
    // Mean of squares minus squared mean: values 1 and 3 give 5 - 4 = 1. Rounding can push a
    // near-zero variance below zero, hence the test before the square root.
    const double var = s2 / n - mean * mean;
    std::fprintf(stderr,
                 "[enc-probe] call=%d T_mel=%d T_enc=%d cache=%s mean=%.6f std=%.6f first=%.6f,%.6f build=%.2fms "
                 "alloc=%.2fms compute=%.2fms\n",
                 call, t_mel, T, label, mean, var > 0 ? std::sqrt(var) : 0.0, frames.empty() ? 0.0 : frames[0],
                 frames.size() > 1 ? frames[1] : 0.0, enc_ms(t0, t1), enc_ms(t1, t2), enc_ms(t2, t3));
  }
  return frames;
}

const std::vector<float>& parakeet_encode_pcm(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                              int32_t& t_enc) {
  t_enc = 0;
  int32_t t_mel = 0;
  std::vector<float> mel;
  {
    // The inner scope ends this timer before the encoder's starts, so the stages don't overlap.
    parakeet_stage timer("mel");
    mel = parakeet_compute_mel(ctx, pcm, n_samples, t_mel);
  }
  if (mel.empty()) {
    // The encoder isn't reached on this path, so the previous call's frames have to be cleared
    // here.
    ctx->encoder_calls.frames.clear();
    return ctx->encoder_calls.frames;
  }
  if (enc_debug()) std::fprintf(stderr, "parakeet: mel OK (%d frames)\n", t_mel);
  parakeet_stage timer("encoder");
  const std::vector<float>& enc =
      parakeet_run_encoder(ctx, mel.data(), static_cast<int32_t>(ctx->n_mels), t_mel, t_enc);
  if (!enc.empty() && enc_debug()) std::fprintf(stderr, "parakeet: encoder OK (%d frames)\n", t_enc);
  return enc;
}

}  // namespace orvikasr

// C entry point over parakeet_encode_pcm. It returns t_enc times d_model floats in a malloc block,
// to be released with free, or null on bad arguments or failure. The copy stays valid when the
// session buffer is reused.
extern "C" float* parakeet_encode(parakeet_context* ctx, const float* pcm, int n_samples, int* out_t_enc,
                                  int* out_width) {
  using namespace orvikasr;
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  int32_t t_enc = 0;
  const std::vector<float>& enc = parakeet_encode_pcm(ctx, pcm, n_samples, t_enc);
  if (enc.empty()) return nullptr;
  // The caller's copy, which it frees.
  auto* block = static_cast<float*>(std::malloc(enc.size() * sizeof(float)));
  if (block == nullptr) {
    std::fprintf(stderr, "parakeet: failed to allocate %zu-byte encoder output\n", enc.size() * sizeof(float));
    return nullptr;
  }
  std::memcpy(block, enc.data(), enc.size() * sizeof(float));
  // Both outputs are optional and are written only on success, so after a null return they keep
  // their old values.
  if (out_t_enc != nullptr) *out_t_enc = t_enc;
  if (out_width != nullptr) *out_width = static_cast<int>(ctx->d_model);
  return block;
}
