// The recogniser's network as ggml graphs: the two input convolutions, the
// encoder blocks, the projection of the encoder output into the
// cross-attention cache, and the decoder over a token batch with its
// self-attention cache (slot search, mask, logits); then the passes that run
// them, the single-batch decode and language detection.
//
// Flash attention reads the cached keys and values of exactly the current
// encoder length, so the two attention paths compute the same function.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/kernels/attention.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/gemm.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "families/whisper/whisper_impl.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// A context over the scheduler's metadata buffer: the graph it builds lives
// in that buffer and outlives the context.
ggml_context_ptr meta_ctx(Sched& s) {
  // The third field is ggml's no_alloc flag: the context holds tensor and graph descriptions only,
  // and the scheduler assigns data memory later. Building again over the same scheduler reuses
  // this buffer from its start, so graph and tensor pointers from an earlier build must not be
  // used after that.
  ggml_init_params p = {s.meta.size(), s.meta.data(), true};
  return ggml_context_ptr(ggml_init(p));
}

// Layer norm with its scale and shift: one pass of the CPU node for F32
// rows and F32 parameters in host memory, else ggml's three nodes.
ggml_tensor* norm(ggml_context* c, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  // A parameter qualifies when it is one unbroken F32 row with exactly one value per element of an
  // x row, so the fused node never has to broadcast or convert it.
  const auto row = [&](const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == x->ne[0] &&
           core_gemm::plain_host_weight(t);
  };
  // The nb[0] test asks that neighbours within a row of x are adjacent in memory. A transposed
  // view fails it and takes the three-node form below.
  if (x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && row(w) && row(b)) {
    return op_norm_affine(c, x, w, b, eps);
  }
  return ggml_add(c, ggml_mul(c, ggml_norm(c, x, eps), w), b);
}

// The GELU of a layer whose weight `w` is in host memory (its graph runs on
// the CPU) as the CPU node, else ggml's.
ggml_tensor* gelu(ggml_context* c, ggml_tensor* x, const ggml_tensor* w) {
  return core_gemm::plain_host_weight(w) ? op_gelu_tanh(c, x) : ggml_gelu(c, x);
}

// An F32 bias joins the product's tiles (the same addition, made while the
// rows are in cache); others are added by a node of their own.
ggml_tensor* lin(ggml_context* c, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  // The bias needs one value for each output of the product, which is w->ne[1]. The reshape drops
  // unit dimensions it may have been stored with; the element count stays the same.
  if (b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1]) {
    return core_gemm::mul_mat_bias(c, w, ggml_reshape_1d(c, b, ggml_nelements(b)), x);
  }
  ggml_tensor* y = core_gemm::mul_mat(c, w, x);
  return b != nullptr ? ggml_add(c, y, b) : y;
}

}  // namespace

// Convolves x [L, Cin] with a kernel [K, Cin, Cout], giving OL = (L + 2 * pad - K) / stride + 1
// positions per output channel. With K = 3 and pad = 1, stride 1 keeps 3000 positions at 3000, and
// stride 2 gives 2999 / 2 + 1 = 1500. Both branches return the same [OL, Cout] layout, so callers
// need not know which one ran.
ggml_tensor* conv1d_f32(ggml_context* c, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(c, kernel, GGML_TYPE_F32);
  if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[2] == 1 && x->ne[3] == 1) {
    // One row of outputs of the 2-D convolution: its tiles gather their own
    // patches, reading each input channel's row in place, where ggml's
    // im2col of the whole input reads across the channels.
    ggml_tensor* y = core_conv2d::conv2d_f32(c, ggml_reshape_4d(c, k, k->ne[0], 1, k->ne[1], k->ne[2]),
                                             ggml_reshape_4d(c, x, x->ne[0], 1, x->ne[1], 1), stride, 1, pad, 0);
    // The 1-D signal was posed as an image of height 1, so the result is [OL, 1, Cout, 1] and
    // dropping the unit height loses nothing.
    return ggml_reshape_2d(c, y, y->ne[0], y->ne[2]);  // [OL, Cout]
  }
  // With the 2-D flag false, ggml lays out one column of K * Cin inputs per output position. The
  // convolution is then a single matrix product with the flattened kernels.
  ggml_tensor* cols = ggml_im2col(c, k, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);  // [K*Cin, OL, 1]
  return core_gemm::product(c, ggml_reshape_2d(c, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                            ggml_reshape_2d(c, k, k->ne[0] * k->ne[1], k->ne[2]));  // [OL, Cout]
}

// Builds mel -> conv (stride 1) -> GELU -> conv (stride 2) -> GELU -> conv_store. The caller finds
// the input by its name "mel" and fills it after allocation. The length comes from n_audio_ctx_of,
// as in the encoder and cross graphs, and must stay the same across the three because each one
// views the stores with it.
ggml_cgraph* build_conv_graph(whisper_context& wctx, whisper_state& state) {
  const Model& m = wctx.model;
  const int n_ctx = n_audio_ctx_of(wctx, state);
  const ggml_context_ptr meta = meta_ctx(state.sched_conv);
  ggml_context* c = meta.get();
  ggml_cgraph* gf = ggml_new_graph(c);
  // Time runs along the rows, one row per mel bin. The second convolution halves the length, so
  // n_ctx encoder positions need 2 * n_ctx mel frames.
  ggml_tensor* mel = ggml_new_tensor_2d(c, GGML_TYPE_F32, 2 * n_ctx, m.hparams.n_mels);
  ggml_set_name(mel, "mel");
  ggml_set_input(mel);
  ggml_tensor* x = conv1d_f32(c, m.e_conv1_w, mel, 1, 1);
  x = gelu(c, ggml_add(c, x, m.e_conv1_b), m.e_conv1_w);
  x = conv1d_f32(c, m.e_conv2_w, x, 2, 1);
  x = gelu(c, ggml_add(c, x, m.e_conv2_b), m.e_conv2_w);
  // The result goes to the state's own store: the encoder graph runs on
  // another scheduler, whose allocations must not see it as free memory.
  ggml_tensor* store = ggml_view_2d(c, state.conv_store, n_ctx, m.hparams.n_audio_state, sizeof(float) * n_ctx, 0);
  ggml_set_name(x, "embd_conv");
  state.embd_conv = x;
  ggml_build_forward_expand(gf, ggml_cpy(c, x, store));
  return gf;
}

