// SenseVoice: loading and its checks, the query rows, the SANM encoder and
// CTC layer in one graph, CTC decoding and the text.
#include "families/sensevoice/sensevoice.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/blocks/sanm.h"
#include "core/decoding/ctc_beam.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "families/sensevoice/sensevoice_impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::sensevoice_impl {

// Takes T rows of V logits, one row per encoder frame, the layout run_encoder returns.
std::vector<int32_t> greedy(const float* logits, int32_t T, int32_t V, int32_t blank) {
  return core_ctc_beam::greedy(logits, T, V, blank);
}

// Prefix beam search over the same T x V logits as greedy. transcribe_raw comes here from a beam
// size of 2 upwards.
std::vector<int32_t> beam(const float* logits, int32_t T, int32_t V, int32_t blank, int32_t beam_size,
                          float prune_margin) {
  core_ctc_beam::Config cfg;
  cfg.width = beam_size;
  // A negative or NaN margin becomes 0, the same rule sensevoice_set_beam_size applies, so direct
  // callers get it too.
  cfg.margin = prune_margin > 0.0f ? prune_margin : 0.0f;
  cfg.ties = core_ctc_beam::Ties::kEarlierKept;
  return core_ctc_beam::prefix_beam(logits, T, V, blank, cfg);
}

// Joins the pieces of the decoded ids, turning the tokenizer's word marks into spaces, and drops
// the leading spaces that the first piece brings. Trailing spaces stay.
std::string token_text(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab) {
  std::string text;
  for (int32_t id : ids) {
    // The vocabulary comes from the tokenizer list and V from vocab_size, and bind does not
    // compare the two, so an id past the list is skipped instead of read.
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    text += core_spm::marks_to_spaces(vocab[static_cast<size_t>(id)]);
  }
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  return text.substr(lead);
}

// Returns the offset just past the leading <|...|> tags, at most four, as many as there are query
// rows ahead of the audio. For "<|en|><|x|>hi" the first tag closes at 4 and moves i to 6, the
// second closes at 9 and moves i to 11, where "hi" ends the loop.
size_t strip_tags(const std::string& raw) {
  size_t i = 0;
  int tags = 0;
  while (i < raw.size() && tags < 4) {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    // At the end of the string compare sees an empty piece, which differs from the opening mark,
    // so the loop ends there as well.
    if (raw.compare(i, 2, "<|") != 0) break;
    const size_t close = raw.find("|>", i + 2);
    // A tag that is opened but not closed counts as text and stays in the result.
    if (close == std::string::npos) break;
    i = close + 2;
    ++tags;
  }
  return i;
}

// Cuts the tags and then the blanks behind them. After a fourth tag strip_tags stops without
// skipping blanks, so the second loop is needed.
std::string plain_text(const std::string& raw) {
  const size_t from = strip_tags(raw);
  size_t i = from;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  // When nothing but blanks follows the tags, the text from the end of the tags is returned as it
  // stands.
  return i < raw.size() ? raw.substr(i) : raw.substr(from);
}

// Defaults that the file's keys may replace. d_lfr and head_dim are derived again in read_keys,
// and lang_auto and lang_nospeech have no key in the table, so they keep the values given here.
struct Hparams {
  int32_t sample_rate = 16000, n_mels = 80, frame_length_ms = 25, frame_shift_ms = 10, lfr_m = 7, lfr_n = 6;
  // One low-frame-rate row stacks lfr_m mel frames: 80 * 7 = 560.
  int32_t d_lfr = 560;
  int32_t d_model = 512, n_heads = 4, head_dim = 128;
  int32_t n_blocks_base = 50, n_blocks_tp = 20, sanm_kernel = 11;
  float eps = 1e-5f;
  int32_t vocab_size = 25055, blank_id = 0;
  int32_t lang_auto = 0, lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12, lang_nospeech = 13;
  int32_t event_query = 1, emo_query = 2, textnorm_withitn = 14, textnorm_woitn = 15;
};

namespace {

constexpr const char* kTag = "sensevoice";
// Shared by the graph in run_encoder and the scheduler set up in init, so both are sized for the
// same number of nodes.
constexpr size_t kNodes = 16384;

bool bench_on() {
  // Read once per process; a change to the variable after the first call has no effect.
  static const bool on = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_SENSEVOICE_BENCH", "SENSEVOICE_BENCH"),
                                             orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

// Times the enclosing scope, so a stage is measured by opening a block around it.
struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "sensevoice_bench", stage) {}
};

}  // namespace
}  // namespace orvikasr::sensevoice_impl

