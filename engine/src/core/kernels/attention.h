// Attention graph builders shared by the decoder families: one self-attention
// layer with KV-cache write and grouped-query expansion, a plain attention
// function, and the cache write alone.
//
// Everything here only adds ggml nodes; nothing runs until the caller computes
// the graph. Tensor shapes are in ggml order (first dimension fastest). The
// cache layout is that of core_kv_cache.h.
//
// Switches: ORVIKASR_KV_READ_F32 and ORVIKASR_CORE_ATTN_EAGER_F32 are read once
// per process on the first layer built; ORVIKASR_CORE_ATTN_DUMP_FA_LAYER is
// read on every build and makes that layer add named "DBG_*" output tensors.
//
// Contract violations (a mask whose first dimension is not the attended
// length, a quantized cache written without row indices) abort through ggml's
// assertion.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orvikasr {

namespace core_attention {

struct KvAttnParams {
  int32_t n_heads = 0;     // query heads
  int32_t n_kv_heads = 0;  // key/value heads
  int32_t head_dim = 0;
  int32_t n_kv_groups = 1;  // query heads per key/value head
  int32_t n_ctx_orig = 0;   // context length RoPE scaling is based on
  float rope_theta = 0.0f;  // RoPE only when > 0
  float rope_beta_fast = 32.0f;
  float rope_beta_slow = 1.0f;
  float attn_scale = 1.0f;  // normally 1/sqrt(head_dim)
  float norm_eps = 1e-6f;   // RMS norms of Q, K and V
  int32_t gqa_mode = 0;     // 0: expand K/V to all heads; 1: the same (no extra copy); 2: no expansion
  int32_t rope_mode = 0;    // ggml RoPE mode
  int32_t n_rot = 0;        // rotated dimensions; < 1 means head_dim
  bool v_norm = false;      // RMS-normalise V (no weight)
  ggml_tensor* rope_freq_factors = nullptr;
  bool kv_read_f32 = false;    // always read the cache as F32
  bool eager_default = false;  // explicit softmax path when ORVIKASR_CORE_ATTN_EAGER_F32 is unset
  // The mask is causal: each of the T queries (the last T of the Lk cached
  // rows) sees the rows up to its own and none after, so the fused prefill
  // node reads no key a query does not see.
  bool causal = false;
  // Attend to the rows layer `il` of the cache already holds (a layer that
  // shares an earlier layer's keys and values): only the queries are
  // projected, nothing is written, wk and wv may be null.
  bool read_only = false;
  // Precision of ggml's fused attention operation (the explicit path and
  // the CPU prefill node compute in F32 whatever this says, the node on
  // BF16 pairs where the layer's output weight is 8-bit: bf16_products).
  ggml_prec prec = GGML_PREC_DEFAULT;
  // The rotation's table at the layer's positions (core_norms::rope_table),
  // built once for every layer of a graph, or null: where the heads have
  // norms, the layer uses it if it serves its rotation, else builds one.
  ggml_tensor* rope_table = nullptr;
  // Applied to the joined heads before the output projection (null: none).
  ggml_tensor* (*before_out)(ggml_context* ctx, ggml_tensor* heads) = nullptr;
};

// Optional biases of the bias form of `kv_self_attn`.
struct QkvBiases {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* qkv = nullptr;  // of the fused QKV product
};

// -1: ORVIKASR_CORE_ATTN_EAGER_F32 unset or empty; 0: exactly "0"; 1: other.
int eager_f32_enabled();

// True when the explicit (mul_mat + softmax) path is taken for switch state
// `eager` (as from eager_f32_enabled) and the family's default.
bool use_explicit_path(int eager, bool eager_default);

// One self-attention layer over x [n_embd, T]: projections (fused `wqkv` when
// given, else wq, wk, wv), optional Q/K RMS norms with weights, RoPE at
// `positions` (I32 [T]), cache write at n_past (or at `row_idx` rows), read of
// Lk = (lk_override >= 1 ? lk_override : n_past + T) cached rows, attention
// with `causal_mask` ([Lk, T], F16 on the fused path; may be null) and the
// output projection. Returns [n_embd_out, T]. The cache writes are added to
// `gf`.
ggml_tensor* kv_self_attn(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* wq, ggml_tensor* wk,
                          ggml_tensor* wv, ggml_tensor* wo, ggml_tensor* positions, ggml_tensor* causal_mask,
                          ggml_tensor* kv_k, ggml_tensor* kv_v, int il, int n_past, const KvAttnParams& params,
                          ggml_tensor* wqkv = nullptr, int32_t lk_override = 0, ggml_tensor* row_idx = nullptr,
                          ggml_tensor* q_norm_w = nullptr, ggml_tensor* k_norm_w = nullptr);

// The same with biases in place of the norm weights.
ggml_tensor* kv_self_attn(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* wq, ggml_tensor* wk,
                          ggml_tensor* wv, ggml_tensor* wo, ggml_tensor* positions, ggml_tensor* causal_mask,
                          ggml_tensor* kv_k, ggml_tensor* kv_v, int il, int n_past, const KvAttnParams& params,
                          ggml_tensor* wqkv, int32_t lk_override, ggml_tensor* row_idx, const QkvBiases& biases);

// ggml's fused attention kernel, ggml_flash_attn_ext(ctx, q, k, v, mask,
// scale, 0, 0) at precision `prec`, with the same result, [dv, H, T, ne3]
// (q [d, T, H, ne3], k and v [d, Lk, Hkv, ne3], mask F16 or null). On the
// CPU ggml cuts the keys of a single query (a decoder's step) into one
// share per thread and sums the shares in thread order, so a step's bits
// would change with the thread count. A single query goes to the kernel as
// planes of key/value heads instead (the same values through views; with
// one key/value head, as two identical queries), which it attends one head
// per thread over all keys. Every graph of the engine takes the kernel
// through this function.
ggml_tensor* flash_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                        float scale, ggml_prec prec = GGML_PREC_DEFAULT);