// Runs the pre-norm encoder blocks over conv_store and leaves the normed result in enc_store. A
// negative max_layers means the whole stack; a smaller count stops early but still applies the
// final norm and the store.
ggml_cgraph* build_encoder_graph(whisper_context& wctx, whisper_state& state, int max_layers) {
  const Model& m = wctx.model;
  const Dims& hp = m.hparams;
  const int n_ctx = n_audio_ctx_of(wctx, state);
  const int s = hp.n_audio_state, h = hp.n_audio_head, hd = s / h;
  const float eps = hp.layer_norm_eps;
  // The usual 1 / sqrt(head size) of scaled dot-product attention: a head of 64 gives 1 / 8 =
  // 0.125. Here the whole factor is applied at once, unlike the decoder, which splits it between
  // queries and keys.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  GGML_ASSERT(!!state.kv_pad.buffer);
  const ggml_context_ptr meta = meta_ctx(state.sched_encode);
  ggml_context* c = meta.get();
  // 4096 is the node capacity, chosen explicitly because the node count grows with the number of
  // layers. The false leaves out gradients.
  ggml_cgraph* gf = ggml_new_graph_custom(c, 4096, false);
  // Only the first n_ctx rows of the positional embedding are used, so a shortened audio context
  // still starts at position 0.
  ggml_tensor* pe = ggml_view_2d(c, m.e_pe, s, n_ctx, m.e_pe->nb[1], 0);
  ggml_tensor* conv = ggml_view_2d(c, state.conv_store, n_ctx, s, sizeof(float) * n_ctx, 0);
  // conv_store is time-first [n_ctx, s] while the blocks work on one row of s values per position.
  // ggml_transpose only swaps strides, so ggml_cont is what actually writes the rows out in the
  // new order.
  ggml_tensor* x = ggml_add(c, pe, ggml_cont(c, ggml_transpose(c, conv)));
  const size_t el = ggml_element_size(state.kv_pad.k);
  const size_t n_layers = max_layers >= 0 ? std::min(m.layers_encoder.size(), static_cast<size_t>(max_layers))
                                           : m.layers_encoder.size();
  for (size_t il = 0; il < n_layers; ++il) {
    const EncoderLayer& l = m.layers_encoder[il];
    ggml_tensor* a = norm(c, x, l.attn_ln_w, l.attn_ln_b, eps);
    ggml_tensor* attn = nullptr;
    // On the CPU the fused node attends every head in place, in F32, reading
    // the queries, keys and values where one joined product put them; on a
    // device, ggml's fused kernel over copies of K and V in the caches' type.
    const bool on_host = core_gemm::plain_host_weight(l.q_w);
    ggml_tensor *Q = nullptr, *K = nullptr, *V = nullptr;
    if (wctx.params.flash_attn && on_host && l.qkv_w != nullptr) {
      ggml_tensor* qkv = lin(c, l.qkv_w, l.qkv_b, a);
      // A joined output row holds Q, K and V side by side, s floats each. With s = 512, K starts
      // at byte 2048 and V at byte 4096. The views keep the product's row stride of 6144 bytes,
      // which steps over the other two parts.
      const size_t part = static_cast<size_t>(s) * sizeof(float);
      Q = ggml_view_2d(c, qkv, s, n_ctx, qkv->nb[1], 0);
      K = ggml_view_2d(c, qkv, s, n_ctx, qkv->nb[1], part);
      V = ggml_view_2d(c, qkv, s, n_ctx, qkv->nb[1], 2 * part);
    } else {
      Q = lin(c, l.q_w, l.q_b, a);
      K = core_gemm::mul_mat(c, l.k_w, a);
      V = lin(c, l.v_w, l.v_b, a);
    }
    if (wctx.params.flash_attn && on_host && core_attention::fused_encoder_attention_applies(Q, K, V, nullptr, hd, h)) {
      attn = core_attention::fused_encoder_attention(c, Q, K, V, nullptr, hd, h, scale);
      // 8-bit projections round the rows coarser than BF16 products do.
      if (ggml_is_quantized(l.q_w->type)) core_attention::bf16_products(attn);
    } else if (wctx.params.flash_attn) {
      // Splits each row into heads and swaps the axes: [s, n_ctx] becomes [hd, h, n_ctx] and then
      // [hd, n_ctx, h], so each head is a matrix of its own.
      Q = ggml_permute(c, ggml_reshape_3d(c, Q, hd, h, n_ctx), 0, 2, 1, 3);
      ggml_tensor* kd = ggml_view_1d(c, state.kv_pad.k, static_cast<int64_t>(n_ctx) * s, 0);
      ggml_tensor* vd = ggml_view_1d(c, state.kv_pad.v, static_cast<int64_t>(n_ctx) * s, 0);
      // The copies must be expanded into the graph before the attention that reads them. Kv and Vv
      // are views of the cache itself and have no graph edge to the copies, so insertion order
      // alone makes the writes come first. The layers share offset 0: the next layer's K depends
      // on this layer's output, which places this attention before the cache is overwritten.
      ggml_build_forward_expand(gf, ggml_cpy(c, K, kd));
      ggml_build_forward_expand(gf, ggml_cpy(c, V, vd));
      // The strides do the head split in place: the next position is a full row of s elements
      // away, the next head only hd elements. This yields [hd, n_ctx, h] with no permute or extra
      // copy.
      ggml_tensor* Kv = ggml_view_3d(c, state.kv_pad.k, hd, n_ctx, h, el * s, el * hd, 0);
      ggml_tensor* Vv = ggml_view_3d(c, state.kv_pad.v, hd, n_ctx, h, el * s, el * hd, 0);
      attn = orvikasr::core_attention::flash_attn(c, Q, Kv, Vv, nullptr, scale, GGML_PREC_F32);
      attn = ggml_reshape_2d(c, attn, s, n_ctx);
    } else {
      Q = ggml_permute(c, ggml_reshape_3d(c, Q, hd, h, n_ctx), 0, 2, 1, 3);
      ggml_tensor* Kc = ggml_permute(c, ggml_cast(c, ggml_reshape_3d(c, K, hd, h, n_ctx), wctx.itype), 0, 2, 1, 3);
      // Kc times Q gives [n_ctx keys, n_ctx queries, h]. The softmax normalises along the keys and
      // multiplies by scale beforehand; there is no mask, as the encoder looks both ways in time.
      ggml_tensor* KQ = ggml_soft_max_ext(c, ggml_mul_mat(c, Kc, Q), nullptr, scale, 0.0f);
      // The values go to [n_ctx, hd, h], because ggml_mul_mat sums over the first dimension and
      // that has to be the key positions. The copy into a new tensor makes the permuted data
      // contiguous and converts it to wctx.itype.
      ggml_tensor* Vp = ggml_permute(c, ggml_reshape_3d(c, V, hd, h, n_ctx), 1, 2, 0, 3);
      ggml_tensor* Vc = ggml_cpy(c, Vp, ggml_new_tensor_3d(c, wctx.itype, n_ctx, hd, h));
      attn = ggml_mul_mat(c, Vc, KQ);
      // The product is [hd, n_ctx, h]. Swapping the last two axes brings the heads of one position
      // together again, and ggml_cont is needed before the reshape, which accepts contiguous
      // tensors only.
      attn = ggml_reshape_2d(c, ggml_cont(c, ggml_permute(c, attn, 0, 2, 1, 3)), s, n_ctx);
    }
    ggml_tensor* y = ggml_add(c, lin(c, l.attn_out_w, l.attn_out_b, attn), x);
    ggml_tensor* b = norm(c, y, l.mlp_ln_w, l.mlp_ln_b, eps);
    // On the CPU with 8-bit weights the hidden rows pass from one product to
    // the other as rounded blocks only, the GELU applied in the first's tiles.
    ggml_tensor* ff = core_gemm::plain_host_weight(l.mlp0_w)
                          ? core_gemm::feed_forward_gelu_tanh(c, l.mlp0_w, l.mlp0_b, l.mlp2_w, l.mlp2_b, b)
                          : lin(c, l.mlp2_w, l.mlp2_b, gelu(c, lin(c, l.mlp0_w, l.mlp0_b, b), l.mlp0_w));
    x = ggml_add(c, ff, y);
  }
  x = norm(c, x, m.e_ln_w, m.e_ln_b, eps);
  ggml_set_name(x, "embd_enc");
  state.embd_enc = x;
  // The cross graph is allocated by a scheduler of its own, so the result is copied into the
  // state's store, packed at s floats per position, where that graph reads it.
  ggml_build_forward_expand(gf, ggml_cpy(c, x, ggml_view_2d(c, state.enc_store, s, n_ctx, sizeof(float) * s, 0)));
  return gf;
}