// Holds the loaded model and the decoding settings of one session. The tensor pointers are
// borrowed from the frame's weights and are valid as long as the frame is. transcribe_raw may
// replace the position table and run_encoder reuses the scheduler, so two calls must not run on
// one context at the same time.
struct sensevoice_context {
  sensevoice_context_params params{};
  orvikasr::sensevoice_impl::Hparams hp;
  std::vector<orvikasr::core_sanm::Layer> blocks;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr, *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *query_embed = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
  // Both stay empty when the file has no usable pair; the front end receives pointers to them
  // either way.
  std::vector<float> cmvn_shift, cmvn_scale;
  std::vector<float> pos_table;
  // Rows in pos_table, not floats; a row is d_lfr values wide.
  int32_t pos_table_len = 0;
  std::vector<std::string> vocab;
  int32_t n_threads = 4;
  bool flash_attn = true;
  int32_t beam_size = 1;
  // Read in beam search; greedy decoding ignores it.
  float prune_margin = 0.0f;
  // The backends (the GPU one null when the CPU computes), the weights, the
  // scheduler and the graph metadata, released in that reverse order.
  orvikasr::core_frame::FrameCore frame;
  ggml_backend_t backend() const { return frame.main; }
};

namespace orvikasr::sensevoice_impl {
namespace {

// The front end's and the blocks' keys, the vocabulary and the fixed ids
// of the prompt rows.
const std::vector<core_keys::Key<Hparams>>& key_table() {
  // Built once from the keys shared with other SANM encoders plus the ones below. blank_id and the
  // query ids carry no range here because their limits depend on the file: read_keys checks the
  // first against vocab_size, bind the others against the rows of the query table.
  static const std::vector<core_keys::Key<Hparams>> keys = [] {
    std::vector<core_keys::Key<Hparams>> k = core_sanm::encoder_keys<Hparams>("sensevoice.");
    k.insert(k.end(), {
                          {"sensevoice.vocab_size", &Hparams::vocab_size, core_keys::ints<Hparams>(1, 4000000)},
                          {"sensevoice.blank_id", &Hparams::blank_id},
                          {"sensevoice.lang_zh", &Hparams::lang_zh},
                          {"sensevoice.lang_en", &Hparams::lang_en},
                          {"sensevoice.lang_yue", &Hparams::lang_yue},
                          {"sensevoice.lang_ja", &Hparams::lang_ja},
                          {"sensevoice.lang_ko", &Hparams::lang_ko},
                          {"sensevoice.event_query", &Hparams::event_query},
                          {"sensevoice.emo_query", &Hparams::emo_query},
                          {"sensevoice.textnorm_withitn", &Hparams::textnorm_withitn},
                          {"sensevoice.textnorm_woitn", &Hparams::textnorm_woitn},
                      });
    return k;
  }();
  return keys;
}

// Reads the metadata into the hyper-parameters and the vocabulary, checks them, then derives the
// two dependent widths. It must run before bind, which takes the expected tensor shapes from these
// values.
bool read_keys(sensevoice_context& c, const char* path) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) return false;
  Hparams& h = c.hp;
  core_keys::read(g.get(), key_table(), h);
  c.vocab = core_gguf::kv_str_array(g.get(), "tokenizer.ggml.tokens");
  auto in = [](const char* k, int32_t v, uint64_t lo, uint64_t hi) {
    // The cast turns a negative value into a huge unsigned one, so the upper limit refuses it too:
    // -1 becomes 4294967295.
    return core_gguf::check_range(kTag, k, static_cast<uint32_t>(v), lo, hi);
  };
  // Comes before the arithmetic below, so that vocab_size is known to be at least 1 when 1 is
  // subtracted from it.
  if (!core_keys::check(key_table(), h, kTag)) return false;
  if (h.n_blocks_base + h.n_blocks_tp < 1) {
    std::fprintf(stderr, "sensevoice: the file has no encoder block\n");
    return false;
  }
  if (!in("sensevoice.blank_id", h.blank_id, 0, static_cast<uint64_t>(h.vocab_size) - 1)) return false;
  // Derived instead of read, so the widths cannot disagree with their factors: 80 * 7 = 560 and
  // 512 / 4 = 128 with the defaults.
  h.d_lfr = h.n_mels * h.lfr_m;
  h.head_dim = h.d_model / h.n_heads;
  return true;
}

