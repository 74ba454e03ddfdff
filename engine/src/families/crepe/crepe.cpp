// CREPE loader: hyper-parameters, backend, the layer tensors, the F32 bake
// of half-precision kernels and the network graph.
#include "families/crepe/crepe.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/crepe/crepe_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::crepe {

// Layers 2 to 6 pad one sample more after than before, which keeps the length for a 64-wide
// kernel: n + 63 - 64 + 1 = n. The first layer shortens instead: 1024 samples under a 512-wide
// kernel give (1024 + 508 - 512) / 4 + 1 = 256 positions.
const Geometry kGeometry[6] = {{4, 254, 254}, {1, 31, 32}, {1, 31, 32}, {1, 31, 32}, {1, 31, 32}, {1, 31, 32}};

namespace {

constexpr int32_t kNodes = 512;

using core_gguf::TensorUse;
using orvikasr_env::present_or_legacy;
using orvikasr_env::value_or_legacy;

// Gives each F16 kernel an F32 copy in a buffer of its own and points the layer at it. It has to
// run before build, which puts the layer's current weight pointer into the graph.
bool bake(crepe_context& c) {
  std::vector<Layer*> f16;
  for (Layer& l : c.layers) {
    if (l.weight->type == GGML_TYPE_F16) f16.push_back(&l);
  }
  if (f16.empty()) return true;
  // The context holds tensor headers only (no_alloc is true); the data lives in baked_buf, so both
  // must last as long as the graph.
  ggml_init_params ip{ggml_graph_overhead() + f16.size() * ggml_tensor_overhead(), nullptr, true};
  c.baked_ctx.reset(ggml_init(ip));
  if (!c.baked_ctx) return false;
  std::vector<ggml_tensor*> copies;
  for (Layer* l : f16) {
    // Three dimensions are enough because load has already refused kernels with more.
    ggml_tensor* t = ggml_new_tensor_3d(c.baked_ctx.get(), GGML_TYPE_F32, l->weight->ne[0], l->weight->ne[1],
                                        l->weight->ne[2]);
    copies.push_back(t);
  }
  // One buffer is allocated for all headers made so far, so each copy must exist before this call;
  // only afterwards do their data pointers lead to memory.
  c.baked_buf.reset(ggml_backend_alloc_ctx_tensors(c.baked_ctx.get(), c.backend.get()));
  if (!c.baked_buf) return false;
  const bool host_to_host = ggml_backend_buffer_is_host(c.baked_buf.get());
  for (size_t i = 0; i < f16.size(); ++i) {
    const ggml_tensor* src = f16[i]->weight;
    const int64_t n = ggml_nelements(src);
    if (host_to_host && src->buffer != nullptr && ggml_backend_buffer_is_host(src->buffer) && ggml_is_contiguous(src)) {
      // Both sides in host memory: widen straight from the weights into the
      // baked tensor, without two staging copies of every kernel.
      ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(src->data), static_cast<float*>(copies[i]->data), n);
    } else {
      // When either side is outside host memory, or the source has gaps, the values pass through
      // two host vectors with the backend's own get and set.
      std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
      std::vector<float> v(static_cast<size_t>(n));
      ggml_backend_tensor_get(src, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
      ggml_fp16_to_fp32_row(h.data(), v.data(), n);
      ggml_backend_tensor_set(copies[i], v.data(), 0, v.size() * sizeof(float));
    }
    // The layer is switched over only after its values are copied; the F16 tensor itself stays
    // with the loaded weights.
    f16[i]->weight = copies[i];
  }
  c.baked = f16.size();
  if (c.debug) std::fprintf(stderr, "crepe: baked %zu conv kernels to F32\n", c.baked);
  return true;
}

// Lays out the network for the current c.batch without computing anything. Each layer is
// convolution, bias, ReLU, folded normalisation and max pooling, in that order. The shapes must
// match the walk in load, which checks them beforehand.
ggml_tensor* build(crepe_context& c, ggml_context* ctx) {
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.hp.window_size, 1, c.batch);
  ggml_set_name(x, "frames");
  ggml_set_input(x);
  // Set anew on each build, since load may discard the context an earlier input tensor lived in.
  c.frames = x;
  for (size_t i = 0; i < 6; ++i) {
    const Layer& l = c.layers[i];
    const Geometry& g = kGeometry[i];
    const int64_t n = x->ne[0];
    // ggml_im2col pads both ends alike, so uneven padding is done by taking the larger value on
    // both sides and cutting the surplus position off below.
    const int32_t pad = std::max(g.pad_before, g.pad_after);
    ggml_tensor* cols = ggml_im2col(ctx, l.weight, x, g.stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);
    // Flattening the kernel to (width * in channels, out channels) turns the convolution into one
    // matrix product with the columns of im2col.
    ggml_tensor* w2 = ggml_reshape_2d(ctx, l.weight, l.weight->ne[0] * l.weight->ne[1], l.weight->ne[2]);
    ggml_tensor* y = ggml_mul_mat(ctx, w2, cols);  // (out channels, positions, batch)
    if (g.pad_before != g.pad_after) {
      // The view starts one row in, dropping the surplus position at the front. With n = 128, a
      // 64-wide kernel and padding 31/32, im2col pads 32 on both sides and gives 129 positions;
      // skipping the first leaves 128, as if 31 had been padded before.
      y = ggml_cont(ctx, ggml_view_3d(ctx, y, y->ne[0], n, y->ne[2], y->nb[1], y->nb[2], y->nb[1]));
    }
    // Channels are the first dimension here, so bias, scale and offset, one value per channel,
    // broadcast over positions and batch.
    y = ggml_add(ctx, y, l.bias);
    y = ggml_relu(ctx, y);
    y = ggml_mul(ctx, y, l.bn_scale);
    y = ggml_add(ctx, y, l.bn_offset);
    // The pooling window is 1 by 2, so channels stay apart and the positions halve, an odd last
    // one being dropped.
    y = ggml_pool_2d(ctx, y, GGML_OP_POOL_MAX, 1, 2, 1, 2, 0, 0);
    // The next im2col wants positions first. The last layer skips this, so the classifier sees its
    // features position by position with the channels innermost.
    if (i + 1 < 6) y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    x = y;
  }
  ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_cont(ctx, x), x->ne[0] * x->ne[1], x->ne[2]);
  ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, c.classifier_w, flat), c.classifier_b);
  out = ggml_sigmoid(ctx, out);
  ggml_set_name(out, "activation");
  ggml_set_output(out);
  return out;
}