// Projects enc_store into kv_cross, the keys and values that the decoder's cross-attention reads
// on each pass. It has to run after the encoder graph and before decoding. Keys are stored already
// scaled by kq, and the layer offsets here must equal those in build_decoder_graph.
ggml_cgraph* build_cross_graph(whisper_context& wctx, whisper_state& state, int max_layers) {
  const Model& m = wctx.model;
  const Dims& hp = m.hparams;
  const int n_ctx = n_audio_ctx_of(wctx, state);
  const int s = hp.n_text_state, hd = s / hp.n_text_head;
  // Rounds n_ctx up to a multiple of 256: 1500 gives 1755 / 256 = 6, so 1536. With flash attention
  // P is the spacing between layers in the cache, while only n_ctx rows per layer are written and
  // read.
  const int P = (n_ctx + 255) / 256 * 256;
  // hd^(-1/4) is half of the attention scale in the exponent. For hd = 64 it is about 0.354, and
  // its square is 0.125 = 1 / sqrt(64). The keys carry one factor and the query side supplies the
  // other.
  const float kq = std::pow(static_cast<float>(hd), -0.25f);
  const ggml_context_ptr meta = meta_ctx(state.sched_cross);
  ggml_context* c = meta.get();
  ggml_cgraph* gf = ggml_new_graph(c);
  const size_t el = ggml_element_size(state.kv_cross.k);
  const bool fa = wctx.params.flash_attn;
  ggml_tensor* enc = ggml_view_2d(c, state.enc_store, hp.n_audio_state, n_ctx, sizeof(float) * hp.n_audio_state, 0);
  const int n_layers = max_layers >= 0 ? std::min(hp.n_text_layer, max_layers) : hp.n_text_layer;
  // On the CPU every layer's keys, and every layer's values, come out of one
  // product over the joined weights, each layer's rows stored through the
  // row stride.
  const bool joined = fa && m.cross_k_all != nullptr && n_layers == hp.n_text_layer;
  ggml_tensor* keys = joined ? ggml_scale(c, core_gemm::mul_mat(c, m.cross_k_all, enc), kq) : nullptr;
  ggml_tensor* values = joined ? lin(c, m.cross_v_all, m.cross_v_all_b, enc) : nullptr;
  for (int il = 0; il < n_layers; ++il) {
    const DecoderLayer& l = m.layers_decoder[static_cast<size_t>(il)];
    // Byte offset of the layer. With s = 512, P = 1536 and 2-byte elements, consecutive layers lie
    // 1572864 bytes apart.
    const size_t off = static_cast<size_t>(il) * s * (fa ? P : n_ctx) * el;
    if (joined) {
      const size_t at = static_cast<size_t>(il) * s * sizeof(float);
      for (auto [rows, cache] : {std::pair{keys, state.kv_cross.k}, std::pair{values, state.kv_cross.v}}) {
        ggml_tensor* part = ggml_view_2d(c, rows, s, n_ctx, rows->nb[1], at);
        ggml_tensor* dst = ggml_view_2d(c, cache, s, n_ctx, static_cast<size_t>(s) * el, off);
        ggml_build_forward_expand(gf, op_store_rows(c, part, dst));
      }
      continue;
    }
    ggml_tensor* K = ggml_scale(c, core_gemm::mul_mat(c, l.cross_k_w, enc), kq);
    ggml_tensor* V = lin(c, l.cross_v_w, l.cross_v_b, enc);
    ggml_tensor* kd = ggml_view_1d(c, state.kv_cross.k, static_cast<int64_t>(n_ctx) * s, off);
    // F16 caches take the rounding store, F32 ones (flash attention on the
    // CPU) a plain copy.
    const auto store = [&](ggml_tensor* src, ggml_tensor* dst) {
      return dst->type == GGML_TYPE_F16 ? op_store_f16(c, src, dst) : ggml_cpy(c, src, dst);
    };
    ggml_build_forward_expand(gf, store(K, kd));
    if (fa) {
      ggml_tensor* vd = ggml_view_1d(c, state.kv_cross.v, static_cast<int64_t>(n_ctx) * s, off);
      ggml_build_forward_expand(gf, store(V, vd));
    } else {
      // Without flash attention the values are stored transposed, [n_ctx, s]. The decoder's plain
      // product can then sum over the positions straight from the cache, without permuting on each
      // pass.
      ggml_tensor* vd = ggml_view_2d(c, state.kv_cross.v, n_ctx, s, el * n_ctx, off);
      ggml_build_forward_expand(gf, ggml_cpy(c, ggml_transpose(c, V), vd));
    }
  }
  return gf;
}