// Accepts a vector of n values whose type suits an elementwise operation, as the norm weights and
// biases need.
bool vec_ok(const ggml_tensor* t, int64_t n) {
  return core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, kTag) &&
         core_gguf::check_tensor_shape(t, {n}, kTag);
}

// Binds the tensors and refuses what the graph could not run, including a
// query id past the rows of the query table.
bool bind(sensevoice_context& c) {
  const Hparams& h = c.hp;
  const size_t n_blocks = static_cast<size_t>(h.n_blocks_base + h.n_blocks_tp);
  c.blocks.resize(n_blocks);
  bool ok = true;
  for (size_t i = 0; i < n_blocks; ++i) {
    // The call stands left of the &&, so the remaining blocks are still bound after one fails and
    // their missing tensors are looked up in the same run.
    ok = core_sanm::bind_layer(c.frame.weights.tensors, "sensevoice.enc.blk.%d.%s", static_cast<int32_t>(i), kTag,
                               c.blocks[i]) &&
         ok;
  }
  const auto& t = c.frame.weights.tensors;
  c.after_norm_w = core_gguf::require(t, "sensevoice.enc.after_norm.w", kTag);
  c.after_norm_b = core_gguf::require(t, "sensevoice.enc.after_norm.b", kTag);
  c.tp_norm_w = core_gguf::require(t, "sensevoice.enc.tp_norm.w", kTag);
  c.tp_norm_b = core_gguf::require(t, "sensevoice.enc.tp_norm.b", kTag);
  c.query_embed = core_gguf::require(t, "sensevoice.query_embed.w", kTag);
  c.ctc_w = core_gguf::require(t, "sensevoice.ctc.w", kTag);
  c.ctc_b = core_gguf::require(t, "sensevoice.ctc.b", kTag);
  // Tested after the lookups have run, and before the shape checks, which dereference these
  // pointers.
  if (!ok || c.after_norm_w == nullptr || c.after_norm_b == nullptr || c.tp_norm_w == nullptr ||
      c.tp_norm_b == nullptr || c.query_embed == nullptr || c.ctc_w == nullptr || c.ctc_b == nullptr) {
    return false;
  }
  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.head_dim;
  lp.kernel = h.sanm_kernel;
  for (size_t i = 0; i < n_blocks; ++i) {
    // The first block takes the stacked features (560 by default) and the later ones the model
    // width (512), so its input-side shapes differ. run_encoder makes the same choice.
    lp.in_dim = i == 0 ? h.d_lfr : h.d_model;
    if (!core_sanm::check_layer(c.blocks[i], lp, kTag, static_cast<int32_t>(i))) return false;
  }
  if (!vec_ok(c.after_norm_w, h.d_model) || !vec_ok(c.after_norm_b, h.d_model) || !vec_ok(c.tp_norm_w, h.d_model) ||
      !vec_ok(c.tp_norm_b, h.d_model) || !vec_ok(c.ctc_b, h.vocab_size) ||
      !core_gguf::check_tensor_type(c.ctc_w, core_gguf::TensorUse::kMatrix, kTag) ||
      !core_gguf::check_tensor_shape(c.ctc_w, {h.d_model, h.vocab_size}, kTag) ||
      !core_gguf::check_tensor_type(c.query_embed, core_gguf::TensorUse::kHostFloats, kTag)) {
    return false;
  }
  // With at most two dimensions, ne[1] below is the full row count.
  if (c.query_embed->ne[0] != h.d_lfr || ggml_n_dims(c.query_embed) > 2) {
    std::fprintf(stderr, "sensevoice: tensor 'sensevoice.query_embed.w' does not hold rows of %d values\n", h.d_lfr);
    return false;
  }
  const int64_t rows = c.query_embed->ne[1];
  // The ids index rows of the query table, and a bad one is refused at load time instead of in the
  // middle of a transcription. With the defaults the largest id is 15, so the table needs at least
  // 16 rows.
  const struct {
    const char* key;
    int32_t id;
  } ids[] = {{"sensevoice.lang_zh", h.lang_zh},
             {"sensevoice.lang_en", h.lang_en},
             {"sensevoice.lang_yue", h.lang_yue},
             {"sensevoice.lang_ja", h.lang_ja},
             {"sensevoice.lang_ko", h.lang_ko},
             {"the no-speech query", h.lang_nospeech},
             {"the automatic language query", h.lang_auto},
             {"sensevoice.event_query", h.event_query},
             {"sensevoice.emo_query", h.emo_query},
             {"sensevoice.textnorm_withitn", h.textnorm_withitn},
             {"sensevoice.textnorm_woitn", h.textnorm_woitn}};
  for (const auto& q : ids) {
    if (q.id < 0 || q.id >= rows) {
      std::fprintf(stderr, "sensevoice: query id %d of %s lies past the %lld rows of 'sensevoice.query_embed.w'\n",
                   q.id, q.key, static_cast<long long>(rows));
      return false;
    }
  }
  ggml_tensor* shift = core_gguf::try_get(t, "sensevoice.cmvn_shift");
  ggml_tensor* scale = core_gguf::try_get(t, "sensevoice.cmvn_scale");
  // The values are copied as raw bytes into float vectors, so both tensors must be F32 and hold
  // exactly d_lfr values. They are taken as a pair: if one fails, neither is used, and the model
  // still loads after the warning.
  if (shift != nullptr && scale != nullptr && shift->type == GGML_TYPE_F32 && scale->type == GGML_TYPE_F32 &&
      ggml_nelements(shift) == h.d_lfr && ggml_nelements(scale) == h.d_lfr) {
    c.cmvn_shift.resize(static_cast<size_t>(h.d_lfr));
    c.cmvn_scale.resize(static_cast<size_t>(h.d_lfr));
    ggml_backend_tensor_get(shift, c.cmvn_shift.data(), 0, c.cmvn_shift.size() * sizeof(float));
    ggml_backend_tensor_get(scale, c.cmvn_scale.data(), 0, c.cmvn_scale.size() * sizeof(float));
  } else {
    std::fprintf(stderr,
                 "sensevoice: warning: the model file has no usable CMVN (am.mvn) tensors; it was converted before "
                 "they were carried over, so its features differ from the reference implementation's. Please "
                 "download a newer conversion of the model.\n");
  }
  return true;
}

