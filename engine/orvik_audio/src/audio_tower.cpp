/*
 * Loads an audio encoder from a GGUF file and runs it through ggml: PCM becomes a log-mel
 * spectrogram, and the spectrogram becomes a row of embedding vectors. orvik_audio_init_from_file
 * checks the settings and tensors, then warms the encoder up, and the orvik_audio_context it
 * returns owns weights, backends, scheduler and graph memory until orvik_audio_free.
 * orvik_audio_encode cuts the mel frames into fixed chunks, lets build_encoder_graph lay out stem,
 * transformer layers and projection, and copies the result out. Graphs of one context share a
 * metadata buffer and a scheduler, so its encodes must not overlap.
 */
#include "orvik_audio/src/audio_tower.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/diagnostics/audit.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/kernels/attention.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/fft.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/compute_warm.h"
#include "core/runtime/env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {

// The tower's settings as read from the file.
struct TowerHparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t n_layers = 18;
  uint32_t d_model = 896;
  // n_heads x head_dim must equal d_model, here 14 x 64 = 896; check_model refuses other
  // combinations.
  uint32_t n_heads = 14;
  uint32_t head_dim = 64;
  uint32_t ff_dim = 3584;
  uint32_t conv_ch = 480;
  uint32_t output_dim = 1024;
  // Rows of the position table. Positions restart in each chunk, so this bounds the tokens of one
  // chunk and not the length of the audio.
  uint32_t max_source_pos = 1500;
  // Half a chunk, in mel frames: 50 gives chunks of 100 frames, which the stem turns into 13
  // tokens.
  uint32_t n_window = 50;
  // Attention span in mel frames, cut down to whole chunks: 800 / 100 gives 8 chunks, or 104
  // tokens. It has an effect only with separate windows or the block mask.
  uint32_t n_window_infer = 800;
  // 1 masks attention between blocks of tokens. 0 means full attention unless
  // ORVIK_AUDIO_WINDOWED_ATTN switches to separate windows. Other values give full attention too.
  uint32_t attn_window_mode = 0;
};

namespace {

// Sizes the metadata buffer, the graph and the scheduler alike; the three have to stay in step.
constexpr size_t kGraphNodes = 16384;
constexpr float kNormEps = 1e-5f;


// The 16 tensors of one transformer layer, in file-suffix order.
using Layer = core_audio_encoder::Layer;
using core_audio_encoder::layer_slot;

// Entry s names the tensor that layer_slot(layer, s) stores, so the order here and the order of
// the slots must change together.
constexpr const char* kLayerSuffixes[16] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   "attn_k.bias",
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias",
};

// On means a value that atoi reads as non-zero: "1" and "2" switch it on, while "0", "yes" and an
// empty value leave it off.
bool env_int_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && std::atoi(v) != 0;
}

// Chunk geometry shared by the checks at load and the encoder.
uint32_t chunk_frames(const TowerHparams& hp) { return 2 * hp.n_window; }
// An eighth of the chunk, rounded up, for chunk >= 1: 8 frames give 1 token, 9 give 2 and 100 give
// 13. Three halvings that each round up come to the same number.
int64_t chunk_tokens(int64_t chunk) { return (chunk - 1) / 8 + 1; }

// Output length of one stride-2 convolution with one cell of zero border.
int64_t conv_out_len(int64_t in, int64_t kernel) { return (in + 2 - kernel) / 2 + 1; }

}  // namespace

}  // namespace orvikasr

// The ggml_tensor pointers are borrowed from wl and become invalid when it is freed.
struct orvik_audio_context {
  uint32_t dialect = 1;
  orvikasr::TowerHparams hp;

  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  // May stay null, as the file need not have this bias.
  ggml_tensor* conv_out_b = nullptr;
  orvikasr::AudioTowerGraphOptions graph_options;  // set by the recogniser that opened the tower
  std::vector<orvikasr::Layer> layers;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  // This and mel_window may stay null. Encoding still works then, but orvik_audio_compute_mel
  // returns null.
  ggml_tensor* mel_filters = nullptr;
  ggml_tensor* mel_window = nullptr;

  std::vector<float> pos_table;  // max_source_pos rows of d_model
  orvikasr::core_gguf::WeightLoad wl;
  // The stem's kernels packed for 8-bit products (Q8_0 matrices only);
  // gone before the weights they were made from.
  std::unique_ptr<orvikasr::core_gemm_q8::Packs> stem_packs;

  ggml_backend_ptr backend;
  ggml_backend_ptr backend_cpu;  // only when `backend` is not a CPU backend
  ggml_backend_sched_ptr sched;
  // Memory for tensor headers and the graph, not for tensor data. Each build_encoder_graph call
  // starts over at its beginning.
  std::vector<uint8_t> meta;

  int32_t n_threads = 4;
  int32_t verbosity = 1;
};