// Builds one decoder pass. Only batch.n_tokens is read here; tokens, positions and the mask are
// inputs that run_decoder fills by name. kv.head and kv.n must be set before a normal build. With
// worst_case the graph spans the whole self-attention cache instead, giving the largest sizes for
// that token count.
ggml_cgraph* build_decoder_graph(whisper_context& wctx, whisper_state& state, const Batch& batch, bool save_alignment,
                                 bool worst_case) {
  const Model& m = wctx.model;
  const Dims& hp = m.hparams;
  const KvCache& kv = state.kv_self;
  GGML_ASSERT(!!kv.buffer);
  const int n_ctx = n_audio_ctx_of(wctx, state);
  const int s = hp.n_text_state, h = hp.n_text_head, hd = s / h;
  const int P = (n_ctx + 255) / 256 * 256;
  const int n_tokens = batch.n_tokens;
  const int n_kv = worst_case ? static_cast<int>(kv.size) : static_cast<int>(kv.n);
  // In the worst case the tokens go into the last cells, so the write views end exactly at the
  // cache's end: size 448 with 8 tokens gives head 440.
  const int kv_head = worst_case ? static_cast<int>(kv.size) - n_tokens : static_cast<int>(kv.head);
  const float kq = std::pow(static_cast<float>(hd), -0.25f);
  const float eps = hp.layer_norm_eps;
  const bool fa = wctx.params.flash_attn;
  const ggml_context_ptr meta = meta_ctx(state.sched_decode);
  ggml_context* c = meta.get();
  ggml_cgraph* gf = ggml_new_graph_custom(c, 4096, false);
  ggml_tensor* embd = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_tokens);
  ggml_set_name(embd, "embd");
  ggml_set_input(embd);
  ggml_tensor* position = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_tokens);
  ggml_set_name(position, "position");
  ggml_set_input(position);
  // One row per token and one column per cache cell: 0 lets the token attend to the cell, minus
  // infinity hides it. Both values survive the F16 cast below exactly.
  ggml_tensor* mask = ggml_new_tensor_3d(c, GGML_TYPE_F32, n_kv, n_tokens, 1);
  ggml_set_name(mask, "KQ_mask");
  ggml_set_input(mask);
  ggml_tensor* mask16 = fa ? ggml_cast(c, mask, GGML_TYPE_F16) : nullptr;
  ggml_tensor* x = ggml_add(c, ggml_get_rows(c, m.d_te, embd), ggml_get_rows(c, m.d_pe, position));
  ggml_tensor* aheads = nullptr;  // tokens x positions x heads of the alignment heads
  const size_t el = ggml_element_size(kv.k);
  const size_t elc = ggml_element_size(state.kv_cross.k);
  for (int il = 0; il < hp.n_text_layer; ++il) {
    const DecoderLayer& l = m.layers_decoder[static_cast<size_t>(il)];
    ggml_tensor* a = norm(c, x, l.attn_ln_w, l.attn_ln_b, eps);
    // Both Q and K take the factor kq before K is cached, so the self-attention below uses a scale
    // of 1.0. Changing the factor on one side only would alter the scores.
    ggml_tensor* Q = ggml_scale(c, lin(c, l.q_w, l.q_b, a), kq);
    ggml_tensor* K = ggml_scale(c, core_gemm::mul_mat(c, l.k_w, a), kq);
    ggml_tensor* V = lin(c, l.v_w, l.v_b, a);
    const size_t layer_off = static_cast<size_t>(il) * kv.size * s * el;
    // The batch fills n_tokens consecutive cells from kv_head in one flat write. This is why
    // kv_cache_find_slot looks for an unbroken run of free cells.
    ggml_tensor* kd =
        ggml_view_1d(c, kv.k, static_cast<int64_t>(n_tokens) * s, layer_off + static_cast<size_t>(kv_head) * s * el);
    // As in the encoder, the write is expanded ahead of the cache views that read it, since those
    // views carry no dependency on it. The new tokens must already be in the cache when they
    // attend to themselves and to one another.
    ggml_build_forward_expand(gf, ggml_cpy(c, K, kd));
    if (fa) {
      ggml_tensor* vd =
          ggml_view_1d(c, kv.v, static_cast<int64_t>(n_tokens) * s, layer_off + static_cast<size_t>(kv_head) * s * el);
      ggml_build_forward_expand(gf, ggml_cpy(c, V, vd));
    } else {
      // In the transposed layout a token is a column: each of the s rows is kv.size elements long,
      // and the batch occupies columns kv_head to kv_head + n_tokens - 1 in each row.
      ggml_tensor* vd = ggml_view_2d(c, kv.v, n_tokens, s, kv.size * el, layer_off + static_cast<size_t>(kv_head) * el);
      ggml_build_forward_expand(gf, ggml_cpy(c, ggml_transpose(c, V), vd));
    }
    ggml_tensor* Qh = ggml_permute(c, ggml_reshape_3d(c, Q, hd, h, n_tokens), 0, 2, 1, 3);
    // Spans cells 0 to n_kv - 1, holding earlier tokens and this batch alike. Cells a token may
    // not see are excluded by the mask, not by the view.
    ggml_tensor* Kv = ggml_view_3d(c, kv.k, hd, n_kv, h, el * s, el * hd, layer_off);
    ggml_tensor* attn = nullptr;
    if (fa) {
      ggml_tensor* Vv = ggml_view_3d(c, kv.v, hd, n_kv, h, el * s, el * hd, layer_off);
      attn = ggml_reshape_2d(c, orvikasr::core_attention::flash_attn(c, Qh, Kv, Vv, mask16, 1.0f, GGML_PREC_F32), s,
                             n_tokens);
    } else {
      ggml_tensor* KQ = ggml_soft_max_ext(c, ggml_mul_mat(c, Kv, Qh), mask, 1.0f, 0.0f);
      ggml_tensor* Vv = ggml_view_3d(c, kv.v, n_kv, hd, h, kv.size * el, kv.size * hd * el, layer_off);
      attn = ggml_mul_mat(c, Vv, KQ);
      attn = ggml_reshape_2d(c, ggml_cont(c, ggml_permute(c, attn, 0, 2, 1, 3)), s, n_tokens);
    }
    ggml_tensor* y = ggml_add(c, lin(c, l.attn_out_w, l.attn_out_b, attn), x);

    ggml_tensor* cn = norm(c, y, l.cross_ln_w, l.cross_ln_b, eps);
    // Unlike the self-attention queries, Qc is left unscaled. The cached cross keys already hold
    // one factor kq, and the other is passed as the scale of each attention call below.
    ggml_tensor* Qc =
        ggml_permute(c, ggml_reshape_3d(c, lin(c, l.cross_q_w, l.cross_q_b, cn), hd, h, n_tokens), 0, 2, 1, 3);
    ggml_tensor* cattn = nullptr;
    if (fa) {
      const size_t off = static_cast<size_t>(il) * s * P * elc;
      ggml_tensor* Kc = ggml_view_3d(c, state.kv_cross.k, hd, n_ctx, h, elc * s, elc * hd, off);
      ggml_tensor* Vc = ggml_view_3d(c, state.kv_cross.v, hd, n_ctx, h, elc * s, elc * hd, off);
      // A step's few queries against the window's frames: the engine's node
      // where the cache is on the host.
      if (core_gemm::plain_host_weight(l.cross_q_w) && core_attention::step_attention_applies(Qc, Kc, Vc)) {
        cattn = core_attention::step_attention(c, Qc, Kc, Vc, kq);
      } else {
        cattn = ggml_reshape_2d(c, orvikasr::core_attention::flash_attn(c, Qc, Kc, Vc, nullptr, kq, GGML_PREC_F32), s,
                                n_tokens);
      }
    } else {
      // The plain layout packs layers n_ctx rows apart, with no padding to P, just as
      // build_cross_graph wrote them.
      const size_t off = static_cast<size_t>(il) * s * n_ctx * elc;
      ggml_tensor* Kc = ggml_view_3d(c, state.kv_cross.k, hd, n_ctx, h, elc * s, elc * hd, off);
      ggml_tensor* Vc = ggml_view_3d(c, state.kv_cross.v, n_ctx, hd, h, elc * n_ctx, elc * n_ctx * hd, off);
      ggml_tensor* KQ = ggml_soft_max_ext(c, ggml_mul_mat(c, Kc, Qc), nullptr, kq, 0.0f);
      cattn = ggml_mul_mat(c, Vc, KQ);
      cattn = ggml_reshape_2d(c, ggml_cont(c, ggml_permute(c, cattn, 0, 2, 1, 3)), s, n_tokens);
    }
    // A layer without an entry, or with a null one, contributes no alignment heads and adds no
    // nodes for them.
    ggml_tensor* hmask = save_alignment && static_cast<size_t>(il) < state.aheads_masks.size()
                             ? state.aheads_masks[static_cast<size_t>(il)]
                             : nullptr;
    if (hmask != nullptr) {
      // The cross-attention weights of this layer's alignment heads.
      const size_t off = static_cast<size_t>(il) * s * (fa ? P : n_ctx) * elc;
      // The weights are computed afresh from the cached keys, because the flash paths hand back
      // attended values and not the weights themselves. Keys have the same row layout in both
      // modes; only the layer offset differs.
      ggml_tensor* Kc = ggml_view_3d(c, state.kv_cross.k, hd, n_ctx, h, elc * s, elc * hd, off);
      ggml_tensor* w = ggml_soft_max_ext(c, ggml_mul_mat(c, Kc, Qc), nullptr, kq, 0.0f);  // [n_ctx, tokens, h]
      w = ggml_cont(c, ggml_permute(c, w, 1, 2, 0, 3));                                   // [h, n_ctx, tokens]
      // The heads were moved to the first dimension so that this product combines them: each row
      // of hmask gives one output. With h = 3, a row of 0, 1, 0 would pick out the middle head.
      w = ggml_mul_mat(c, hmask, ggml_reshape_2d(c, w, h, static_cast<int64_t>(n_ctx) * n_tokens));
      w = ggml_reshape_3d(c, w, hmask->ne[1], n_ctx, n_tokens);  // [sel, n_ctx, tokens]
      w = ggml_cont(c, ggml_permute(c, w, 2, 1, 0, 3));          // [tokens, n_ctx, sel]
      // Layers are joined along the third dimension in layer order, so that dimension counts the
      // selected outputs of the layers handled so far.
      aheads = aheads == nullptr ? w : ggml_concat(c, aheads, w, 2);
    }
    ggml_tensor* z = ggml_add(c, lin(c, l.cross_out_w, l.cross_out_b, cattn), y);
    ggml_tensor* mm = norm(c, z, l.mlp_ln_w, l.mlp_ln_b, eps);
    x = ggml_add(c, lin(c, l.mlp2_w, l.mlp2_b, gelu(c, lin(c, l.mlp0_w, l.mlp0_b, mm), l.mlp0_w)), z);
  }
  x = norm(c, x, m.d_ln_w, m.d_ln_b, eps);
  // The token embedding doubles as the output projection, giving one row of n_vocab scores per
  // token.
  ggml_tensor* logits = core_gemm::mul_mat(c, m.d_te, x);
  if (aheads != nullptr) {
    ggml_set_name(aheads, "aheads_cross_QKs");
    ggml_set_output(aheads);
    // The alignment output is expanded before the logits so that the logits remain the last node
    // of the graph; run_decoder fetches them as node -1.
    ggml_build_forward_expand(gf, aheads);
  }
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  return gf;
}