// A fused attention node without a mask whose scale, bias, soft cap and
// precision are the first four words of a flash_attn node's op params: for
// an executor that computes such a node's planes of key/value heads apart
// (core_busy), each on one thread.
ggml_tensor* flash_attn_with_params(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    const int32_t (&params)[4]);

// Plain attention of q [d, T, H] over k, v [d, Lk, Hkv] with an optional mask
// [Lk, T] (any float type; converted as needed). Returns out reshaped to
// [ne0, ne1]. use_flash selects ggml's fused kernel at F32 precision.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int64_t ne0,
                    int64_t ne1, bool use_flash, float scale);

// Full self-attention of an encoder layer: q, k, v are the projections
// [n_heads * head_dim, N] (F32, contiguous rows), mask [N, N] or null. Returns
// [n_heads * head_dim, N]. With use_flash the heads are attended in place by
// ggml's fused kernel (no head-major copies, no N x N score matrix); without
// it, by batched score and value products with a softmax between them.
ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, int64_t head_dim, int64_t n_heads, float scale, bool use_flash);

// The same attention as one CPU node over all heads (core_encoder_attention):
// q, k, v F32 rows of width head_dim * n_heads (any row stride, so views of a
// fused projection serve), k and v of the same length, mask null or F32/F16
// [len(k), >= len(q)]. Tiles of (head, query rows) run a single-threaded
// sgemm each on ggml's threads, with the softmax in F32 between them; the
// result is the same on any number of threads. Returns [head_dim * n_heads,
// len(q)]. For graphs that run on the CPU backend. With `causal` query i
// (of the last len(q) key frames) sees only the keys up to its own frame,
// and a tile reads only the keys its last query sees.
bool fused_encoder_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                     const ggml_tensor* mask, int64_t head_dim, int64_t n_heads);
ggml_tensor* fused_encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, int64_t head_dim, int64_t n_heads, float scale,
                                     bool causal = false);

// The same node over head views: q [head_dim, len(q), heads] F32, k and v
// [head_dim, len(k), kv_heads] F32 or F16 (heads a multiple of kv_heads;
// query head h reads key/value head h / (heads / kv_heads), as ggml's fused
// kernel does), any strides with contiguous elements; mask as above.
// Returns [head_dim * heads, len(q)], the layout of ggml's fused kernel.
// With `causal` query i (of the last len(q) key frames) sees only the keys
// up to its own frame (as a causal mask says), and a tile reads only the
// keys its last query sees.
bool fused_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask);
ggml_tensor* fused_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool causal = false);

// The same node with the relative-position term of the conformer encoders:
// the score of query i and key j gains scale * q_pos[i] . pos[n_q - 1 - i + j]
// (n_q queries, the last n_q of the keys' frames), formed per tile by one
// more sgemm over the band of position rows the tile's queries see. q_pos is
// shaped as q, pos [head_dim, 2 len(k) - 1, heads] F32 (any strides with
// contiguous elements); every query head has its own key/value head. With
// left and right >= 0 each query sees only the keys from `left` frames
// before its own to `right` after it, and a tile reads only its block's
// keys (the windowed form without its band copies).
//
// The conformers' queries are one projection plus a bias per term: with
// `biases`, the keys' term reads q + biases.u and the position term q_pos +
// biases.v (each [head_dim * heads] F32, contiguous, or null), added as a
// tile reads its rows, the bits of adding them in nodes of their own.
struct QueryBiases {
  ggml_tensor* u = nullptr;
  ggml_tensor* v = nullptr;
};
bool fused_rel_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                 const ggml_tensor* mask, const ggml_tensor* q_pos, const ggml_tensor* pos);
bool query_biases_apply(const ggml_tensor* q, const QueryBiases& biases);
ggml_tensor* fused_rel_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                 ggml_tensor* q_pos, ggml_tensor* pos, float scale, int32_t left = -1,
                                 int32_t right = -1, const QueryBiases& biases = {});

