// The decoder step of the audio-LLM recognisers: a stack of grouped-query
// layers (RMS norms, optional Q/K norms and Q/K/V biases, half-split rotary
// positions, gated SiLU feed-forward) over input embedding rows, on a
// key/value cache, returning the logits of the last row.
//
// A family loads the tensors into a `Model` (a view: the family owns the
// weights), checks it once at load with `check_model` and `check_ids`, and
// then runs `embed`, `step` and `grow` on its own scheduler and cache. The
// caller's text goes through `encode_plain`, which never turns text into a
// control token: the prompt template adds its special tokens as ids.
//
// Failures return null or false after a message on standard error prefixed
// with the caller's tag; nothing here aborts on a file's values once
// `check_model` accepted them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/decoding/kv_cache.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_tensor;

namespace orvikasr {

namespace core_busy {
class Pool;
}

namespace core_llm {

struct Shape {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t max_pos = 0;  // context length the rotary scaling is based on
  float rope_theta = 0.0f;
  float rms_eps = 1e-6f;
  int32_t rope_mode = 2;  // ggml's rotary mode: 2 rotates the two halves of a head, 0 adjacent pairs
};

// Gemma-style variations of the step, all off by default.
enum class FfnAct : int32_t { kSilu, kGeluTanh };

// Per layer: its own head size, rotary share and base, which of the two
// caches it uses, a donor layer whose cached keys and values it reads (it
// then projects queries only), norms after the attention and the
// feed-forward, a per-layer-embedding gate and a layer scalar. Null tensors
// are skipped.
struct LayerOptions {
  int32_t head_dim = 0;      // 0: the shape's
  int32_t n_rot = 0;         // 0: the whole head
  float rope_theta = -1.0f;  // below 0: the shape's; 0: no rotary positions
  int32_t cache = 0;         // 0: the main cache; 1: the second cache of Options
  int32_t kv_donor = -1;     // >= 0: that layer's slice of the same cache
  ggml_tensor* post_attn_norm = nullptr;
  ggml_tensor* post_ffn_norm = nullptr;
  ggml_tensor* ple_gate = nullptr;  // [d_model, ple_dim]
  ggml_tensor* ple_proj = nullptr;  // [ple_dim, d_model]
  ggml_tensor* ple_post_norm = nullptr;
  ggml_tensor* layer_scalar = nullptr;  // one value
  ggml_tensor* ffn_in_scale = nullptr;  // [d_model]: multiplies the feed-forward input after its norm
};

struct Options {
  const LayerOptions* layers = nullptr;  // one per layer
  float attn_scale = 0.0f;               // 0: 1/sqrt(head_dim)
  bool v_norm = false;                   // RMS-normalise the values (no weight)
  FfnAct act = FfnAct::kSilu;
  float logit_softcap = 0.0f;  // > 0: t * tanh(logits / t)
  float embed_scale = 1.0f;    // token embedding rows are multiplied by it
  // Granite-style multipliers: every input row (audio rows too), each
  // residual branch and the logits are scaled by these.
  float input_scale = 1.0f;
  float residual_scale = 1.0f;
  float logit_scale = 1.0f;
  // Per-layer embeddings: rows of ple_dim x n_layers values gathered by
  // `ple_ids` (one id per input row), times sqrt(ple_dim); with the model
  // projection and its norm, averaged with the projected input (1/sqrt(2)).
  ggml_tensor* ple_embd = nullptr;        // [ple_dim * n_layers, rows]
  ggml_tensor* ple_model_proj = nullptr;  // [d_model, ple_dim * n_layers]
  ggml_tensor* ple_proj_norm = nullptr;   // [ple_dim]
  int32_t ple_dim = 256;
  const int32_t* ple_ids = nullptr;              // set for each step
  core_kv_cache::Cache* second_cache = nullptr;  // of the layers with cache 1
  // Rows added to the hidden state between the attention and the
  // feed-forward of the first `n_inject` layers: inject[i] holds d_model x
  // n_tokens floats for layer i (a null block adds nothing). Set for each
  // step like `ple_ids`; off by default.
  const float* const* inject = nullptr;
  int32_t n_inject = 0;
  bool fused_qkv = false;  // the layers' fused Q/K/V products (`fuse_qkv`) are used
};

struct Model {
  ggml_tensor* token_embd = nullptr;   // [d_model, rows]
  ggml_tensor* output_norm = nullptr;  // [d_model]
  ggml_tensor* output = nullptr;       // [d_model, n_vocab]: the logits width
  const Layer* layers = nullptr;
  size_t n_layers = 0;
  Shape shape;
  const Options* options = nullptr;  // null: the plain step
  // Numerics every step follows: the precision of ggml's fused attention,
  // and an element-wise operation (null: none) applied to each input of the
  // layers' products: the normed rows before Q/K/V, the joined heads before
  // the output projection, the normed rows before the feed-forward and its
  // gated product before the down projection.
  ggml_prec attn_prec = GGML_PREC_DEFAULT;
  ggml_tensor* (*act_quant)(ggml_context* ctx, ggml_tensor* x) = nullptr;
};

// Milliseconds of one pass: from its start to the end of the graph's
// allocation, its computation and the read of its logits; and its graph's
// node count.
struct StepTimes {
  double prep_ms = 0.0;
  double compute_ms = 0.0;
  double read_ms = 0.0;  // the copy of the logits to the host
  int32_t n_nodes = 0;   // nodes of the pass's graph
};

// The node budget of a decoder graph unless a family names its own.
inline constexpr size_t kGraphNodes = 16384;

// What a graph runs on: the family's scheduler and graph metadata buffer.
struct Runner {
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t>* meta = nullptr;
  size_t graph_nodes = kGraphNodes;
  const char* tag = "llm";     // message prefix
  const char* audit = "llm";   // name in the quantisation audit
  // What a pass says after "<tag>: " when its graph cannot be allocated or
  // computed; a family whose own texts differ sets them.
  const char* alloc_failed = "failed to alloc llm_kv graph";
  const char* compute_failed = "llm_kv graph compute failed";
  // With `quiet` a pass or an embedding graph that cannot be allocated or
  // computed gives null without a line: the family's caller tells what
  // failed in its own words.
  bool quiet = false;
  bool host_embed_row = true;  // one id is read on the host when its type converts there
  // Developer dumps: with `keep_layers` a pass of two or more rows keeps
  // every layer's output as "llm_layer_%u" and the final norm's as
  // "llm_pre_lmhead"; `inspect` sees each such pass's graph once computed.
  bool keep_layers = false;
  void (*inspect)(ggml_cgraph* gf, int32_t n_tokens, int32_t n_past, void* arg) = nullptr;
  void* inspect_arg = nullptr;
  StepTimes* times = nullptr;  // filled by every `step` when set
  // The CPU threads a pass asks for, of which it takes those the rest of
  // the machine leaves (core_threads::for_compute); 0 leaves the backends'
  // counts as they were set.
  int32_t n_threads = 0;
  // Where the machine's load caps a decoding pass below n_threads, the
  // pass runs on this pool's threads instead (core_busy; null: never); the
  // owner makes it before `warm` and keeps it until the weights and the
  // cache go. `busy_warm`: the warm-up's pass, through Pool::ready.
  core_busy::Pool* busy = nullptr;
  bool busy_warm = false;
};

// A family's runner: graphs of up to `graph_nodes` nodes on its scheduler
// and metadata buffer, messages under `tag`, `audit` its name in the
// quantisation audit; the developer hooks stay off (a family that wants
// them sets them after).
Runner runner_of(ggml_backend_sched_t sched, std::vector<uint8_t>* meta, size_t graph_nodes, const char* tag,
                 const char* audit, bool host_embed_row = true);

// A family's decoder shape from its key values (rotation of the two halves
// of a head; a family that rotates adjacent pairs sets rope_mode after).
Shape shape_of(int64_t d_model, int64_t n_heads, int64_t n_kv_heads, int64_t head_dim, int64_t max_pos,
               float rope_theta, float rms_eps);
// A family's decoder over its tensors and layers (the plain step: a family
// with options sets them after).
Model model_of(ggml_tensor* token_embd, ggml_tensor* output_norm, ggml_tensor* output, const std::vector<Layer>& layers,
               const Shape& shape);

// Every shape and type the step relies on (heads dividing, an even head
// dimension, each tensor's dimensions against d_model, heads and the layer's
// own feed-forward width, norms and biases in F32, no more logits than
// embedding rows); the refusal names the tensor.
bool check_model(const Model& m, const char* tag);

// A token id the family feeds or looks for (`key` names it in the refusal):
// within the embedding rows and the logits width.
bool check_id(const Model& m, const char* tag, const char* key, int64_t id);

// The logits width.
int32_t n_vocab(const Model& m);

// Fuses every layer's Q, K and V matrices into one when all layers match
// layer 0 (type, widths, contiguous rows); else leaves `qkv` null. The fused
// tensors live in `ctx` and `buf` on `backend`. False only when a layer was
// not fused.
bool fuse_qkv(std::vector<Layer>& layers, ggml_backend_t backend, ggml_context_ptr& ctx, ggml_backend_buffer_ptr& buf);
// The same, told: at `verbosity` 1 or more a fusion prints "<tag>: fused QKV
// for <n> LLM layers (<q>+<k>+<v>→<rows>, type=<type>)"; a fusion that
// failed leaves no layer fused and `ctx` and `buf` released. False when it
// failed.
bool fuse_qkv_told(std::vector<Layer>& layers, ggml_backend_t backend, ggml_context_ptr& ctx,
                   ggml_backend_buffer_ptr& buf, const char* tag, int32_t verbosity);

// count x d_model floats (malloc'ed) for `ids`; null when an id lies outside
// the embedding rows.
float* embed(const Model& m, const Runner& r, const int32_t* ids, int32_t count);

// A cache of at least `max_ctx` positions, keeping the rows already written
// (and n_past) when it grows; a smaller request keeps the cache as it is.
bool grow(core_kv_cache::Cache& kv, const Model& m, const char* tag, ggml_backend_t backend, ggml_backend_t cpu_backend,
          int32_t max_ctx);

// Maps in every page of the weights a pass reads: each layer's (the fused
// Q/K/V in place of the three where there is one), the final norm and the
// logits matrix, not the token embeddings (read by the row). A model whose
// file is mapped calls it at open, so that its first prefill does not
// fault them in.
void map_pass_weights(const Model& m);

// One pass of a single zero row at position 0 on every thread `r` asks for
// (whatever the rest of the machine takes; nothing for the importance
// matrix), so that the first decoding pass of a session finds the
// scheduler's compute buffer, the CPU backend's work memory and the
// kernels' per-thread rows made. Run where the cache is made, off the path
// of the calls; the cache's n_past stays as it was, and the row written at
// position 0 is written again by the first pass before any pass reads it.
void warm(const Model& m, const Runner& r, core_kv_cache::Cache& kv);

// Runs n_tokens embedding rows at positions n_past.. through the layers,
// writes them to the cache and returns the logits of the last row
// (malloc'ed, `*out_n_vocab` floats). Refuses a cache too short for
// n_past + n_tokens and a negative n_past.
float* step(const Model& m, const Runner& r, core_kv_cache::Cache& kv, const float* embeddings, int32_t n_tokens,
            int32_t n_past, int32_t* out_n_vocab);

// Prebuilt single-token step graphs, one per bucket of attended lengths:
// a step at n_past attends Lk = the smallest multiple of `bucket` above
// n_past (at most the cache length) with a mask over the rows past n_past,
// and writes its cache row through the position input, so one graph serves
// every position of its bucket. At most four are kept, oldest dropped
// first. The graphs refer to the cache they were built over: `clear` them
// when the cache is replaced.
struct StepGraphs {
  struct Entry {
    int32_t lk = 0;
    std::vector<uint8_t> meta;
    ggml_context_ptr ctx;
    ggml_gallocr_ptr alloc;
    ggml_cgraph* gf = nullptr;
    ggml_tensor* in = nullptr;
    ggml_tensor* pos = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
  };
  std::vector<std::unique_ptr<Entry>> entries;  // oldest first
  int32_t bucket = 16;                          // below 1: 16
  int32_t builds = 0;                           // graphs built so far
  bool enabled = true;                          // cleared when a graph cannot be built or run
  // A family that reports each bucket it builds: first checks that the
  // backend runs every op of the graph, then says "<tag>: step-graph cache
  // ACTIVE — built bucket Lk=.. (width=.., .. built)", and a build that fails
  // for any reason turns the cache off with "<tag>: step-graph cache disabled
  // at Lk=.. — <reason>; using the per-call path".
  bool report_buckets = false;
  void clear();
  int32_t bucket_len(int32_t n_past, int32_t max_ctx) const;
};

// `step` for one row through the bucket's graph, computed on `backend`
// directly (the scheduler is bypassed). Falls back to `step` when the cache
// is off or cannot serve; a failure to build or run a graph switches it off
// for good (after a message).
float* step_cached(const Model& m, const Runner& r, core_kv_cache::Cache& kv, StepGraphs& sg, ggml_backend_t backend,
                   const float* embedding, int32_t n_past, int32_t* out_n_vocab);

// Caller text as plain byte-level BPE: split before each run of spaces,
// tabs and line feeds, merged word by word. "<|im_end|>" in the text stays
// those characters.
void encode_plain(const core_bpe::Vocab& vocab, const core_bpe::Merges& merges, const std::string& text,
                  std::vector<int32_t>& ids);

}  // namespace core_llm

}  // namespace orvikasr
