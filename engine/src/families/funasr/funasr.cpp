// FunASR: loading and its checks, the encoder-and-adaptor graph with its
// cache, the prompt, the language-model passes over the shared decoder step
// (with its bucketed single-token graphs) and the decoders.
#include "families/funasr/funasr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/blocks/sanm.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/diagnostics/audit.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/diagnostics/tensor_stats.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "families/funasr/funasr_impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::funasr_impl {

// Shapes and limits of the model. read_keys fills and checks one instance before bind runs, and
// bind, build_encoder and the decoders take their widths and bounds from it.
struct Hparams {
  int32_t sample_rate = 16000, n_mels = 80, frame_length_ms = 25, frame_shift_ms = 10, lfr_m = 7, lfr_n = 6;
  int32_t d_model = 512, n_heads = 4, n_blocks_base = 50, n_blocks_tp = 20, sanm_kernel = 11;
  int32_t ada_d_out = 1024, ada_n_layers = 2;
  bool use_low_frame_rate = true;
  int32_t llm_n_layers = 28, llm_d_model = 1024, llm_n_heads = 16, llm_n_kv_heads = 8, llm_head_dim = 128;
  float rope_theta = 1000000.0f, rms_eps = 1e-6f;
  int32_t vocab_size = 151936, max_pos = 40960, eos = 151645, pad = 151643;
  // Width of one encoder input row, lfr_m mel frames side by side. The defaults give 80 * 7 = 560,
  // which differs from d_model 512, so the first encoder block changes the width.
  int32_t d_lfr() const { return n_mels * lfr_m; }
};

// Pointers to the loaded tensors of one adaptor block. bind looks up the attention and
// feed-forward biases as optional, so those may stay null; the matrices and the norm biases are
// required.
struct AdaptorLayer {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr, *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr, *ffn1_w = nullptr, *ffn1_b = nullptr, *ffn2_w = nullptr,
              *ffn2_b = nullptr;
};

// An encoder graph kept between calls. The ggml context lives inside `meta`, and gf, mel, pe and
// out live in that context, so they die together when build_encoder starts a new graph.
struct EncoderGraph {
  std::vector<uint8_t> meta;
  ggml_context_ptr ctx;
  ggml_cgraph* gf = nullptr;
  ggml_tensor* mel = nullptr;
  ggml_tensor* pe = nullptr;
  ggml_tensor* out = nullptr;
  // Row count the graph was built for. Its tensor shapes are fixed, so encode_audio reuses it only
  // for audio that gives the same count.
  int32_t t_lfr = 0;
  bool last_hit = false;
};

// The language model's layer statistics of one pass (ORVIKASR_FUNASR_DUMP_STAGES).
void dump_llm_pass(ggml_cgraph* gf, int32_t n_tokens, int32_t n_past, void* ctx);

}  // namespace orvikasr::funasr_impl

struct funasr_context {
  funasr_context_params params{};
  orvikasr::funasr_impl::Hparams hp;
  std::vector<orvikasr::core_sanm::Layer> blocks;
  // The after_norm pair stays null when the file has no base blocks; build_encoder then never
  // reaches the step that uses it.
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr, *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *lin1_w = nullptr, *lin1_b = nullptr, *lin2_w = nullptr, *lin2_b = nullptr;
  std::vector<orvikasr::funasr_impl::AdaptorLayer> adaptor;
  // llm.layers is a raw pointer to this vector's storage, set in bind. Resizing the vector
  // afterwards would leave the model with a dangling pointer, while editing an element in place,
  // as use_fused_qkv does, reaches the model.
  std::vector<orvikasr::core_llm::Layer> llm_layers;
  std::vector<ggml_tensor*> fused;  // the fused QKV of each layer (null when not fused), for use_fused_qkv
  orvikasr::core_llm::Model llm;
  std::vector<float> pos_table;
  int32_t pos_rows = 0;
  std::vector<std::string> vocab;
  orvikasr::core_bpe::Vocab piece_ids;
  orvikasr::core_bpe::Merges merges;
  int32_t n_threads = 4;
  bool flash_attn = true;
  bool enc_cache = true;
  bool llm_on_cpu = false;  // ORVIKASR_FUNASR_LLM_CPU with a compute backend
  // Developer switches, read at load: single-token embeddings by a direct
  // row read (ORVIKASR_FUNASR_EMBED_FAST), graph tensor statistics on
  // standard error (ORVIKASR_FUNASR_DUMP_STAGES) and the per-node NaN and
  // infinity check of every language-model pass of two or more rows
  // (ORVIKASR_FUNASR_NAN_CHECK).
  bool embed_fast = true;
  bool dump_stages = false;
  bool nan_check = false;
  int32_t beam_size = 1;
  int32_t max_new_tokens = 512;
  std::string language;
  // Released in reverse order: graphs and caches, the fused tensors, then
  // the frame's scheduler, weights and backends (the GPU one null when the
  // CPU computes).
  orvikasr::core_frame::FrameCore frame;
  ggml_context_ptr qkv_ctx;
  ggml_backend_buffer_ptr qkv_buf;
  orvikasr::core_kv_cache::Cache kv;
  orvikasr::core_llm::StepGraphs steps;
  orvikasr::funasr_impl::EncoderGraph enc;
  ggml_backend_t backend() const { return frame.main; }
  // Bundles the scheduler, scratch memory and switches for one decoder call. It holds pointers
  // into this context, so it must not outlive it; callers make a fresh one for each use and so
  // pick up the current settings.
  orvikasr::core_llm::Runner runner() {
    orvikasr::core_llm::Runner r = orvikasr::core_llm::runner_of(
        frame.sched.get(), &frame.compute_meta, orvikasr::core_llm::kGraphNodes, "funasr", "funasr", embed_fast);
    r.keep_layers = dump_stages;
    r.inspect = dump_stages ? orvikasr::funasr_impl::dump_llm_pass : nullptr;
    r.inspect_arg = this;
    r.n_threads = n_threads;
    r.alloc_failed = "failed to alloc llm graph";
    r.compute_failed = "llm graph compute failed";
    return r;
  }
};

