// The PCS restorer: loader, tokenizer, chunked encoder with the graph heads
// and the host heads, and the restoration of the text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/diagnostics/dev_dump.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/text/wordpiece.h"
#include "families/pcs/pcs_tables.h"

namespace orvikasr::pcs {

using core_frame::KeyRow;
using core_frame::range;
using core_frame::TensorKind;
using core_frame::TensorRow;
using core_gguf::TensorUse;

namespace {
// Adds punctuation marks and capitals to plain text with a token classifier. pcs_process turns the
// text into ids with tokenize, predict labels each id, and restore writes the words back with
// their marks and letter case. predict works chunk by chunk: the encoder and the two punctuation
// heads run as a ggml graph for all tokens at once, then the sentence and capital heads run on the
// host token by token, since a token's capital input depends on the sentence decision for the
// token before it. Predictions stays index for index with the ids, which restore relies on.
constexpr const char* kTag = "pcs";
// Label texts that stand for no mark; label_of filters them out so that they never reach the
// output.
constexpr const char* kNull = "<NULL>";
constexpr const char* kAcronym = "<ACRONYM>";
}  // namespace

// Some lower bounds serve later code: predict takes two places of max_seq_len for the begin and
// end ids, so 3 leaves room for one token; it reads two pre logits per token, hence n_pre from 2;
// and check_model divides by n_heads.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"pcs.hidden_size", &Hparams::hidden_size, range(1, 16384)},
      {"pcs.n_heads", &Hparams::n_heads, range(1, 1024)},
      {"pcs.n_layers", &Hparams::n_layers, range(1, 256)},
      {"pcs.max_seq_len", &Hparams::max_seq_len, range(3, 65536)},
      {"pcs.n_post", &Hparams::n_post, range(1, 4096)},
      {"pcs.n_pre", &Hparams::n_pre, range(2, 4096)},
      {"pcs.pad_id", &Hparams::pad_id, range(0, 1 << 24)},
      {"pcs.bos_id", &Hparams::bos_id, range(0, 1 << 24)},
      {"pcs.eos_id", &Hparams::eos_id, range(0, 1 << 24)},
      {"pcs.unk_id", &Hparams::unk_id, range(0, 1 << 24)},
      {"pcs.max_piece_bytes", &Hparams::max_piece_bytes, range(0, 4096)},
      {"pcs.post_labels", &Hparams::post_labels, range(0, 4096)},
      {"pcs.pre_labels", &Hparams::pre_labels, range(0, 4096)},
      {"tokenizer.ggml.tokens", &Hparams::pieces, range(1, 1 << 24)},
      {"tokenizer.ggml.scores", &Hparams::scores, range(0, 1 << 24)},
  };
  return rows;
}

// The post and pre heads are used as graph tensors, while the sbd and cap heads and the
// punctuation embedding are marked as host floats because check_model copies them into vectors.
// Biases and the embedding are optional and stay null when absent, which check_head, host_head and
// check_model allow for.
const std::vector<TensorRow<Heads>>& head_table() {
  constexpr auto kFatal = TensorKind::kFatal;
  constexpr auto kOpt = TensorKind::kSilent;
  constexpr auto kVec = TensorUse::kElementwise;
  constexpr auto kHost = TensorUse::kHostFloats;
  static const std::vector<TensorRow<Heads>> rows = {
      {"post.0.weight", &Heads::post_w1},
      {"post.0.bias", &Heads::post_b1, kOpt, 0, kVec},
      {"post.1.weight", &Heads::post_w2},
      {"post.1.bias", &Heads::post_b2, kOpt, 0, kVec},
      {"pre.0.weight", &Heads::pre_w1},
      {"pre.0.bias", &Heads::pre_b1, kOpt, 0, kVec},
      {"pre.1.weight", &Heads::pre_w2},
      {"pre.1.bias", &Heads::pre_b2, kOpt, 0, kVec},
      {"sbd.0.weight", &Heads::sbd_w1, kFatal, 0, kHost},
      {"sbd.0.bias", &Heads::sbd_b1, kOpt, 0, kHost},
      {"sbd.1.weight", &Heads::sbd_w2, kFatal, 0, kHost},
      {"sbd.1.bias", &Heads::sbd_b2, kOpt, 0, kHost},
      {"cap.0.weight", &Heads::cap_w1, kFatal, 0, kHost},
      {"cap.0.bias", &Heads::cap_b1, kOpt, 0, kHost},
      {"cap.1.weight", &Heads::cap_w2, kFatal, 0, kHost},
      {"cap.1.bias", &Heads::cap_b2, kOpt, 0, kHost},
      {"punct_embd.weight", &Heads::punct_embd, kOpt, 0, kHost},
  };
  return rows;
}