namespace orvikasr {

// The null prefixes and dialect 0 are replaced at load: the prefixes become "audio." for tensors
// and "orvik_audio." for keys, the dialect becomes 1.
extern "C" orvik_audio_params orvik_audio_params_default(void) {
  orvik_audio_params p;
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = true;
  p.tensor_prefix = nullptr;
  p.kv_prefix = nullptr;
  p.dialect = 0;
  return p;
}

// Accepts null. It is also the deleter used during loading, so it has to cope with a context that
// is only partly built, for example one without a scheduler.
extern "C" void orvik_audio_free(orvik_audio_context* ctx) {
  if (ctx == nullptr) return;
  ctx->sched.reset();  // before the weights and backends it schedules over
  ctx->stem_packs.reset();
  // The weights go while the backend that holds them still exists.
  core_gguf::free_weights(ctx->wl);
  delete ctx;  // the backends, the CPU one first
}

namespace {

// 30 s of mel frames at 100 per second: the window a session encodes at once.
constexpr int64_t kWarmFrames = 3000;

// The encoder's graph for n_frames mel frames, with the inputs that do not
// depend on the mel values (positions, the kept rows, the block mask).
struct EncoderGraph {
  // Its objects lie in the context's meta buffer, so building another graph overwrites this one.
  ggml_context_ptr ctx;
  ggml_cgraph* gf = nullptr;
  ggml_tensor* in_mel = nullptr;
  ggml_tensor* in_pe = nullptr;
  // Null unless the block mask is in use.
  ggml_tensor* in_mask = nullptr;
  // True when padding tokens are dropped. Only then does the graph contain an input named
  // valid_idx.
  bool gather = false;
  int64_t n_chunks = 0;
  int64_t T_chunk = 0;
  // Tokens that enter the transformer layers, and so also the number of tokens in the result.
  int64_t N = 0;
  // Positions, within the padded token sequence, of the tokens that come from real input frames.
  std::vector<int32_t> valid_idx;
  std::vector<float> mask;
};

// `max_layers` below the model's count builds only that many layers (the
// warm-up's graph).
bool build_encoder_graph(orvik_audio_context* ctx, int64_t n_frames, EncoderGraph& out,
                         size_t max_layers = SIZE_MAX);

// `prefix` must point to a std::string, since the loader's callback hands it through as a void
// pointer.
bool starts_with(const char* name, void* prefix) {
  const auto* p = static_cast<const std::string*>(prefix);
  return std::strncmp(name, p->c_str(), p->size()) == 0;
}

std::string shape_text(const int64_t* ne, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ne[i]);
  }
  return s + "]";
}

// The tensor's dimensions must be exactly `ne` (missing trailing ones are 1);
// the graph builders rely on them and ggml aborts on mismatched operands.
bool check_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  // Starts as ones, so a dimension that is not listed has to be 1. The list may hold at most four
  // values.
  int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
  int n = 0;
  for (int64_t v : ne) want[n++] = v;
  bool ok = true;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) ok = ok && t->ne[i] == want[i];
  if (!ok) {
    std::fprintf(stderr, "orvik_audio: tensor '%s' has shape %s, expected %s\n", ggml_get_name(t),
                 shape_text(t->ne, GGML_MAX_DIMS).c_str(), shape_text(want, GGML_MAX_DIMS).c_str());
  }
  return ok;
}

// Element types the encoder graph has kernels for, tensor by tensor.
bool check_types(const orvik_audio_context& c) {
  using core_gguf::TensorUse;
  bool ok = true;
  auto use = [&](const ggml_tensor* t, TensorUse u) {
    // The check stands to the left of `&& ok`, so it still runs after an earlier failure and one
    // load goes through all the tensors. A null pointer is an optional tensor that the file does
    // not have.
    if (t != nullptr) ok = core_gguf::check_tensor_type(t, u, "orvik_audio") && ok;
  };
  for (const ggml_tensor* t : {c.conv1_w, c.conv2_w, c.conv3_w, c.conv1_b, c.conv2_b, c.conv3_b}) {
    use(t, TensorUse::kConvKernel);
  }
  for (const ggml_tensor* t : {c.conv_out_w, c.proj1_w, c.proj2_w}) use(t, TensorUse::kMatrix);
  for (const ggml_tensor* t : {c.conv_out_b, c.ln_post_w, c.ln_post_b, c.proj1_b, c.proj2_b}) {
    use(t, TensorUse::kElementwise);
  }
  use(c.mel_filters, TensorUse::kHostFloats);
  use(c.mel_window, TensorUse::kHostFloats);
  for (const Layer& l : c.layers) {
    for (const ggml_tensor* t : {l.q_w, l.k_w, l.v_w, l.out_w, l.up_w, l.down_w}) use(t, TensorUse::kMatrix);
    for (const ggml_tensor* t :
         {l.attn_norm_w, l.attn_norm_b, l.q_b, l.k_b, l.v_b, l.out_b, l.ffn_norm_w, l.ffn_norm_b, l.up_b, l.down_b}) {
      use(t, TensorUse::kElementwise);
    }
  }
  return ok;
}