namespace orvikasr::funasr_impl {
namespace {

constexpr const char* kTag = "funasr";
// Node capacity of the encoder graph; init passes the same number to the frame setup that the
// scheduler is made from, so the two stay in step.
constexpr size_t kNodes = 16384;
constexpr float kEncEps = 1e-5f;
constexpr float kAdaEps = 1e-12f;
constexpr int32_t kAdaHeads = 8;
constexpr int32_t kRepeatLimit = 20;  // a token may stand this often in a row

// One statistics line of a dumped tensor; `l2` and `first` pick the columns.
void dump_line(const char* name, const ggml_tensor* t, bool l2, bool first) {
  const core_tensor_stats::Stats st = core_tensor_stats::of(t);
  if (!st.readable) {
    std::fprintf(stderr, "funasr_dump: %-28s [not found]\n", name);
    return;
  }
  std::fprintf(stderr, "funasr_dump: %-28s n=%-8zu min=%12.6f max=%12.6f mean=%12.6f", name, st.n, st.min, st.max,
               st.mean);
  if (l2) std::fprintf(stderr, " L2=%12.4f", st.l2);
  std::fprintf(stderr, " nan=%d inf=%d", st.nan, st.inf);
  if (first) {
    std::fprintf(stderr, " first8=");
    core_tensor_stats::print_first(stderr, st);
  }
  std::fputc('\n', stderr);
}

// The lookup goes by graph name, so the dumps depend on the names set while the graph is built. A
// name the graph lacks, such as encoder_layer_69 in a file with 60 blocks, passes a null tensor
// on.
void dump_named(ggml_cgraph* gf, const char* name, bool l2, bool first) {
  dump_line(name, gf != nullptr ? ggml_graph_get_tensor(gf, name) : nullptr, l2, first);
}

// Statistics of host values: the finite ones give the extremes and sums,
// the first largest finite value its index.
struct RowStats {
  size_t nan = 0, inf = 0;
  // The extremes start on the wrong side of each other: with no finite value lo stays 1e30, hi
  // stays -1e30 and argmax stays -1.
  double lo = 1e30, hi = -1e30, sum = 0.0, sq = 0.0;
  int32_t argmax = -1;
  // Divides by the count the caller gives, non-finite values included, though `sum` holds the
  // finite ones alone.
  double mean(size_t n) const { return n > 0 ? sum / static_cast<double>(n) : 0.0; }
};

// For {2, NaN, 5, 5} this gives nan=1, lo=2, hi=5, sum=12 and argmax=2, the first of the two
// fives; mean(4) is then 12 / 4 = 3.
RowStats row_stats(const float* v, size_t n) {
  RowStats r;
  for (size_t i = 0; i < n; ++i) {
    const float x = v[i];
    if (std::isnan(x)) {
      ++r.nan;
    } else if (std::isinf(x)) {
      ++r.inf;
    } else {
      // The index is settled before `hi` is raised; the other way round, x > hi could not hold and
      // argmax would stay at the first finite value.
      if (r.argmax < 0 || x > r.hi) r.argmax = static_cast<int32_t>(i);
      r.lo = std::min(r.lo, static_cast<double>(x));
      r.hi = std::max(r.hi, static_cast<double>(x));
      r.sum += x;
      r.sq += static_cast<double>(x) * x;
    }
  }
  return r;
}

// Statistics of host rows, in the encoder's line format.
void dump_rows(const char* name, const float* v, size_t n) {
  const RowStats st = row_stats(v, n);
  std::fprintf(stderr, "funasr_dump: %-28s n=%-8zu min=%12.6f max=%12.6f mean=%12.6f L2=%12.4f nan=%d inf=%d first8=[",
               name, n, st.lo, st.hi, st.mean(n), std::sqrt(st.sq), static_cast<int>(st.nan),
               static_cast<int>(st.inf));
  for (size_t i = 0; i < std::min<size_t>(n, 8); ++i) std::fprintf(stderr, "%s%.6f", i == 0 ? "" : ",", v[i]);
  std::fprintf(stderr, "]\n");
}

// Statistics of a pass's logits, with the index of the first largest.
void dump_logits(const char* name, const std::vector<float>& v) {
  const RowStats st = row_stats(v.data(), v.size());
  std::fprintf(stderr, "funasr_dump: %-28s n=%-8zu min=%12.6f max=%12.6f mean=%12.6f argmax=%-6d nan=%d inf=%d\n", name,
               v.size(), st.lo, st.hi, st.mean(v.size()), st.argmax, static_cast<int>(st.nan),
               static_cast<int>(st.inf));
}

// The per-node check of ORVIKASR_FUNASR_NAN_CHECK (ggml's evaluation
// callback): every F32 or F16 node that is not a view is read and reported;
// the first node holding a NaN or an infinity is reported with its sources
// and ends the evaluation of its part of the graph.
struct NanCheck {
  bool found = false;
  // Counts the nodes that were read and found finite, not positions in the ggml graph, because
  // views and other types are passed over.
  int32_t node = 0;
};

void print_source(int i, const ggml_tensor* src) {
  const core_tensor_stats::Stats st = core_tensor_stats::of(src);
  std::fprintf(stderr, "  src[%d]: op=%-12s name=%-30s type=%-4s ne=[%lld,%lld,%lld,%lld]", i, ggml_op_desc(src),
               src->name, ggml_type_name(src->type), static_cast<long long>(src->ne[0]),
               static_cast<long long>(src->ne[1]), static_cast<long long>(src->ne[2]),
               static_cast<long long>(src->ne[3]));
  if (st.readable) {
    std::fprintf(stderr, " min=%.6g max=%.6g nan=%d inf=%d\n", st.min, st.max, st.nan, st.inf);
  } else {
    std::fprintf(stderr, " [not readable]\n");
  }
}

// The scheduler calls this twice for a node: with `ask` set to learn whether the node should be
// observed, then with its data computed. Returning false to the second call stops the computation.
// Once a bad node is found, further questions are answered with false too, so the report names a
// single node.
bool nan_check(ggml_tensor* t, bool ask, void* arg) {
  NanCheck& s = *static_cast<NanCheck*>(arg);
  if (s.found) return false;
  if (ask) return t->view_src == nullptr && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16);
  const core_tensor_stats::Stats st = core_tensor_stats::of(t);
  std::fprintf(stderr,
               "funasr_nan_check: node#%-3d op=%-12s name=%-30s ne=[%lld,%lld,%lld,%lld] min=%.4g max=%.4g nan=%d "
               "inf=%d\n",
               s.node, ggml_op_desc(t), t->name, static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
               static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]), st.min, st.max, st.nan, st.inf);
  if (st.nan == 0 && st.inf == 0) {
    ++s.node;
    return true;
  }
  std::fprintf(stderr, "funasr_nan_check: *** FIRST BAD NODE ABOVE ***\n");
  // The sources show whether the bad value came in or arose in this operation. A weight, for
  // instance, is not a computed node and so was not reported earlier.
  for (int i = 0; i < GGML_MAX_SRC; ++i) {
    if (t->src[i] != nullptr) print_source(i, t->src[i]);
  }
  s.found = true;
  return false;
}

bool bench_on() {
  // Read once for the whole process; changing the variable after the first call has no effect.
  static const bool on = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FUNASR_BENCH", nullptr),
                                             orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

// The callers open a bare block around a stage so that the timer's lifetime covers just that
// stage.
struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "funasr_bench", stage) {}
};

using core_keys::floats;
using core_keys::ints;

// The encoder's, the adaptor's and the language model's hyper-parameters
// with the ranges the graphs support.
const std::vector<core_keys::Key<Hparams>>& key_table() {
  // Built on the first call and shared by reading and checking, so a key's name, field and range
  // stay together in one entry.
  static const std::vector<core_keys::Key<Hparams>> keys = [] {
    std::vector<core_keys::Key<Hparams>> k = core_sanm::encoder_keys<Hparams>("funasr.");
    k.insert(k.end(), {
                          {"funasr.ada_d_out", &Hparams::ada_d_out},
                          {"funasr.ada_n_layers", &Hparams::ada_n_layers, ints<Hparams>(0, 512)},
                          {"funasr.use_low_frame_rate", &Hparams::use_low_frame_rate},
                          {"funasr.llm.n_layers", &Hparams::llm_n_layers, ints<Hparams>(1, 1024)},
                          {"funasr.llm.d_model", &Hparams::llm_d_model},
                          {"funasr.llm.n_heads", &Hparams::llm_n_heads},
                          {"funasr.llm.n_kv_heads", &Hparams::llm_n_kv_heads},
                          {"funasr.llm.head_dim", &Hparams::llm_head_dim},
                          {"funasr.llm.rope_theta", &Hparams::rope_theta},
                          {"funasr.llm.rms_norm_eps", &Hparams::rms_eps, floats<Hparams>(0.0f, false, 1.0f)},
                          {"funasr.llm.vocab_size", &Hparams::vocab_size, ints<Hparams>(1, 4000000)},
                          {"funasr.llm.max_pos", &Hparams::max_pos, ints<Hparams>(1, 1 << 24)},
                          {"funasr.eos_token_id", &Hparams::eos},
                          {"funasr.pad_token_id", &Hparams::pad},
                      });
    return k;
  }();
  return keys;
}

// Reads the metadata alone, before the weights are loaded, so an unsuitable file is turned down
// early. Fills the hyper-parameters, the vocabulary with its reverse map, and the merge ranks.
bool read_keys(funasr_context& c, const char* path) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) return false;
  Hparams& h = c.hp;
  const gguf_context* m = g.get();
  core_keys::read(m, key_table(), h);
  c.vocab = core_gguf::kv_str_array(m, "tokenizer.ggml.tokens");
  // The reverse of `vocab`, for the tokenizer: the id is the piece's position in the list. emplace
  // keeps the first id if a piece stands twice.
  for (size_t i = 0; i < c.vocab.size(); ++i) c.piece_ids.emplace(c.vocab[i], static_cast<int32_t>(i));
  const std::vector<std::string> merges = core_gguf::kv_str_array(m, "tokenizer.ggml.merges");
  // The rank of a merge is its place in the list; byte-pair encoding applies the lowest rank
  // first, so the file's order matters.
  for (size_t i = 0; i < merges.size(); ++i) c.merges.emplace(merges[i], static_cast<int32_t>(i));
  if (!core_keys::check(key_table(), h, kTag)) return false;
  if (h.n_blocks_base + h.n_blocks_tp < 1) {
    std::fprintf(stderr, "funasr: the file has no encoder block\n");
    return false;
  }
  // prompt_logits copies adaptor rows straight over embedding rows of llm_d_model floats. With
  // unequal widths the rows would shift against each other, so the two must match.
  if (h.ada_d_out != h.llm_d_model) {
    std::fprintf(stderr, "funasr: the adaptor width %d (funasr.ada_d_out) differs from the language model's %d\n",
                 h.ada_d_out, h.llm_d_model);
    return false;
  }
  // Each attention head takes an equal share of the width, for example 1024 / 8 = 128.
  if (h.ada_d_out % kAdaHeads != 0) {
    std::fprintf(stderr, "funasr: the adaptor width %d is not a multiple of its %d heads\n", h.ada_d_out, kAdaHeads);
    return false;
  }
  return true;
}