bool load(crepe_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "crepe: cannot open %s\n", path);
      return false;
    }
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "crepe")) return false;
  }
  // The GPU is asked for unless the switch is present; its value plays no part in this line.
  c.backend.reset(core_frame::one_backend(!present_or_legacy("ORVIKASR_CREPE_NO_GPU", "CREPE_NO_GPU"), c.n_threads));
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), "crepe", c.weights)) return false;
  const auto& map = c.weights.tensors;
  for (size_t i = 0; i < 6; ++i) {
    // Tensor names count from 1 while the layers array counts from 0.
    const std::string n = "conv" + std::to_string(i + 1);
    Layer& l = c.layers[i];
    l.weight = core_frame::require_typed(map, n + ".weight", TensorUse::kConvKernel, "crepe");
    l.bias = core_frame::require_typed(map, n + ".bias", TensorUse::kElementwise, "crepe");
    l.bn_scale = core_frame::require_typed(map, n + "_BN.scale", TensorUse::kElementwise, "crepe");
    l.bn_offset = core_frame::require_typed(map, n + "_BN.offset", TensorUse::kElementwise, "crepe");
    if (!l.weight || !l.bias || !l.bn_scale || !l.bn_offset) return false;
  }
  c.classifier_w = core_frame::require_typed(map, "classifier.weight", TensorUse::kMatrix, "crepe");
  c.classifier_b = core_frame::require_typed(map, "classifier.bias", TensorUse::kElementwise, "crepe");
  if (!c.classifier_w || !c.classifier_b) return false;
  // Shapes the graph relies on: a wrong one would abort inside ggml.
  int64_t n = c.hp.window_size;
  int64_t channels = 1;
  // Follows length and channel count through the layers with the arithmetic of build. A
  // 1024-sample window with kernels 512 and then 64 wide leaves 128, 64, 32, 16, 8 and 4
  // positions, so the classifier must take 4 times the last channel count.
  for (size_t i = 0; i < 6; ++i) {
    const Layer& l = c.layers[i];
    const Geometry& g = kGeometry[i];
    const int64_t k = l.weight->ne[0];
    const int64_t out = l.weight->ne[2];
    const int64_t pad = std::max(g.pad_before, g.pad_after);
    // Zero stands for a kernel that does not fit the padded input, which the next check then
    // refuses.
    const int64_t positions = k >= 1 && n + 2 * pad >= k ? (n + 2 * pad - k) / g.stride + 1 : 0;
    // Uneven padding needs n + 1 positions, because build skips one row and then views n more.
    if (ggml_n_dims(l.weight) > 3 || l.weight->ne[1] != channels || positions < (g.pad_before != g.pad_after ? n + 1 : 1) ||
        ggml_nelements(l.bias) != out || ggml_nelements(l.bn_scale) != out || ggml_nelements(l.bn_offset) != out) {
      std::fprintf(stderr, "crepe: conv%zu does not fit a %lld-sample input of %lld channels\n", i + 1,
                   static_cast<long long>(n), static_cast<long long>(channels));
      return false;
    }
    n = (g.pad_before != g.pad_after ? n : positions) / 2;
    channels = out;
  }
  if (c.classifier_w->ne[0] != n * channels || ggml_nelements(c.classifier_b) != c.classifier_w->ne[1]) {
    std::fprintf(stderr, "crepe: classifier takes %lld features but the layers give %lld\n",
                 static_cast<long long>(c.classifier_w->ne[0]), static_cast<long long>(n * channels));
    return false;
  }
  c.batch = choose_batch(c.hp.in_features, value_or_legacy("ORVIKASR_CREPE_BATCH", "CREPE_BATCH"));
  // Compares the result with the default, so an ignored switch value still leaves the batch free
  // to shrink.
  const bool by_switch = c.batch != choose_batch(c.hp.in_features, nullptr);
  if (!present_or_legacy("ORVIKASR_CREPE_NO_BAKE_F32", "CREPE_NO_BAKE_F32") && !bake(c)) return false;
  c.galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.backend.get())));
  if (!c.galloc) return false;
  // The graph's buffer is measured before it is allocated: the default
  // batch halves until it takes no more than the file's weights justify
  // (core_frame::graph_budget), so
  // that a window the layers allow never makes a small file ask for
  // gigabytes (a batch the switch names is the caller's own choice).
  const uint64_t data = core_frame::tensor_data_bytes(map);
  // The batch is part of the tensor shapes, so each try builds the graph afresh. A default of 64
  // can go 32, 16, 8, 4, 2, 1 before the file is refused.
  for (;;) {
    ggml_init_params ip{ggml_graph_overhead_custom(kNodes, false) + kNodes * ggml_tensor_overhead(), nullptr, true};
    c.graph_ctx.reset(ggml_init(ip));
    if (!c.graph_ctx) return false;
    c.graph = ggml_new_graph_custom(c.graph_ctx.get(), kNodes, false);
    c.activation = build(c, c.graph_ctx.get());
    ggml_build_forward_expand(c.graph, c.activation);
    if (by_switch) break;
    size_t bytes = 0;
    // Only measures: it reports the bytes the graph would need and allocates no buffer.
    ggml_gallocr_reserve_n_size(c.galloc.get(), c.graph, nullptr, nullptr, &bytes);
    if (bytes <= core_frame::graph_budget(data)) break;
    if (c.batch == 1) {
      std::fprintf(stderr, "crepe: a graph of crepe.window_size = %u takes %zu MB, more than the %llu MB the file justifies\n",
                   c.hp.window_size, bytes >> 20, static_cast<unsigned long long>(core_frame::graph_budget(data) >> 20));
      return false;
    }
    c.batch /= 2;
  }
  // Measured without buffers, the allocator must reserve them before the
  // graph is placed in them.
  if (!ggml_gallocr_reserve(c.galloc.get(), c.graph) || !ggml_gallocr_alloc_graph(c.galloc.get(), c.graph)) {
    std::fprintf(stderr, "crepe: failed to allocate compute graph\n");
    return false;
  }
  if (c.debug) {
    std::fprintf(stderr, "crepe: capacity=%s bins=%d window=%d in_features=%d threads=%d\n", c.hp.capacity.c_str(),
                 static_cast<int>(c.hp.pitch_bins), static_cast<int>(c.hp.window_size),
                 static_cast<int>(c.hp.in_features), c.n_threads);
  }
  return true;
}

}  // namespace