// Every dimension the encoder graph depends on, checked once at load so that
// a malformed file is refused instead of aborting inside ggml.
bool check_model(const orvik_audio_context& c) {
  const TowerHparams& hp = c.hp;
  const int64_t C = hp.conv_ch;
  const int64_t d = hp.d_model;
  bool ok = true;
  if (!check_types(c)) return false;
  // Multiplied in 64 bits, because check_ranges bounds neither factor and a 32-bit product could
  // wrap around to d_model by chance.
  if (hp.n_heads == 0 || hp.head_dim == 0 || static_cast<int64_t>(hp.n_heads) * hp.head_dim != d) {
    std::fprintf(stderr, "orvik_audio: n_heads %u x head_dim %u does not give d_model %u\n", hp.n_heads, hp.head_dim,
                 hp.d_model);
    return false;
  }
  if (hp.n_mels == 0 || hp.n_fft == 0 || hp.hop_length == 0) {
    std::fprintf(stderr, "orvik_audio: n_mels, n_fft and hop_length must not be 0\n");
    return false;
  }
  const int64_t chunk = chunk_frames(hp);
  // Each chunk uses the first rows of pos_table, and orvik_audio_encode copies that many rows
  // without another check. With the defaults, 13 tokens fit easily into 1500 rows.
  if (chunk > 0 && chunk_tokens(chunk) > static_cast<int64_t>(hp.max_source_pos)) {
    std::fprintf(stderr, "orvik_audio: %lld tokens per chunk exceed the %u position rows\n",
                 static_cast<long long>(chunk_tokens(chunk)), hp.max_source_pos);
    return false;
  }
  ok = check_shape(c.conv1_b, {C}) && ok;
  ok = check_shape(c.conv2_b, {C}) && ok;
  ok = check_shape(c.conv3_b, {C}) && ok;
  // The two kernel sizes are compared with themselves and so pass at any value; the output lengths
  // computed below decide whether they fit. The channel counts have to match conv_ch.
  ok = check_shape(c.conv1_w, {c.conv1_w->ne[0], c.conv1_w->ne[1], 1, C}) && ok;
  ok = check_shape(c.conv2_w, {c.conv2_w->ne[0], c.conv2_w->ne[1], C, C}) && ok;
  ok = check_shape(c.conv3_w, {c.conv3_w->ne[0], c.conv3_w->ne[1], C, C}) && ok;
  if (!ok) return false;
  // The stem must halve time and frequency three times (rounding up).
  int64_t t = chunk;
  int64_t f = hp.n_mels;
  // With kernels of 3, 100 frames become 50, 25 and 13, and 128 mel bands become 64, 32 and 16.
  // Kernels of 5 would leave 49, 24 and 11 frames, and the model would be refused.
  for (const ggml_tensor* w : {c.conv1_w, c.conv2_w, c.conv3_w}) {
    t = conv_out_len(t, w->ne[0]);
    f = conv_out_len(f, w->ne[1]);
  }
  if (chunk > 0 && t != chunk_tokens(chunk)) {
    std::fprintf(stderr, "orvik_audio: the convolutions give %lld frames per chunk, expected %lld\n",
                 static_cast<long long>(t), static_cast<long long>(chunk_tokens(chunk)));
    return false;
  }
  if (f < 1) {
    std::fprintf(stderr, "orvik_audio: the convolutions leave no frequency rows of %u mel bands\n", hp.n_mels);
    return false;
  }
  // One token's input is all channels of all remaining frequency rows: 480 x 16 = 7680 values with
  // the defaults and kernels of 3.
  ok = check_shape(c.conv_out_w, {C * f, d}) && ok;
  if (c.conv_out_b != nullptr) ok = check_shape(c.conv_out_b, {d}) && ok;
  for (const Layer& l : c.layers) {
    // The width is taken from the tensor itself, so the up and down matrices only have to agree
    // with each other. They may differ from layer to layer.
    const int64_t ff = l.up_w->ne[1];
    ok = check_shape(l.attn_norm_w, {d}) && check_shape(l.attn_norm_b, {d}) && ok;
    ok = check_shape(l.q_w, {d, d}) && check_shape(l.q_b, {d}) && ok;
    ok = check_shape(l.k_w, {d, d}) && check_shape(l.k_b, {d}) && ok;
    ok = check_shape(l.v_w, {d, d}) && check_shape(l.v_b, {d}) && ok;
    ok = check_shape(l.out_w, {d, d}) && check_shape(l.out_b, {d}) && ok;
    ok = check_shape(l.ffn_norm_w, {d}) && check_shape(l.ffn_norm_b, {d}) && ok;
    ok = check_shape(l.up_w, {d, ff}) && check_shape(l.up_b, {ff}) && ok;
    ok = check_shape(l.down_w, {ff, d}) && check_shape(l.down_b, {d}) && ok;
  }
  // The inner width of the projection likewise comes from the file. Only the last width is tied to
  // a setting, output_dim, which callers use to size their buffers.
  const int64_t P = c.proj1_w->ne[1];
  ok = check_shape(c.ln_post_w, {d}) && check_shape(c.ln_post_b, {d}) && ok;
  ok = check_shape(c.proj1_w, {d, P}) && check_shape(c.proj1_b, {P}) && ok;
  ok = check_shape(c.proj2_w, {P, hp.output_dim}) && check_shape(c.proj2_b, {hp.output_dim}) && ok;
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 201 for 400, so the filter
  // bank needs 201 x 128 = 25728 values.
  const int64_t n_freq = hp.n_fft / 2 + 1;
  if (c.mel_filters != nullptr && ggml_nelements(c.mel_filters) != n_freq * hp.n_mels) {
    std::fprintf(stderr, "orvik_audio: mel_filters holds %lld values, expected %lld x %u\n",
                 static_cast<long long>(ggml_nelements(c.mel_filters)), static_cast<long long>(n_freq), hp.n_mels);
    ok = false;
  }
  // orvik_audio_compute_mel passes the window on with length n_fft, so the tensor must hold that
  // many values; a shorter one would be read past its end.
  if (c.mel_window != nullptr && ggml_nelements(c.mel_window) != static_cast<int64_t>(hp.n_fft)) {
    std::fprintf(stderr, "orvik_audio: mel_window holds %lld values, expected %u\n",
                 static_cast<long long>(ggml_nelements(c.mel_window)), hp.n_fft);
    ok = false;
  }
  return ok;
}

// Counts from the file size arrays, loops and graphs: each is bounded before
// anything is allocated from it.
bool check_ranges(const TowerHparams& hp, const std::string& p_mel, const std::string& p_enc) {
  struct Bound {
    // Refers to the caller's string, which is fine as the table does not outlive this call.
    const std::string& prefix;
    const char* key;
    uint32_t value;
    uint32_t lo;
    uint32_t hi;
  };
  const Bound bounds[] = {
      {p_mel, "n_mels", hp.n_mels, 1, 1024},
      {p_mel, "n_fft", hp.n_fft, 2, 1u << 16},
      {p_mel, "hop_length", hp.hop_length, 1, 1u << 16},
      {p_mel, "n_window", hp.n_window, 1, 1u << 14},
      {p_enc, "n_layers", hp.n_layers, 1, 1024},
      {p_enc, "max_source_pos", hp.max_source_pos, 1, 1u << 16},
  };
  bool ok = true;
  for (const Bound& b : bounds) {
    ok = core_gguf::check_range("orvik_audio", (b.prefix + b.key).c_str(), b.value, b.lo, b.hi) && ok;
  }
  return ok;
}

void build_pos_table(orvik_audio_context& c) {
  c.pos_table = core_audio_encoder::sinusoids(c.hp.max_source_pos, c.hp.d_model);
}

// Any float tensor of a backend as F32 values; empty when its type has no
// conversion.
std::vector<float> read_f32(const ggml_tensor* t) {
  if (!core_host_weights::converts_to_float(t->type)) return {};
  return core_host_weights::tensor_floats(t);
}

