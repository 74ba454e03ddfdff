// Encoder-only text transformers as graph pieces, shared by the BERT text
// encoder, the punctuation restorers and the description encoders:
//
// - the post-norm form with absolute positions (BERT, RoBERTa): summed
//   token, position and type embeddings under a LayerNorm, then layers of
//   biased self-attention over every position and an erf-GELU feed-forward,
//   each added to its input and normalised;
// - the pre-norm form with relative position buckets (T5): RMS norms
//   before unscaled attention with one bias table shared by every layer and
//   a gated tanh-GELU feed-forward.
//
// Tensors are [width, tokens] in ggml order; matrices are stored [in, out].
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/files/loader_frame.h"
#include "ggml.h"

namespace orvikasr::core_text_encoder {

// y = W x + b (b may be null), through core_gemm's product node where it
// applies (8-bit products for Q8_0 weights, the bias added in the tiles).
ggml_tensor* linear(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// LayerNorm over the first dimension, then times w plus b (either may be null).
ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// The residual sum and the LayerNorm after it as one CPU node, for the
// post-norm layers of a packed cross-encoder batch (thousands of rows): one
// pass over the rows in place of ggml's four (the sum, the normalisation,
// the weight, the bias), each of which reads and writes every row once.
// Row by row: s = a + b, then (s - mean(s)) / sqrt(var(s) + eps) times w
// plus beta, the weight and the bias each applied with a rounding of their
// own as ggml's mul and add do. The mean and the variance are summed in 32
// lanes and reduced in a fixed order, so a row's result depends on that row
// alone: the same bits on any number of threads and in any batch; it
// differs from ggml's normalisation by F32 rounding only.
//
// True when the node takes these operands: a and b contiguous F32 of the
// same shape [n, rows], w and beta contiguous F32 [n] in plain host memory,
// and the machine has AVX2 and FMA.
bool add_layer_norm_applies(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* w, const ggml_tensor* beta);
// LayerNorm(a + b) * w + beta: the node where add_layer_norm_applies holds,
// ggml's add, norm, mul and add otherwise.
//
// `next` (may be null) is the weight of the product that reads the result.
// Where that product takes the 8-bit node (a Q8_0 weight, the result's
// width a multiple of 32), the node also rounds each row into the blocks
// that product reads (core_gemm_q8::quantize_rows of the result, the same
// bytes) while the row is still in cache, and the separate rounding pass
// over the rows is skipped: one read of the rows in place of two. The result
// is then a view of that node, whose memory the graph hands on once its
// readers are done, as any intermediate's: a caller that reads the rows back
// marks the node it views (its view_src) as an output too.
ggml_tensor* add_layer_norm(ggml_context* g, ggml_tensor* a, ggml_tensor* b, ggml_tensor* w, ggml_tensor* beta,
                            float eps, const ggml_tensor* next = nullptr);
// The pre-norm layers' residual step: s = a + factor x b (a power of two,
// so that the product is exact, as ggml's scale makes it; the product
// rounded apart), then LayerNorm(s) * w + beta as add_layer_norm
// normalises, one CPU node where add_layer_norm_applies holds (a and b
// [n, rows]), ggml's scale, add, norm, mul and add otherwise. With `sum`
// (may be null) *sum is s, which the node keeps beside the normalised rows
// for the layer's next residual step; `next` as for add_layer_norm.
ggml_tensor* add_scaled_layer_norm(ggml_context* g, ggml_tensor* a, ggml_tensor* b, float factor, ggml_tensor* w,
                                   ggml_tensor* beta, float eps, const ggml_tensor* next, ggml_tensor** sum);
// LayerNorm(x) * w + beta of the rows of x ([n, rows]) in add_layer_norm's
// arithmetic with the sum left out, rounding them for `next` as it does.
// Null where add_layer_norm_applies does not hold for x.
ggml_tensor* norm_rows(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* beta, float eps,
                       const ggml_tensor* next = nullptr);
// Where one pre-norm layer ends in a norm and the next begins with one: s =
// a + factor x b, *first = LayerNorm(s) * w + beta (add_scaled_layer_norm's
// rows, bit for bit), and the result LayerNorm(*first) * w2 + beta2 (as
// norm_rows normalises), rounded for `next` as add_layer_norm rounds: one
// pass over the rows in place of two and the rounding's own. *first lives in
// the node's memory behind the rest. Null where add_layer_norm_applies does
// not hold for both norms or a is not [n, rows].
ggml_tensor* add_scaled_two_norms(ggml_context* g, ggml_tensor* a, ggml_tensor* b, float factor, ggml_tensor* w,
                                  ggml_tensor* beta, ggml_tensor* w2, ggml_tensor* beta2, float eps,
                                  const ggml_tensor* next, ggml_tensor** first);
// The frame of the row nodes above for a row kernel of another block:
// `fun` over args makes rows [n, rows] F32 (args at most 8), each thread the
// rows rows_of_thread gives it, and then calls round_thread_rows over them;
// with `next`, the rows are rounded for that product as add_layer_norm
// rounds them (and the result is a view, as there). `eps` is kept for the
// kernel (row_node_eps); the node's words from the ninth on are the row
// nodes'.
ggml_tensor* rounded_rows_node(ggml_context* g, ggml_tensor** args, int n_args, ggml_custom_op_t fun, int64_t n,
                               int64_t rows, float eps, const ggml_tensor* next);
float row_node_eps(const ggml_tensor* dst);
void rows_of_thread(const ggml_tensor* dst, int64_t rows, int ith, int nth, int64_t& r0, int64_t& r1);
void round_thread_rows(ggml_tensor* dst, int ith, int64_t r0, int64_t r1);
// The rows of x ([n, rows] F32, contiguous; row r at position r) with each
// head of head_dim values rotated in NeoX halves (i, i + head_dim / 2) by
// row r of `table` (core_norms::rope_table over head_dim at the rows'
// positions), as core_norms::head_norm_rope rotates them without a norm: one
// CPU node that, with `next`, rounds the rows for that product as
// add_layer_norm does. Null where the node does not apply (no AVX2 and FMA,
// another table, n not a whole number of heads).
ggml_tensor* rotated_heads(ggml_context* g, ggml_tensor* x, ggml_tensor* table, int64_t head_dim,
                           const ggml_tensor* next = nullptr);
// x / sqrt(mean(x^2) + eps) times w (w converted to F32 when stored otherwise).
ggml_tensor* rms_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps);

// -------------------------------------------------------------- post-norm

struct PostNormLayer {
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
};

enum class Attention {
  kExplicit,  // K·Q, softmax with the scale, V
  kFused,     // one flash-attention operation (K and V in F16)
  kFusedCpu,  // the CPU node of core_attention over the projections' rows (falls back to kExplicit where it does not apply)
};

// LayerNorm(tok[ids] + pos[pos_ids] + type[type_ids]) · w + b; `pos` and
// `type` may be null. Where the tables (F32, F16, BF16 or Q8_0) and the
// norm's F32 weight and bias lie in plain host memory and the machine has
// AVX2 and FMA, one CPU node: each row gathered, summed and normalised in
// one pass (as add_layer_norm normalises), its rows split over the threads,
// in place of the gathers, sums and the normalisation's passes one after
// another; a row whose id lies outside its table reads zeros. `next` as
// for add_layer_norm.
ggml_tensor* embeddings(ggml_context* g, ggml_tensor* tok, ggml_tensor* pos, ggml_tensor* type, ggml_tensor* ids,
                        ggml_tensor* pos_ids, ggml_tensor* type_ids, ggml_tensor* norm_w, ggml_tensor* norm_b,
                        float eps, const ggml_tensor* next = nullptr);
// Multi-head self-attention over every position (or, when `causal`, over
// each position's own and earlier ones), no mask, scale 1/sqrt(head size),
// output projection with its bias. The causal form takes kFusedCpu or
// kExplicit (kFused runs as kExplicit there).
ggml_tensor* self_attention(ggml_context* g, ggml_tensor* x, const PostNormLayer& l, int64_t heads, Attention how,
                            bool causal = false);
// One layer: x = LN(x + attn(x)); x = LN(x + down(gelu_erf(up x))).
ggml_tensor* post_norm_layer(ggml_context* g, ggml_tensor* x, const PostNormLayer& l, int64_t heads, float eps,
                             Attention how);

// The embedding tensors of a post-norm encoder.
struct Embeddings {
  ggml_tensor *tok = nullptr, *pos = nullptr, *type = nullptr, *norm_w = nullptr, *norm_b = nullptr;
};

// The tensor names of a post-norm encoder file (every one required):
// "token_embd.weight" [H, vocab], "position_embd.weight" [H, positions],
// "token_types.weight" [H, types], "token_embd_norm.weight" / ".bias" [H];
// per layer "blk.N.attn_q", "attn_k", "attn_v", "attn_output" [H, H] with
// biases [H], "blk.N.ln1" (after attention) and "blk.N.ln2" (after the
// feed-forward) weights and biases [H], "blk.N.ffn_up" [H, F] with bias [F],
// "blk.N.ffn_down" [F, H] with bias [H].
const std::vector<core_frame::TensorRow<Embeddings>>& embedding_table();
const std::vector<core_frame::TensorRow<PostNormLayer>>& post_norm_layer_table();

// A matrix [in, out] (out < 0: any) or a vector [in] (out == 0); false
// after "<tag>: tensor '<name>' has shape ..., expected ...".
bool check_shape(const ggml_tensor* t, int64_t in, int64_t out, const char* tag);
// Every tensor of a bound encoder against width h and feed-forward width
// f (read from the up projection of layer 0 when f is 0, and returned).
bool check_post_norm(const Embeddings& e, const std::vector<PostNormLayer>& layers, int64_t h, int64_t& f,
                     const char* tag);

// The weights of `path` on CPU backends with `n_threads`, then the
// embeddings and `n_layers` post-norm layers bound. False after a message
// naming `setup.tag`.
bool open_post_norm(core_frame::FrameCore& frame, const core_frame::FrameSetup& setup, const char* path,
                    int32_t n_threads, uint32_t n_layers, Embeddings& emb, std::vector<PostNormLayer>& layers);

// The load a post-norm token classifier starts with: the keys of `path` by
// `keys` into `c.hp`, the vocabulary `c.hp.pieces` mapped to ids in
// `c.piece_to_id` (a repeated piece keeps its last id), then open_post_norm
// into `c.frame`, `c.emb` and `c.layers` with `c.n_threads` and
// `c.hp.n_layers`. The caller binds its heads, checks the shapes and makes
// the scheduler.
template <typename Ctx, typename HP>
bool load_post_norm(Ctx& c, const char* path, const std::vector<core_frame::KeyRow<HP>>& keys,
                    const core_frame::FrameSetup& setup) {
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta || !core_frame::read_keys(meta.get(), keys, c.hp, setup.tag)) return false;
  }
  c.piece_to_id = core_frame::last_wins(c.hp.pieces);
  return open_post_norm(c.frame, setup, path, c.n_threads, c.hp.n_layers, c.emb, c.layers);
}