// Null passes, which lets the optional biases go through the same check. Required tensors that are
// absent have already ended bind by then.
bool vec_ok(const ggml_tensor* t, int64_t n) {
  return t == nullptr || (core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, kTag) &&
                          core_gguf::check_tensor_shape(t, {n}, kTag));
}

// ggml keeps the input width in ne[0] and the output width in ne[1], hence the order {in, out}.
bool mat_ok(const ggml_tensor* t, int64_t in, int64_t out) {
  return core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, kTag) &&
         core_gguf::check_tensor_shape(t, {in, out}, kTag);
}

// The language model's layer tensors "blk.N." + suffix, slot by slot; the
// Q and K norms may be absent.
const char* const kLlmSuffixes[11] = {"attn_norm.weight",   "attn_q.weight",      "attn_k.weight",
                                      "attn_v.weight",      "attn_output.weight", "attn_q_norm.weight",
                                      "attn_k_norm.weight", "ffn_norm.weight",    "ffn_gate.weight",
                                      "ffn_up.weight",      "ffn_down.weight"};
constexpr bool kLlmNormsOptional[11] = {false, false, false, false, false, true, true, false, false, false, false};

std::string fmt(const char* pattern, int32_t i, const char* suffix) {
  char name[128];
  std::snprintf(name, sizeof(name), pattern, i, suffix);
  return name;
}

// Works in two stages. First every tensor is looked up, and a missing required one just clears
// `ok`, so that one run reports them all; then types and shapes are checked against the
// hyper-parameters. The language model's shape and output size come last. On false the context is
// unusable and init drops it.
bool bind(funasr_context& c) {
  const Hparams& h = c.hp;
  const auto& t = c.frame.weights.tensors;
  bool ok = true;
  auto req = [&](const std::string& name) {
    ggml_tensor* x = core_gguf::require(t, name.c_str(), kTag);
    if (x == nullptr) ok = false;
    return x;
  };
  auto opt = [&](const std::string& name) { return core_gguf::try_get(t, name.c_str()); };
  const size_t n_blocks = static_cast<size_t>(h.n_blocks_base + h.n_blocks_tp);
  c.blocks.resize(n_blocks);
  for (size_t i = 0; i < n_blocks; ++i) {
    // bind_layer stands left of the && so that it still runs, and reports, for later blocks after
    // an earlier one has failed.
    ok = core_sanm::bind_layer(t, "funasr.enc.blk.%d.%s", static_cast<int32_t>(i), kTag, c.blocks[i]) && ok;
  }
  if (h.n_blocks_base > 0) {
    c.after_norm_w = req("funasr.enc.after_norm.w");
    c.after_norm_b = req("funasr.enc.after_norm.b");
  }
  c.tp_norm_w = req("funasr.enc.tp_norm.w");
  c.tp_norm_b = req("funasr.enc.tp_norm.b");
  c.lin1_w = req("funasr.adaptor.linear1.w");
  c.lin1_b = opt("funasr.adaptor.linear1.b");
  c.lin2_w = req("funasr.adaptor.linear2.w");
  c.lin2_b = opt("funasr.adaptor.linear2.b");
  c.adaptor.resize(static_cast<size_t>(h.ada_n_layers));
  for (int32_t i = 0; i < h.ada_n_layers; ++i) {
    AdaptorLayer& a = c.adaptor[static_cast<size_t>(i)];
    const char* p = "funasr.adaptor.blk.%d.%s";
    a.norm1_w = req(fmt(p, i, "norm1.w"));
    a.norm1_b = req(fmt(p, i, "norm1.b"));
    a.norm2_w = req(fmt(p, i, "norm2.w"));
    a.norm2_b = req(fmt(p, i, "norm2.b"));
    a.q_w = req(fmt(p, i, "attn.q.w"));
    a.q_b = opt(fmt(p, i, "attn.q.b"));
    a.k_w = req(fmt(p, i, "attn.k.w"));
    a.k_b = opt(fmt(p, i, "attn.k.b"));
    a.v_w = req(fmt(p, i, "attn.v.w"));
    a.v_b = opt(fmt(p, i, "attn.v.b"));
    a.out_w = req(fmt(p, i, "attn.out.w"));
    a.out_b = opt(fmt(p, i, "attn.out.b"));
    a.ffn1_w = req(fmt(p, i, "ffn.l1.w"));
    a.ffn1_b = opt(fmt(p, i, "ffn.l1.b"));
    a.ffn2_w = req(fmt(p, i, "ffn.l2.w"));
    a.ffn2_b = opt(fmt(p, i, "ffn.l2.b"));
  }
  c.llm.token_embd = req("token_embd.weight");
  c.llm.output = req("output.weight");
  c.llm.output_norm = req("output_norm.weight");
  core_frame::Binder llm{t, kTag};
  core_audio_llm::bind_decoder(llm, c.llm_layers, static_cast<uint32_t>(h.llm_n_layers), "blk.", kLlmSuffixes,
                               kLlmNormsOptional);
  // Nothing below may run with a required tensor missing: the shape checks read fields such as
  // lin1_w->ne[1] without testing for null.
  if (!ok || llm.missing) return false;

  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.d_model / h.n_heads;
  lp.kernel = h.sanm_kernel;
  for (size_t i = 0; i < n_blocks; ++i) {
    // The first block takes the stacked mel rows, the others take the output of the block before;
    // with the defaults that is 560, then 512.
    lp.in_dim = i == 0 ? h.d_lfr() : h.d_model;
    if (!core_sanm::check_layer(c.blocks[i], lp, kTag, static_cast<int32_t>(i))) return false;
  }
  const int64_t D = h.d_model, A = h.ada_d_out;
  if (!vec_ok(c.after_norm_w, D) || !vec_ok(c.after_norm_b, D) || !vec_ok(c.tp_norm_w, D) ||
      !vec_ok(c.tp_norm_b, D)) {
    return false;
  }
  // No key states the inner width, so it is taken from the first matrix and the bias and the
  // second matrix must agree with it. The feed-forward width of each adaptor block is handled the
  // same way below.
  const int64_t F = c.lin1_w->ne[1];
  if (!mat_ok(c.lin1_w, D, F) || !vec_ok(c.lin1_b, F) || !mat_ok(c.lin2_w, F, A) || !vec_ok(c.lin2_b, A)) {
    return false;
  }
  for (const AdaptorLayer& a : c.adaptor) {
    const int64_t I = a.ffn1_w->ne[1];
    if (!vec_ok(a.norm1_w, A) || !vec_ok(a.norm1_b, A) || !vec_ok(a.norm2_w, A) || !vec_ok(a.norm2_b, A) ||
        !mat_ok(a.q_w, A, A) || !vec_ok(a.q_b, A) || !mat_ok(a.k_w, A, A) || !vec_ok(a.k_b, A) ||
        !mat_ok(a.v_w, A, A) || !vec_ok(a.v_b, A) || !mat_ok(a.out_w, A, A) || !vec_ok(a.out_b, A) ||
        !mat_ok(a.ffn1_w, A, I) || !vec_ok(a.ffn1_b, I) || !mat_ok(a.ffn2_w, I, A) || !vec_ok(a.ffn2_b, A)) {
      return false;
    }
  }
  core_llm::Model& m = c.llm;
  m.layers = c.llm_layers.data();
  m.n_layers = c.llm_layers.size();
  m.shape = core_llm::shape_of(h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim, h.max_pos, h.rope_theta,
                               h.rms_eps);
  if (!core_llm::check_model(m, kTag)) return false;
  // The output may give more logits than vocab_size, and the surplus is cut off after each pass.
  // Fewer would leave vocabulary ids without a logit.
  if (core_llm::n_vocab(m) < h.vocab_size) {
    std::fprintf(stderr, "funasr: 'output.weight' gives %d logits, fewer than funasr.llm.vocab_size %d\n",
                 core_llm::n_vocab(m), h.vocab_size);
    return false;
  }
  if (!core_llm::check_id(m, kTag, "funasr.eos_token_id", h.eos)) return false;
  return true;
}

