// The decoder step of the attention encoder-decoder recognisers: a stack of
// pre-norm transformer layers (self-attention over a key/value cache,
// cross-attention over the encoder frames of one window, a two-layer
// feed-forward) over token embeddings with learned positions, returning the
// logits of the last new token.
//
// A family loads the tensors into a `Model` (a view: the family owns the
// weights) and checks it once at load with `check_model`. Per window it
// builds the cross cache from the encoder frames (`build_cross_cache`: the
// keys and values of every layer, F16, computed once); then `step` decodes
// one or more tokens at a time against the self cache (core_kv_cache.h,
// [head_dim, max_ctx, n_heads, n_layers], any of its element types) and the
// cross cache. With an `AttentionRecord` switched on, every single-token
// step also appends the last layer's cross-attention weights (one row of
// n_heads x n_frames, head-major), from which a family derives token times.
//
// Failures return false or an empty vector after a message on standard
// error prefixed with the runner's tag; nothing here aborts on a file's
// values once `check_model` accepted them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_tensor;

namespace orvikasr {

namespace core_busy {
class Pool;
}

namespace core_kv_cache {
struct Cache;
}
namespace core_beam_decode {
struct Config;
struct Result;
}

namespace core_xdec {

// One layer; biases may be null.
struct Layer {
  ggml_tensor* norm_sa_w = nullptr;
  ggml_tensor* norm_sa_b = nullptr;
  ggml_tensor* sa_q_w = nullptr;
  ggml_tensor* sa_q_b = nullptr;
  ggml_tensor* sa_k_w = nullptr;
  ggml_tensor* sa_k_b = nullptr;
  ggml_tensor* sa_v_w = nullptr;
  ggml_tensor* sa_v_b = nullptr;
  ggml_tensor* sa_out_w = nullptr;
  ggml_tensor* sa_out_b = nullptr;
  ggml_tensor* norm_ca_w = nullptr;
  ggml_tensor* norm_ca_b = nullptr;
  ggml_tensor* ca_q_w = nullptr;
  ggml_tensor* ca_q_b = nullptr;
  ggml_tensor* ca_k_w = nullptr;
  ggml_tensor* ca_k_b = nullptr;
  ggml_tensor* ca_v_w = nullptr;
  ggml_tensor* ca_v_b = nullptr;
  ggml_tensor* ca_out_w = nullptr;
  ggml_tensor* ca_out_b = nullptr;
  ggml_tensor* norm_ff_w = nullptr;
  ggml_tensor* norm_ff_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

// A layer tensor as a family's file names it: the member and its name after
// "<prefix><layer index>."; `optional` marks one the family may accept as
// absent.
struct LayerRole {
  ggml_tensor* Layer::*member;
  const char* suffix;
  bool optional = false;
};

// `layers` resized to `n`; layer by layer, role by role, each member from
// `get(name, optional)` (a ggml_tensor*; the family's getter says what a
// missing tensor means and reports it).
template <typename Roles, typename Get>
void bind_layers(std::vector<Layer>& layers, uint32_t n, const std::string& prefix, const Roles& roles, Get&& get) {
  layers.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string stem = prefix + std::to_string(i) + ".";
    for (const LayerRole& r : roles) layers[i].*(r.member) = get(stem + r.suffix, r.optional);
  }
}

// kSiluGated: the first projection gives 2F rows; SiLU of the second half
// gates the first half.
enum class Activation { kRelu, kGelu, kSilu, kSiluGated };

struct Model {
  ggml_tensor* embed = nullptr;       // [d_model, n_vocab_rows]
  ggml_tensor* positions = nullptr;   // [d_model, max_pos] learned table, or null
  ggml_tensor* embed_ln_w = nullptr;  // optional norm after the embedding
  ggml_tensor* embed_ln_b = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // [d_model, n_vocab]
  ggml_tensor* head_b = nullptr;  // optional
  const Layer* layers = nullptr;
  size_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t enc_dim = 0;  // width of the encoder frames (0: d_model)
  float eps = 1e-5f;
  Activation act = Activation::kRelu;
  // Key/value heads (0: n_heads); query head h reads key/value head
  // h / (n_heads / n_kv_heads).
  int32_t n_kv_heads = 0;
  // Rotary positions on queries and keys of the self-attention: the first
  // rope_dims values of each head in adjacent pairs (0: none).
  int32_t rope_dims = 0;
  float rope_base = 10000.0f;
  // The cross cache's element type, and what happens to the encoder frames
  // before the key and value projections: a position table added row by row
  // (frame t takes row t) and a projection to enc_dim, each optional. With a
  // projection the frames are cross_proj->ne[0] wide.
  ggml_type cross_type = GGML_TYPE_F16;
  ggml_tensor* cross_pos = nullptr;
  ggml_tensor* cross_proj = nullptr;
};

// Milliseconds of one step: the graph's build, its allocation, its compute
// and the read of its logits; and its node count.
struct StepTimes {
  double build_ms = 0.0;
  double alloc_ms = 0.0;
  double compute_ms = 0.0;
  double read_ms = 0.0;
  int32_t n_nodes = 0;
};

struct Runner {
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t>* meta = nullptr;  // graph metadata buffer, sized here when too small
  const char* tag = "decoder";
  // Self-attention by explicit scores, masked soft-max and value product
  // (F32 accumulation) in place of the fused kernel: a developer's check.
  bool explicit_self_attn = false;
  // The CPU threads a compute asks for, of which it takes those the rest of
  // the machine leaves (core_threads::for_compute); 0 leaves the backends'
  // counts as they were set.
  int32_t n_threads = 0;
  // Where the machine's load caps a decoding step below n_threads, the
  // step runs on this pool's threads instead (core_busy; null: never).
  core_busy::Pool* busy = nullptr;
  StepTimes* times = nullptr;  // filled by every `step` that succeeds when set
  // What a step's graph that cannot be allocated or computed prints after the
  // tag: families word these lines their own way.
  const char* alloc_failed = "decoder alloc failed";
  const char* compute_failed = "decoder compute failed";
};

// The keys and values of every layer for one window, of the model's
// cross_type: keys [head_dim, n_frames, n_kv_heads], values [n_frames,
// head_dim, n_kv_heads] per layer.
struct CrossCache {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buf;  // released before ctx
  std::vector<ggml_tensor*> k;
  std::vector<ggml_tensor*> v;
  int32_t n_frames = 0;
  bool ready = false;  // false until a build succeeded
};

struct AttentionRecord {
  bool on = false;
  int32_t n_frames = 0;
  int32_t n_heads = 0;
  std::vector<std::vector<float>> rows;  // n_heads * n_frames each, head-major
};

// Every shape and type the graphs rely on, against d_model, heads and the
// layer's own feed-forward width; the refusal names the tensor. `max_pos`
// is the number of positions the caller will decode (the position table
// must hold them).
bool check_model(const Model& m, const char* tag, int32_t max_pos);

// The logits width.
int32_t n_vocab(const Model& m);

// Rotary positions for x [head_dim, heads, n] at `pos` (I32, n values):
// adjacent pairs of the first n_rot values, pair i turned by
// pos * base^(-2i / n_rot), the rest unchanged. An odd count turns
// (n_rot + 1) / 2 pairs, the last one taking its partner from the value
// after the count, as the reference models do; it needs `factors`, an input
// made by rope_factors and filled with rope_factor_values (null for even
// counts), and n_rot + 1 <= head_dim.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* factors, int32_t n_rot, float base);
ggml_tensor* rope_factors(ggml_context* ctx, int32_t head_dim, int32_t n_rot);
std::vector<float> rope_factor_values(int32_t head_dim, int32_t n_rot, float base);

// Rebuilds `cache` for `n_frames` encoder frames (enc_dim floats each, or
// cross_proj->ne[0] with a projection; frame-major) on `backend`. More frames
// than a position table's rows are refused with a message. False, with `ready` false, when a graph or the
// buffer cannot be made: the window has no valid cross attention.
bool build_cross_cache(const Model& m, const Runner& r, ggml_backend_t backend, const float* frames, int32_t n_frames,
                       CrossCache& cache);

// Decodes `n_tokens` ids at positions n_past.. (a causal mask among them),
// writes their keys and values into `self` and returns the logits of the
// last one; empty on failure, for a cache too short for n_past + n_tokens,
// an id outside the embedding rows or a cross cache that is not ready.
std::vector<float> step(const Model& m, const Runner& r, core_kv_cache::Cache& self, const CrossCache& cross,
                        const int32_t* ids, int32_t n_tokens, int32_t n_past, AttentionRecord* record);

// Reserves the scheduler's buffers for the one-token step graph at n_past
// (the largest a decode runs at its last position), so that the steps
// before it allocate without growing them. False when such a step could not
// run or the reserve fails.
bool reserve_step(const Model& m, const Runner& r, core_kv_cache::Cache& self, const CrossCache& cross,
                  int32_t n_past);

// The encoder frame of each entry from captured attention rows: entry e
// reads row `row_of[e]` (n_heads x n_frames, head-major), averaged over the
// heads and centred per frame over the entries; the best path through those
// weights whose frames never go back (ties go to the lowest frame). Empty
// when there are no entries or a row index is out of range.
std::vector<int32_t> attention_path(const std::vector<std::vector<float>>& rows, const std::vector<int32_t>& row_of,
                                    int32_t n_frames, int32_t n_heads);

// Beam search from the state after a seed step: `self` holds its tokens
// (self.n_past of them) and `first` its logits (at least cfg.n_vocab). Each
// hypothesis keeps the self cache's contents in a slot of a
// core_kv_snapshot_pool; every step decodes one token at the restored
// position (self.n_past advances). A failed step ends that hypothesis.
core_beam_decode::Result beam_search(const Model& m, const Runner& r, core_kv_cache::Cache& self,
                                     const CrossCache& cross, const std::vector<float>& first,
                                     const core_beam_decode::Config& cfg);

}  // namespace core_xdec

}  // namespace orvikasr