// Rows tie a file key to a member and its allowed range. The table is static, so the returned
// reference stays valid.
const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"crepe.capacity", &H::capacity},
      {"crepe.pitch_bins", &H::pitch_bins, range(1, 65536)},
      {"crepe.window_size", &H::window_size, range(1, 65536)},
      {"crepe.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"crepe.in_features", &H::in_features, range(0, uint32_t{1} << 24)},
      {"crepe.cents_per_bin", &H::cents_per_bin, range(-1e6, 1e6)},
      {"crepe.cents_offset", &H::cents_offset, range(-1e6, 1e6)},
  };
  return kRows;
}

int32_t choose_batch(uint32_t in_features, const char* switch_value) {
  int32_t batch = in_features > 1023 ? 16 : 64;
  if (switch_value != nullptr) {
    // The number is compared as 64 bits before it is narrowed, so a huge value falls outside
    // 1..512 and leaves the default instead of wrapping into range.
    const int64_t v = orvikasr_env::leading_int(switch_value);
    if (v >= 1 && v <= 512) batch = static_cast<int32_t>(v);
  }
  return batch;
}

}  // namespace orvikasr::crepe

extern "C" {

// The first callback fills in threads and the debug flag before load runs, which already uses
// both.
crepe_context* crepe_init(const char* path, int32_t n_threads) {
  return orvikasr::core_frame::init_from_file<crepe_context>(
      path, "crepe",
      [&](crepe_context& c) {
        c.n_threads = n_threads < 1 ? 4 : n_threads;
        c.debug = orvikasr::orvikasr_env::present_or_legacy("ORVIKASR_CREPE_DEBUG", "CREPE_DEBUG");
      },
      orvikasr::crepe::load, crepe_free);
}

// Releases what lives on the backend before the backend itself: the allocator with its graph
// buffers, the graph headers, then the baked data and its headers. Null is accepted.
void crepe_free(crepe_context* ctx) {
  if (ctx == nullptr) return;
  ctx->galloc.reset();
  ctx->graph_ctx.reset();
  ctx->baked_buf.reset();
  ctx->baked_ctx.reset();
  orvikasr::core_frame::free_one_backend(ctx);
}

}  // extern "C"