// Replaces the table and its length together; transcribe_raw relies on the length to decide
// whether a clip fits.
void build_pos_table(sensevoice_context& c, int32_t n) {
  c.pos_table = core_sanm::pos_table(c.hp.d_lfr, n);
  c.pos_table_len = n;
}

// Maps a language code to its query row. The match is exact and case-sensitive; null and unknown
// codes, "auto" among them, select the automatic language row.
int32_t language_id(const Hparams& h, const char* lang) {
  if (lang == nullptr) return h.lang_auto;
  const std::string l = lang;
  if (l == "zh") return h.lang_zh;
  if (l == "en") return h.lang_en;
  if (l == "yue") return h.lang_yue;
  if (l == "ja") return h.lang_ja;
  if (l == "ko") return h.lang_ko;
  if (l == "nospeech") return h.lang_nospeech;
  return h.lang_auto;
}

// T x vocab_size logits, or empty after a message.
std::vector<float> run_encoder(sensevoice_context& c, const std::vector<float>& feats, int32_t t_lfr,
                               const std::vector<float>& queries) {
  const Hparams& h = c.hp;
  // The four query rows stand ahead of the audio frames and get output rows of their own, so the
  // logits have t_lfr + 4 rows.
  const int32_t T = t_lfr + 4;
  StageTimer timer("encoder+ctc");
  // The graph is rebuilt on every call in the context's reused metadata buffer, because its shapes
  // depend on the clip length.
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kNodes, false);
  ggml_tensor* q_in = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_lfr, 4);
  ggml_set_name(q_in, "query_embeds");
  ggml_set_input(q_in);
  ggml_tensor* mel = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_lfr, t_lfr);
  ggml_set_name(mel, "mel_features");
  ggml_set_input(mel);
  ggml_tensor* pe = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_lfr, T);
  ggml_set_name(pe, "enc_pe");
  ggml_set_input(pe);
  // Joined along dimension 1, the frame axis, with the queries first; the position rows cover the
  // joined sequence.
  ggml_tensor* x = core_sanm::encoder_input(g.get(), ggml_concat(g.get(), q_in, mel, 1), pe, h.d_model);
  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.head_dim;
  lp.kernel = h.sanm_kernel;
  lp.eps = h.eps;
  lp.flash_attn = c.flash_attn;
  const size_t n_blocks = c.blocks.size();
  for (size_t i = 0; i < n_blocks; ++i) {
    lp.in_dim = i == 0 ? h.d_lfr : h.d_model;
    // The last argument is true when the block's input is as wide as its output. With the defaults
    // it is false for block 0, which goes from 560 to 512, and true for the rest.
    x = core_sanm::sanm_encoder_layer(g.get(), x, T, c.blocks[i], lp, i != 0 || h.d_lfr == h.d_model);
    // Closes the first group of blocks with its own norm: with 50 base blocks it follows i = 49,
    // and the remaining blocks work on the normalised output.
    if (static_cast<int32_t>(i) + 1 == h.n_blocks_base) {
      x = core_sanm::norm(g.get(), x, c.after_norm_w, c.after_norm_b, h.eps);
      ggml_set_name(x, "encoder_main_out");
    }
  }
  x = core_sanm::norm(g.get(), x, c.tp_norm_w, c.tp_norm_b, h.eps);
  ggml_set_name(x, "encoder_output");
  ggml_tensor* logits = core_graph_ops::linear(g.get(), c.ctc_w, c.ctc_b, x);
  ggml_set_name(logits, "ctc_logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  // Clears the previous call's allocation before the new graph is placed.
  ggml_backend_sched_reset(c.frame.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.frame.sched.get(), gf)) {
    std::fprintf(stderr, "sensevoice: failed to alloc encoder graph\n");
    return {};
  }
  // The inputs can be filled once the graph is allocated, since they have no memory before that.
  // The feature vector must hold t_lfr rows of d_lfr values.
  ggml_backend_tensor_set(q_in, queries.data(), 0, queries.size() * sizeof(float));
  ggml_backend_tensor_set(mel, feats.data(), 0, feats.size() * sizeof(float));
  // The table is usually longer than the clip; its first T rows are uploaded.
  ggml_backend_tensor_set(pe, c.pos_table.data(), 0, static_cast<size_t>(T) * h.d_lfr * sizeof(float));
  if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "sensevoice: encoder graph compute failed\n");
    return {};
  }
  // Sized in size_t, as T times the vocabulary can grow large. T is at least 5 here and the
  // vocabulary at least 1, so an empty result can stand for failure.
  std::vector<float> out(static_cast<size_t>(T) * static_cast<size_t>(h.vocab_size));
  ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// Builds a context or returns null; the unique_ptr releases whatever was opened when a step fails.