// The order of the steps matters. The backend comes first because the weights are loaded onto it,
// the settings come before the tensors because n_layers decides which names are looked up, and all
// checks come before the first graph, where ggml would abort on a mismatch.
orvik_audio_context* init_from_file(const char* path, const orvik_audio_params* params) {
  const orvik_audio_params p = params != nullptr ? *params : orvik_audio_params_default();
  // Owned here until the load succeeds, so that every refusal (and an
  // allocation that throws) releases what was built.
  struct Free {
    void operator()(orvik_audio_context* ctx) const { orvik_audio_free(ctx); }
  };
  std::unique_ptr<orvik_audio_context, Free> owner(new orvik_audio_context());
  orvik_audio_context* c = owner.get();
  c->dialect = static_cast<uint32_t>(p.dialect) < 1u ? 1u : static_cast<uint32_t>(p.dialect);
  c->n_threads = p.n_threads;
  c->verbosity = p.verbosity;

  if (p.use_gpu) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU) {
        // Only the first GPU device is tried. If it cannot be initialised the search still ends,
        // and the CPU backend below takes its place.
        c->backend.reset(ggml_backend_dev_init(dev, nullptr));
        break;
      }
    }
  }
  if (c->backend == nullptr) c->backend.reset(ggml_backend_cpu_init());
  if (c->backend == nullptr) {
    std::fprintf(stderr, "orvik_audio: cannot create a compute backend\n");
    return nullptr;
  }
  if (!ggml_backend_is_cpu(c->backend.get())) {
    // Beside a GPU, this gives the scheduler somewhere to run operations the GPU backend does not
    // support. The thread count goes to whichever of the two is the CPU backend.
    c->backend_cpu.reset(ggml_backend_cpu_init());
    if (c->backend_cpu != nullptr) ggml_backend_cpu_set_n_threads(c->backend_cpu.get(), c->n_threads);
  } else {
    ggml_backend_cpu_set_n_threads(c->backend.get(), c->n_threads);
  }

  const std::string T = p.tensor_prefix != nullptr && p.tensor_prefix[0] != '\0' ? p.tensor_prefix : "audio.";
  const std::string K = p.kv_prefix != nullptr && p.kv_prefix[0] != '\0' ? p.kv_prefix : "orvik_audio.";

  const gguf_context_ptr g_owner = core_gguf::open_metadata(path);
  gguf_context* g = g_owner.get();
  if (g == nullptr) {
    std::fprintf(stderr, "orvik_audio: cannot open %s\n", path);
    return nullptr;
  }
  std::string p_mel = K;
  std::string p_enc = K;
  // A file without K + "d_model" may use a second set of key names, in which the mel settings and
  // the encoder settings have different prefixes. If a file has both sets, the K names win.
  if (gguf_find_key(g, (K + "d_model").c_str()) < 0 && gguf_find_key(g, "qwen3asr.audio.d_model") >= 0) {
    p_mel = "qwen3asr.";
    p_enc = "qwen3asr.audio.";
  }
  TowerHparams& hp = c->hp;
  // Each compared whole (past 32 bits or below 0 is refused by name), then
  // with what the graphs take in check_ranges.
  bool keys_ok = true;
  auto u32 = [&](const std::string& prefix, const char* key, uint32_t& field) {
    // The key is read before keys_ok is looked at, so one refused key does not stop the others
    // from being read and reported.
    keys_ok = core_gguf::kv_ranged(g, (prefix + key).c_str(), 0, UINT32_MAX, field, "orvik_audio") && keys_ok;
  };
  u32(p_mel, "sample_rate", hp.sample_rate);
  u32(p_mel, "n_mels", hp.n_mels);
  u32(p_mel, "n_fft", hp.n_fft);
  u32(p_mel, "win_length", hp.win_length);
  u32(p_mel, "hop_length", hp.hop_length);
  u32(p_mel, "n_window", hp.n_window);
  u32(p_mel, "n_window_infer", hp.n_window_infer);
  u32(p_enc, "attn_window_mode", hp.attn_window_mode);
  u32(p_enc, "n_layers", hp.n_layers);
  u32(p_enc, "d_model", hp.d_model);
  u32(p_enc, "n_heads", hp.n_heads);
  u32(p_enc, "head_dim", hp.head_dim);
  u32(p_enc, "ff_dim", hp.ff_dim);
  u32(p_enc, "conv_channels", hp.conv_ch);
  u32(p_enc, "max_source_pos", hp.max_source_pos);
  uint32_t proj_dim = 1024;
  u32(p_enc, "proj_dim", proj_dim);
  // proj_dim is stored first and the output_dim key is read after it, so output_dim has the last
  // word.
  hp.output_dim = proj_dim;
  u32(p_enc, "output_dim", hp.output_dim);
  // check_ranges is called first so that it also reports when a key was already refused. Both must
  // pass before the counts are used to size anything.
  if (!check_ranges(hp, p_mel, p_enc) || !keys_ok) {
    return nullptr;
  }

  // A separate mutable string, because starts_with receives it through a non-const void pointer.
  // It has to stay alive until the load returns.
  std::string prefix = T;
  if (!core_gguf::load_weights_filtered(path, c->backend.get(), starts_with, &prefix, "orvik_audio", c->wl)) {
    return nullptr;
  }

  bool missing = false;
  // Looks a tensor up by its full name. A missing required one is printed and noted in `missing`
  // instead of ending the load at once, so a single run lists all that are absent; a missing
  // optional one gives null silently.
  auto bind = [&](const std::string& name, bool required) -> ggml_tensor* {
    ggml_tensor* t = core_gguf::try_get(c->wl.tensors, name.c_str());
    if (t == nullptr && required) {
      std::fprintf(stderr, "orvik_audio: required tensor '%s' missing\n", name.c_str());
      missing = true;
    }
    return t;
  };
  c->conv1_w = bind(T + "conv.1.weight", true);
  c->conv1_b = bind(T + "conv.1.bias", true);
  c->conv2_w = bind(T + "conv.2.weight", true);
  c->conv2_b = bind(T + "conv.2.bias", true);
  c->conv3_w = bind(T + "conv.3.weight", true);
  c->conv3_b = bind(T + "conv.3.bias", true);
  c->conv_out_w = bind(T + "conv_out.weight", true);
  c->conv_out_b = bind(T + "conv_out.bias", false);
  c->ln_post_w = bind(T + "ln_post.weight", true);
  c->ln_post_b = bind(T + "ln_post.bias", true);
  c->proj1_w = bind(T + "proj1.weight", true);
  c->proj1_b = bind(T + "proj1.bias", true);
  c->proj2_w = bind(T + "proj2.weight", true);
  c->proj2_b = bind(T + "proj2.bias", true);
  c->mel_filters = bind(T + "mel_filters", false);
  c->mel_window = bind(T + "mel_window", false);
  c->layers.resize(hp.n_layers);
  for (uint32_t i = 0; i < hp.n_layers; ++i) {
    for (int s = 0; s < 16; ++s) {
      char name[160];
      // Builds names such as "audio.blk.0.attn_norm.weight" for layer 0 and slot 0.
      std::snprintf(name, sizeof(name), "%sblk.%u.%s", T.c_str(), i, kLayerSuffixes[s]);
      *layer_slot(c->layers[i], s) = bind(name, true);
    }
  }
  // `missing` must be tested first: check_model reads the dimensions of required tensors without
  // looking for null.
  if (missing || !check_model(*c)) {
    return nullptr;
  }

  // Allocates max_source_pos x d_model floats, 1500 x 896 = 1344000 by default. By now
  // check_ranges has bounded the first factor and the tensor shapes have confirmed the second.
  build_pos_table(*c);
  {
    ggml_tensor* const conv_w[3] = {c->conv1_w, c->conv2_w, c->conv3_w};
    c->stem_packs = std::make_unique<core_gemm_q8::Packs>();
    // The first layer's query matrix supplies the type that is passed to the packer. front() is
    // valid because check_ranges demands at least one layer.
    core_audio_encoder::pack_conv2d_stem(*c->stem_packs, conv_w, c->layers.front().q_w->type);
  }
  // Headers and graph only: build_encoder_graph sets no_alloc, and the tensor data lies in buffers
  // the scheduler allocates.
  c->meta.resize(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false));

  // ggml's scheduler prefers earlier backends and expects the CPU one last, so this order must
  // stay.
  ggml_backend_t backends[2] = {c->backend.get(), c->backend_cpu.get()};
  const int n_backends = c->backend_cpu != nullptr ? 2 : 1;
  c->sched.reset(ggml_backend_sched_new(backends, nullptr, n_backends, kGraphNodes, false, false));
  if (c->sched == nullptr) {
    std::fprintf(stderr, "orvik_audio: cannot create the backend scheduler\n");
    return nullptr;
  }
  // The compute buffer of a 30 s window, allocated and written now, then
  // one layer of that window run on the session's threads (they start, and
  // the kernels size their per-thread rows): the first encoding then runs as
  // fast as the ones after it.
  {
    // Built with the full number of layers, so that the reserved buffer suits a real encoding:
    // 3000 frames are 30 chunks, or 390 tokens, by default. The block ends before the next graph
    // is built because both use meta. Unlike the trial run below, a failure here refuses the
    // model.
    EncoderGraph warm;
    if (!build_encoder_graph(c, kWarmFrames, warm) || !core_warm::reserve_and_touch(c->sched.get(), warm.gf)) {
      std::fprintf(stderr, "orvik_audio: cannot allocate the encoder's compute buffer\n");
      return nullptr;
    }
  }
  {
    // A model whose warm-up fails is reported by its first encoding, as
    // without it.
    EncoderGraph warm;
    if (build_encoder_graph(c, kWarmFrames, warm, 1)) core_warm::run_once(c->sched.get(), warm.gf);
  }
  if (c->verbosity >= 1) {
    std::fprintf(stderr,
                 "orvik_audio: loaded dialect=qwen_omni d_model=%u layers=%u heads=%u head_dim=%u output_dim=%u "
                 "n_mels=%u n_window=%u\n",
                 hp.d_model, hp.n_layers, hp.n_heads, hp.head_dim, hp.output_dim, hp.n_mels, hp.n_window);
  }
  // From here on the caller owns the context and has to pass it to orvik_audio_free.
  return owner.release();
}

}  // namespace