// The same without a mask, by chunks: the keys' frames fall into chunks of
// `chunk` frames (chunk >= 1), and a query sees the keys of its own frame's
// chunk and of the `chunks_left` (>= 0) chunks before it, the attention
// context of a streaming encoder over a whole input. A tile reads only its
// chunks' keys.
ggml_tensor* fused_rel_attention_chunked(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* q_pos, ggml_tensor* pos, float scale, int32_t chunk,
                                         int32_t chunks_left, const QueryBiases& biases = {});

// Lets a node of the three above (null or another node: nothing) take its
// two products, and the position term's, on BF16 pairs where the machine
// has AVX-512 BF16 (core_bf16): the queries, keys, values and the softmax's
// weights rounded to 8 bits of mantissa, every sum in F32, the result the
// same on any number of threads. For layers whose weights are 8-bit, whose
// own products round the activations coarser. The node takes them where
// they outrun its F32 products at its head width
// (core_bf16::pairs_outrun_f32); kAlways takes them wherever the machine
// has them (the pair form's own checks and benchmarks).
enum class Bf16Pairs : int32_t { kWhereFaster = 1, kAlways = 2 };
void bf16_products(ggml_tensor* attention, Bf16Pairs when = Bf16Pairs::kWhereFaster);

// True when `attention` (such a node) runs its products on BF16 pairs in
// this process.
bool takes_bf16_products(const ggml_tensor* attention);

// The attention of a decoder step's queries over a long cache, one CPU
// node: q [head_dim, T, heads] F32 (T at most 8), k and v [head_dim,
// len(k), kv_heads] F32 in host memory (heads a multiple of kv_heads, query
// head h reading key/value head h / (heads / kv_heads)), any strides with
// contiguous elements, head_dim a multiple of 8, no mask; the machine has
// AVX2 and FMA. Softmax(scale q . k) v in F32 as ggml's fused kernel forms
// it, up to F32 rounding, [head_dim * heads, T] (that kernel's layout). A
// cache of up to 256 keys makes one node, each query and head attended over
// all keys on one thread; a longer one a node of blocks of 256 keys, a task
// each (a query and head's rows and sums over a block), and a second node
// that adds each query and head's blocks up in their order, so that a step
// shares out among its threads, or a busy machine's, in pieces much shorter
// than a head. Either way the same bits on any number of threads, and on
// AVX2 and AVX-512 machines alike.
// ORVIKASR_CORE_STEP_ATTENTION=0 (read once) turns the node off.
bool step_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v);
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

// A step attention node's work as tasks for an executor of its own (one
// task a query and head, or a query, head and block of keys): where each
// task reads (strides in floats) and where its out_floats() values go in
// the node's output.
struct StepTasks {
  const float* q = nullptr;
  int64_t q_row = 0, q_head = 0;
  const float* k = nullptr;
  const float* v = nullptr;
  int64_t k_row = 0, v_row = 0, k_head = 0, v_head = 0;
  int64_t d = 0, queries = 0, heads = 0, group = 1, keys = 0;
  int64_t out_row = 0;  // floats between the output rows of two queries
  int64_t blocks = 1;   // blocks of keys (more than one: a blocks node)
  float scale = 0;
  int64_t tasks() const { return queries * heads * blocks; }
  int64_t out_floats() const { return blocks > 1 ? d + 2 : d; }
  int64_t out_at(int64_t task) const {
    return blocks > 1 ? task * (d + 2) : (task / heads) * out_row + (task % heads) * d;
  }
};
// True when `node` is a node step_attention made; `out` then describes its
// tasks as its sources lie now.
bool step_tasks_of(const ggml_tensor* node, StepTasks& out);
// True when `node` is the second node of a step attention over blocks,
// which adds the blocks' sums up: it writes its own tensor alone, from the
// values of its one source alone, so that computing it again from a copy
// of them gives its bits.
bool step_sum_of(const ggml_tensor* node);
// Task `task` of `s` into out[0, d), the values the node itself gives it.
// Only where step_tasks_of held.
void step_task(const StepTasks& s, int64_t task, float* out);

}  // namespace core_attention

// Writes new K and V rows [head_dim, n_tokens, n_kv_heads] of layer `il` into
// the caches: at rows `indices` (required when either cache is quantized) or,
// without indices, by copy at row n_past. Both writes are added to `gf`.
// Returns true when the row-index path was taken.
bool kv_cache_write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* k_new, ggml_tensor* v_new, ggml_tensor* k_cache,
                    ggml_tensor* v_cache, int32_t il, int32_t n_past, int32_t n_tokens, ggml_tensor* indices);

}  // namespace orvikasr