// Backends come first because the weights are loaded onto them, and the keys come before bind,
// which checks the tensors against them.
sensevoice_context* init(const char* path, sensevoice_context_params params) {
  std::unique_ptr<sensevoice_context> c(new (std::nothrow) sensevoice_context());
  if (c == nullptr) return nullptr;
  c->params = params;
  // A thread count below 1 means 4.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  const core_frame::FrameSetup setup = core_frame::gpu_beside_cpu(kTag, static_cast<int32_t>(kNodes));
  if (!c->frame.open_backends(setup, c->n_threads, params.use_gpu)) return nullptr;
  if (!read_keys(*c, path)) return nullptr;
  if (!core_gguf::load_weights(path, c->backend(), kTag, c->frame.weights)) return nullptr;
  if (!bind(*c)) {
    std::fprintf(stderr, "sensevoice: '%s' cannot be used\n", path);
    return nullptr;
  }
  // 8192 rows cover clips of up to 8188 feature rows plus the four queries; longer ones make
  // transcribe_raw grow the table.
  build_pos_table(*c, 8192);
  if (!c->frame.make_scheduler(setup)) return nullptr;
  orvikasr_imatrix_install(c->frame.sched.get());
  // Flash attention is on unless the variable turns it off; it is read at each load, unlike the
  // cached benchmark switch.
  c->flash_attn = !orvikasr_env::truth(orvikasr_env::get("ORVIKASR_SENSEVOICE_NO_FA", "SENSEVOICE_NO_FA"),
                                       orvikasr_env::Rule::kFirstCharNotZero);
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "sensevoice: loaded %s  (enc %u + tp %u blocks, vocab %u, fa=%s)\n", path,
                 static_cast<unsigned>(c->hp.n_blocks_base), static_cast<unsigned>(c->hp.n_blocks_tp),
                 static_cast<unsigned>(c->hp.vocab_size), c->flash_attn ? "on" : "off");
  }
  return c.release();
}

}  // namespace

