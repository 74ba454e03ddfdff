// Loading a TitaNet file: hyper-parameters checked against the layout the
// network code handles, every weight copied to host floats and checked
// against its expected size, every batch normalisation folded; then the
// optional graph path. Release.
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/gpu_backend.h"
#include "families/titanet/titanet_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {

namespace titanet {

// Turns a model file into a ready context. read_header checks the sizes in the metadata first,
// since they later size arrays and bound loops; load then binds the tensors to a backend, and
// Loader copies each weight into host vectors while checking its length. Batch normalisations are
// folded on the way into one scale and one shift per channel, so neither network path has a
// normalisation step. The graph is prepared last, from the finished host arrays, and titanet_free
// undoes it all.
void fold_batch_norm(const std::vector<float>& m, const std::vector<float>& v, const std::vector<float>& w,
                     const std::vector<float>& b, int32_t n, float eps, std::vector<float>& scale,
                     std::vector<float>& shift) {
  scale.assign(static_cast<size_t>(n), 1.0f);
  shift.assign(static_cast<size_t>(n), 0.0f);
  // Without a mean or a variance the result stays the identity, scale 1 and shift 0, even if a
  // weight or bias is present.
  if (m.empty() || v.empty()) return;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    // w * (x - m) / sqrt(v + eps) + b is rewritten as x * s + shift. With m = 3, v = 4, w = 2, b =
    // 1 and eps left out, s = 1 and shift = -2; x = 5 gives 3 in both forms.
    const float s = (w.empty() ? 1.0f : w[i]) / std::sqrt(v[i] + eps);
    scale[i] = s;
    shift[i] = (b.empty() ? 0.0f : b[i]) - m[i] * s;
  }
}

}  // namespace titanet

namespace {

using core_host_weights::copy_floats;
using titanet::kAttention;
using titanet::kPooled;

// Upper bounds of the counts read from the file: each sizes an array or a loop.
constexpr int32_t kMaxTitanetBlocks = 64;
constexpr int32_t kMaxRepeats = 64;
constexpr int32_t kMaxWidth = 16384;
constexpr int32_t kMaxFft = 1 << 15;
// The bound is itself odd, as load_block accepts odd tap counts only.
constexpr int32_t kMaxKernel = 1023;

// Once ok turns false it stays so, and later failures print nothing more through take. Callers can
// therefore make a run of calls and test ok once at the end.
struct Loader {
  titanet_context& c;
  bool ok = true;

  // A weight of exactly n floats; an absent optional one stays empty.
  std::vector<float> take(const std::string& name, size_t n, bool required) {
    std::vector<float> v = copy_floats(c.weights.tensors, name);
    if (v.empty()) {
      if (required && ok) {
        std::fprintf(stderr, "titanet: required tensor '%s' not found in GGUF\n", name.c_str());
        ok = false;
      }
      return v;
    }
    // A wrong length is an error for optional weights too: the network loops index by the expected
    // sizes and do not look at the vector's length.
    if (v.size() != n && ok) {
      std::fprintf(stderr, "titanet: tensor '%s' holds %zu values, %zu expected\n", name.c_str(), v.size(), n);
      ok = false;
    }
    return v;
  }

  // All four parts are optional. Folding is skipped after an error, because a part of the wrong
  // length would be read past its end.
  void fold(const std::string& prefix, int32_t n, float eps, std::vector<float>& scale, std::vector<float>& shift) {
    const size_t count = static_cast<size_t>(n);
    const std::vector<float> m = take(prefix + ".m", count, false);
    const std::vector<float> v = take(prefix + ".v", count, false);
    const std::vector<float> w = take(prefix + ".w", count, false);
    const std::vector<float> b = take(prefix + ".b", count, false);
    if (ok) titanet::fold_batch_norm(m, v, w, b, n, eps, scale, shift);
  }