extern "C" orvik_audio_context* orvik_audio_init_from_file(const char* path, const orvik_audio_params* params) {
  if (path == nullptr) return nullptr;
  try {
    return init_from_file(path, params);
  } catch (const std::bad_alloc&) {
    // When this is reached, the owner inside init_from_file has already released the partly built
    // context.
    std::fprintf(stderr, "orvik_audio: out of memory while loading %s\n", path);
    return nullptr;
  }
}

// The pointer is borrowed and stays valid until orvik_audio_free.
ggml_backend_sched* audio_tower_scheduler(orvik_audio_context* ctx) {
  return ctx != nullptr ? ctx->sched.get() : nullptr;
}

size_t audio_tower_stem_packed_bytes(const orvik_audio_context* ctx) {
  return ctx != nullptr && ctx->stem_packs != nullptr ? ctx->stem_packs->bytes() : 0;
}

void audio_tower_set_graph_options(orvik_audio_context* ctx, const AudioTowerGraphOptions& options) {
  // Takes effect with the next graph that is built; the warm-up graphs at load used the default
  // options. The struct is copied, but what audit_tag points to must stay alive for later
  // encodings.
  if (ctx != nullptr) ctx->graph_options = options;
}

extern "C" int32_t orvik_audio_output_dim(const orvik_audio_context* ctx) {
  return ctx != nullptr ? static_cast<int32_t>(ctx->hp.output_dim) : 0;
}

extern "C" int32_t orvik_audio_n_mels(const orvik_audio_context* ctx) {
  return ctx != nullptr ? static_cast<int32_t>(ctx->hp.n_mels) : 0;
}