// Runs the whole path from samples to tagged text: features, the four query rows, the encoder,
// decoding and joining the pieces. The tags are still in the result; sensevoice_transcribe removes
// them. An empty string means no speech decoded, too little audio or a failure, and the caller
// cannot tell these apart.
std::string transcribe_raw(sensevoice_context& c, const float* pcm, int32_t n, const char* language, int use_itn) {
  const Hparams& h = c.hp;
  int32_t t_lfr = 0;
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
    fe.cmvn_shift = &c.cmvn_shift;
    fe.cmvn_scale = &c.cmvn_scale;
    feats = core_sanm::features(pcm, n, fe, t_lfr);
  }
  // Audio too short for one feature row ends here, before a graph with an empty input is built.
  if (t_lfr < 1) return "";
  const int32_t T = t_lfr + 4;
  // Grows with 256 rows to spare, so slightly longer clips do not rebuild it: t_lfr = 9000 gives T
  // = 9004 and a table of 9260 rows. The larger table stays on the context.
  if (T > c.pos_table_len) build_pos_table(c, t_lfr + 260);
  std::vector<float> queries(static_cast<size_t>(4) * h.d_lfr);
  {
    StageTimer timer("query_embed");
    // The order is fixed: language, event, emotion, text normalisation. Row r of the buffer
    // becomes frame r of the encoder input.
    const int32_t rows[4] = {language_id(h, language), h.event_query, h.emo_query,
                             use_itn != 0 ? h.textnorm_withitn : h.textnorm_woitn};
    for (int r = 0; r < 4; ++r) {
      if (!core_host_weights::row_floats(c.query_embed, rows[r], &queries[static_cast<size_t>(r) * h.d_lfr])) {
        std::fprintf(stderr, "sensevoice: cannot read query row %d\n", rows[r]);
        return "";
      }
    }
  }
  const std::vector<float> logits = run_encoder(c, feats, t_lfr, queries);
  if (logits.empty()) return "";
  const std::vector<int32_t> ids = c.beam_size < 2
                                       ? greedy(logits.data(), T, h.vocab_size, h.blank_id)
                                       : beam(logits.data(), T, h.vocab_size, h.blank_id, c.beam_size, c.prune_margin);
  return token_text(ids, c.vocab);
}

}  // namespace orvikasr::sensevoice_impl

extern "C" {

sensevoice_context_params sensevoice_context_default_params(void) {
  return orvikasr::core_params::context_defaults<sensevoice_context_params>(true);
}

sensevoice_context* sensevoice_init_from_file(const char* path, sensevoice_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::sensevoice_impl::init(path, params);
}

// Takes effect from the next transcription. Sizes below 2 are stored as 1, which selects greedy
// decoding.
void sensevoice_set_beam_size(sensevoice_context* ctx, int32_t beam_size, float prune_margin) {
  if (ctx == nullptr) return;
  ctx->beam_size = beam_size < 2 ? 1 : beam_size;
  ctx->prune_margin = prune_margin > 0.0f ? prune_margin : 0.0f;  // NaN compares false: 0
}

// Deleting null does nothing, so a failed init may be passed on.
void sensevoice_free(sensevoice_context* ctx) { delete ctx; }

// Returns null for a null context, null samples or a count below 1. A failure further in yields
// the empty string from transcribe_raw, which goes through plain_text like other text.
char* sensevoice_transcribe(sensevoice_context* ctx, const float* pcm, int32_t n_samples, const char* language,
                            int use_itn) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const std::string raw = orvikasr::sensevoice_impl::transcribe_raw(*ctx, pcm, n_samples, language, use_itn);
  return orvikasr::core_graph_ops::copy_text(orvikasr::sensevoice_impl::plain_text(raw));
}

}  // extern "C"