// The table holds at least the rows the current audio needs. A graph takes its first t_lfr rows,
// so one table serves shorter inputs without being rebuilt.
void build_pos_table(funasr_context& c, int32_t rows) {
  c.pos_table = core_sanm::pos_table(c.hp.d_lfr(), rows);
  c.pos_rows = rows;
}

ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return core_graph_ops::linear(g, w, b, x);
}

// The encoder, the after and tp norms and the adaptor over t_lfr rows.
void build_encoder(funasr_context& c, int32_t t_lfr) {
  // Builds the graph without computing it, and leaves its inputs, output and row count in c.enc
  // for encode_audio. flash_attn and dump_stages are baked in here, so changing them later would
  // not reach a graph that is already cached.
  const Hparams& h = c.hp;
  EncoderGraph& e = c.enc;
  // The old context must go before its memory in `meta` is overwritten by assign.
  e.ctx.reset();
  e.meta.assign(c.frame.compute_meta.size(), 0);
  e.ctx.reset(core_graph_ops::meta_ctx(e.meta));
  ggml_context* g = e.ctx.get();
  e.gf = ggml_new_graph_custom(g, kNodes, false);
  e.mel = ggml_new_tensor_2d(g, GGML_TYPE_F32, h.d_lfr(), t_lfr);
  ggml_set_name(e.mel, "mel_features");
  ggml_set_input(e.mel);
  e.pe = ggml_new_tensor_2d(g, GGML_TYPE_F32, h.d_lfr(), t_lfr);
  ggml_set_name(e.pe, "enc_pe");
  ggml_set_input(e.pe);
  ggml_tensor* x = core_sanm::encoder_input(g, e.mel, e.pe, h.d_model);
  // Dumped tensors are outputs, so the scheduler keeps their values.
  auto keep = [&](ggml_tensor* t, const std::string& name) {
    if (!c.dump_stages) return;
    ggml_set_name(t, name.c_str());
    ggml_set_output(t);
  };
  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.d_model / h.n_heads;
  lp.kernel = h.sanm_kernel;
  lp.eps = kEncEps;
  lp.flash_attn = c.flash_attn;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    lp.in_dim = i == 0 ? h.d_lfr() : h.d_model;
    // The last argument is true where a block's input and output widths agree. With the defaults
    // it is false for block 0, which turns 560 into 512, and true from block 1 on.
    x = core_sanm::sanm_encoder_layer(g, x, t_lfr, c.blocks[i], lp, i != 0 || h.d_lfr() == h.d_model);
    keep(x, core_gguf::format_layer_name("encoder_layer_%d", static_cast<int32_t>(i)));
    // Closes the base blocks with their own norm before the tp blocks begin: with 50 base blocks
    // this happens after i = 49. With none the condition never holds, in line with bind leaving
    // the two tensors null.
    if (static_cast<int32_t>(i) + 1 == h.n_blocks_base) {
      x = core_sanm::norm(g, x, c.after_norm_w, c.after_norm_b, kEncEps);
      ggml_set_name(x, "encoder_main_out");
      keep(x, "encoder_main_out");
    }
  }
  x = core_sanm::norm(g, x, c.tp_norm_w, c.tp_norm_b, kEncEps);
  ggml_set_name(x, "encoder_output");
  keep(x, "encoder_output");
  // Two linear steps with a ReLU between them lead from d_model to the adaptor width, so the
  // blocks below work at the language model's width.
  ggml_tensor* a = lin(g, c.lin2_w, c.lin2_b, ggml_relu(g, lin(g, c.lin1_w, c.lin1_b, x)));
  int32_t il = 0;
  // Each block normalizes ahead of its attention and again ahead of its feed-forward part, and
  // adds both results to the running value, so the width stays the same throughout.
  for (const AdaptorLayer& l : c.adaptor) {
    ggml_tensor* n = core_sanm::norm(g, a, l.norm1_w, l.norm1_b, kAdaEps);
    ggml_tensor* q = lin(g, l.q_w, l.q_b, n);
    ggml_tensor* k = lin(g, l.k_w, l.k_b, n);
    ggml_tensor* v = lin(g, l.v_w, l.v_b, n);
    ggml_tensor* o = core_sanm::attention(g, q, k, v, kAdaHeads, c.flash_attn);
    a = ggml_add(g, a, lin(g, l.out_w, l.out_b, o));
    ggml_tensor* z = core_sanm::norm(g, a, l.norm2_w, l.norm2_b, kAdaEps);
    a = ggml_add(g, a, lin(g, l.ffn2_w, l.ffn2_b, ggml_relu(g, lin(g, l.ffn1_w, l.ffn1_b, z))));
    if (c.dump_stages) {
      // A copy: the last layer's output is also "audio_adaptor_output".
      ggml_tensor* copy = ggml_cont(g, a);
      keep(copy, core_gguf::format_layer_name("audio_adaptor_layer_%d", il++));
      // Nothing else in the graph reads the copy, so it has to be added explicitly or it would not
      // be computed.
      ggml_build_forward_expand(e.gf, copy);
    }
  }
  ggml_set_name(a, "audio_adaptor_output");
  // Marked as an output so that the scheduler does not reuse its memory before encode_audio has
  // read it.
  ggml_set_output(a);
  e.out = a;
  ggml_build_forward_expand(e.gf, a);
  e.t_lfr = t_lfr;
}

}  // namespace

// Turns samples into t_lfr rows of ada_d_out floats, row after row. An empty result means that the
// audio gave no row or that a graph step failed; t_lfr may be positive in the second case, so
// callers test the vector.
std::vector<float> encode_audio(funasr_context& c, const float* pcm, int32_t n, int32_t& t_lfr) {
  const Hparams& h = c.hp;
  t_lfr = 0;
  std::vector<float> feats;
  {
    StageTimer timer("fbank+lfr");
    core_sanm::FrontEnd fe;
    fe.sample_rate = h.sample_rate;
    fe.n_mels = h.n_mels;
    fe.frame_length_ms = h.frame_length_ms;
    fe.frame_shift_ms = h.frame_shift_ms;
    fe.lfr_m = h.lfr_m;
    fe.lfr_n = h.lfr_n;
    feats = core_sanm::features(pcm, n, fe, t_lfr);
  }
  if (t_lfr < 1) return {};
  StageTimer timer("enc+ada_compute");
  // The 256 spare rows keep slightly longer audio from rebuilding the table each time. For t_lfr =
  // 9000 the table gets 9256 rows.
  if (c.pos_rows < t_lfr) build_pos_table(c, t_lfr + 256);
  EncoderGraph& e = c.enc;
  e.last_hit = c.enc_cache && e.gf != nullptr && e.t_lfr == t_lfr;
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  auto t0 = std::chrono::steady_clock::now();
  if (!e.last_hit) build_encoder(c, t_lfr);
  const double build_ms = since(t0);
  t0 = std::chrono::steady_clock::now();
  // The language model's passes use the same scheduler, so the allocation is made anew for each
  // encode, even when the graph itself comes from the cache.
  ggml_backend_sched_reset(c.frame.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.frame.sched.get(), e.gf)) {
    std::fprintf(stderr, "funasr: failed to alloc encoder graph\n");
    return {};
  }
  if (bench_on()) {
    std::fprintf(stderr, "  funasr_bench: %-22s %.2f ms build (%s, T_lfr=%d) + %.2f ms sched_alloc\n", "enc_graph_prep",
                 build_ms, e.last_hit ? "cache hit" : "built", t_lfr, since(t0));
  }
  // The inputs have no memory until the graph is allocated, so they are filled after that step and
  // before the compute.
  ggml_backend_tensor_set(e.mel, feats.data(), 0, feats.size() * sizeof(float));
  ggml_backend_tensor_set(e.pe, c.pos_table.data(), 0, static_cast<size_t>(t_lfr) * h.d_lfr() * sizeof(float));
  core_audit::quant_broadcast_report(e.gf, "funasr-enc");
  if (ggml_backend_sched_graph_compute(c.frame.sched.get(), e.gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "funasr: encoder graph compute failed\n");
    return {};
  }
  if (c.dump_stages) {
    std::fprintf(stderr, "funasr_dump: ---- encoder/adaptor stage stats (T_lfr=%d) ----\n", t_lfr);
    for (const char* name : {"encoder_layer_0", "encoder_layer_9", "encoder_layer_19", "encoder_layer_29",
                             "encoder_layer_39", "encoder_layer_49", "encoder_layer_59", "encoder_layer_69",
                             "encoder_main_out", "encoder_output", "audio_adaptor_layer_0", "audio_adaptor_layer_1",
                             "audio_adaptor_output"}) {
      dump_named(e.gf, name, true, true);
    }
    std::fprintf(stderr, "funasr_dump: ---- end ----\n");
  }
  // The result is copied to host memory, because the tensor may lie on the GPU and its place is
  // given up when the scheduler is next reset.
  std::vector<float> out(static_cast<size_t>(t_lfr) * static_cast<size_t>(h.ada_d_out));
  ggml_backend_tensor_get(e.out, out.data(), 0, out.size() * sizeof(float));
  return out;
}