  // Widths chain from block to block: the first takes n_mels, the last gives epilog_channels, and
  // everything between is channels wide. The function returns early with ok false on the first
  // shape that does not fit.
  void load_block(int32_t b) {
    titanet::block& blk = c.blocks[static_cast<size_t>(b)];
    const bool last = b == c.n_blocks - 1;
    const int32_t in_b = b == 0 ? c.n_mels : c.channels;
    const int32_t out_b = last ? c.epilog_channels : c.channels;
    const std::string p = "enc.b" + std::to_string(b);
    blk.out = out_b;
    blk.subs.resize(static_cast<size_t>(c.block_repeats[static_cast<size_t>(b)]));
    for (size_t s = 0; s < blk.subs.size() && ok; ++s) {
      titanet::sub_layer& sl = blk.subs[s];
      const std::string sp = p + ".s" + std::to_string(s);
      // Only the first sub-layer sees the block's input width; later ones take the output of the
      // one before, which is channels wide.
      const int32_t width = s == 0 ? in_b : c.channels;
      const ggml_tensor* dw = core_gguf::try_get(c.weights.tensors, (sp + ".dw.w").c_str());
      int32_t K = c.block_kernels[static_cast<size_t>(b)];
      int32_t C = width;
      // The tensor's own shape overrides the kernel from the header: first dimension taps, last
      // dimension channels, so {K, C} and {K, 1, C} both work. A tensor with a first dimension of
      // 1 keeps the header's kernel and the expected width.
      if (dw != nullptr && ggml_n_dims(dw) > 1 && dw->ne[0] > 1) {
        K = static_cast<int32_t>(dw->ne[0]);
        C = static_cast<int32_t>(dw->ne[ggml_n_dims(dw) - 1]);
      }
      // An odd count has a centre tap, and the (K - 1) / 2 padding then preserves the number of
      // frames, which the residual sum relies on.
      if (C != width || K < 1 || K > kMaxKernel || K % 2 == 0) {
        std::fprintf(stderr, "titanet: %s.dw.w is %d channels x %d taps; %d channels and an odd tap count are needed\n",
                     sp.c_str(), C, K, width);
        ok = false;
        return;
      }
      sl.C = C;
      sl.K = K;
      sl.dw = take(sp + ".dw.w", static_cast<size_t>(C) * K, true);
      // The normalisation follows the pointwise layer, so it has out_b entries, not C.
      fold(sp + ".bn", out_b, 1e-3f, sl.scale, sl.shift);
      sl.pw = take(sp + ".pw.w", static_cast<size_t>(out_b) * C, true);
      sl.pw_in = C;
      sl.pw_out = out_b;
    }
    if (!ok) return;
    const ggml_tensor* fc1 = core_gguf::try_get(c.weights.tensors, (p + ".se.fc1.w").c_str());
    // Both layers must be present; with just one, se1 stays empty and the stage is left out of the
    // block.
    if (fc1 != nullptr && core_gguf::try_get(c.weights.tensors, (p + ".se.fc2.w").c_str()) != nullptr) {
      int32_t S = c.se_channels;
      // The last block takes its squeeze width from the tensor, the others from the header.
      if (last) S = static_cast<int32_t>(ggml_n_dims(fc1) >= 2 ? fc1->ne[1] : fc1->ne[ggml_n_dims(fc1) - 1]);
      if (S < 1 || S > kMaxWidth) {
        std::fprintf(stderr, "titanet: %s.se.fc1.w gives a squeeze width of %d\n", p.c_str(), S);
        ok = false;
        return;
      }
      blk.S = S;
      blk.se1 = take(p + ".se.fc1.w", static_cast<size_t>(S) * out_b, true);
      blk.se2 = take(p + ".se.fc2.w", static_cast<size_t>(out_b) * S, true);
    }
    // The presence of this tensor alone decides whether the block has a residual branch. It maps
    // the block's input width to its output width, so the two sides can be added.
    if (core_gguf::try_get(c.weights.tensors, (p + ".res.conv.w").c_str()) != nullptr) {
      blk.has_residual = true;
      blk.res = take(p + ".res.conv.w", static_cast<size_t>(out_b) * in_b, true);
      blk.res_in = in_b;
      blk.res_out = out_b;
      fold(p + ".res.bn", out_b, 1e-3f, blk.rscale, blk.rshift);
    }
  }
};

// Reads metadata only, so a file with an unsupported layout is refused before load creates a
// backend or binds a weight.
bool read_header(titanet_context& c, const char* path) {
  const gguf_context_ptr meta_owner = core_gguf::open_metadata(path);
  gguf_context* meta = meta_owner.get();
  if (meta == nullptr) return false;
  // Each compared whole here (a negative or 64-bit value is refused by
  // name), then with what the blocks need below.
  core_gguf::RangedKeys keys{meta, "titanet"};
  for (const auto& [key, field] :
       {std::pair{"titanet.n_mels", &c.n_mels}, std::pair{"titanet.n_fft", &c.n_fft},
        std::pair{"titanet.channels", &c.channels}, std::pair{"titanet.epilog_channels", &c.epilog_channels},
        std::pair{"titanet.emb_dim", &c.emb_dim}, std::pair{"titanet.n_blocks", &c.n_blocks},
        std::pair{"titanet.se_channels", &c.se_channels}}) {
    keys.read(key, 0, INT32_MAX, *field);
  }
  if (!keys.ok) return false;
  c.block_repeats = core_host_weights::kv_int_array(meta, "titanet.block_repeats");
  c.block_kernels = core_host_weights::kv_int_array(meta, "titanet.block_kernels");

  // Both arrays are indexed by block number later, so each must have exactly one entry per block.
  if (c.block_repeats.size() != static_cast<size_t>(c.n_blocks) ||
      c.block_kernels.size() != static_cast<size_t>(c.n_blocks)) {
    std::fprintf(stderr, "titanet: block_repeats/kernels array size mismatch\n");
    return false;
  }
  const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  // A power of two has one bit set, so n & (n - 1) is zero: 512 & 511 = 0, but 400 & 399 = 384.
  // Given the 400-sample window, 512 is the smallest size that passes.
  if (!in(c.n_fft, titanet::kWindow, kMaxFft) || (c.n_fft & (c.n_fft - 1)) != 0) {
    std::fprintf(stderr, "titanet: n_fft %d is not a power of two of at least %d\n", c.n_fft, titanet::kWindow);
    return false;
  }
  if (c.epilog_channels != titanet::kEpilog) {
    std::fprintf(stderr, "titanet: epilog_channels %d is not %d, the width the pooling stage is built for\n",
                 c.epilog_channels, titanet::kEpilog);
    return false;
  }
  // A squeeze width of 0 is accepted here, as a model may have no such layers; load_block refuses
  // it where a block does use the header's value.
  if (!in(c.n_mels, 1, kMaxWidth) || !in(c.channels, 1, kMaxWidth) || !in(c.emb_dim, 1, kMaxWidth) ||
      !in(c.n_blocks, 1, kMaxTitanetBlocks) || !in(c.se_channels, 0, kMaxWidth)) {
    std::fprintf(stderr,
                 "titanet: unsupported sizes (n_mels %d, channels %d, emb_dim %d, n_blocks %d, se_channels %d)\n",
                 c.n_mels, c.channels, c.emb_dim, c.n_blocks, c.se_channels);
    return false;
  }
  for (int32_t b = 0; b < c.n_blocks; ++b) {
    const int32_t r = c.block_repeats[static_cast<size_t>(b)];
    // The last block must have one sub-layer, because a second would expect channels inputs but
    // receive epilog_channels.
    if (!in(r, 1, kMaxRepeats) || (b == c.n_blocks - 1 && r != 1)) {
      std::fprintf(stderr, "titanet: block %d has %d sub-layers (1 to %d, and exactly 1 in the last block)\n", b, r,
                   kMaxRepeats);
      return false;
    }
  }
  return true;
}

bool load(titanet_context& c, const char* path) {
  if (!read_header(c, path)) return false;
  std::fprintf(stderr, "titanet: %d mels, %d channels, %d emb_dim, %d blocks\n", c.n_mels, c.channels, c.emb_dim,
               c.n_blocks);
  ggml_backend_t backend = orvikasr_init_gpu_backend();
  // The CPU serves as the weight backend when no GPU backend is available.
  if (backend == nullptr) backend = ggml_backend_cpu_init();
  if (backend == nullptr) {
    std::fprintf(stderr, "titanet: no backend could be created\n");
    return false;
  }
  if (!c.weights.bind(path, backend, "titanet")) return false;

  Loader l{c};
  const size_t n_freq = static_cast<size_t>(c.n_fft / 2 + 1);
  c.mel_fb = copy_floats(c.weights.tensors, "mel_filterbank");
  // A minimum, not an exact size: 80 mels with n_fft 512 need 80 x 257 = 20560 weights.
  if (c.mel_fb.size() < static_cast<size_t>(c.n_mels) * n_freq) {
    std::fprintf(stderr, "titanet: mel_filterbank holds %zu weights, %d x %zu are needed\n", c.mel_fb.size(), c.n_mels,
                 n_freq);
    return false;
  }
  c.window.resize(titanet::kWindow);
  for (int32_t i = 0; i < titanet::kWindow; ++i) {
    // The periodic Hann form, divided by 400 and not 399: it starts at 0 and reaches 1 at sample
    // 200.
    c.window[static_cast<size_t>(i)] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / static_cast<double>(titanet::kWindow))));
  }
  c.blocks.resize(static_cast<size_t>(c.n_blocks));
  for (int32_t b = 0; b < c.n_blocks && l.ok; ++b) l.load_block(b);
  const int32_t E = c.epilog_channels;
  c.att_w = l.take("dec.asp.tdnn.w", static_cast<size_t>(kAttention) * 3 * E, true);
  c.att_b = l.take("dec.asp.tdnn.b", kAttention, false);
  // The pooling stage folds with an epsilon of 1e-5, the encoder blocks with 1e-3.
  l.fold("dec.asp.bn", kAttention, 1e-5f, c.att_scale, c.att_shift);
  c.att_out_w = l.take("dec.asp.conv.w", static_cast<size_t>(E) * kAttention, true);
  c.att_out_b = l.take("dec.asp.conv.b", static_cast<size_t>(E), false);
  l.fold("dec.pool_bn", kPooled, 1e-5f, c.pool_scale, c.pool_shift);
  c.fc_w = l.take("dec.fc.w", static_cast<size_t>(c.emb_dim) * kPooled, true);
  c.fc_b = l.take("dec.fc.b", static_cast<size_t>(c.emb_dim), false);
  // This one test covers all the weights above, since ok never returns to true.
  if (!l.ok) return false;
  c.ready = true;
  // The result is ignored on purpose of control flow: the context is already ready, and without a
  // graph titanet_embed uses the host arrays.
  titanet::prepare_graph(c);
  return true;
}

}  // namespace

extern "C" {

titanet_context* titanet_init(const char* path, int32_t n_threads) {
  return core_host_weights::load_guarded<titanet_context>("titanet", path, n_threads, load, titanet_free);
}

// Order matters: the graph's buffer goes before the backend it lives on, and the weights go last
// because compute_backend may be borrowed from them.
void titanet_free(titanet_context* c) {
  if (c == nullptr) return;
  c->graph_buf.reset();
  c->graph_ctx.reset();
  c->compute_backend = nullptr;
  c->compute_backend_owner.reset();
  c->weights.release();
  delete c;
}

// A return of 0 stands for a null or unready context; a loaded model has at least 1 dimension.
int32_t titanet_embed_dim(const titanet_context* c) { return c != nullptr && c->ready ? c->emb_dim : 0; }

}  // extern "C"

}  // namespace orvikasr