// Computes W2 * relu(W1 * x + b1) + b2 for one token. x must hold at least in floats and y must
// have room for out. Both biases must be filled, which host_head sees to with zeros. Sums run in
// double and are narrowed to float at the end of each row.
void HostHead::apply(const float* x, float* y) const {
  std::vector<float> h(static_cast<size_t>(mid));
  for (int64_t o = 0; o < mid; ++o) {
    double s = b1[static_cast<size_t>(o)];
    // The weights are stored row after row, so output o reads the in floats that begin at o * in.
    const float* w = w1.data() + o * in;
    for (int64_t i = 0; i < in; ++i) s += static_cast<double>(w[i]) * x[i];
    h[static_cast<size_t>(o)] = s > 0.0 ? static_cast<float>(s) : 0.0f;
  }
  for (int64_t o = 0; o < out; ++o) {
    double s = b2[static_cast<size_t>(o)];
    const float* w = w2.data() + o * mid;
    for (int64_t i = 0; i < mid; ++i) s += static_cast<double>(w[i]) * h[static_cast<size_t>(i)];
    y[o] = static_cast<float>(s);
  }
}

namespace {

// A head's shapes: W1 [in, mid], b1 [mid], W2 [mid, out], b2 [out].
bool check_head(const Head& h, int64_t in, int64_t out, const char* tag) {
  // The middle width is left open here and taken from W1 itself; W2 and b1 must then agree with
  // it.
  if (!core_text_encoder::check_shape(h.w1, in, -1, tag)) return false;
  const int64_t mid = h.w1->ne[1];
  return core_text_encoder::check_shape(h.w2, mid, out, tag) &&
         (h.b1 == nullptr || core_text_encoder::check_shape(h.b1, mid, 0, tag)) &&
         (h.b2 == nullptr || core_text_encoder::check_shape(h.b2, out, 0, tag));
}

// Copies a head out of its tensors for HostHead::apply. It reads the shapes without testing them,
// so check_head must have passed first.
bool host_head(const Head& h, HostHead& out, const char* tag) {
  out.in = h.w1->ne[0];
  out.mid = h.w1->ne[1];
  out.out = h.w2->ne[1];
  if (!core_frame::read_floats(h.w1, out.w1, tag) || !core_frame::read_floats(h.w2, out.w2, tag)) return false;
  // A missing bias becomes zeros, so apply needs no separate case for it.
  out.b1.assign(static_cast<size_t>(out.mid), 0.0f);
  out.b2.assign(static_cast<size_t>(out.out), 0.0f);
  if (h.b1 != nullptr && !core_frame::read_floats(h.b1, out.b1, tag)) return false;
  if (h.b2 != nullptr && !core_frame::read_floats(h.b2, out.b2, tag)) return false;
  return true;
}

// Checks that the tensors fit the hyperparameters and each other, then fills the host copies.
// predict, run_chunk and restore index by these sizes without testing them again.
bool check_model(pcs_context& c) {
  const int64_t h = c.hp.hidden_size;
  int64_t ff = 0;
  if (h % c.hp.n_heads != 0) {
    std::fprintf(stderr, "%s: hidden_size %u is not a multiple of n_heads %u\n", kTag, c.hp.hidden_size, c.hp.n_heads);
    return false;
  }
  if (!core_text_encoder::check_post_norm(c.emb, c.layers, h, ff, kTag)) return false;
  const Heads& hd = c.heads;
  // Width 0 stands for a model without a punctuation embedding; the sentence head then sees the
  // hidden state alone.
  c.punct_width = hd.punct_embd != nullptr ? hd.punct_embd->ne[0] : 0;
  if (hd.punct_embd != nullptr && !core_text_encoder::check_shape(hd.punct_embd, c.punct_width, c.hp.n_post, kTag)) {
    return false;
  }
  // The sentence head reads the hidden state plus the punctuation embedding. The capital head
  // reads the hidden state plus one float, the flag that predict sets from the previous token.
  if (!check_head(hd.post(), h, c.hp.n_post, kTag) || !check_head(hd.pre(), h, c.hp.n_pre, kTag) ||
      !check_head(hd.sbd(), h + c.punct_width, 2, kTag) || !check_head(hd.cap(), h + 1, kCapBits, kTag)) {
    return false;
  }
  const int64_t rows = c.emb.tok->ne[1];
  // Each piece id needs an embedding row. Spare rows are allowed, and piece_of gives an empty
  // piece for their ids.
  if (static_cast<int64_t>(c.hp.pieces.size()) > rows) {
    std::fprintf(stderr, "%s: %zu vocabulary pieces but %lld embedding rows\n", kTag, c.hp.pieces.size(),
                 static_cast<long long>(rows));
    return false;
  }
  if (!c.hp.scores.empty() && c.hp.scores.size() != c.hp.pieces.size()) {
    std::fprintf(stderr, "%s: %zu scores for %zu pieces\n", kTag, c.hp.scores.size(), c.hp.pieces.size());
    return false;
  }
  // predict puts these ids into the encoder input without a further test. pad_id is left out
  // because it serves only as an offset for positions.
  for (uint32_t id : {c.hp.bos_id, c.hp.eos_id, c.hp.unk_id}) {
    if (static_cast<int64_t>(id) >= rows) {
      std::fprintf(stderr, "%s: special id %u is outside the %lld-row embedding table\n", kTag, id,
                   static_cast<long long>(rows));
      return false;
    }
  }
  // Positions start at pad_id + 1. With pad_id 1 and max_seq_len 128 they run from 2 to 129, so
  // the table needs 1 + 1 + 128 = 130 rows. The 64-bit sum cannot overflow.
  const int64_t pos_needed = static_cast<int64_t>(c.hp.pad_id) + 1 + c.hp.max_seq_len;
  if (c.emb.pos->ne[1] < pos_needed) {
    std::fprintf(stderr, "%s: %lld positions, but max_seq_len %u from pad_id %u needs %lld\n", kTag,
                 static_cast<long long>(c.emb.pos->ne[1]), c.hp.max_seq_len, c.hp.pad_id,
                 static_cast<long long>(pos_needed));
    return false;
  }
  // The host copies come last, after the shapes that host_head depends on have been checked.
  if (!host_head(hd.sbd(), c.sbd, kTag) || !host_head(hd.cap(), c.cap, kTag)) return false;
  if (hd.punct_embd != nullptr && !core_frame::read_floats(hd.punct_embd, c.punct_embd, kTag)) return false;
  return true;
}

// The order matters: the heads are bound from the weights held by the frame, check_model reads the
// bound tensors, and the scheduler is made only for a model that passed.
bool load(pcs_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!core_text_encoder::load_post_norm(c, path, key_table(), setup)) return false;
  if (!core_frame::bind_globals(c.frame.weights.tensors, head_table(), c.heads, kTag).ok) return false;
  if (!check_model(c)) return false;
  return c.frame.make_scheduler(setup);
}