// Encodes one window starting at mel frame mel_offset: the three graphs run in turn, each handing
// over through a store in the state. False means an allocation or a pass failed, the mel bins do
// not match the model, or the abort check fired. That check is consulted once, at the end, so an
// aborted window has still been computed and counted.
bool run_encoder(whisper_context& wctx, whisper_state& state, int mel_offset, int n_threads, AbortCheck abort) {
  const int64_t t0 = ggml_time_us();
  const Dims& hp = wctx.model.hparams;
  const int n_ctx = n_audio_ctx_of(wctx, state);
  {
    ggml_cgraph* gf = build_conv_graph(wctx, state);
    if (!orvikasr::core_sched::alloc_graph(state.sched_conv.sched.get(), gf)) return false;
    ggml_tensor* mel = ggml_graph_get_tensor(gf, "mel");
    if (state.mel.n_mel != hp.n_mels) return false;
    const int n_cols = 2 * n_ctx;
    // Starting from zeros pads a window that runs past the audio. With n_ctx = 1500, 1000 frames
    // available and an offset of 800, frames 800 to 999 land in columns 0 to 199 and the other
    // 2800 columns stay zero. An offset at or past the end copies nothing.
    state.inp_mel.assign(static_cast<size_t>(n_cols) * hp.n_mels, 0.0f);
    const int i0 = std::min(mel_offset, state.mel.n_len);
    const int i1 = std::min(state.mel.n_len, mel_offset + n_cols);
    for (int k = 0; k < hp.n_mels; ++k) {
      for (int i = i0; i < i1; ++i) {
        state.inp_mel[static_cast<size_t>(k) * n_cols + (i - i0)] =
            state.mel.data[static_cast<size_t>(k) * state.mel.n_len + i];
      }
    }
    // Inputs can be set only after alloc_graph, because until then the tensor has no memory behind
    // it.
    ggml_backend_tensor_set(mel, state.inp_mel.data(), 0, ggml_nbytes(mel));
    if (!compute_graph(state.sched_conv.sched.get(), gf, n_threads, core_threads::kEncodeFloor)) return false;
  }
  {
    ggml_cgraph* gf = build_encoder_graph(wctx, state);
    if (!orvikasr::core_sched::alloc_graph(state.sched_encode.sched.get(), gf)) return false;
    if (!compute_graph(state.sched_encode.sched.get(), gf, n_threads, core_threads::kEncodeFloor)) return false;
  }
  {
    ggml_cgraph* gf = build_cross_graph(wctx, state);
    if (!orvikasr::core_sched::alloc_graph(state.sched_cross.sched.get(), gf)) return false;
    if (!compute_graph(state.sched_cross.sched.get(), gf, n_threads, core_threads::kEncodeFloor)) return false;
  }
  state.t_encode_us += ggml_time_us() - t0;
  state.n_encode++;
  return !abort.aborted();
}

