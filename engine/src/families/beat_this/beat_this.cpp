// Beat This loader: spectrogram settings, a CPU backend, the filterbank
// stored in the file, the window, and every tensor of the network.
#include "families/beat_this/beat_this.h"

#include <cmath>
#include <cstdio>

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/beat_this/beat_this_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::beat_this {

namespace {

// Builds a beat_this_context from a GGUF file: settings, weights, the stored filterbank, a
// computed window and pointers to the network's tensors. beat_this_init sets the thread count and
// debug flag, and load does the rest. bind walks the stem, the front blocks, the tail and the
// transformer layers, using bind_attention and bind_ff for the repeated groups. The bound pointers
// come from the weight map, so bind has to follow load_weights and the pointers are good only
// while those weights live.
constexpr const char* kTag = "beat-this";

using core_gguf::TensorUse;

// Passes the name on with the use the network makes of the tensor; the callers take a null result
// as failure.
ggml_tensor* need(const beat_this_context& c, const std::string& name, TensorUse use) {
  return core_frame::require_typed(c.weights.tensors, name, use, kTag);
}

// The suffix and use arrays run in parallel, and their order is the slot order of Attention::t, so
// a change to one must be made in the others. The loop does not stop at a missing tensor, so all
// five names are asked for.
bool bind_attention(const beat_this_context& c, const std::string& p, int32_t width, Attention& a) {
  static const char* const kSuffix[5] = {".norm.gamma", ".to_qkv.weight", ".to_gates.weight", ".to_gates.bias",
                                         ".to_out.0.weight"};
  static const TensorUse kUse[5] = {TensorUse::kElementwise, TensorUse::kMatrix, TensorUse::kMatrix,
                                    TensorUse::kElementwise, TensorUse::kMatrix};
  bool ok = true;
  for (size_t k = 0; k < 5; ++k) {
    a.t[k] = need(c, p + kSuffix[k], kUse[k]);
    ok = ok && a.t[k] != nullptr;
  }
  // Heads are 32 wide, so the count follows from the width: 32, 64 and 128 in the front blocks
  // give 1, 2 and 4 heads, and 512 in the transformer layers gives 16.
  a.heads = width / 32;
  a.head_dim = 32;
  return ok;
}

// Works like bind_attention, with slots in the order of FeedForward::t, but needs no width because
// no head count is derived.
bool bind_ff(const beat_this_context& c, const std::string& p, FeedForward& f) {
  static const char* const kSuffix[5] = {".net.0.gamma", ".net.1.weight", ".net.1.bias", ".net.4.weight",
                                         ".net.4.bias"};
  static const TensorUse kUse[5] = {TensorUse::kElementwise, TensorUse::kMatrix, TensorUse::kElementwise,
                                    TensorUse::kMatrix, TensorUse::kElementwise};
  bool ok = true;
  for (size_t k = 0; k < 5; ++k) {
    f.t[k] = need(c, p + kSuffix[k], kUse[k]);
    ok = ok && f.t[k] != nullptr;
  }
  return ok;
}

// Returns false after the first group that is incomplete. Inside the stem and the tail the loops
// run to the end, so a single pass asks for every name of that group.
bool bind(beat_this_context& c) {
  static const char* const kStem[4] = {"frontend.stem.bn1d.scale", "frontend.stem.bn1d.offset",
                                       "frontend.stem.conv2d.weight", "frontend.stem.conv2d.bias"};
  static const TensorUse kStemUse[4] = {TensorUse::kElementwise, TensorUse::kElementwise, TensorUse::kConvKernel,
                                        TensorUse::kElementwise};
  bool ok = true;
  for (size_t k = 0; k < 4; ++k) {
    c.stem[k] = need(c, kStem[k], kStemUse[k]);
    ok = ok && c.stem[k] != nullptr;
  }
  if (!ok) return false;
  for (int b = 0; b < 3; ++b) {
    const std::string p = "frontend.blocks." + std::to_string(b);
    // The width doubles from block to block: 32, 64, 128. bind_attention derives the head counts
    // from it.
    const int32_t d = 32 << b;
    FrontBlock& fb = c.blocks[static_cast<size_t>(b)];
    // The && chain skips the remaining parts once one fails, but the two convolution tensors below
    // are still looked up before the block is refused.
    const bool groups = bind_attention(c, p + ".partial.attnF", d, fb.attn_f) && bind_ff(c, p + ".partial.ffF", fb.ff_f) &&
                        bind_attention(c, p + ".partial.attnT", d, fb.attn_t) && bind_ff(c, p + ".partial.ffT", fb.ff_t);
    fb.conv_w = need(c, p + ".conv2d.weight", TensorUse::kConvKernel);
    fb.conv_b = need(c, p + ".conv2d.bias", TensorUse::kElementwise);
    if (!groups || fb.conv_w == nullptr || fb.conv_b == nullptr) return false;
  }
  static const char* const kTail[5] = {"frontend.linear.weight", "frontend.linear.bias", "transformer_blocks.norm.gamma",
                                       "task_heads.beat_downbeat_lin.weight", "task_heads.beat_downbeat_lin.bias"};
  static const TensorUse kTailUse[5] = {TensorUse::kMatrix, TensorUse::kElementwise, TensorUse::kElementwise,
                                        TensorUse::kMatrix, TensorUse::kElementwise};
  for (size_t k = 0; k < 5; ++k) {
    c.tail[k] = need(c, kTail[k], kTailUse[k]);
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
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "beat_this")) return false;
  }
  c.backend.reset(core_frame::one_backend(false, 0));
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), kTag, c.weights)) return false;
  // Looked up with try_get and not through need, so that the message can tell the user how to get
  // a file that has the bank.
  const ggml_tensor* fb = core_gguf::try_get(c.weights.tensors, "aux.mel_filterbank");
  if (fb == nullptr) {
    std::fprintf(stderr, "beat_this: model has no aux.mel_filterbank — reconvert with --filterbank\n");
    return false;
  }
  // Through the type's own to-float routine: an F16 or quantised bank is
  // converted, never read as if it were F32.
  if (!core_frame::read_floats(fb, c.filterbank, "beat_this")) return false;
  // ggml's first dimension varies fastest, so ne[1] counts the rows and the values of one row lie
  // side by side.
  c.fb_rows = static_cast<int32_t>(fb->ne[1]);
  c.window.resize(c.hp.n_fft);
  for (uint32_t i = 0; i < c.hp.n_fft; ++i) {
    // A periodic Hann window: the divisor is n_fft, not n_fft - 1. With 1024 points, index 0 gives
    // 0, 256 gives 0.5 and 512 gives 1, while the last point stays just above 0.
    c.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / static_cast<double>(c.hp.n_fft)));
  }
  if (!bind(c)) return false;
  if (c.debug) {
    // With fewer than two rows the whole bank counts as one row, which also keeps a row count of 0
    // out of the division.
    const int64_t cols = c.fb_rows < 2 ? static_cast<int64_t>(c.filterbank.size())
                                       : static_cast<int64_t>(c.filterbank.size()) / c.fb_rows;
    std::fprintf(stderr, "beat_this: sr=%d n_fft=%d hop=%d mel=%d fb=%dx%d\n", static_cast<int>(c.hp.sample_rate),
                 static_cast<int>(c.hp.n_fft), static_cast<int>(c.hp.hop_length), static_cast<int>(c.hp.mel_bins),
                 c.fb_rows, static_cast<int>(cols));
  }
  return true;
}

}  // namespace