extern "C" float* orvik_audio_compute_mel(orvik_audio_context* ctx, const float* pcm, int32_t n_samples,
                                          int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  // The file may leave both out, so a tower without them can still encode mel values computed
  // elsewhere.
  if (ctx->mel_filters == nullptr || ctx->mel_window == nullptr) {
    std::fprintf(stderr,
                 "orvik_audio: GGUF missing mel_filters / mel_window — regenerate the GGUF with the converter that "
                 "bakes them in\n");
    return nullptr;
  }
  const TowerHparams& hp = ctx->hp;
  // Host copies, because the weights may lie in GPU memory, which the mel code cannot read
  // directly.
  const std::vector<float> window = read_f32(ctx->mel_window);
  const std::vector<float> filters = read_f32(ctx->mel_filters);
  if (window.empty() || filters.empty()) return nullptr;

  core_mel::Params mp = core_mel::clamped_log10_params(
      static_cast<int32_t>(hp.n_fft), static_cast<int32_t>(hp.hop_length), static_cast<int32_t>(hp.n_mels));
  mp.n_threads = ctx->n_threads;
  int n_frames = 0;
  const std::vector<float> mel =
      core_mel::compute(pcm, n_samples, window.data(), static_cast<int>(hp.n_fft), filters.data(),
                        static_cast<int>(hp.n_fft / 2 + 1), core_fft::real_dft, mp, n_frames);
  if (mel.empty() || n_frames < 1) {
    std::fprintf(stderr, "%s: %d samples are too short for one mel frame (at least %u are needed)\n", "orvik_audio",
                 static_cast<int>(n_samples), static_cast<unsigned>(hp.hop_length));
    return nullptr;
  }
  // The result goes into malloc memory so that a C caller can release it with free. The output
  // parameters are written only once nothing can fail any more.
  auto* out = static_cast<float*>(std::malloc(mel.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, mel.data(), mel.size() * sizeof(float));
  if (out_n_mels != nullptr) *out_n_mels = static_cast<int32_t>(hp.n_mels);
  if (out_n_frames != nullptr) *out_n_frames = n_frames;
  return out;
}

extern "C" void orvik_audio_fft(float* input, int32_t n, float* output) {
  if (n >= 1) core_fft::real_dft(input, n, output);
}

// Handles n_win windows of L tokens in one pass by placing them in the batch dimension, so tokens
// of different windows never meet and no mask is needed. q, k and v hold d_model values for each
// of L * n_win tokens, and head_dim * n_heads must equal d_model, or the reshapes abort.
extern "C" ggml_tensor* orvik_audio_windowed_attention(ggml_context* ctx, int32_t head_dim, int32_t n_heads,
                                                       int32_t d_model, float scale, ggml_tensor* q, ggml_tensor* k,
                                                       ggml_tensor* v, int32_t L, int32_t n_win) {
  auto heads = [&](ggml_tensor* t) {
    t = ggml_reshape_4d(ctx, t, head_dim, n_heads, L, n_win);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [head_dim, L, n_heads, n_win]
  };
  ggml_tensor* qh = heads(q);
  ggml_tensor* kh = heads(k);
  ggml_tensor* vh = heads(v);
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [L(k), L(q), n_heads, n_win]
  // Scores are multiplied by `scale` and then normalised over the first dimension, the keys. The
  // null is the absent mask, and the last 0 switches off the position bias.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so the values are turned until
  // their token axis lines up with the key axis of probs.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [L, head_dim, n_heads, n_win]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                        // [head_dim, L(q), n_heads, n_win]
  // Puts the heads next to head_dim again, so that the reshape joins them into d_model. The copy
  // is needed because ggml reshapes only contiguous tensors.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, o, d_model, static_cast<int64_t>(L) * n_win);
}

namespace {

ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(g, ggml_mul(g, ggml_norm(g, x, kNormEps), w), b);
}

ggml_tensor* linear(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = core_gemm::mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

// Splits N tokens into full windows of W, computed together, and one shorter window for the
// remainder. With N = 250 and W = 104, two windows cover tokens 0 to 207 and the last one holds
// the 42 tokens from 208 on. This needs no padding and no mask.
ggml_tensor* windowed(ggml_context* g, const TowerHparams& hp, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t N,
                      int64_t W) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  const int64_t n_full = N / W;
  const int64_t rest = N - n_full * W;
  auto part = [&](ggml_tensor* t, int64_t first, int64_t count) {
    // A view of `count` tokens from `first` on that shares the data of t; a copy is made only if
    // the later reshape could not take the view.
    ggml_tensor* view = ggml_view_2d(g, t, t->ne[0], count, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
    return ggml_is_contiguous(view) ? view : ggml_cont(g, view);
  };
  ggml_tensor* full = nullptr;
  ggml_tensor* tail = nullptr;
  const auto d = static_cast<int32_t>(hp.d_model);
  const auto hd = static_cast<int32_t>(hp.head_dim);
  const auto nh = static_cast<int32_t>(hp.n_heads);
  if (n_full > 0) {
    full =
        orvik_audio_windowed_attention(g, hd, nh, d, scale, part(q, 0, n_full * W), part(k, 0, n_full * W),
                                       part(v, 0, n_full * W), static_cast<int32_t>(W), static_cast<int32_t>(n_full));
  }
  if (rest > 0) {
    const int64_t at = n_full * W;
    tail = orvik_audio_windowed_attention(g, hd, nh, d, scale, part(q, at, rest), part(k, at, rest), part(v, at, rest),
                                          static_cast<int32_t>(rest), 1);
  }
  // For N >= 1 at least one part exists. The tail holds the last tokens, so joining along
  // dimension 1 keeps their order.
  if (full != nullptr && tail != nullptr) return ggml_concat(g, full, tail, 1);
  return full != nullptr ? full : tail;
}

// The names must match those given in build_encoder_graph. A stage that is not in the graph, or a
// file that cannot be opened, is skipped. The files hold bare floats in the machine's byte order,
// without a shape.
void dump_stages(ggml_cgraph* gf, const char* dir, uint32_t n_layers) {
  std::vector<std::string> names = {"ln_post_out", "proj1_out"};
  for (uint32_t i = 0; i < n_layers; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "enc_blk%02u_out", i);
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name.c_str());
    if (t == nullptr) continue;
    const std::vector<float> v = read_f32(t);
    const std::string path = std::string(dir) + "/" + name + ".f32";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) continue;
    std::fwrite(v.data(), sizeof(float), v.size(), f);
    std::fclose(f);
  }
}