// Finds n_tokens free neighbouring cells, searching from cache.head and wrapping once the end is
// too near, then claims them for the batch. On success head is the first claimed cell and stays
// there; the next search steps past it. On failure no cell is claimed, though head may have moved.
bool kv_cache_find_slot(KvCache& cache, const Batch& batch) {
  const uint32_t n_ctx = cache.size;
  const uint32_t n_tokens = static_cast<uint32_t>(batch.n_tokens);
  // This check also keeps the loop finite: a batch larger than the cache would fail to fit even at
  // head 0, and the wrap branch would repeat forever.
  if (n_tokens > n_ctx) {
    log(kError, "%s: n_tokens=%d > n_ctx=%d\n", "whisper_kv_cache_find_slot", static_cast<int>(n_tokens),
        static_cast<int>(n_ctx));
    return false;
  }
  uint32_t n_tested = 0;
  for (;;) {
    // The run may not straddle the end. With 448 cells, head 446 and 4 tokens, the last 2 cells
    // are counted as tested and the search resumes at 0.
    if (cache.head + n_tokens > n_ctx) {
      n_tested += n_ctx - cache.head;
      cache.head = 0;
      continue;
    }
    bool found = true;
    for (uint32_t i = 0; i < n_tokens; ++i) {
      // A position of 0 or more marks a cell in use. No run containing it can work, so the search
      // jumps straight behind it.
      if (cache.cells[cache.head + i].pos >= 0) {
        found = false;
        cache.head += i + 1;
        n_tested += i + 1;
        break;
      }
    }
    if (found) break;
    if (n_tested >= n_ctx) return false;
  }
  for (uint32_t i = 0; i < n_tokens; ++i) {
    KvCell& cell = cache.cells[cache.head + i];
    cell.pos = batch.pos[i];
    for (int j = 0; j < batch.n_seq_id[i]; ++j) cell.seq_id.insert(batch.seq_id[i][static_cast<size_t>(j)]);
  }
  return true;
}