void dump_llm_pass(ggml_cgraph* gf, int32_t n_tokens, int32_t n_past, void* ctx) {
  // The runner passes its inspect_arg here, which funasr_context::runner sets to the context
  // itself; any other pointer would make this cast invalid.
  const funasr_context& c = *static_cast<const funasr_context*>(ctx);
  const auto layers = static_cast<unsigned>(c.hp.llm_n_layers);
  std::fprintf(stderr, "funasr_dump: ---- LLM layer stats (n_tokens=%d, n_past=%d, n_layers=%u) ----\n", n_tokens,
               n_past, layers);
  for (unsigned l = 0; l < layers; ++l) {
    const std::string name = core_gguf::format_layer_name("llm_layer_%d", static_cast<int32_t>(l));
    dump_named(gf, name.c_str(), false, true);
  }
  dump_named(gf, "llm_pre_lmhead", false, false);
  std::fprintf(stderr, "funasr_dump: ---- end LLM ----\n");
}

bool last_encode_was_cache_hit(const funasr_context& c) { return c.enc.last_hit; }

namespace {

// The language table: a code, its English and Chinese names. The prompt
// uses the name as the caller gave it, and the English name for a code.
struct Language {
  const char* code;
  const char* english;
  const char* chinese;
};
constexpr Language kLanguages[] = {
    {"zh", "Chinese", "中文"},     {"en", "English", "英文"},      {"ja", "Japanese", "日文"},
    {"ko", "Korean", "韩文"},      {"yue", "Cantonese", "粤语"},   {"fr", "French", "法文"},
    {"de", "German", "德文"},      {"es", "Spanish", "西班牙文"},  {"ru", "Russian", "俄文"},
    {"it", "Italian", "意大利文"}, {"pt", "Portuguese", "葡萄牙文"}, {"ar", "Arabic", "阿拉伯文"},
    {"vi", "Vietnamese", "越南文"}, {"th", "Thai", "泰文"},         {"id", "Indonesian", "印尼文"},
};

bool is_break(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

// The plain segment [b, e) cut into words and merged.
void encode_segment(const funasr_context& c, const std::string& text, size_t b, size_t e, std::vector<int32_t>& ids) {
  const std::vector<int32_t>& enc = core_bpe::byte_encoder();
  size_t i = b;
  while (i < e) {
    size_t j = i;
    // A single break is joined to the word after it, so "a  b" with two spaces is cut into "a", "
    // " and " b". A break at the end of the segment becomes a word by itself.
    if (is_break(text[j])) {
      ++j;
      if (j < e && is_break(text[j])) {
        // A break followed by another one is a word of its own.
      } else {
        while (j < e && !is_break(text[j])) ++j;
      }
    } else {
      while (j < e && !is_break(text[j])) ++j;
    }
    std::string word;
    for (size_t k = i; k < j; ++k) core_bpe::append_utf8(word, static_cast<uint32_t>(enc[static_cast<uint8_t>(text[k])]));
    core_bpe::encode_word(c.piece_ids, c.merges, word, ids);
    i = j;
  }
}

// The vocabulary id of the special span starting at `at`, or -1.
int32_t special_at(const funasr_context& c, const std::string& text, size_t at, size_t& end) {
  // The whole span from "<|" through the next "|>" has to be a vocabulary entry; otherwise it
  // counts as ordinary text. `end` is written on success alone.
  if (text.compare(at, 2, "<|") != 0) return -1;
  const size_t close = text.find("|>", at + 2);
  if (close == std::string::npos) return -1;
  auto it = c.piece_ids.find(text.substr(at, close + 2 - at));
  if (it == c.piece_ids.end()) return -1;
  end = close + 2;
  return it->second;
}

}  // namespace

// Cuts the text into special spans, each giving one id, and the stretches between them, which go
// through encode_segment. Positions in [plain_from, plain_to) cannot start a special span, so
// inserted text there stays text even if it spells a control token.
std::vector<int32_t> tokenize(const funasr_context& c, const std::string& text, size_t plain_from, size_t plain_to) {
  std::vector<int32_t> ids;
  auto plain = [&](size_t i) { return i >= plain_from && i < plain_to; };
  size_t b = 0;
  while (b < text.size()) {
    size_t end = 0;
    if (!plain(b)) {
      const int32_t id = special_at(c, text, b, end);
      if (id >= 0) {
        ids.push_back(id);
        b = end;
        continue;
      }
    }
    // Position b is already known to start no special span, so the search begins one further on.
    // That also makes each round consume at least one byte.
    size_t i = b + 1;
    while (i < text.size()) {
      if (!plain(i) && text.compare(i, 2, "<|") == 0 && special_at(c, text, i, end) >= 0) break;
      ++i;
    }
    encode_segment(c, text, b, i, ids);
    b = i;
  }
  return ids;
}

// Three outcomes: an empty string for no language (null, empty or "auto"), a name for the prompt,
// or null for a refused value. "yue" gives "Cantonese", while "粤语" comes back as it is. The
// comparison is exact, so "EN" is refused. The returned strings are static and need no freeing.
const char* prompt_language(const char* language) {
  if (language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0) return "";
  for (const Language& l : kLanguages) {
    if (std::strcmp(language, l.code) == 0) return l.english;
    if (std::strcmp(language, l.english) == 0) return l.english;
    if (std::strcmp(language, l.chinese) == 0) return l.chinese;
  }
  return nullptr;
}

// With the language "English" the request reads "语音转写成English：", without one "语音转写：". The name's
// range is handed to tokenize as plain text; with no language the range is empty.
std::vector<int32_t> prompt_prefix(const funasr_context& c) {
  std::string text = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n语音转写";
  size_t from = 0, to = 0;
  if (!c.language.empty()) {
    text += "成";
    from = text.size();
    text += c.language;
    to = text.size();
  }
  text += "：";
  return tokenize(c, text, from, to);
}

std::vector<int32_t> prompt_suffix(const funasr_context& c) { return tokenize(c, "<|im_end|>\n<|im_start|>assistant\n"); }

// Builds the prompt as prefix, audio rows and suffix, makes sure the cache has room for the
// answer, and runs it all in one pass. Returns the logits for the first answer token, or an empty
// vector on failure, and gives the prompt's row count, which is where decoding starts in the
// cache.
std::vector<float> prompt_logits(funasr_context& c, const std::vector<float>& audio, int32_t t_lfr, int32_t& n_prompt) {
  const Hparams& h = c.hp;
  std::vector<int32_t> pre, suf;
  {
    StageTimer timer("prompt_tokenize");
    pre = prompt_prefix(c);
    suf = prompt_suffix(c);
  }
  // The low frame rate takes one slot for eight rows, rounded up: t_lfr = 16 gives 15 / 8 + 1 = 2
  // and 17 gives 16 / 8 + 1 = 3. Without it there is one slot for each row.
  const int32_t token_len = h.use_low_frame_rate ? (t_lfr - 1) / 8 + 1 : t_lfr;
  std::vector<int32_t> ids = pre;
  // Id 0 merely holds the places; the embeddings looked up for it are overwritten with audio rows
  // further down.
  ids.insert(ids.end(), static_cast<size_t>(token_len), 0);
  ids.insert(ids.end(), suf.begin(), suf.end());
  n_prompt = static_cast<int32_t>(ids.size());
  if (orvikasr_env::value("ORVIKASR_VERBOSE") != nullptr) {
    std::fprintf(stderr, "funasr: T_lfr=%d use_low_frame_rate=%d fake_token_len=%d (prefix=%zu suffix=%zu prompt=%d)\n",
                 t_lfr, h.use_low_frame_rate ? 1 : 0, token_len, pre.size(), suf.size(), n_prompt);
  }
  const core_llm::Runner r = c.runner();
  std::unique_ptr<float, decltype(&std::free)> emb(nullptr, &std::free);
  {
    StageTimer timer("embed");
    emb.reset(core_llm::embed(c.llm, r, ids.data(), n_prompt));
  }
  if (emb == nullptr) return {};
  const size_t d = static_cast<size_t>(h.llm_d_model);
  // The first token_len rows of the adaptor output are used and the rest is ignored: of 100 rows
  // with the low frame rate, the first 13. The bound by t_lfr keeps the copy inside `audio`.
  const int32_t spliced = std::min(token_len, t_lfr);
  std::memcpy(emb.get() + pre.size() * d, audio.data(), static_cast<size_t>(spliced) * d * sizeof(float));
  if (c.dump_stages) dump_rows("spliced_audio_embeds", emb.get() + pre.size() * d, static_cast<size_t>(spliced) * d);
  {
    StageTimer timer("kv_init");
    const int32_t budget = c.max_new_tokens > 0 ? c.max_new_tokens : 512;
    // The prompt and the longest answer must fit together, with 16 positions to spare. A prompt of
    // 60 with a budget of 512 needs 588. A cache that is large enough is kept for later
    // transcriptions.
    const int32_t needed = n_prompt + budget + 16;
    if (c.kv.k == nullptr || c.kv.max_ctx < needed) {
      c.steps.clear();  // the step graphs refer to the cache being replaced
      core_kv_cache::free(c.kv);
      // The cache has to sit where the language model's weights were loaded.
      ggml_backend_t kv_backend = c.llm_on_cpu ? c.frame.cpu.get() : c.backend();
      if (!core_llm::grow(c.kv, c.llm, kTag, kv_backend, c.frame.cpu.get(), needed)) {
        std::fprintf(stderr, "funasr: kv_init failed\n");
        return {};
      }
    }
  }
  StageTimer timer("llm_prefill");
  int32_t nv = 0;
  NanCheck check;
  const bool checking = c.nan_check && n_prompt >= 2;
  if (checking) {
    std::fprintf(stderr, "funasr: NaN checker enabled \xE2\x80\x94 per-node sync (slow)\n");
    ggml_backend_sched_set_eval_callback(c.frame.sched.get(), nan_check, &check);
  }
  // The pass starts at position 0, so it writes over the rows of the previous transcription, and a
  // reused cache needs no clearing.
  std::unique_ptr<float, decltype(&std::free)> logits(core_llm::step(c.llm, r, c.kv, emb.get(), n_prompt, 0, &nv),
                                                      &std::free);
  if (checking) {
    // Back to the scheduler's own callback (the activation tool's, when on).
    ggml_backend_sched_set_eval_callback(c.frame.sched.get(), nullptr, nullptr);
    orvikasr_imatrix_install(c.frame.sched.get());
    if (check.found) {
      std::fprintf(stderr,
                   "funasr: NaN/Inf detected at node #%d (see above). Continuing to produce dump for comparison.\n",
                   check.node);
    }
  }
  if (logits == nullptr) return {};
  // Cutting at vocab_size keeps surplus output rows from being picked as tokens, and the size of
  // this vector later becomes beam_decode's n_vocab.
  std::vector<float> out(logits.get(), logits.get() + std::min(nv, h.vocab_size));
  if (c.dump_stages) dump_logits("prefill_logits", out);
  return out;
}

// Runs one token at position n_past, which must equal the number of positions already filled, and
// returns the logits for the token after it. An empty vector tells the caller to stop.
std::vector<float> step_logits(funasr_context& c, int32_t token, int32_t n_past) {
  const core_llm::Runner r = c.runner();
  std::unique_ptr<float, decltype(&std::free)> emb(core_llm::embed(c.llm, r, &token, 1), &std::free);
  if (emb == nullptr) return {};  // an id outside the embedding rows: decoding stops
  int32_t nv = 0;
  std::unique_ptr<float, decltype(&std::free)> logits(
      core_llm::step_cached(c.llm, r, c.kv, c.steps, c.llm_on_cpu ? c.frame.cpu.get() : c.backend(), emb.get(), n_past,
                            &nv),
      &std::free);
  if (logits == nullptr) return {};
  return std::vector<float>(logits.get(), logits.get() + std::min(nv, c.hp.vocab_size));
}

namespace {

// Ties go to the lowest index, because a later value must be strictly greater to win.
int32_t argmax(const std::vector<float>& l) {
  if (l.size() < 2) return 0;
  int32_t best = 0;
  for (size_t i = 1; i < l.size(); ++i) {
    if (l[i] > l[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  }
  return best;
}

int32_t sample_token(float temperature, const std::vector<float>& l) {
  // Zero or a negative temperature makes the choice deterministic, and it also avoids a division
  // by zero below.
  if (temperature <= 0.0f || l.size() < 2) return argmax(l);
  thread_local std::mt19937 rng(std::random_device{}());
  const float mx = l[static_cast<size_t>(argmax(l))];
  std::vector<double> p(l.size());
  // Subtracting the largest logit keeps the exponents at or below zero, so exp cannot overflow.
  // Logits 2 and 1 at temperature 0.5 give the weights 1 and exp(-2), about 0.135; the
  // distribution normalizes them itself.
  for (size_t i = 0; i < l.size(); ++i) p[i] = std::exp((static_cast<double>(l[i]) - mx) / temperature);
  std::discrete_distribution<int32_t> d(p.begin(), p.end());
  return d(rng);
}

}  // namespace

// Feeds each chosen token back at the next position until the end token, the budget, a failed pass
// or a long repetition stops it. With a 60-row prompt the first token is fed at position 60 and
// the second at 61. The end token is not part of the result.
std::vector<int32_t> greedy_decode(funasr_context& c, const std::vector<float>& first, int32_t n_prompt) {
  const int32_t budget = c.max_new_tokens > 0 ? c.max_new_tokens : 512;
  std::vector<int32_t> out;
  int32_t n_past = n_prompt;
  int32_t token = sample_token(c.params.temperature, first);
  int32_t prev = -1, run = 0;
  for (int32_t step = 0; token != c.hp.eos;) {
    if (token == prev) {
      // `run` counts the repeats after the first occurrence. The 20th equal token in a row finds
      // run = 18 and is still kept; the 21st finds run = 19 and ends the decoding, with the tokens
      // so far returned.
      if (run >= kRepeatLimit - 1) {
        std::fprintf(stderr,
                     "funasr: greedy decode degenerated (token %d repeated >%d times). Aborting at step %d. This "
                     "usually means the audio adaptor / encoder produced unusable embeddings — re-run with "
                     "ORVIKASR_VERBOSE=1 to inspect frames_spliced.\n",
                     token, kRepeatLimit, step);
        break;
      }
      ++run;
    } else {
      run = 0;
      prev = token;
    }
    // The output may have more rows than the embedding, so a chosen id can lack an embedding. This
    // drops the whole text, unlike a failed pass below, which keeps the tokens gathered so far.
    if (token < 0 || token >= c.llm.token_embd->ne[1]) {
      std::fprintf(stderr, "funasr: token %d lies outside the %lld embedding rows; no text\n", token,
                   static_cast<long long>(c.llm.token_embd->ne[1]));
      return {};
    }
    out.push_back(token);
    const std::vector<float> l = step_logits(c, token, n_past);
    if (l.empty()) break;
    token = sample_token(c.params.temperature, l);
    ++n_past;
    if (++step >= budget) break;
  }
  return out;
}

// Beam search over a single cache. Each live hypothesis is run again in full, starting right after
// the prompt, so the hypotheses share the prompt's rows and no cache state has to be copied
// between them. The price is work that grows with the square of the answer's length.
std::vector<int32_t> beam_decode(funasr_context& c, const std::vector<float>& logits, int32_t budget, int32_t eos,
                                 int32_t n_vocab, int32_t beam, int32_t n_prompt) {
  struct Hyp {
    std::vector<int32_t> tokens;
    double score = 0.0;
    bool done = false;
  };
  struct Cand {
    size_t parent;
    int32_t token;
    double score;
    bool carried;
  };
  std::vector<int32_t> ids;
  std::vector<double> lps;
  // The width is held between 1 and the vocabulary size, so that top-k never asks for more entries
  // than there are.
  const int32_t B = std::max(1, std::min(beam, n_vocab));
  core_beam_decode::detail::top_k_log_softmax(logits.data(), n_vocab, B, ids, lps);
  std::vector<Hyp> hyps;
  for (size_t i = 0; i < ids.size(); ++i) hyps.push_back({{ids[i]}, lps[i], ids[i] == eos});
  const core_llm::Runner r = c.runner();
  // The list is sorted best first, so the search ends once the best hypothesis is finished, even
  // if others are still open. Scores are plain sums of log-probabilities, with no correction for
  // length.
  while (!hyps.empty() && !hyps[0].done && static_cast<int32_t>(hyps[0].tokens.size()) < budget) {
    std::vector<Cand> cands;
    for (size_t hi = 0; hi < hyps.size(); ++hi) {
      const Hyp& h = hyps[hi];
      // A finished hypothesis is not extended but still competes with its score, so live ones have
      // to beat it to push it out.
      if (h.done) {
        cands.push_back({hi, -1, h.score, true});
        continue;
      }
      const int32_t n = static_cast<int32_t>(h.tokens.size());
      std::unique_ptr<float, decltype(&std::free)> emb(core_llm::embed(c.llm, r, h.tokens.data(), n), &std::free);
      // A hypothesis whose pass fails adds no candidate and so drops out; if that leaves none at
      // all, the search stops with the list of the round before.
      if (emb == nullptr) continue;
      int32_t nv = 0;
      // Positions from n_prompt on are overwritten by each hypothesis in turn. It has fewer than
      // `budget` tokens here, so the room set aside in prompt_logits is enough.
      std::unique_ptr<float, decltype(&std::free)> l(core_llm::step(c.llm, r, c.kv, emb.get(), n, n_prompt, &nv),
                                                     &std::free);
      if (l == nullptr) continue;
      core_beam_decode::detail::top_k_log_softmax(l.get(), std::min(nv, n_vocab), B, ids, lps);
      for (size_t i = 0; i < ids.size(); ++i) cands.push_back({hi, ids[i], h.score + lps[i], false});
    }
    if (cands.empty()) break;
    // With a width of 2, take a finished hypothesis at -1.5 and a live one at -1.0 extended by
    // -0.2 and -0.9. The scores are -1.5, -1.2 and -1.9, so -1.2 and -1.5 stay, and the search
    // goes on because the best is unfinished. Equal scores keep their earlier order.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
    if (cands.size() > static_cast<size_t>(B)) cands.resize(static_cast<size_t>(B));
    std::vector<Hyp> next;
    for (const Cand& k : cands) {
      // The parent is copied, not moved, since several candidates may extend the same one.
      Hyp h = hyps[k.parent];
      if (!k.carried) {
        h.tokens.push_back(k.token);
        h.score = k.score;
        h.done = k.token == eos;
      }
      next.push_back(std::move(h));
    }
    hyps.swap(next);
  }
  std::vector<int32_t> out;
  if (hyps.empty()) return out;
  for (int32_t t : hyps[0].tokens) {
    if (t == eos) break;
    out.push_back(t);
  }
  return out;
}

// Undoes the byte spelling of the pieces: each character of a piece is decoded to its code point
// and mapped back to one byte. The bytes of all ids go into one string, so a character split over
// two tokens comes out whole.
std::string ids_text(const funasr_context& c, const std::vector<int32_t>& ids) {
  const auto& dec = core_bpe::byte_decoder();
  std::string text;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= c.vocab.size()) continue;
    const std::string& p = c.vocab[static_cast<size_t>(id)];
    // Control tokens carry no text; pieces that open with "<|" are left out, as are ids outside
    // the vocabulary.
    if (p.size() >= 2 && p.compare(0, 2, "<|") == 0) continue;
    size_t i = 0;
    while (i < p.size()) {
      const auto b0 = static_cast<unsigned char>(p[i]);
      uint32_t cp = 0;
      size_t len = 1;
      if (b0 < 0x80) {
        cp = b0;
      } else if ((b0 & 0xE0) == 0xC0 && i + 1 < p.size()) {
        cp = b0 & 0x1Fu;
        len = 2;
      } else if ((b0 & 0xF0) == 0xE0 && i + 2 < p.size()) {
        cp = b0 & 0x0Fu;
        len = 3;
      } else if ((b0 & 0xF8) == 0xF0 && i + 3 < p.size()) {
        cp = b0 & 0x07u;
        len = 4;
      } else {
        ++i;
        continue;
      }
      // Each following byte adds six bits. The bytes C4 A0 give 0x04, then 0x04 << 6 | 0x20 =
      // 0x120, which stands for a space.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[i + k]) & 0x3Fu);
      auto it = dec.find(static_cast<int32_t>(cp));
      // A code point outside the byte table adds nothing to the text.
      if (it != dec.end()) text.push_back(static_cast<char>(it->second));
      i += len;
    }
  }
  return text;
}

// Switches between the fused matrices and the separate ones by setting or clearing each layer's
// pointer; `fused` keeps the originals so that they can be restored. The step graphs are dropped
// because they were built for the earlier choice.
void use_fused_qkv(funasr_context& c, bool on) {
  for (size_t i = 0; i < c.llm_layers.size() && i < c.fused.size(); ++i) c.llm_layers[i].qkv = on ? c.fused[i] : nullptr;
  c.steps.clear();
}

void use_step_graphs(funasr_context& c, bool on) {
  c.steps.clear();
  c.steps.enabled = on;
}

int32_t step_graph_builds(const funasr_context& c) { return c.steps.builds; }

namespace {

std::string transcribe_text(funasr_context& c, const float* pcm, int32_t n) {
  c.steps.builds = 0;  // counted per transcription
  int32_t t_lfr = 0;
  const std::vector<float> audio = encode_audio(c, pcm, n, t_lfr);
  if (audio.empty()) return "";
  int32_t n_prompt = 0;
  const std::vector<float> first = prompt_logits(c, audio, t_lfr, n_prompt);
  if (first.empty()) return "";
  const int32_t budget = c.max_new_tokens > 0 ? c.max_new_tokens : 512;
  const auto t0 = std::chrono::steady_clock::now();
  // A width below 2 takes the greedy path, which samples when the temperature is positive and can
  // use the step graphs. The beam path reads neither setting.
  const std::vector<int32_t> ids =
      c.beam_size < 2 ? greedy_decode(c, first, n_prompt)
                      : beam_decode(c, first, budget, c.hp.eos, static_cast<int32_t>(first.size()), c.beam_size,
                                    n_prompt);
  if (bench_on()) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double per = ids.empty() ? 0.0 : ms / static_cast<double>(ids.size());
    std::fprintf(stderr, "  funasr_bench: %-22s %.2f ms  (%d tokens, %.2f ms/tok)\n", "llm_decode_total", ms,
                 static_cast<int>(ids.size()), per);
    std::fprintf(stderr, "  funasr_bench: %-22s [step_cache=%s/%d, %d graph build(s)]\n", "decode_step_prep",
                 c.steps.enabled ? "on" : "off", c.steps.bucket, c.steps.builds);
  }
  return ids_text(c, ids);
}

// For switches that are on by default: only a value starting with '0' turns them off, so an unset
// or empty variable leaves them on.
bool flag_off(const char* name) {
  const char* v = orvikasr_env::get(name, nullptr);
  return v != nullptr && v[0] == '0';
}

// The order matters: the backends are opened before weights are loaded onto them, and the keys are
// read before bind checks tensors against them. Any early return releases what has been built so
// far through the unique_ptr.
funasr_context* init(const char* path, funasr_context_params params) {
  std::unique_ptr<funasr_context> c(new (std::nothrow) funasr_context());
  if (c == nullptr) return nullptr;
  c->params = params;
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  const core_frame::FrameSetup setup = core_frame::gpu_beside_cpu(kTag, static_cast<int32_t>(kNodes));
  if (!c->frame.open_backends(setup, c->n_threads, params.use_gpu)) return nullptr;
  if (!read_keys(*c, path)) return nullptr;
  // ORVIKASR_FUNASR_LLM_CPU: the language model's weights (and its cache) on
  // the CPU, the encoder and adaptor on the compute backend.
  c->llm_on_cpu = c->frame.gpu != nullptr && orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FUNASR_LLM_CPU", nullptr),
                                                                 orvikasr_env::Rule::kFirstCharNotZero);
  const bool loaded = c->llm_on_cpu ? core_gguf::load_weights_split(
                                          path, c->frame.gpu.get(), c->frame.cpu.get(),
                                          [](const char* name, void*) { return std::strncmp(name, "funasr.", 7) == 0; },
                                          nullptr, kTag, c->frame.weights)
                                    : core_gguf::load_weights(path, c->backend(), kTag, c->frame.weights);
  if (!loaded) return nullptr;
  if (!bind(*c)) {
    std::fprintf(stderr, "funasr: '%s' cannot be used\n", path);
    return nullptr;
  }
  // The step graphs run on the compute backend alone: with the language
  // model on the CPU the scheduler's passes serve every step.
  if (c->llm_on_cpu) c->steps.enabled = false;
  build_pos_table(*c, 8192);
  core_llm::fuse_qkv(c->llm_layers, c->llm_on_cpu ? c->frame.cpu.get() : c->backend(), c->qkv_ctx, c->qkv_buf);
  c->fused.resize(c->llm_layers.size());
  // Remembers the fused tensors, null where a layer was not fused, so that use_fused_qkv can put
  // them back.
  for (size_t i = 0; i < c->llm_layers.size(); ++i) c->fused[i] = c->llm_layers[i].qkv;
  if (params.verbosity >= 1 && !c->llm_layers.empty() && c->llm_layers[0].qkv != nullptr) {
    const ggml_tensor* q = c->llm_layers[0].q;
    const ggml_tensor* k = c->llm_layers[0].k;
    // The value width equals the key width, so k is counted twice. With the default shape this
    // reads 2048+1024+1024→4096, from 16 and 8 heads of 128.
    std::fprintf(stderr, "funasr: fused QKV for %zu LLM layers (%lld+%lld+%lld→%lld, type=%s)\n",
                 c->llm_layers.size(), static_cast<long long>(q->ne[1]), static_cast<long long>(k->ne[1]),
                 static_cast<long long>(k->ne[1]), static_cast<long long>(q->ne[1] + 2 * k->ne[1]),
                 ggml_type_name(q->type));
  }
  if (!c->frame.make_scheduler(setup)) return nullptr;
  orvikasr_imatrix_install(c->frame.sched.get());
  c->flash_attn = !orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FUNASR_NO_FA", nullptr),
                                       orvikasr_env::Rule::kFirstCharNotZero);
  // The variable can switch the step graphs off but not on again after the CPU placement above has
  // disabled them.
  c->steps.enabled = c->steps.enabled && !flag_off("ORVIKASR_FUNASR_STEP_CACHE");
  c->enc_cache = !flag_off("ORVIKASR_FUNASR_ENC_CACHE");
  c->embed_fast = !flag_off("ORVIKASR_FUNASR_EMBED_FAST");
  c->dump_stages = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FUNASR_DUMP_STAGES", nullptr),
                                       orvikasr_env::Rule::kFirstCharNotZero);
  c->nan_check = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FUNASR_NAN_CHECK", nullptr),
                                     orvikasr_env::Rule::kFirstCharNotZero);
  // ORVIKASR_FUNASR_LLM_LAYERS=n (0 < n < the file's layers): only the first n run.
  if (const char* v = orvikasr_env::get("ORVIKASR_FUNASR_LLM_LAYERS", nullptr); v != nullptr && v[0] != '\0') {
    const int64_t n = orvikasr_env::leading_int(v);
    // Lowers the model's own count and leaves the hyper-parameter alone, so the load message still
    // shows the file's number of layers.
    if (n > 0 && n < c->hp.llm_n_layers) c->llm.n_layers = static_cast<size_t>(n);
  }
  if (const char* b = orvikasr_env::get("ORVIKASR_FUNASR_STEP_BUCKET", nullptr); b != nullptr && b[0] != '\0') {
    const int64_t v = orvikasr_env::leading_int(b);
    if (v > 0 && v < (1 << 20)) c->steps.bucket = static_cast<int32_t>(v);
  }
  if (params.verbosity >= 1) {
    std::fprintf(stderr,
                 "funasr: loaded %s  (enc %u blocks + tp %u blocks, adaptor %u, llm %u, vocab %u, fa=%s, "
                 "step_cache=%s/%d, enc_cache=%s)\n",
                 path, static_cast<unsigned>(c->hp.n_blocks_base), static_cast<unsigned>(c->hp.n_blocks_tp),
                 static_cast<unsigned>(c->hp.ada_n_layers), static_cast<unsigned>(c->hp.llm_n_layers),
                 static_cast<unsigned>(c->vocab.size()), c->flash_attn ? "on" : "off",
                 c->steps.enabled ? "on" : "off", c->steps.bucket, c->enc_cache ? "on" : "off");
  }
  return c.release();
}

}  // namespace