// The same two-layer formula as HostHead::apply, built as graph nodes over all the tokens of a
// chunk.
ggml_tensor* graph_head(ggml_context* g, ggml_tensor* x, const Head& h) {
  ggml_tensor* y = ggml_relu(g, core_text_encoder::linear(g, x, h.w1, h.b1));
  return core_text_encoder::linear(g, y, h.w2, h.b2);
}

// One chunk through the graph; false when it could not be computed.
bool run_chunk(pcs_context& c, const std::vector<int32_t>& in, int64_t n, std::vector<float>& post,
               std::vector<float>& pre, std::vector<float>& hidden, int32_t dump_layer, std::vector<float>& dbg) {
  // The last field is no_alloc: compute_meta holds only the tensor and graph records, and the
  // scheduler provides the data memory. Each chunk rebuilds its graph in the same buffer, so
  // nothing from an earlier chunk's graph may be used after this.
  ggml_init_params ip{c.frame.compute_meta.size(), c.frame.compute_meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return false;
  ggml_context* g = gctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, 16384, false);
  // The variable's presence decides, not its content: a value of 0 also selects fused attention.
  const auto how = orvikasr_env::value("PCS_FLASH_ATTN") != nullptr ? core_text_encoder::Attention::kFused
                                                                      : core_text_encoder::Attention::kExplicit;
  core_text_encoder::EncoderInputs inputs;
  ggml_tensor* x =
      core_text_encoder::post_norm_encoder(g, c.emb, c.layers, n + 2, c.hp.n_heads, 1e-5f, how, inputs);
  // Drops the begin and end tokens. For n = 3 the encoder output has rows 0 to 4; the view starts
  // one row in and takes rows 1 to 3. ggml_cont then makes the result a contiguous tensor of its
  // own.
  ggml_tensor* hid = ggml_cont(g, ggml_view_2d(g, x, x->ne[0], n, x->nb[1], x->nb[1]));
  ggml_set_name(hid, "hidden");
  ggml_tensor* post_l = graph_head(g, hid, c.heads.post());
  ggml_tensor* pre_l = graph_head(g, hid, c.heads.pre());
  ggml_set_name(post_l, "post_logits");
  ggml_set_name(pre_l, "pre_logits");
  for (ggml_tensor* t : {hid, post_l, pre_l}) {
    // Marked as outputs so that the allocator does not reuse their memory for later nodes before
    // they are read back.
    ggml_set_output(t);
    ggml_build_forward_expand(gf, t);
  }
  ggml_tensor* dbg_t = nullptr;
  // The value for no dump is the smallest int32_t, which fails the first test and leaves dbg
  // empty. The extra output has to be added before the graph is allocated.
  if (dump_layer >= -1 && dump_layer < static_cast<int32_t>(inputs.layer_outputs.size())) {
    dbg_t = dump_layer < 0 ? inputs.embedded : inputs.layer_outputs[static_cast<size_t>(dump_layer)];
    ggml_set_name(dbg_t, "dbg_layer");
    ggml_set_output(dbg_t);
    ggml_build_forward_expand(gf, dbg_t);
  }
  ggml_backend_sched_t sched = c.frame.sched.get();
  // Clears the previous chunk's allocation, which must happen before a new graph is allocated on
  // the same scheduler.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
    std::fprintf(stderr, "pcs: failed to allocate graph\n");
    return false;
  }
  std::vector<int32_t> pos(in.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(c.hp.pad_id + 1 + i);
  const std::vector<int32_t> types(in.size(), 0);
  // The input tensors have memory only after allocation. The byte counts come from the tensors, so
  // in must hold all n + 2 ids, with the begin and end ids included.
  ggml_backend_tensor_set(inputs.ids, in.data(), 0, ggml_nbytes(inputs.ids));
  ggml_backend_tensor_set(inputs.pos, pos.data(), 0, ggml_nbytes(inputs.pos));
  ggml_backend_tensor_set(inputs.types, types.data(), 0, ggml_nbytes(inputs.types));
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "pcs: encoder compute failed\n");
    return false;
  }
  auto read = [](ggml_tensor* t, std::vector<float>& v) {
    v.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  };
  read(post_l, post);
  read(pre_l, pre);
  read(hid, hidden);
  if (dbg_t != nullptr) read(dbg_t, dbg);
  return true;
}