// Built once and kept for the life of the program. The lower bound of 2 on n_fft keeps the
// window's divisor in load above zero.
const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"beat-this.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"beat-this.n_fft", &H::n_fft, range(2, 65536)},
      {"beat-this.hop_length", &H::hop_length, range(1, 65536)},
      {"beat-this.mel_bins", &H::mel_bins, range(1, 4096)},
      {"beat-this.log_multiplier", &H::log_multiplier, range(-1e9, 1e9)},
  };
  return kRows;
}

}  // namespace orvikasr::beat_this

extern "C" {

beat_this_context* beat_this_init(const char* path, int32_t n_threads) {
  return orvikasr::core_frame::init_from_file<beat_this_context>(
      path, "beat_this",
      [&](beat_this_context& c) {
        // Zero and negative counts both become 4, so -1 gives 4 and 1 stays 1.
        c.n_threads = n_threads <= 0 ? 4 : n_threads;
        // The environment is read here, at opening, so changing the variable later does not affect
        // a context that is already open.
        c.debug = orvikasr::orvikasr_env::present_or_legacy("ORVIKASR_BEAT_THIS_DEBUG", "BEAT_THIS_DEBUG");
      },
      orvikasr::beat_this::load, beat_this_free);
}

void beat_this_free(beat_this_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