// Takes sequence seq_id, or every sequence if it is negative, out of the cells at position p0 and
// later. A cell is freed only when no sequence is left in it. The stored keys and values are not
// touched; a freed cell is hidden by the mask until it is written again.
void kv_cache_remove_from(KvCache& cache, int32_t seq_id, int32_t p0) {
  // Besides meaning "from the start", raising p0 to 0 makes the position test below skip free
  // cells, whose position is -1.
  if (p0 < 0) p0 = 0;
  uint32_t new_head = cache.size;
  for (uint32_t i = 0; i < cache.size; ++i) {
    KvCell& cell = cache.cells[i];
    if (cell.pos < p0) continue;
    if (seq_id < 0) {
      cell.seq_id.clear();
    } else if (cell.seq_id.count(seq_id) != 0) {
      cell.seq_id.erase(seq_id);
    } else {
      continue;
    }
    if (cell.seq_id.empty()) {
      cell.pos = -1;
      if (new_head == cache.size) new_head = i;
    }
  }
  // The next search starts at the lowest freed cell. If cells 0 to 9 hold positions 0 to 9 of one
  // sequence, removing from position 4 frees cells 4 to 9 and sets head to 4. If nothing was
  // freed, head stays put.
  if (new_head != cache.size) cache.head = new_head;
}

// Runs the batch through the decoder: claim cells, size the visible cache, build and allocate the
// graph, fill the inputs, compute, then copy out logits and alignment weights. The slot search
// must come first, because the graph's write position and the mask both depend on the cells it
// claims.
bool run_decoder(whisper_context& wctx, whisper_state& state, const Batch& batch, int n_threads, bool save_alignment,
                 AbortCheck abort) {
  const int64_t t0 = ggml_time_us();
  const Dims& hp = wctx.model.hparams;
  const int n_vocab = hp.n_vocab;
  const int n_tokens = batch.n_tokens;
  KvCache& kv = state.kv_self;
  if (!kv_cache_find_slot(kv, batch)) return false;
  const uint32_t pad = wctx.params.use_gpu && wctx.params.flash_attn ? 32 : 1;
  uint32_t used = 1;
  for (uint32_t i = kv.size; i > 0; --i) {
    const KvCell& cell = kv.cells[i - 1];
    if (cell.pos >= 0 && !cell.seq_id.empty()) {
      used = i;
      break;
    }
  }
  // used is one past the highest occupied cell, and attention covers the cache up to there,
  // rounded up to pad. With used = 45, a pad of 32 gives 76 / 32 * 32 = 64 and a pad of 1 gives
  // 45. The cap matters when the cache size is not a multiple of pad.
  kv.n = std::min(kv.size, std::max(pad, (used + pad - 1) / pad * pad));
  ggml_cgraph* gf = build_decoder_graph(wctx, state, batch, save_alignment, false);
  if (!orvikasr::core_sched::alloc_graph(state.sched_decode.sched.get(), gf)) return false;
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "embd"), batch.token.data(), 0,
                          static_cast<size_t>(n_tokens) * sizeof(int32_t));
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "position"), batch.pos.data(), 0,
                          static_cast<size_t>(n_tokens) * sizeof(int32_t));
  const int n_kv = static_cast<int>(kv.n);
  state.inp_mask.assign(static_cast<size_t>(n_kv) * n_tokens, 0.0f);
  for (int j = 0; j < n_tokens; ++j) {
    const int32_t seq = batch.seq_id[static_cast<size_t>(j)][0];
    const int32_t pos = batch.pos[static_cast<size_t>(j)];
    for (int i = 0; i < n_kv; ++i) {
      const KvCell& cell = kv.cells[static_cast<size_t>(i)];
      // A token sees a cell only if the cell belongs to its first sequence and is not at a later
      // position. This also makes the batch causal within itself: the token at position 5 cannot
      // see the one at 6. Free cells, including those added by the rounding, have no sequence and
      // are hidden too.
      if (cell.seq_id.count(seq) == 0 || cell.pos > pos) {
        state.inp_mask[static_cast<size_t>(j) * n_kv + i] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "KQ_mask"), state.inp_mask.data(), 0,
                          state.inp_mask.size() * sizeof(float));
  ggml_tensor* logits = ggml_graph_node(gf, -1);
  ggml_tensor* aheads = save_alignment ? ggml_graph_get_tensor(gf, "aheads_cross_QKs") : nullptr;
  // Cleared before the pass, so that a failed pass, or one without alignment, does not leave older
  // weights marked as current.
  state.aheads_saved = false;
  // The scheduler's reset keeps its buffers, so the logits stay readable.
  if (!compute_graph(state.sched_decode.sched.get(), gf, n_threads, core_threads::pass_floor(n_tokens))) return false;
  if (aheads != nullptr) {
    state.aheads_cross_QKs_data.resize(static_cast<size_t>(ggml_nelements(aheads)));
    ggml_backend_tensor_get(aheads, state.aheads_cross_QKs_data.data(), 0, ggml_nbytes(aheads));
    for (int k = 0; k < 3; ++k) state.aheads_ne[k] = aheads->ne[k];
    state.aheads_saved = true;
  }
  // resize does not clear what is already there, so rows not requested may keep values from an
  // earlier pass. logits_last_at records the start of the last row that was really fetched.
  state.logits.resize(static_cast<size_t>(n_vocab) * n_tokens);
  state.logits_last_at = 0;
  for (int i = 0; i < n_tokens; ++i) {
    if (batch.logits[static_cast<size_t>(i)] == 0) continue;
    state.logits_last_at = static_cast<size_t>(i) * n_vocab;
    ggml_backend_tensor_get(logits, state.logits.data() + static_cast<size_t>(i) * n_vocab,
                            static_cast<size_t>(i) * n_vocab * sizeof(float),
                            static_cast<size_t>(n_vocab) * sizeof(float));
  }
  // The pass is booked by size: single tokens, batches of 2 to 15, and prompts of 16 or more. The
  // latter two counters add up tokens, not calls.
  if (n_tokens == 1) {
    state.t_decode_us += ggml_time_us() - t0;
    state.n_decode++;
  } else if (n_tokens < 16) {
    state.t_batchd_us += ggml_time_us() - t0;
    state.n_batchd += n_tokens;
  } else {
    state.t_prompt_us += ggml_time_us() - t0;
    state.n_prompt += n_tokens;
  }
  return !abort.aborted();
}

}  // namespace whisper_detail