// PCS_DUMP_LAYER: -1 the embeddings, k the output of layer k; anything else none.
int32_t dump_layer_choice(const pcs_context& c) {
  // Unset, empty, non-numeric and out-of-range values all give the smallest int32_t, which
  // run_chunk takes as no dump. With 12 layers the accepted range is -1 to 11.
  const char* v = orvikasr_env::value("PCS_DUMP_LAYER");
  if (v == nullptr || *v == '\0') return std::numeric_limits<int32_t>::min();
  char* end = nullptr;
  const long k = std::strtol(v, &end, 10);
  if (end == v || k < -1 || k >= static_cast<long>(c.hp.n_layers)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(k);
}

// One chunk's lines in the developer's dump files.
void dump_chunk(const pcs_context& c, size_t first, size_t n, const std::vector<float>& post_logits,
                const Predictions& p, const std::vector<float>& hidden, const std::vector<float>& dbg) {
  using core_dev_dump::Mode;
  // Appends one line per token, so the chunks of a text follow one another in the file. A dump
  // whose file does not open is skipped.
  const auto each = [&](const char* name, auto&& line) {
    std::FILE* f = core_dev_dump::open(orvikasr_env::value(name), Mode::kAppend);
    if (f == nullptr) return;
    for (size_t t = 0; t < n; ++t) line(f, t);
    std::fclose(f);
  };
  const size_t np = c.hp.n_post;
  each("PCS_DUMP_LOGITS", [&](std::FILE* f, size_t t) {
    for (size_t k = 0; k < np; ++k) std::fprintf(f, k == 0 ? "%.7g" : " %.7g", post_logits[t * np + k]);
    std::fputc('\n', f);
  });
  // p covers all the chunks so far, so this chunk's tokens sit at first + t, while post_logits
  // holds this chunk alone and is indexed from t.
  each("PCS_DUMP_PRE", [&](std::FILE* f, size_t t) { std::fprintf(f, "%d\n", p.pre[first + t]); });
  each("PCS_DUMP_SEG", [&](std::FILE* f, size_t t) {
    std::fprintf(f, "%d %d\n", static_cast<int>(p.sbd[first + t]), static_cast<int>(p.start[first + t]));
  });
  each("PCS_DUMP_CAP", [&](std::FILE* f, size_t t) {
    for (int k = 0; k < kCapBits; ++k) std::fputc(((p.cap[first + t] >> k) & 1u) != 0 ? '1' : '0', f);
    std::fputc('\n', f);
  });
  // Opened with truncation, unlike the others: after several chunks the file holds only the last
  // one written. The chosen layer takes the place of the final hidden states when there is one.
  if (std::FILE* f = core_dev_dump::open(orvikasr_env::value("PCS_DUMP_HIDDEN"), Mode::kTruncate)) {
    const std::vector<float>& v = dbg.empty() ? hidden : dbg;
    std::fwrite(v.data(), sizeof(float), v.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// Prefers the Viterbi split, which needs piece scores, and falls back to the greedy one when there
// are none or the search fails. The greedy call returns a fresh list, so whatever the failed
// search left in ids is dropped. An empty result makes pcs_process return the text unchanged.
std::vector<int32_t> tokenize(const pcs_context& c, const std::string& text) {
  const std::string s = core_spm::join_words(text);
  std::vector<int32_t> ids;
  if (s.empty()) return ids;
  core_spm::Vocab v{&c.piece_to_id, &c.hp.scores, static_cast<int32_t>(c.hp.unk_id),
                    static_cast<int32_t>(c.hp.max_piece_bytes)};
  if (!c.hp.scores.empty() && core_spm::viterbi(v, s, ids)) return ids;
  return core_spm::greedy_string(v, s);
}

Predictions predict(pcs_context& c, const std::vector<int32_t>& ids) {
  Predictions p;
  // Two places go to the begin and end ids. With max_seq_len 128 a chunk has 126 tokens, so 300
  // ids run as 126, 126 and 48. Chunks do not overlap, and the encoder sees nothing across their
  // borders.
  const size_t chunk = c.hp.max_seq_len - 2;
  const int64_t h = c.hp.hidden_size;
  const int64_t rows = c.emb.tok->ne[1];
  const int32_t dump_layer = dump_layer_choice(c);
  for (size_t k0 = 0; k0 < ids.size(); k0 += chunk) {
    const size_t n = std::min(chunk, ids.size() - k0);
    std::vector<int32_t> in{static_cast<int32_t>(c.hp.bos_id)};
    for (size_t i = 0; i < n; ++i) {
      const int32_t id = ids[k0 + i];
      // An id without an embedding row would index outside the table, so it becomes the unknown
      // id. This affects only the encoder input; restore still looks at the original ids.
      in.push_back(id >= 0 && id < rows ? id : static_cast<int32_t>(c.hp.unk_id));
    }
    in.push_back(static_cast<int32_t>(c.hp.eos_id));
    std::vector<float> post, pre, hidden, dbg;
    if (!run_chunk(c, in, static_cast<int64_t>(n), post, pre, hidden, dump_layer, dbg)) {
      // The chunk's tokens keep their places: no marks, their case unchanged.
      p.post.insert(p.post.end(), n, 0);
      p.pre.insert(p.pre.end(), n, 0);
      p.sbd.insert(p.sbd.end(), n, 0);
      p.cap.insert(p.cap.end(), n, 0);
      // A zero here tells restore and cased_word to leave these tokens alone.
      p.predicted.insert(p.predicted.end(), n, 0);
      p.start.insert(p.start.end(), n, 0);
      continue;
    }
    const size_t first = p.post.size();
    const int64_t np = c.hp.n_post;
    const int64_t nq = c.hp.n_pre;
    // The slots after the hidden state have two uses in turn: the punctuation embedding for the
    // sentence head, then the start flag for the capital head. The max keeps a slot for the flag
    // when there is no embedding.
    std::vector<float> x(static_cast<size_t>(h + std::max<int64_t>(c.punct_width, 1)));
    bool prev_start = false;
    for (size_t t = 0; t < n; ++t) {
      const float* pl = post.data() + t * static_cast<size_t>(np);
      int32_t best = 0;
      for (int64_t k = 1; k < np; ++k) {
        // The strict comparison keeps the lowest class on a tie.
        if (pl[k] > pl[best]) best = static_cast<int32_t>(k);
      }
      const float* ql = pre.data() + t * static_cast<size_t>(nq);
      // Compares classes 0 and 1 alone, whatever n_pre is, and a tie gives 0. n_pre still sets the
      // stride between tokens.
      const int32_t pre_cls = ql[1] > ql[0] ? 1 : 0;
      const float* hr = hidden.data() + t * static_cast<size_t>(h);
      std::copy(hr, hr + h, x.begin());
      if (c.punct_width > 0) {
        // Uses the row of the mark just chosen, so the sentence decision depends on the predicted
        // punctuation.
        const float* e = c.punct_embd.data() + static_cast<size_t>(best) * static_cast<size_t>(c.punct_width);
        std::copy(e, e + c.punct_width, x.begin() + h);
      }
      float sl[2];
      c.sbd.apply(x.data(), sl);
      // The probability of class 1 from a two-class softmax, with a low threshold of 0.05. Logits
      // of 2 and 0 give 1 / (1 + e^2), about 0.12, so sbd is 1 while start, which needs the larger
      // logit, is 0. start is the one that steers capitals.
      const bool sbd = 1.0 / (1.0 + std::exp(static_cast<double>(sl[0]) - sl[1])) > 0.05;
      const bool start = sl[1] > sl[0];
      // Writes over the first embedding slot, so it must follow the sentence head. The first token
      // of every chunk counts as a sentence start, even when the chunk begins in the middle of the
      // text.
      x[static_cast<size_t>(h)] = (t == 0 || prev_start) ? 1.0f : 0.0f;
      float cl[kCapBits];
      c.cap.apply(x.data(), cl);
      uint16_t bits = 0;
      for (int k = 0; k < kCapBits; ++k) {
        // A logit above 0 is a sigmoid above 0.5. Bit k stands for the k-th character of the
        // piece, with the word mark counted.
        if (cl[k] > 0.0f) bits = static_cast<uint16_t>(bits | (1u << k));
      }
      prev_start = start;
      p.post.push_back(best);
      p.pre.push_back(pre_cls);
      p.sbd.push_back(sbd ? 1 : 0);
      p.cap.push_back(bits);
      p.predicted.push_back(1);
      p.start.push_back(start ? 1 : 0);
    }
    dump_chunk(c, first, n, post, p, hidden, dbg);
  }
  return p;
}

namespace {

// The static empty string lets ids outside the vocabulary return a valid reference.
const std::string& piece_of(const pcs_context& c, int32_t id) {
  static const std::string kEmpty;
  if (id < 0 || static_cast<size_t>(id) >= c.hp.pieces.size()) return kEmpty;
  return c.hp.pieces[static_cast<size_t>(id)];
}

bool starts_word(const std::string& piece) { return piece.rfind(core_spm::kWordMark, 0) == 0; }

// Gives null for class 0, for classes past the label list and for labels that stand for no mark.
// The acronym label is suppressed only after a word. The returned pointer belongs to labels.
const char* label_of(const std::vector<std::string>& labels, int32_t cls, bool post) {
  if (cls <= 0 || static_cast<size_t>(cls) >= labels.size()) return nullptr;
  const std::string& l = labels[static_cast<size_t>(cls)];
  if (l == kNull || (post && l == kAcronym)) return nullptr;
  return l.c_str();
}

// Walks the word and its pieces in step. The word supplies the characters, a piece supplies only
// its byte length, and the token's capital bits set the case of ASCII letters. Everything else is
// copied as it is.
void cased_word(const pcs_context& c, const std::string& word, const std::vector<int32_t>& ids, size_t a, size_t n,
                const Predictions& p, std::string& out) {
  size_t pos = 0;
  for (size_t r = 0; r < n; ++r) {
    const size_t t = a + r;
    // Leaves the loop at a token from a failed chunk; the rest of the word is then appended
    // unchanged below.
    if (t >= p.predicted.size() || p.predicted[t] == 0) break;
    std::string piece = piece_of(c, ids[t]);
    // The word mark takes three bytes in UTF-8 and is not part of the word.
    if (starts_word(piece)) piece.erase(0, 3);
    // In the first piece the word mark takes bit 0, so letters start at bit 1. If "nato" splits
    // into a marked "na" and "to", the n and a use bits 1 and 2 of the first token, the t and o
    // bits 0 and 1 of the second.
    int k = r == 0 ? 1 : 0;
    size_t used = 0;
    while (used < piece.size() && pos < word.size()) {
      const auto lead = static_cast<unsigned char>(word[pos]);
      // The UTF-8 length from the lead byte, so that k counts characters and not bytes. The next
      // line keeps a cut-off sequence at the end from reading past the word.
      size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      len = std::min(len, word.size() - pos);
      if (len == 1 && ((lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z'))) {
        const bool up = k < kCapBits && ((p.cap[t] >> k) & 1u) != 0;
        // Setting bit 0x20 gives the lower case: 'A' 0x41 becomes 'a' 0x61. Letters whose bit is
        // clear are lowered too, so capitals in the input do not survive by themselves.
        const char low = static_cast<char>(lead | 0x20);
        out.push_back(up ? static_cast<char>(low - 32) : low);
      } else {
        out.append(word, pos, len);
      }
      ++k;
      pos += len;
      used += len;
    }
  }
  if (pos < word.size()) out.append(word, pos, std::string::npos);
}

}  // namespace

// Matches words to tokens by counting: the w-th group of pieces belongs to the w-th word. The
// words are joined with single spaces, whatever spacing the text had.
std::string restore(const pcs_context& c, const std::string& text, const std::vector<int32_t>& ids,
                    const Predictions& p) {
  const std::vector<std::string> words = core_wordpiece::split_plain(text);
  std::vector<size_t> counts;
  for (size_t t = 0; t < ids.size(); ++t) {
    // The first token opens a group even without a word mark, so counts is never empty when back()
    // is called.
    if (t == 0 || starts_word(piece_of(c, ids[t]))) {
      counts.push_back(1);
    } else {
      ++counts.back();
    }
  }
  std::string out;
  size_t a = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    const size_t n = w < counts.size() ? counts[w] : 0;
    if (w > 0) out.push_back(' ');
    // The mark before a word comes from its first token, the mark after it from its last.
    if (n > 0 && a < p.pre.size() && p.predicted[a] != 0) {
      if (const char* l = label_of(c.hp.pre_labels, p.pre[a], false)) out += l;
    }
    // Words beyond the token groups are copied as they are, with no marks.
    if (n == 0) {
      out += words[w];
    } else {
      cased_word(c, words[w], ids, a, n, p, out);
    }
    // With n of 0 this is the previous word's last token, or wraps around when a is 0. The n > 0
    // test keeps that token's mark from being written twice.
    const size_t last = a + n - 1;
    if (n > 0 && last < p.post.size() && p.predicted[last] != 0) {
      if (const char* l = label_of(c.hp.post_labels, p.post[last], true)) out += l;
    }
    a += n;
  }
  return out;
}

}  // namespace orvikasr::pcs

extern "C" {

pcs_context* pcs_init_from_file(const char* path, int n_threads) {
  return orvikasr::core_frame::init_from_file<pcs_context>(
      path, "pcs", [&](pcs_context& c) { c.n_threads = n_threads; },
      [](pcs_context& c, const char* p) { return orvikasr::pcs::load(c, p); }, pcs_free);
}

// Returns a malloc'd string that the caller must release, or null for a null argument or when
// memory runs out. A chunk that fails to compute does not make the call fail: its words come back
// without marks and with their case unchanged.
char* pcs_process(pcs_context* ctx, const char* text) {
  if (ctx == nullptr || text == nullptr) return nullptr;
  std::string out;
  try {
    const std::vector<int32_t> ids = orvikasr::pcs::tokenize(*ctx, text);
    if (ids.empty()) {
      out = text;
    } else {
      const orvikasr::pcs::Predictions p = orvikasr::pcs::predict(*ctx, ids);
      if (orvikasr::orvikasr_env::value("PCS_DEBUG") != nullptr) {
        std::fprintf(stderr, "[pcs-debug] %zu tokens\n[pcs-debug] token_ids:", ids.size());
        for (int32_t id : ids) std::fprintf(stderr, " %d", id);
        std::fprintf(stderr, "\n[pcs-debug] idx tok_id post pre sbd cap[0:6]\n");
        // Indexing p by i holds because predict appends one entry per id, for failed chunks too.
        for (size_t i = 0; i < ids.size(); ++i) {
          std::fprintf(stderr, "[pcs-debug] %2zu %6d %4d %3d %3d  ", i, ids[i], p.post[i], p.pre[i],
                       static_cast<int>(p.sbd[i]));
          for (int k = 0; k < 6; ++k) std::fprintf(stderr, "%d", (p.cap[i] >> k) & 1);
          std::fprintf(stderr, "\n");
        }
      }
      out = orvikasr::pcs::restore(*ctx, text, ids, p);
    }
  } catch (const std::bad_alloc&) {
    // Keeps an allocation failure from crossing the C interface as an exception.
    return nullptr;
  }
  // The extra byte holds the terminator, which c_str() provides for the copy.
  char* r = static_cast<char*>(std::malloc(out.size() + 1));
  if (r != nullptr) std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

// Deleting a null pointer does nothing, so null is accepted.
void pcs_free(pcs_context* ctx) { delete ctx; }

}  // extern "C"