// Needs n_frames >= 1 and a fresh `out`, since valid_idx is appended to. The inputs are created
// but not filled: the caller allocates the graph first and then sets them. False is returned only
// when ggml_init fails.
bool build_encoder_graph(orvik_audio_context* ctx, int64_t n_frames, EncoderGraph& out, size_t max_layers) {
  const TowerHparams& hp = ctx->hp;
  const int64_t n_mels = hp.n_mels;
  const int64_t chunk = chunk_frames(hp);
  // Rounded up, so a partial chunk at the end counts: 250 frames with a chunk of 100 give 3 chunks
  // and 39 padded tokens.
  const int64_t n_chunks = (n_frames + chunk - 1) / chunk;
  const int64_t T_chunk = chunk_tokens(chunk);
  const int64_t N_pad = T_chunk * n_chunks;
  std::vector<int32_t>& valid_idx = out.valid_idx;
  int64_t N_valid = 0;
  for (int64_t c = 0; c < n_chunks; ++c) {
    const int64_t len = std::min<int64_t>(chunk, n_frames - c * chunk);
    // The same formula as chunk_tokens, on the real length. For 250 frames the last chunk has 50,
    // so 7 tokens count there, and valid_idx holds 0 to 32: 33 of the 39.
    const int64_t valid = (len - 1) / 8 + 1;
    for (int64_t j = 0; j < valid; ++j) valid_idx.push_back(static_cast<int32_t>(c * T_chunk + j));
    N_valid += valid;
  }
  // Possible in mode 0 only. N is then the padded count, nothing is gathered and valid_idx goes
  // unused.
  const bool keep_pad = env_int_on("ORVIK_AUDIO_KEEP_PAD_FRAMES") && hp.attn_window_mode == 0;
  const int64_t N = keep_pad ? N_pad : N_valid;
  const bool gather = N < N_pad;

  // The division drops any remainder, and the result is at least one chunk: 800 / 100 gives 8,
  // while 50 / 100 would give 0 and becomes 1.
  const int64_t window_factor =
      std::max<int64_t>(1, hp.n_window != 0 ? hp.n_window_infer / (2 * static_cast<int64_t>(hp.n_window)) : 1);
  const int64_t W = window_factor * T_chunk;
  const bool use_windows = env_int_on("ORVIK_AUDIO_WINDOWED_ATTN") && hp.attn_window_mode == 0 && hp.n_window != 0;
  // Only the block-window mode masks anything; full attention needs no mask.
  const bool block_mask = !use_windows && hp.attn_window_mode == 1;
  std::vector<float>& mask = out.mask;
  if (block_mask) {
    mask.assign(static_cast<size_t>(N * N), 0.0f);
    for (int64_t i = 0; i < N; ++i) {
      for (int64_t j = 0; j < N; ++j) {
        // With W = 104, tokens 0 to 103 see one another and token 104 opens the next block. A
        // score of minus infinity becomes a weight of zero in the softmax.
        if (i / W != j / W) mask[static_cast<size_t>(i * N + j)] = -INFINITY;
      }
    }
  }

  const char* dump_dir = orvikasr_env::value("ORVIK_AUDIO_DUMP_STAGES");
  ggml_init_params ip{};
  ip.mem_size = ctx->meta.size();
  // Memory supplied from outside is not freed with the ggml context, so the same bytes serve one
  // graph after another.
  ip.mem_buffer = ctx->meta.data();
  ip.no_alloc = true;
  out.ctx.reset(ggml_init(ip));
  ggml_context* g = out.ctx.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kGraphNodes, false);

  // Time is the innermost dimension, then mel bands, then chunks; orvik_audio_encode fills its
  // buffer in the same order.
  ggml_tensor* in_mel = ggml_new_tensor_4d(g, GGML_TYPE_F32, chunk, n_mels, 1, n_chunks);
  ggml_set_name(in_mel, "mel_batched");
  ggml_set_input(in_mel);
  // Positions for a single chunk. The addition below repeats them over the batch, so counting
  // restarts at 0 in each chunk.
  ggml_tensor* in_pe = ggml_new_tensor_3d(g, GGML_TYPE_F32, hp.d_model, T_chunk, 1);
  ggml_set_name(in_pe, "pe_input");
  ggml_set_input(in_pe);
  ggml_tensor* in_mask = nullptr;
  if (block_mask) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, N, N);
    ggml_set_name(in_mask, "attn_mask");
    ggml_set_input(in_mask);
  }

  ggml_tensor* const conv_w[3] = {ctx->conv1_w, ctx->conv2_w, ctx->conv3_w};
  ggml_tensor* const conv_b[3] = {ctx->conv1_b, ctx->conv2_b, ctx->conv3_b};
  ggml_tensor* x = core_audio_encoder::conv2d_stem(g, in_mel, conv_w, conv_b, ctx->conv_out_w, ctx->conv_out_b,
                                                   ctx->graph_options.fold_chunks);
  // check_model worked this length out from the kernel sizes, so a model that loaded meets it.
  GGML_ASSERT(x->ne[1] == T_chunk && "T_out == T_chunk_out_expected");
  x = ggml_add(g, x, in_pe);
  // Joins the chunks into one token sequence, so that attention can reach across chunk borders.
  x = ggml_reshape_2d(g, ggml_cont(g, x), hp.d_model, N_pad);
  if (gather) {
    ggml_tensor* idx = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
    ggml_set_name(idx, "valid_idx");
    ggml_set_input(idx);
    // Removes the tokens that stem from zero filling alone before attention, so they take no part
    // in it.
    x = ggml_get_rows(g, x, idx);
  }

  // backend_cpu is created only beside a non-CPU main backend, so its absence selects the
  // attention made for the CPU.
  const bool on_cpu = ctx->backend_cpu == nullptr;
  core_audio_encoder::Options eo;
  eo.head_dim = hp.head_dim;
  eo.n_heads = hp.n_heads;
  eo.eps = kNormEps;
  eo.mask = in_mask;
  eo.attention = on_cpu ? core_audio_encoder::Attention::kFusedCpu : core_audio_encoder::Attention::kFlash;
  if (use_windows) {
    // Captures local variables by reference, as does after_layer below, so `eo` must not outlive
    // this function.
    eo.attend = [&](ggml_context* gg, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
      return windowed(gg, hp, q, k, v, N, W);
    };
  }
  if (dump_dir != nullptr) {
    eo.after_layer = [&](uint32_t il, ggml_tensor* t) {
      char name[32];
      std::snprintf(name, sizeof(name), "enc_blk%02u_out", il);
      ggml_set_name(t, name);
      // Marking a stage as output keeps ggml's allocator from reusing its memory for later nodes;
      // otherwise dump_stages would read overwritten values.
      ggml_set_output(t);
      ggml_build_forward_expand(gf, t);
    };
  }
  // max_layers is SIZE_MAX by default, which means the whole model; the warm-up passes 1.
  x = core_audio_encoder::layers(g, x, ctx->layers.data(), std::min(ctx->layers.size(), max_layers), eo);
  x = layer_norm(g, x, ctx->ln_post_w, ctx->ln_post_b);
  if (dump_dir != nullptr) {
    ggml_set_name(x, "ln_post_out");
    ggml_set_output(x);
    ggml_build_forward_expand(gf, x);
  }
  x = linear(g, ctx->proj1_w, ctx->proj1_b, x);
  if (dump_dir != nullptr) {
    ggml_set_name(x, "proj1_out");
    ggml_set_output(x);
    ggml_build_forward_expand(gf, x);
  }
  x = linear(g, ctx->proj2_w, ctx->proj2_b, ggml_gelu_erf(g, x));
  // orvik_audio_encode finds the result by this name.
  ggml_set_name(x, "encoder_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);

  out.gf = gf;
  out.in_mel = in_mel;
  out.in_pe = in_pe;
  out.in_mask = in_mask;
  out.gather = gather;
  out.n_chunks = n_chunks;
  out.T_chunk = T_chunk;
  out.N = N;
  return true;
}

}  // namespace