char* transcribe_copy(funasr_context& c, const float* pcm, int32_t n);
char* transcribe_copy(funasr_context& c, const float* pcm, int32_t n) {
  return core_graph_ops::copy_text(transcribe_text(c, pcm, n));
}

funasr_context* init_context(const char* path, funasr_context_params params);
funasr_context* init_context(const char* path, funasr_context_params params) { return init(path, params); }

}  // namespace orvikasr::funasr_impl

extern "C" {

funasr_context_params funasr_context_default_params(void) {
  return orvikasr::core_params::context_defaults<funasr_context_params>(true);
}

funasr_context* funasr_init_from_file(const char* path, funasr_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::funasr_impl::init_context(path, params);
}

void funasr_free(funasr_context* ctx) { delete ctx; }

// Values of 1 or less select greedy decoding.
void funasr_set_beam_size(funasr_context* ctx, int32_t beam_size) {
  if (ctx != nullptr) ctx->beam_size = beam_size > 1 ? beam_size : 1;
}

void funasr_set_max_new_tokens(funasr_context* ctx, int32_t n) {
  // Zero and negative counts are ignored and the earlier limit stays.
  if (ctx != nullptr && n > 0) ctx->max_new_tokens = n;
}

// Returns 1 when the value is accepted, which includes null, empty and "auto"; these clear the
// language. A refused name also clears it, so that a language set by an earlier call does not
// linger, and gives 0.
int32_t funasr_set_language(funasr_context* ctx, const char* language) {
  if (ctx == nullptr) return 0;
  const char* name = orvikasr::funasr_impl::prompt_language(language);
  if (name == nullptr) {
    std::fprintf(stderr, "funasr: language '%s' is not one the prompt accepts; transcribing without one\n", language);
    ctx->language.clear();
    return 0;
  }
  ctx->language = name;
  return 1;
}

// A null context, null samples or an empty input gives null. If a later stage fails, the result is
// a copy of an empty text instead, so the two cases can be told apart.
char* funasr_transcribe(funasr_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  return orvikasr::funasr_impl::transcribe_copy(*ctx, pcm, n_samples);
}

}  // extern "C"