// The whole post-norm encoder over n positions, with its three I32 inputs
// created (and named "inp_ids", "pos_ids", "type_ids") in `g`; the last
// layer's [H, n] states.
struct EncoderInputs {
  ggml_tensor* ids = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* types = nullptr;
  // Filled by the build, for callers that read them back (mark them as outputs).
  ggml_tensor* embedded = nullptr;          // after the embedding norm
  std::vector<ggml_tensor*> layer_outputs;  // after each layer
};
ggml_tensor* post_norm_encoder(ggml_context* g, const Embeddings& e, const std::vector<PostNormLayer>& layers,
                               int64_t n, int64_t heads, float eps, Attention how, EncoderInputs& in);

// -------------------------------------------------- pre-norm, relative bias

struct PreNormLayer {
  ggml_tensor *attn_norm = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *ffn_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
};

// The bucket of relative position r = key - query: exact below a quarter of
// the buckets, logarithmic up to max_distance, the upper half for r > 0.
int32_t relative_bucket(int32_t r, int32_t num_buckets, int32_t max_distance);
// n x n buckets, row-major by query.
std::vector<int32_t> bucket_matrix(int32_t n, int32_t num_buckets, int32_t max_distance);
// The rows of `table` ([heads, buckets]) for every (query, key) pair of
// `buckets` (I32, n * n, row-major by query), as [key, query, head].
ggml_tensor* relative_bias(ggml_context* g, ggml_tensor* table, ggml_tensor* buckets, int64_t n);
// One layer: x += o(attn(RMS(x))) with the bias added to the unscaled
// scores; x += down(gelu(gate h) * up h) with h = RMS(x).
ggml_tensor* pre_norm_layer(ggml_context* g, ggml_tensor* x, const PreNormLayer& l, ggml_tensor* bias, int64_t heads,
                            int64_t head_dim, float eps);

}  // namespace orvikasr::core_text_encoder
