// Beat This loader: spectrogram settings, a CPU backend, the filterbank
// stored in the file, the window, and every tensor of the network.
#include "families/beat_this/beat_this.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/beat_this/beat_this_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::beat_this {

namespace {

constexpr const char* kTag = "beat-this";

ggml_tensor* need(const beat_this_context& c, const std::string& name) {
  return core_gguf::require(c.weights.tensors, name.c_str(), kTag);
}

bool bind_attention(const beat_this_context& c, const std::string& p, int32_t width, Attention& a) {
  static const char* const kSuffix[5] = {".norm.gamma", ".to_qkv.weight", ".to_gates.weight", ".to_gates.bias",
                                         ".to_out.0.weight"};
  bool ok = true;
  for (size_t k = 0; k < 5; ++k) {
    a.t[k] = need(c, p + kSuffix[k]);
    ok = ok && a.t[k] != nullptr;
  }
  a.heads = width / 32;
  a.head_dim = 32;
  return ok;
}

bool bind_ff(const beat_this_context& c, const std::string& p, FeedForward& f) {
  static const char* const kSuffix[5] = {".net.0.gamma", ".net.1.weight", ".net.1.bias", ".net.4.weight",
                                         ".net.4.bias"};
  bool ok = true;
  for (size_t k = 0; k < 5; ++k) {
    f.t[k] = need(c, p + kSuffix[k]);
    ok = ok && f.t[k] != nullptr;
  }
  return ok;
}

bool bind(beat_this_context& c) {
  static const char* const kStem[4] = {"frontend.stem.bn1d.scale", "frontend.stem.bn1d.offset",
                                       "frontend.stem.conv2d.weight", "frontend.stem.conv2d.bias"};
  bool ok = true;
  for (size_t k = 0; k < 4; ++k) {
    c.stem[k] = need(c, kStem[k]);
    ok = ok && c.stem[k] != nullptr;
  }
  if (!ok) return false;
  for (int b = 0; b < 3; ++b) {
    const std::string p = "frontend.blocks." + std::to_string(b);
    const int32_t d = 32 << b;
    FrontBlock& fb = c.blocks[static_cast<size_t>(b)];
    const bool groups = bind_attention(c, p + ".partial.attnF", d, fb.attn_f) && bind_ff(c, p + ".partial.ffF", fb.ff_f) &&
                        bind_attention(c, p + ".partial.attnT", d, fb.attn_t) && bind_ff(c, p + ".partial.ffT", fb.ff_t);
    fb.conv_w = need(c, p + ".conv2d.weight");
    fb.conv_b = need(c, p + ".conv2d.bias");
    if (!groups || fb.conv_w == nullptr || fb.conv_b == nullptr) return false;
  }
  static const char* const kTail[5] = {"frontend.linear.weight", "frontend.linear.bias", "transformer_blocks.norm.gamma",
                                       "task_heads.beat_downbeat_lin.weight", "task_heads.beat_downbeat_lin.bias"};
  for (size_t k = 0; k < 5; ++k) {
    c.tail[k] = need(c, kTail[k]);
    ok = ok && c.tail[k] != nullptr;
  }
  if (!ok) return false;
  for (int j = 0; j < 6; ++j) {
    const std::string p = "transformer_blocks.layers." + std::to_string(j);
    Layer& l = c.layers[static_cast<size_t>(j)];
    if (!bind_attention(c, p + ".0", 512, l.attn) || !bind_ff(c, p + ".1", l.ff)) return false;
  }
  return true;
}

bool load(beat_this_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "beat_this: cannot open %s\n", path);
      return false;
    }
    Hparams& h = c.hp;
    h.sample_rate = core_gguf::kv_u32(g.get(), "beat-this.sample_rate", h.sample_rate);
    h.n_fft = core_gguf::kv_u32(g.get(), "beat-this.n_fft", h.n_fft);
    h.hop_length = core_gguf::kv_u32(g.get(), "beat-this.hop_length", h.hop_length);
    h.mel_bins = core_gguf::kv_u32(g.get(), "beat-this.mel_bins", h.mel_bins);
    h.log_multiplier = core_gguf::kv_f32(g.get(), "beat-this.log_multiplier", h.log_multiplier);
  }
  c.backend.reset(ggml_backend_cpu_init());
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), kTag, c.weights)) return false;
  const ggml_tensor* fb = core_gguf::try_get(c.weights.tensors, "aux.mel_filterbank");
  if (fb == nullptr) {
    std::fprintf(stderr, "beat_this: model has no aux.mel_filterbank — reconvert with --filterbank\n");
    return false;
  }
  // Through the type's own to-float routine: an F16 or quantised bank is
  // converted, never read as if it were F32.
  if (!core_frame::read_floats(fb, c.filterbank, "beat_this")) return false;
  c.fb_rows = static_cast<int32_t>(fb->ne[1]);
  c.window.resize(c.hp.n_fft);
  for (uint32_t i = 0; i < c.hp.n_fft; ++i) {
    c.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / static_cast<double>(c.hp.n_fft)));
  }
  if (!bind(c)) return false;
  if (c.debug) {
    const int64_t cols = c.fb_rows < 2 ? static_cast<int64_t>(c.filterbank.size())
                                       : static_cast<int64_t>(c.filterbank.size()) / c.fb_rows;
    std::fprintf(stderr, "beat_this: sr=%d n_fft=%d hop=%d mel=%d fb=%dx%d\n", static_cast<int>(c.hp.sample_rate),
                 static_cast<int>(c.hp.n_fft), static_cast<int>(c.hp.hop_length), static_cast<int>(c.hp.mel_bins),
                 c.fb_rows, static_cast<int>(cols));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::beat_this

extern "C" {

beat_this_context* beat_this_init(const char* path, int32_t n_threads) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) beat_this_context();
  if (c == nullptr) return nullptr;
  c->n_threads = n_threads <= 0 ? 4 : n_threads;
  namespace env = orvikasr::orvikasr_env;
  if (env::value("ORVIKASR_BEAT_THIS_DEBUG") != nullptr) {
    c->debug = true;
  } else if (env::value("BEAT_THIS_DEBUG") != nullptr) {
    env::warn_deprecated("BEAT_THIS_DEBUG", "ORVIKASR_BEAT_THIS_DEBUG");
    c->debug = true;
  }
  bool ok = false;
  try {
    ok = orvikasr::beat_this::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "beat_this: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    beat_this_free(c);
    return nullptr;
  }
  return c;
}

void beat_this_free(beat_this_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