// Expects mel as n_mels rows of n_frames values each. The result is malloc memory that the caller
// frees, with one row of output_dim values per token; null means failure, and the output
// parameters are then left alone.
extern "C" float* orvik_audio_encode(orvik_audio_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                     int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr) return nullptr;
  const TowerHparams& hp = ctx->hp;
  if (n_mels != static_cast<int32_t>(hp.n_mels)) {
    std::fprintf(stderr, "orvik_audio: mel mismatch (%d vs %d)\n", n_mels, static_cast<int>(hp.n_mels));
    return nullptr;
  }
  const int64_t chunk = chunk_frames(hp);
  if (n_frames < 1 || chunk < 1) return nullptr;

  // Chunks of `chunk` frames side by side in the batch dimension, the last
  // one zero-filled past the input.
  const int64_t n_chunks = (n_frames + chunk - 1) / chunk;
  std::vector<float> batched(static_cast<size_t>(n_chunks * n_mels * chunk), 0.0f);
  for (int64_t c = 0; c < n_chunks; ++c) {
    const int64_t len = std::min<int64_t>(chunk, n_frames - c * chunk);
    for (int64_t m = 0; m < n_mels; ++m) {
      // Copies one mel row of one chunk. For 250 frames, 128 bands and a chunk of 100, band 2 of
      // chunk 1 goes from offset 2 * 250 + 100 = 600 to offset (1 * 128 + 2) * 100 = 13000.
      std::memcpy(&batched[static_cast<size_t>((c * n_mels + m) * chunk)], mel + m * n_frames + c * chunk,
                  sizeof(float) * static_cast<size_t>(len));
    }
  }
  EncoderGraph eg;
  if (!build_encoder_graph(ctx, n_frames, eg)) return nullptr;
  ggml_cgraph* gf = eg.gf;
  const int64_t T_chunk = eg.T_chunk;
  const int64_t N = eg.N;
  const char* dump_dir = orvikasr_env::value("ORVIK_AUDIO_DUMP_STAGES");
  // Makes the scheduler forget the previous graph, whose tensor headers lay in the memory that the
  // new graph has just overwritten.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!ggml_backend_sched_alloc_graph(ctx->sched.get(), gf)) {
    std::fprintf(stderr, "orvik_audio: failed to alloc encoder graph\n");
    return nullptr;
  }
  // Inputs can be set only after allocation, as their tensors have no memory before it.
  ggml_backend_tensor_set(eg.in_mel, batched.data(), 0, batched.size() * sizeof(float));
  ggml_backend_tensor_set(eg.in_pe, ctx->pos_table.data(), 0, sizeof(float) * hp.d_model * T_chunk);
  // Without gathering there is no valid_idx tensor to look up. That is the case when the last
  // chunk already yields its full number of tokens, for example with 200 frames.
  if (eg.gather) {
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "valid_idx"), eg.valid_idx.data(), 0,
                            sizeof(int32_t) * static_cast<size_t>(N));
  }
  if (eg.in_mask != nullptr) ggml_backend_tensor_set(eg.in_mask, eg.mask.data(), 0, eg.mask.size() * sizeof(float));
  if (ctx->graph_options.audit_tag != nullptr) core_audit::quant_broadcast_report(gf, ctx->graph_options.audit_tag);

  orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, orvikasr::core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "orvik_audio: graph compute failed\n");
    return nullptr;
  }
  // Has to happen before the next reset or encoding, while the marked stages still hold this run's
  // values.
  if (dump_dir != nullptr) dump_stages(gf, dump_dir, hp.n_layers);

  ggml_tensor* out_t = ggml_graph_get_tensor(gf, "encoder_out");
  float* out = nullptr;
  if (out_t != nullptr) {
    const size_t n = static_cast<size_t>(ggml_nelements(out_t));
    out = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (out != nullptr) {
      // Copies through the backend, because the result may lie in GPU memory.
      ggml_backend_tensor_get(out_t, out, 0, n * sizeof(float));
      if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(out_t->ne[1]);
      if (out_dim != nullptr) *out_dim = static_cast<int32_t>(out_t->ne[0]);
    }
  }
  return out;
}

}  // namespace orvikasr