extern "C" {

// C entry point over run_encoder: 0 on success, -1 otherwise. Exceptions are turned into a return
// code here, since they must not pass into callers written in C.
int whisper_encode_with_state(whisper_context* ctx, whisper_state* state, int offset, int n_threads) {
  if (ctx == nullptr || state == nullptr) return -1;
  try {
    if (!whisper_detail::run_encoder(*ctx, *state, offset, n_threads)) {
      log(whisper_detail::kError, "%s: failed to eval\n", "whisper_encode_with_state");
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", "whisper_encode_with_state", e.what());
    return -1;
  }
}

// Decodes tokens at positions n_past onwards in sequence 0, asking for logits of the last token
// only. A null tokens pointer means the ids already in state->batch are used. Returns 0 on success
// and 1 on any failure.
int whisper_decode_with_state(whisper_context* ctx, whisper_state* state, const whisper_token* tokens, int n_tokens,
                              int n_past, int n_threads) {
  if (ctx == nullptr || state == nullptr) return 1;
  const int n_text_ctx = ctx->model.hparams.n_text_ctx;
  if (n_tokens < 1 || n_tokens > n_text_ctx || n_past < 0) {
    log(whisper_detail::kError, "%s: n_tokens=%d outside 1..%d\n", "whisper_decode_with_state", n_tokens, n_text_ctx);
    return 1;
  }
  try {
    whisper_detail::Batch& b = state->batch;
    b.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
      if (tokens != nullptr) b.token[static_cast<size_t>(i)] = tokens[i];
      b.pos[static_cast<size_t>(i)] = n_past + i;
      b.n_seq_id[static_cast<size_t>(i)] = 1;
      b.seq_id[static_cast<size_t>(i)][0] = 0;
      b.logits[static_cast<size_t>(i)] = 0;
    }
    b.logits[static_cast<size_t>(n_tokens - 1)] = 1;
    // Tokens and positions index rows of the embedding tables, so they are checked before the
    // graph runs. The check also precedes any change to the cache, so a rejected call leaves the
    // cached sequence intact.
    for (int i = 0; i < n_tokens; ++i) {
      if (b.token[static_cast<size_t>(i)] < 0 || b.token[static_cast<size_t>(i)] >= ctx->model.hparams.n_vocab ||
          b.pos[static_cast<size_t>(i)] >= n_text_ctx) {
        log(whisper_detail::kError, "%s: token or position out of range\n", "whisper_decode_with_state");
        return 1;
      }
    }
    // Drops what sequence 0 held from n_past on, so decoding again from an earlier position
    // replaces the old continuation. With n_past = 0 the whole sequence goes.
    kv_cache_remove_from(state->kv_self, 0, n_past);
    if (!whisper_detail::run_decoder(*ctx, *state, b, n_threads, false)) {
      log(whisper_detail::kError, "%s: failed to eval\n", "whisper_decode_with_state");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", "whisper_decode_with_state", e.what());
    return 1;
  }
}

// The row of the last token whose logits the last decoder pass returned:
// after a pass over several tokens the rows before it hold no logits.
float* whisper_get_logits_from_state(whisper_state* state) {
  if (state == nullptr || state->logits.empty()) return nullptr;
  return state->logits.data() + (state->logits_last_at < state->logits.size() ? state->logits_last_at : 0);
}

// Encodes the window at offset_ms, decodes the start token alone and compares the scores of the
// language tokens. Returns the best language id, or a negative code: -1 or -2 for bad arguments,
// -6 for encoding, -7 for decoding or no usable language. It overwrites the state's encoder
// output, sequence 0 of the cache and the first decoder's logits_id.
int whisper_lang_auto_detect_with_state(whisper_context* ctx, whisper_state* state, int offset_ms, int n_threads,
                                        float* lang_probs) {
  const char* tag = "whisper_lang_auto_detect_with_state";
  if (ctx == nullptr || state == nullptr) return -1;
  // One mel frame stands for 10 ms, so 1230 ms becomes frame 123.
  const int seek = offset_ms / 10;
  if (seek < 0) {
    log(whisper_detail::kError, "%s: offset %dms is before the start of the audio\n", tag, offset_ms);
    return -1;
  }
  if (seek >= state->mel.n_len) {
    log(whisper_detail::kError, "%s: offset %dms is past the end of the audio (%dms)\n", tag, offset_ms,
        state->mel.n_len * 10);
    return -2;
  }
  if (whisper_encode_with_state(ctx, state, seek, n_threads) != 0) {
    log(whisper_detail::kError, "%s: failed to encode\n", tag);
    return -6;
  }
  const whisper_token sot = ctx->vocab.token_sot;
  if (whisper_decode_with_state(ctx, state, &sot, 1, 0, n_threads) != 0) {
    log(whisper_detail::kError, "%s: failed to decode\n", tag);
    return -7;
  }
  auto& pairs = state->decoders[0].logits_id;
  pairs.clear();
  const int n_vocab = ctx->model.hparams.n_vocab;
  for (const auto& kv : whisper_detail::language_table()) {
    // Language tokens follow the start token directly, so language id 0 is sot + 1. Ids beyond the
    // model's vocabulary are skipped. Indexing state->logits from 0 works because the pass had a
    // single token and so a single row.
    const int id = sot + 1 + kv.second.id;
    if (id >= n_vocab) continue;
    pairs.emplace_back(state->logits[static_cast<size_t>(id)], kv.second.id);
  }
  if (pairs.empty()) return -7;
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const double top = pairs.front().first;
  double sum = 0.0;
  for (auto& p : pairs) {
    // A softmax over the languages alone. Subtracting the top score first makes the largest term
    // exp(0) = 1, so nothing can overflow. Scores of 12 and 10 become 1 and 0.135, and after
    // division by 1.135 about 0.88 and 0.12.
    p.first = std::exp(p.first - top);
    sum += p.first;
  }
  for (auto& p : pairs) p.first /= sum;
  if (lang_probs != nullptr) {
    // lang_probs must have room for whisper_lang_max_id() + 1 values. Clearing them first leaves 0
    // for languages the vocabulary does not cover.
    for (int i = 0; i <= whisper_lang_max_id(); ++i) lang_probs[i] = 0.0f;
    for (const auto& p : pairs) lang_probs[p.second] = static_cast<float>(p.first);
  }
  return pairs.front().second;
}

}  // extern "C"

}  // namespace orvikasr
