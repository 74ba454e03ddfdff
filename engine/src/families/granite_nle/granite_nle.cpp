// Granite NLE: loading with its preparation (batch-norm folding, the
// relative-position rows, the encoder taps), the stacked log-mel features,
// the conformer encoder (one graph, or layer by layer on the host) with the
// CTC draft head, the windowed query projector, the bidirectional editing
// pass and the transcription that chains them.
#include "families/granite_nle/granite_nle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/blocks/macaron_conformer.h"
#include "core/decoding/ctc_beam.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/attention.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::granite_nle_impl {

constexpr const char* kTag = "granite_nle";
// Node capacity of the encoder and editing graphs, and the size the scheduler is opened with in
// init. A graph built with a larger capacity would outgrow that scheduler; the projector's graphs
// ask for 256 and 4096 and so fit.
constexpr size_t kNodes = 16384;

// One projector block: cross-attention from the queries to a window of frames, then an MLP. bind
// requires the six product weights, while the norms and biases may stay null. The MLP's inner
// width is taken from fc1_w itself, not from proj_mlp_ratio.
struct ProjBlock {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *mlp_norm_w = nullptr, *mlp_norm_b = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr,
              *fc2_b = nullptr;
};

}  // namespace orvikasr::granite_nle_impl

// The decoder's keys (core_audio_llm::LlmKeys) with this family's defaults,
// the encoder's, the projector's and the editing pass's; the decoder
// layers, backends, weights, scheduler and vocabulary in `core`.
struct granite_nle_context : orvikasr::core_audio_llm::LlmKeys {
  // Positional values, so their order must follow the members of LlmKeys: 40 layers, width 2048,
  // 16 heads, 4 key/value heads, head width 128 and so on. llm_table lists its key names in the
  // same order, with a null name where the 0 stands here.
  granite_nle_context() : LlmKeys{40, 2048, 16, 4, 128, 4096, 100352, 0, 10000.0f, 1e-5f} {}

  granite_nle_context_params params{};
  // The defaults already satisfy check_ranges: 8 heads of 128 make the width 1024, and a context
  // of 200 frames needs offsets up to 199, well inside 512.
  uint32_t enc_layers = 16, enc_d = 1024, enc_heads = 8, enc_head_dim = 128, enc_input = 160, conv_kernel = 15,
           enc_ff = 4096, context = 200, enc_max_pos = 512, ctc_vocab_n = 348, bpe_vocab = 100353, bpe_pool = 4,
           self_cond = 8;
  // With these defaults the projector takes 4 x 1024 = 4096 values per frame and turns each window
  // of 15 frames into 15 / 5 = 3 rows of width 2048. Its 32 heads are 64 values wide each.
  uint32_t proj_taps = 4, proj_enc_dim = 1024, proj_hidden = 2048, proj_llm_dim = 2048, proj_layers = 2,
           proj_heads = 32, proj_mlp_ratio = 2, proj_block = 15, proj_down = 5;
  float proj_eps = 1e-6f;
  std::string tap_text = "4,8,12,-1";
  // emb_mult scales the joined audio and text rows, attn_mult stands in for the usual one over the
  // square root of the head width, and resid_mult shrinks what each decoder sublayer adds to the
  // running state.
  float emb_mult = 12.0f, attn_mult = 0.0078125f, resid_mult = 0.22f, logits_scaling = 8.0f;
  // The end token has a second role here: it fills the free slots in edit_slots, and
  // collapse_edits treats it as the blank that is dropped from the result.
  uint32_t eos = 100257, bos = 100257, pad = 100256;

  // The tensor pointers here and below are looked up in core's loaded weights. A null pointer
  // marks an optional tensor the file lacks. Without mel_filters granite_nle_compute_mel returns
  // null, but granite_nle_run_encoder still accepts features made elsewhere.
  ggml_tensor *in_w = nullptr, *in_b = nullptr, *mel_filters = nullptr;
  ggml_tensor *ctc_out_w = nullptr, *ctc_out_b = nullptr, *ctc_mid_w = nullptr, *ctc_mid_b = nullptr;
  ggml_tensor *bpe_out_w = nullptr, *bpe_out_b = nullptr;
  std::vector<ggml_tensor*> proj_ln_w, proj_ln_b;
  ggml_tensor *layer_proj_w = nullptr, *layer_proj_b = nullptr, *query = nullptr, *window_pos = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr, *out_lin_w = nullptr, *out_lin_b = nullptr;
  std::vector<orvikasr::core_macaron_conformer::EncLayer> enc;
  std::vector<orvikasr::granite_nle_impl::ProjBlock> proj;

  // One table per encoder layer, holding context x context x head_dim floats. encoder_graph uses
  // the tables when there is a non-empty one for every layer; encoder_host passes each layer its
  // own.
  std::vector<std::vector<float>> rpe;
  // Normalised tap positions: 0 is the state after the input projection, k the state after layer
  // k. Order and duplicates are kept, because the list fixes the order in which the states are
  // joined, and proj_ln_w and proj_ln_b are applied by that same position.
  std::vector<int32_t> taps;
  std::vector<std::string> ctc_vocab;

  orvikasr::core_audio_llm::Core core;

  // The draft of the latest encoder run. draft_head replaces it and decode_draft reads it, so
  // decoding belongs after the encoder run for the same audio. Nothing guards it against
  // concurrent use, so two threads must not run one context at once.
  std::vector<float> bpe_logits;  // n_bpe_frames x classes
  int32_t n_bpe_frames = 0;
  int32_t bpe_classes = 0;

  orvikasr::core_macaron_conformer::Shape shape() const {
    return {static_cast<int64_t>(enc_d), static_cast<int64_t>(enc_heads), static_cast<int64_t>(enc_head_dim),
            static_cast<int64_t>(context), static_cast<int64_t>(enc_max_pos)};
  }
};

namespace orvikasr::granite_nle_impl {

namespace {

using core_macaron_conformer::lin;
using core_macaron_conformer::ln;
using core_macaron_conformer::Rows;

bool bench_on() {
  // Evaluated once, on the first call; a later change of the environment has no effect in the same
  // process.
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_GRANITE_NLE_BENCH", "GRANITE_NLE_BENCH");
  return on;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "bench", stage) {}
};

// Lets init hold a half-loaded context in a unique_ptr, so each early return there releases
// whatever was already opened.
struct CtxFree {
  void operator()(granite_nle_context* c) const { granite_nle_free(c); }
};

using core_audio_llm::malloc_copy;

using Ctx = granite_nle_context;
using core_audio_llm::LlmKeys;
using core_keys::floats;
using core_keys::ints;

// The keys with the ranges the graphs support: the encoder's, the
// projector's and the editing pass's, then the decoder's shared rows.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  // Each row ties a key to its member and, where given, a range. An equal minimum and maximum pin
  // the value, as for input_dim. Some rows without a range are held elsewhere: head_dim by the
  // product test in check_ranges, the end token by check_model. A self_conditioning_layer that
  // matches no layer simply switches that step off.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"granite_nle.enc.n_layers", &Ctx::enc_layers, ints<Ctx>(1, 1024)},
      {"granite_nle.enc.d_model", &Ctx::enc_d, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.enc.n_heads", &Ctx::enc_heads, ints<Ctx>(1, 1024)},
      {"granite_nle.enc.head_dim", &Ctx::enc_head_dim},
      {"granite_nle.enc.input_dim", &Ctx::enc_input,
       ints<Ctx>(core_macaron_conformer::kFeatureWidth, core_macaron_conformer::kFeatureWidth)},
      {"granite_nle.enc.conv_kernel", &Ctx::conv_kernel},
      {"granite_nle.enc.ff_dim", &Ctx::enc_ff},
      {"granite_nle.enc.context_size", &Ctx::context, ints<Ctx>(1, 1u << 12)},
      {"granite_nle.enc.max_pos_emb", &Ctx::enc_max_pos, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.enc.ctc_vocab", &Ctx::ctc_vocab_n},
      {"granite_nle.enc.bpe_vocab", &Ctx::bpe_vocab},
      {"granite_nle.enc.bpe_pooling_window", &Ctx::bpe_pool, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.enc.self_conditioning_layer", &Ctx::self_cond},
      {"granite_nle.proj.num_encoder_layers", &Ctx::proj_taps, ints<Ctx>(1, 1024)},
      {"granite_nle.proj.encoder_dim", &Ctx::proj_enc_dim, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.proj.hidden_size", &Ctx::proj_hidden, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.proj.llm_dim", &Ctx::proj_llm_dim, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.proj.n_layers", &Ctx::proj_layers, ints<Ctx>(0, 1024)},
      {"granite_nle.proj.n_heads", &Ctx::proj_heads, ints<Ctx>(1, 1024)},
      {"granite_nle.proj.mlp_ratio", &Ctx::proj_mlp_ratio},
      {"granite_nle.proj.block_size", &Ctx::proj_block, ints<Ctx>(1, 1u << 16)},
      {"granite_nle.proj.downsample_rate", &Ctx::proj_down, core_keys::up_to<Ctx>(1, &Ctx::proj_block)},
      {"granite_nle.proj.layernorm_eps", &Ctx::proj_eps, floats<Ctx>(0.0f, false, 1.0f)},
      {"granite_nle.proj.encoder_layer_indices", &Ctx::tap_text},
      // Audio rows are divided by it before the editing pass multiplies them.
      {"granite_nle.llm.embedding_multiplier", &Ctx::emb_mult, floats<Ctx>(0.0f, false, 1e9f)},
      {"granite_nle.llm.attention_multiplier", &Ctx::attn_mult, floats<Ctx>(-1e9f, true, 1e9f)},
      {"granite_nle.llm.residual_multiplier", &Ctx::resid_mult, floats<Ctx>(-1e9f, true, 1e9f)},
      {"granite_nle.llm.logits_scaling", &Ctx::logits_scaling},
      {"granite_nle.llm.eos_token_id", &Ctx::eos},
      {"granite_nle.llm.bos_token_id", &Ctx::bos},
      {"granite_nle.llm.pad_token_id", &Ctx::pad},
  };
  return keys;
}

const std::vector<core_keys::Key<LlmKeys>>& llm_table() {
  static const std::vector<core_keys::Key<LlmKeys>> keys = [] {
    const char* const names[10] = {"n_layers", "d_model",    "n_heads", "n_kv_heads", "head_dim",
                                   "ff_dim",   "vocab_size", nullptr,   "rope_theta", "rms_norm_eps"};
    std::vector<core_keys::Key<LlmKeys>> rows = core_audio_llm::llm_keys("granite_nle.llm.", names);
    // The shared decoder rows are tightened for this family. Rotary embedding turns values in
    // pairs, so a head needs a width of at least two, and the rotary base has to be positive.
    core_keys::narrow(rows, "granite_nle.llm.head_dim", ints<LlmKeys>(2, 1024));
    core_keys::narrow(rows, "granite_nle.llm.rope_theta", floats<LlmKeys>(0.0f, false, 1e12f));
    return rows;
  }();
  return keys;
}

void read_keys(granite_nle_context& c, const gguf_context* g) {
  core_keys::read(g, key_table(), c);
  core_keys::read(g, llm_table(), static_cast<LlmKeys&>(c));
}

bool check_ranges(const granite_nle_context& c) {
  bool ok = core_keys::check(key_table(), c, kTag);
  // The check stands left of the && so that it runs even after the first table failed, and
  // problems in both tables are reported in one go. The cross-checks below run only on values in
  // range, which also keeps proj_heads and proj_down, the divisors of the remainders, at 1 or
  // more.
  ok = core_keys::check(llm_table(), static_cast<const LlmKeys&>(c), kTag) && ok;
  if (!ok) return false;
  // The product is formed in 64 bits. In 32 bits a huge head_dim could wrap around and match
  // d_model by accident.
  if (static_cast<uint64_t>(c.enc_heads) * c.enc_head_dim != c.enc_d) {
    std::fprintf(stderr, "granite_nle: enc.n_heads %u x enc.head_dim %u is not enc.d_model %u\n", c.enc_heads,
                 c.enc_head_dim, c.enc_d);
    ok = false;
  }
  // Two frames of one window lie at most context - 1 apart, and the position table reaches
  // enc_max_pos. With enc_max_pos 512 a context of 513 still passes, since its largest offset is
  // 512, while 514 is refused.
  if (c.context > c.enc_max_pos + 1) {
    std::fprintf(stderr, "granite_nle: enc.context_size %u needs relative positions past enc.max_pos_emb %u\n",
                 c.context, c.enc_max_pos);
    ok = false;
  }
  if (c.proj_hidden % c.proj_heads != 0) {
    std::fprintf(stderr, "granite_nle: proj.hidden_size %u is not a multiple of proj.n_heads %u\n", c.proj_hidden,
                 c.proj_heads);
    ok = false;
  }
  // The projector reshapes a window into proj_block / proj_down groups of proj_down frames, 15 / 5
  // = 3 by default. A remainder would leave frames that fit no group, and the reshape would fail.
  if (c.proj_block % c.proj_down != 0) {
    std::fprintf(stderr, "granite_nle: proj.block_size %u is not a multiple of proj.downsample_rate %u\n",
                 c.proj_block, c.proj_down);
    ok = false;
  }
  // Projector rows are joined with token embeddings along the sequence in the editing pass, so
  // both must have the decoder's width.
  if (c.proj_llm_dim != c.llm_hidden) {
    std::fprintf(stderr, "granite_nle: proj.llm_dim %u is not llm.d_model %u\n", c.proj_llm_dim, c.llm_hidden);
    ok = false;
  }
  return ok;
}

// The comma list of tapped layers: blanks around entries dropped, empty
// entries skipped, unparseable ones skipped with a line, negatives counted
// from the end (-1 is the last layer); an entry outside 0..n_layers is
// refused, since no layer could serve it.
bool parse_taps(granite_nle_context& c) {
  const std::string& s = c.tap_text;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(start, end - start);
    // Steps past the comma. After the last entry this is size + 1, which ends the loop; the
    // continue statements below rely on start having moved already.
    start = end + 1;
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
    size_t lead = 0;
    while (lead < piece.size() && (piece[lead] == ' ' || piece[lead] == '\t')) ++lead;
    piece.erase(0, lead);
    if (piece.empty()) continue;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good entry.
    errno = 0;
    char* stop = nullptr;
    const long long v = std::strtoll(piece.c_str(), &stop, 10);
    if (stop == piece.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
      std::fprintf(stderr, "granite_nle: ignoring unparseable encoder_layer_indices entry '%s'\n", piece.c_str());
      continue;
    }
    // With 16 layers, -1 becomes -1 + 16 + 1 = 16, the state after the last layer, and -17 becomes
    // 0, the input projection. -18 gives -1 and is refused. The default list 4,8,12,-1 thus ends
    // up as 4,8,12,16.
    const long long e = v < 0 ? v + static_cast<long long>(c.enc_layers) + 1 : v;
    if (e < 0 || e > static_cast<long long>(c.enc_layers)) {
      std::fprintf(stderr, "granite_nle: encoder_layer_indices entry %lld lies outside the encoder's layers 0..%u\n",
                   v, c.enc_layers);
      return false;
    }
    c.taps.push_back(static_cast<int32_t>(e));
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "granite_nle: encoder_layer_indices=[");
    for (size_t i = 0; i < c.taps.size(); ++i) std::fprintf(stderr, "%s%d", i == 0 ? "" : ",", c.taps[i]);
    std::fprintf(stderr, "] (normalised; n_layers=%u)\n", c.enc_layers);
  }
  return true;
}

bool bind(granite_nle_context& c) {
  const auto& t = c.core.wl.tensors;
  // The binder notes each missing required tensor in bd.missing and carries on, so one load
  // attempt names them all. Until the final return, required members may therefore still be null,
  // and nothing in this function may read through them.
  core_frame::Binder bd = c.core.binder(core_frame::say_missing);
  auto req = [&bd](const std::string& n) { return bd.req(n); };
  c.in_w = req("enc.input.weight");
  c.in_b = bd.opt("enc.input.bias");
  c.mel_filters = bd.opt("audio.mel_filters");
  c.ctc_out_w = bd.opt("enc.ctc_out.weight");
  c.ctc_out_b = bd.opt("enc.ctc_out.bias");
  c.ctc_mid_w = bd.opt("enc.ctc_mid.weight");
  c.ctc_mid_b = bd.opt("enc.ctc_mid.bias");
  c.bpe_out_w = bd.opt("enc.bpe_out.weight");
  c.bpe_out_b = bd.opt("enc.bpe_out.bias");
  c.enc.resize(c.enc_layers);
  for (uint32_t i = 0; i < c.enc_layers; ++i) {
    // The encoder layers report through the same missing flag as the binder, so the single test at
    // the end covers them too.
    core_macaron_conformer::bind_layer(t, static_cast<int>(i), c.enc_d, c.enc[i], kTag, bd.missing);
  }
  c.proj_ln_w.assign(c.proj_taps, nullptr);
  c.proj_ln_b.assign(c.proj_taps, nullptr);
  for (uint32_t k = 0; k < c.proj_taps; ++k) {
    const std::string p = core_gguf::format_layer_name("proj.layer_norm.%u.", static_cast<int32_t>(k));
    c.proj_ln_w[k] = bd.opt(p + "weight");
    c.proj_ln_b[k] = bd.opt(p + "bias");
  }
  c.layer_proj_w = req("proj.layer_proj.weight");
  c.layer_proj_b = bd.opt("proj.layer_proj.bias");
  c.query = req("proj.query");
  c.window_pos = req("proj.window_positions");
  c.out_norm_w = bd.opt("proj.out_norm.weight");
  c.out_norm_b = bd.opt("proj.out_norm.bias");
  c.out_lin_w = req("proj.out_linear.weight");
  c.out_lin_b = bd.opt("proj.out_linear.bias");
  c.proj.resize(c.proj_layers);
  for (uint32_t i = 0; i < c.proj_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("proj.blk.%u.", static_cast<int32_t>(i));
    ProjBlock& b = c.proj[i];
    b.attn_norm_w = bd.opt(p + "attn_norm.weight");
    b.attn_norm_b = bd.opt(p + "attn_norm.bias");
    b.q_w = req(p + "attn_q.weight");
    b.q_b = bd.opt(p + "attn_q.bias");
    b.k_w = req(p + "attn_k.weight");
    b.k_b = bd.opt(p + "attn_k.bias");
    b.v_w = req(p + "attn_v.weight");
    b.v_b = bd.opt(p + "attn_v.bias");
    b.o_w = req(p + "attn_o.weight");
    b.o_b = bd.opt(p + "attn_o.bias");
    b.mlp_norm_w = bd.opt(p + "mlp_norm.weight");
    b.mlp_norm_b = bd.opt(p + "mlp_norm.bias");
    b.fc1_w = req(p + "mlp_fc1.weight");
    b.fc1_b = bd.opt(p + "mlp_fc1.bias");
    b.fc2_w = req(p + "mlp_fc2.weight");
    b.fc2_b = bd.opt(p + "mlp_fc2.bias");
  }
  // The output head is the token embedding.
  c.core.embd = req("llm.token_embd.weight");
  c.core.final_norm = req("llm.norm.weight");
  c.core.output = c.core.embd;
  c.core.layers.resize(c.llm_layers);
  for (uint32_t i = 0; i < c.llm_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("llm.blk.%u.", static_cast<int32_t>(i));
    core_llm::bind_layer(c.core.layers[i], p, req, "attn_o");
  }
  return !bd.missing;
}

// Checks the bound tensors against the keys before anything computes with them. The graph builders
// rely on it: they reshape and multiply without testing shapes, and ggml aborts the process on a
// mismatch. Results gather in ck.ok so that several bad tensors can be reported in one run.
bool check_model(const granite_nle_context& c) {
  using core_gguf::TensorUse;
  core_audio_llm::Checker ck{kTag};
  const int64_t D = c.enc_d;
  ck.mat(c.in_w, core_macaron_conformer::kFeatureWidth, D);
  ck.vec(c.in_b, D);
  // The bank is read whole into a table of 257 rows of 80 mel bins.
  if (c.mel_filters != nullptr &&
      (c.mel_filters->type != GGML_TYPE_F32 ||
       !core_gguf::check_tensor_shape(c.mel_filters,
                                      {core_macaron_conformer::kBankMels, core_macaron_conformer::kBankFreqs}, kTag))) {
    std::fprintf(stderr, "granite_nle: tensor 'audio.mel_filters' is not %d x %d F32 values\n",
                 core_macaron_conformer::kBankFreqs, core_macaron_conformer::kBankMels);
    ck.ok = false;
  }
  for (size_t i = 0; i < c.enc.size(); ++i) {
    // The call comes before ck.ok in the && so that each layer is checked even when an earlier one
    // has failed.
    ck.ok = core_macaron_conformer::check_layer(c.enc[i], static_cast<int>(i), c.shape(), kTag) && ck.ok;
  }
  // Self-conditioning needs both matrices: ctc_out goes from the encoder width to V classes and
  // ctc_mid from those V classes back to the width. V is read from ctc_out itself, so the two are
  // checked against each other and not against enc.ctc_vocab.
  if (c.ctc_out_w != nullptr && c.ctc_mid_w != nullptr) {
    const int64_t V = c.ctc_out_w->ne[1];
    ck.mat(c.ctc_out_w, D, V);
    ck.vec(c.ctc_out_b, V);
    ck.mat(c.ctc_mid_w, V, D);
    ck.vec(c.ctc_mid_b, D);
  }
  if (c.bpe_out_w != nullptr) {
    const int64_t V = c.bpe_out_w->ne[1];
    ck.mat(c.bpe_out_w, D, V);
    ck.vec(c.bpe_out_b, V);
  }
  const int64_t De = c.proj_enc_dim, K = c.proj_taps, Hd = c.proj_hidden, B = c.proj_block,
                Q = c.proj_block / c.proj_down;
  for (uint32_t k = 0; k < c.proj_taps; ++k) {
    ck.vec(c.proj_ln_w[k], De);
    ck.vec(c.proj_ln_b[k], De);
  }
  // The taps are joined per frame before this product, so its input width is the number of taps
  // times the encoder width, 4 x 1024 = 4096 by default.
  ck.mat(c.layer_proj_w, K * De, Hd);
  ck.vec(c.layer_proj_b, Hd);
  // By default the queries hold 2048 x 3 = 6144 values and the window positions 2048 x 15 = 30720.
  // The projector reshapes both tables, and ggml_reshape_2d accepts contiguous tensors only, hence
  // that part of the test.
  for (const auto& [t, n, what] : {std::tuple{c.query, Hd * Q, "proj.query"},
                                   std::tuple{c.window_pos, Hd * B, "proj.window_positions"}}) {
    // Rows of the projector's width: a transposed table holds as many values.
    if (t != nullptr && (ggml_nelements(t) != n || t->ne[0] != Hd || !ggml_is_contiguous(t))) {
      std::fprintf(stderr, "granite_nle: tensor '%s' does not hold %lld values in rows of %lld\n", what,
                   static_cast<long long>(n), static_cast<long long>(Hd));
      ck.ok = false;
    }
    // These two tables enter the graph through additions and not matrix products, so their type
    // has to suit elementwise use.
    ck.type(t, TensorUse::kElementwise);
  }
  for (const ProjBlock& b : c.proj) {
    for (ggml_tensor* t : {b.attn_norm_w, b.attn_norm_b, b.q_b, b.k_b, b.v_b, b.o_b, b.mlp_norm_w, b.mlp_norm_b,
                           b.fc2_b}) {
      ck.vec(t, Hd);
    }
    for (ggml_tensor* t : {b.q_w, b.k_w, b.v_w, b.o_w}) ck.mat(t, Hd, Hd);
    // fc1 decides the inner width and fc2 must lead from it back to the projector's width, or the
    // residual addition would not fit.
    const int64_t F = b.fc1_w != nullptr ? b.fc1_w->ne[1] : 0;
    ck.mat(b.fc1_w, Hd, F);
    ck.vec(b.fc1_b, F);
    ck.mat(b.fc2_w, F, Hd);
  }
  ck.vec(c.out_norm_w, Hd);
  ck.vec(c.out_norm_b, Hd);
  ck.mat(c.out_lin_w, Hd, c.proj_llm_dim);
  ck.vec(c.out_lin_b, c.proj_llm_dim);
  if (!ck.ok) return false;
  const core_llm::Model m = c.core.model();
  if (!core_llm::check_model(m, kTag)) return false;
  // granite_nle_run_llm_editing copies n_text x vocab_size floats out of a tensor whose rows are
  // as wide as the embedding has entries. Were the two counts to differ, that copy would run past
  // the tensor or misplace the rows.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "granite_nle: llm.vocab_size = %u but llm.token_embd.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  // The end token is embedded as the filler of the editing slots, so it must name an existing
  // embedding row.
  return core_llm::check_id(m, kTag, "granite_nle.llm.eos_token_id", c.eos);
}

void load_vocabularies(granite_nle_context& c, const gguf_context* g) {
  const int64_t ctc_key = gguf_find_key(g, "granite_nle.ctc.vocab");
  if (ctc_key >= 0 && gguf_get_kv_type(g, ctc_key) == GGUF_TYPE_STRING) {
    const std::string s = gguf_get_val_str(g, ctc_key);
    size_t start = 0;
    // Splits at line breaks and keeps empty entries so that indices stay aligned with the classes:
    // "a", break, break, "b" gives three entries. A trailing break adds one empty entry. When the
    // key is absent or not a string, the list stays empty and loading goes on.
    for (;;) {
      const size_t nl = s.find('\n', start);
      c.ctc_vocab.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (c.params.verbosity >= 1) {
      std::fprintf(stderr, "granite_nle: loaded %zu CTC vocab entries\n", c.ctc_vocab.size());
    }
  }
  // Of equal pieces the first keeps its id; of equal merges the last its rank.
  core_audio_llm::read_bpe(g, c.core.vocab, c.core.map, c.core.merges, true, false);
}

// Loads in dependent steps: backends, keys and their checks, taps, weights, binding and shape
// checks, then the derived tables and the scheduler. Each failure returns null and owner frees
// what exists so far.
granite_nle_context* init(const char* path, const granite_nle_context_params& params) {
  std::unique_ptr<granite_nle_context, CtxFree> owner(new granite_nle_context());
  granite_nle_context* c = owner.get();
  c->params = params;
  core_audio_llm::Core& core = c->core;
  // The backends must be open before the weights are loaded into them. A thread count below 1 is
  // replaced by 4.
  if (!core.open(kTag, params.n_threads >= 1 ? params.n_threads : 4, params.use_gpu, nullptr)) return nullptr;
  {
    // The metadata context lives in this block only, so it is released before the weights are
    // read. Everything needed from it has to be copied into the context here.
    const gguf_context_ptr g(core_gguf::open_metadata(path));
    if (g == nullptr) return nullptr;
    read_keys(*c, g.get());
    if (!check_ranges(*c)) return nullptr;
    load_vocabularies(*c, g.get());
  }
  // Needs enc_layers both to resolve negative entries and to bound them, so it follows the reading
  // and checking of the keys.
  if (!parse_taps(*c)) return nullptr;
  if (!core_audio_llm::load_weights_split(path, core.main.get(), core.cpu.get(), nullptr, 0, kTag, core.wl, false)) {
    return nullptr;
  }
  // Hands the decoder's dimensions to core before check_model asks core for its model.
  core.set_shape(*c);
  if (!bind(*c) || !check_model(*c)) return nullptr;
  // Folding and the table build read the encoder's tensors, so they wait until bind and
  // check_model have confirmed them. Both happen once here, and the encoder paths then use the
  // prepared layers and tables.
  const int folded = core_macaron_conformer::fold_batch_norm(c->enc);
  if (params.verbosity >= 1) std::fprintf(stderr, "granite_nle: BN folded for %d encoder layers\n", folded);
  c->rpe = core_macaron_conformer::build_rpe(c->enc, c->shape());
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "granite_nle: RPE lookup precomputed (%u layers \xC3\x97 %u \xC3\x97 %u \xC3\x97 %u)\n",
                 c->enc_layers, c->context, c->context, c->enc_head_dim);
  }
  if (!core_audio_llm::open_sched(core.sched, &core.meta, core.main.get(), core.cpu.get(), kNodes, kTag)) return nullptr;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "granite_nle: loaded %s (enc %u layers, proj %u layers, llm %u layers, vocab %u)\n", path,
                 c->enc_layers, c->proj_layers, c->llm_layers, c->vocab_size);
  }
  // Ownership passes to the caller, who ends it with granite_nle_free.
  return owner.release();
}

bool graph_disabled() {
  // Looked up on each encoder run and not cached in a static here, unlike bench_on.
  const char* v = orvikasr_env::get("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", "GRANITE_DISABLE_ENCODER_GRAPH");
  return orvikasr_env::truth(v, orvikasr_env::Rule::kFirstCharNotZero);
}

// layer counts finished layers, so the default 8 means after the layer with index 7. If the key is
// 0 or larger than the layer count, or either matrix is missing, no layer qualifies; the encoder
// then yields no probabilities and draft_head leaves the draft empty.
bool self_conditions(const granite_nle_context& c, int64_t layer) {
  return layer == static_cast<int64_t>(c.self_cond) && c.ctc_out_w != nullptr && c.ctc_mid_w != nullptr;
}

// The draft head over the final frames, pooled by the non-blank weight of
// the self-conditioning probabilities.
void draft_head(granite_nle_context& c, const Rows& final_hidden, const Rows& probs, int64_t T) {
  // The old draft is dropped before any early return, so a run without a draft head, or one whose
  // product fails, leaves an empty draft and not the one of the previous audio.
  c.bpe_logits.clear();
  c.n_bpe_frames = 0;
  c.bpe_classes = 0;
  if (c.bpe_out_w == nullptr || probs.empty() || final_hidden.empty()) return;
  const int64_t D = c.enc_d, V = static_cast<int64_t>(probs.size()) / T, W = c.bpe_pool;
  // Rounded up, so a short last group still counts: 10 frames with a window of 4 give 3 groups,
  // the last one of 2 frames.
  const int64_t G = (T + W - 1) / W;
  Rows pooled(static_cast<size_t>(G * D), 0.0f);
  for (int64_t g = 0; g < G; ++g) {
    const int64_t t0 = g * W, t1 = std::min(T, t0 + W);
    double total = 0.0;
    // Index t * V is class 0 of frame t, the blank, so 1 minus it is the chance that the frame
    // carries text.
    for (int64_t t = t0; t < t1; ++t) total += 1.0 - probs[static_cast<size_t>(t * V)];
    for (int64_t t = t0; t < t1; ++t) {
      // Weights within a group add up to about 1. Blank probabilities 0.9, 0.1, 1 and 1 give
      // weights 0.1, 0.9, 0 and 0, so the second frame dominates. When the whole group is blank
      // the small constant avoids a division by zero and the pooled row stays near zero.
      const float w = static_cast<float>((1.0 - probs[static_cast<size_t>(t * V)]) / (total + 1e-8));
      for (int64_t e = 0; e < D; ++e) {
        pooled[static_cast<size_t>(g * D + e)] += w * final_hidden[static_cast<size_t>(t * D + e)];
      }
    }
  }
  Rows logits;
  // A failure here costs the draft alone; the encoder output is still handed to the caller.
  if (!core_macaron_conformer::host_linear(c.core.sched.get(), c.bpe_out_w, c.bpe_out_b, pooled, G, logits)) return;
  c.bpe_logits.swap(logits);
  c.n_bpe_frames = static_cast<int32_t>(G);
  c.bpe_classes = static_cast<int32_t>(c.bpe_out_w->ne[1]);
}

// Lays the states side by side per frame: state s of frame t starts at t * W + s * D, the same
// layout as the concatenation in encoder_graph. The buffer comes from malloc and belongs to the
// caller, and the sizes are written only once it exists.
float* hand_out_encoder(const granite_nle_context& c, const std::vector<const Rows*>& parts, const Rows& zeros, int64_t T,
                        int32_t* out_t, int32_t* out_d) {
  const int64_t D = c.enc_d, W = static_cast<int64_t>(parts.size()) * D;
  auto* out = static_cast<float*>(std::malloc(static_cast<size_t>(T * W) * sizeof(float)));
  if (out == nullptr) return nullptr;
  for (int64_t t = 0; t < T; ++t) {
    for (size_t s = 0; s < parts.size(); ++s) {
      const Rows& src = parts[s] != nullptr ? *parts[s] : zeros;
      std::memcpy(out + t * W + static_cast<int64_t>(s) * D, src.data() + t * D, static_cast<size_t>(D) * sizeof(float));
    }
  }
  if (out_t != nullptr) *out_t = static_cast<int32_t>(T);
  if (out_d != nullptr) *out_d = static_cast<int32_t>(W);
  return out;
}

// The encoder layer by layer: products as small graphs, the rest on the host.
float* encoder_host(granite_nle_context& c, const float* features, int64_t T, int32_t* out_t, int32_t* out_d) {
  const int64_t N = static_cast<int64_t>(c.enc.size());
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "  encoder: per-layer T=%lld d=%u layers=%lld ctx=%u self_cond=%u\n",
                 static_cast<long long>(T), c.enc_d, static_cast<long long>(N), c.context, c.self_cond);
  }
  ggml_backend_sched_t sched = c.core.sched.get();
  Rows x;
  if (!core_macaron_conformer::host_linear(
          sched, c.in_w, c.in_b, Rows(features, features + T * core_macaron_conformer::kFeatureWidth), T, x)) {
    return nullptr;
  }
  std::vector<Rows> kept(c.taps.size());
  std::vector<bool> have(c.taps.size(), false);
  // Copies the current states into every slot that taps this position, so a layer listed twice is
  // stored twice. A copy is needed because x is overwritten as the layers run.
  auto keep = [&](int64_t after) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (c.taps[i] == after) {
        kept[i] = x;
        have[i] = true;
      }
    }
  };
  keep(0);
  Rows probs;
  const core_macaron_conformer::Shape shape = c.shape();
  for (int64_t il = 0; il < N; ++il) {
    if (!core_macaron_conformer::host_layer(sched, c.enc[static_cast<size_t>(il)], x, T, shape,
                                            c.rpe[static_cast<size_t>(il)])) {
      return nullptr;
    }
    // Comes before keep, so a tap on the self-conditioned layer holds the states after the
    // feedback was added. encoder_graph uses the same order, which keeps the two paths in
    // agreement.
    if (self_conditions(c, il + 1) && !core_macaron_conformer::host_self_condition(
                                          sched, c.ctc_out_w, c.ctc_out_b, c.ctc_mid_w, c.ctc_mid_b, x, T, &probs)) {
      return nullptr;
    }
    keep(il + 1);
  }
  const Rows zeros(static_cast<size_t>(T * c.enc_d), 0.0f);
  std::vector<const Rows*> parts;
  for (size_t i = 0; i < kept.size(); ++i) parts.push_back(have[i] ? &kept[i] : nullptr);
  // With an empty tap list the final states alone become the output.
  if (parts.empty()) parts.push_back(&x);
  float* out = hand_out_encoder(c, parts, zeros, T, out_t, out_d);
  if (out == nullptr) return nullptr;
  if (c.params.verbosity >= 1 && !c.taps.empty()) {
    std::fprintf(stderr, "  encoder: concat output (T=%lld, %zu \xC3\x97 %u = %zu)\n", static_cast<long long>(T),
                 c.taps.size(), c.enc_d, c.taps.size() * c.enc_d);
  }
  draft_head(c, x, probs, T);
  return out;
}

// The encoder as one graph; null (after the messages) when it cannot run.
float* encoder_graph(granite_nle_context& c, const float* features, int64_t T, int32_t* out_t, int32_t* out_d,
                     bool& failed) {
  failed = false;
  const int64_t Dh = c.enc_head_dim, C = c.context, N = static_cast<int64_t>(c.enc.size());
  if (c.params.verbosity >= 1) std::fprintf(stderr, "  encoder: using ggml graph path\n");
  // The position input is added only when every layer has a table; otherwise the layers are built
  // with a null one.
  bool exact = static_cast<int64_t>(c.rpe.size()) == N;
  for (const auto& r : c.rpe) exact = exact && !r.empty();
  const ggml_context_ptr gctx(c.core.graph_context());
  ggml_context* g = gctx.get();
  // The comma expression sets the flag and returns null in one statement. A set flag tells
  // granite_nle_run_encoder to try the host path.
  if (g == nullptr) return failed = true, nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, core_macaron_conformer::kFeatureWidth, T);
  ggml_set_name(in, "enc_input");
  ggml_set_input(in);
  ggml_tensor* rpe = nullptr;
  if (exact) {
    // All tables share one input of shape head_dim x context x context x layers. Each layer gets a
    // view that starts at its index times nb[3].
    rpe = ggml_new_tensor_4d(g, GGML_TYPE_F32, Dh, C, C, N);
    ggml_set_name(rpe, "rpe_lookup");
    ggml_set_input(rpe);
  }
  const core_macaron_conformer::Shape shape = c.shape();
  ggml_tensor* key_mask = core_macaron_conformer::new_key_mask(g, shape, T);
  ggml_tensor* x = lin(g, c.in_w, c.in_b, in);
  std::vector<ggml_tensor*> kept(c.taps.size(), nullptr);
  // Storing the pointer is enough here, since x is rebound to a new graph node in each step and
  // the old node remains.
  auto keep = [&](int64_t after) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (c.taps[i] == after) kept[i] = x;
    }
  };
  keep(0);
  ggml_tensor* probs = nullptr;
  for (int64_t il = 0; il < N; ++il) {
    ggml_tensor* layer_rpe =
        rpe != nullptr ? ggml_view_3d(g, rpe, Dh, C, C, rpe->nb[1], rpe->nb[2], static_cast<size_t>(il) * rpe->nb[3])
                       : nullptr;
    x = core_macaron_conformer::layer_graph(g, c.enc[static_cast<size_t>(il)], x, layer_rpe, key_mask, shape, T);
    if (self_conditions(c, il + 1)) {
      x = core_macaron_conformer::self_condition(g, c.ctc_out_w, c.ctc_out_b, c.ctc_mid_w, c.ctc_mid_b, x, &probs);
      ggml_set_name(probs, "mid_softmax");
      // Marked as output so that the allocator does not reuse its memory for later nodes; the
      // values are read back after the whole graph has run. The same holds for the final states
      // and the joined output.
      ggml_set_output(probs);
    }
    keep(il + 1);
  }
  ggml_set_name(x, "final_hidden");
  ggml_set_output(x);
  ggml_tensor* y = x;
  if (!kept.empty()) {
    y = nullptr;
    for (ggml_tensor* s : kept) {
      if (s == nullptr) s = x;
      y = y == nullptr ? s : ggml_concat(g, y, s, 0);
    }
  }
  // Without taps y is x itself, and the copy gives the output its own node, so naming it does not
  // rename the final states.
  y = ggml_cont(g, y);
  ggml_set_name(y, "enc_output");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (probs != nullptr) ggml_build_forward_expand(gf, probs);
  // The taps need not include the last layer. With a list such as 4,8 the final states are no
  // ancestor of y, and without this line they would not be computed although the draft head reads
  // them.
  ggml_build_forward_expand(gf, x);
  // Clears the assignment of the previous graph, which has to happen before a new one is
  // allocated. Input data can be written only after the allocation, as the tensors have no memory
  // before it.
  ggml_backend_sched_reset(c.core.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) {
    std::fprintf(stderr, "granite_nle_encoder_graph: alloc failed\n");
    return failed = true, nullptr;
  }
  ggml_backend_tensor_set(in, features, 0,
                          sizeof(float) * static_cast<size_t>(T) * core_macaron_conformer::kFeatureWidth);
  if (rpe != nullptr) {
    // Floats per layer table, 200 x 200 x 128 = 5,120,000 by default; each layer's table is
    // uploaded at its own offset.
    const size_t per = static_cast<size_t>(C * C * Dh);
    for (int64_t il = 0; il < N; ++il) {
      ggml_backend_tensor_set(rpe, c.rpe[static_cast<size_t>(il)].data(), static_cast<size_t>(il) * per * sizeof(float),
                              per * sizeof(float));
    }
  }
  if (key_mask != nullptr) {
    const std::vector<float> m = core_macaron_conformer::key_mask_values(shape, T);
    ggml_backend_tensor_set(key_mask, m.data(), 0, m.size() * sizeof(float));
  }
  if (!c.core.compute_allocated(gf)) {
    std::fprintf(stderr, "granite_nle_encoder_graph: compute failed\n");
    return failed = true, nullptr;
  }
  const size_t n = static_cast<size_t>(ggml_nelements(y));
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  // failed stays false here, so running out of memory for the result returns null to the caller
  // and does not start the host path.
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(y, out, 0, n * sizeof(float));
  Rows final_hidden(static_cast<size_t>(ggml_nelements(x))), p;
  ggml_backend_tensor_get(x, final_hidden.data(), 0, final_hidden.size() * sizeof(float));
  if (probs != nullptr) {
    p.resize(static_cast<size_t>(ggml_nelements(probs)));
    ggml_backend_tensor_get(probs, p.data(), 0, p.size() * sizeof(float));
  }
  if (out_t != nullptr) *out_t = static_cast<int32_t>(T);
  if (out_d != nullptr) *out_d = static_cast<int32_t>(y->ne[0]);
  draft_head(c, final_hidden, p, T);
  return out;
}

ggml_tensor* rms(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(g, ggml_rms_norm(g, x, eps), w);
}

}  // namespace

}  // namespace orvikasr::granite_nle_impl

namespace orvikasr::granite_nle_detail {

using namespace orvikasr::granite_nle_impl;

const std::vector<int32_t>& encoder_layer_indices(const granite_nle_context* ctx) { return ctx->taps; }

const std::vector<float>* rpe_lookup(const granite_nle_context* ctx, int layer) {
  if (ctx == nullptr || layer < 0 || static_cast<size_t>(layer) >= ctx->rpe.size()) return nullptr;
  return &ctx->rpe[static_cast<size_t>(layer)];
}

size_t ctc_vocab_size(const granite_nle_context* ctx) { return ctx->ctc_vocab.size(); }

int32_t n_draft_frames(const granite_nle_context* ctx) { return ctx->n_bpe_frames; }

std::string decode_draft(const granite_nle_context* ctx) {
  const granite_nle_context& c = *ctx;
  // Class 0 is the blank; class k is the tokenizer's piece k - 1.
  std::vector<int32_t> ids = core_ctc_beam::greedy(c.bpe_logits.data(), c.n_bpe_frames, c.bpe_classes, 0);
  // Undoes the shift made for the blank: class 5 is piece 4. The greedy pass has already dropped
  // class 0, so no id becomes -1.
  for (int32_t& id : ids) --id;
  // A lone space stands for an empty draft. It also covers a run where draft_head stored nothing,
  // because zero frames yield no ids.
  if (ids.empty()) return " ";
  std::string text = core_bpe::detokenize(c.core.vocab, ids.data(), ids.size());
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  text = text.substr(a, b - a);
  if (text.empty()) return " ";
  for (char& ch : text) {
    // Lowers ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside A to Z and
    // pass unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

std::vector<int32_t> edit_slots(const granite_nle_context* ctx, const std::string& draft) {
  const granite_nle_context& c = *ctx;
  std::vector<int32_t> draft_ids = core_bpe::encode_words(c.core.map, c.core.merges, draft);
  // A tokenizer piece past the embedding rows cannot be embedded.
  const int64_t rows = c.core.embd->ne[1];
  draft_ids.erase(std::remove_if(draft_ids.begin(), draft_ids.end(), [&](int32_t id) { return id < 0 || id >= rows; }),
                  draft_ids.end());
  const size_t n = draft_ids.size();
  // Fillers surround each draft token, so the editing pass can insert before, between and after
  // them. With E as the filler, three tokens need 2 x 3 + 1 = 7 slots, raised to the minimum of 8:
  // E a E b E c E E. An empty draft gives eight fillers.
  std::vector<int32_t> slots(std::max<size_t>(2 * n + 1, 8), static_cast<int32_t>(c.eos));
  for (size_t i = 0; i < n; ++i) slots[2 * i + 1] = draft_ids[i];
  return slots;
}

std::vector<int32_t> collapse_edits(const float* logits, int32_t rows, int32_t vocab, int32_t filler) {
  // Uses the CTC rule with the filler as blank: repeats merge, then fillers go. Best classes E a a
  // E b become a b, while a E a keeps both, so a doubled token needs a filler between its copies.
  return core_ctc_beam::greedy(logits, rows, vocab, filler);
}

}  // namespace orvikasr::granite_nle_detail

namespace nle = orvikasr::granite_nle_impl;

extern "C" granite_nle_context_params granite_nle_context_default_params(void) {
  return orvikasr::core_params::context_defaults<granite_nle_context_params>(true);
}

extern "C" granite_nle_context* granite_nle_init_from_file(const char* path, granite_nle_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, nle::kTag, [&] { return nle::init(path, params); });
}

// Null is accepted, as delete ignores it.
extern "C" void granite_nle_free(granite_nle_context* ctx) { delete ctx; }

extern "C" float* granite_nle_compute_mel(granite_nle_context* ctx, const float* samples, int32_t n_samples,
                                          int32_t* out_width, int32_t* out_rows) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1 || ctx->mel_filters == nullptr) return nullptr;
  nle::StageTimer timer("compute_mel");
  // The bank is fetched from its tensor on each call, as 257 rows of 80 values. Its type and shape
  // were checked at load time.
  const std::vector<float> bank = orvikasr::core_macaron_conformer::read_floats(
      ctx->mel_filters,
      int64_t{orvikasr::core_macaron_conformer::kBankFreqs} * orvikasr::core_macaron_conformer::kBankMels);
  const std::vector<float> mel = orvikasr::core_macaron_conformer::features(bank.data(), samples, n_samples);
  if (mel.empty()) return nullptr;
  const int32_t rows = static_cast<int32_t>(mel.size() / orvikasr::core_macaron_conformer::kFeatureWidth);
  // The caller owns this copy and releases it with free, as with the buffers from the encoder,
  // projector and editing calls. The output sizes are set on success only.
  float* out = nle::malloc_copy(mel.data(), mel.size());
  if (out == nullptr) return nullptr;
  if (ctx->params.verbosity > 1) {
    orvikasr::core_macaron_conformer::print_stats("granite_nle mel", out, mel.size(), rows,
                                                  orvikasr::core_macaron_conformer::kFeatureWidth, 4);
  }
  if (out_width != nullptr) *out_width = orvikasr::core_macaron_conformer::kFeatureWidth;
  if (out_rows != nullptr) *out_rows = rows;
  return out;
}

extern "C" float* granite_nle_run_encoder(granite_nle_context* ctx, const float* features, int32_t width, int32_t rows,
                                          int32_t* out_t, int32_t* out_d) {
  // The key table pins enc_input to kFeatureWidth, so this test also guarantees the row width that
  // both encoder paths use to size their copies from features.
  if (ctx == nullptr || features == nullptr || width != static_cast<int32_t>(ctx->enc_input) || rows < 1) return nullptr;
  nle::StageTimer timer("run_encoder");
  if (!nle::graph_disabled()) {
    bool failed = false;
    float* out = nle::encoder_graph(*ctx, features, rows, out_t, out_d, failed);
    // Falls back only when the graph could not be built, allocated or computed. A null result with
    // the flag unset goes straight to the caller.
    if (!failed) return out;
    std::fprintf(stderr, "  encoder: graph path failed, falling back to CPU loops\n");
  }
  return nle::encoder_host(*ctx, features, rows, out_t, out_d);
}

extern "C" float* granite_nle_run_projector(granite_nle_context* ctx, const float* enc, int32_t t, int32_t d,
                                            int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || enc == nullptr || t < 1 || d < 1) return nullptr;
  nle::StageTimer timer("run_projector");
  granite_nle_context& c = *ctx;
  const int64_t K = c.proj_taps, De = c.proj_enc_dim, Hd = c.proj_hidden, B = c.proj_block, Q = c.proj_block / c.proj_down,
                Dm = c.proj_llm_dim, ds = c.proj_down, Hp = c.proj_heads, T = t;
  // This is also where a tap list of the wrong length shows up, since parse_taps does not compare
  // its count with proj_taps. Three taps of 1024 against four expected give 3072 instead of 4096.
  if (static_cast<int64_t>(d) != K * De) {
    std::fprintf(stderr, "granite_nle: proj input dim %d != K*D=%lld\n", d, static_cast<long long>(K * De));
    std::fprintf(stderr, "granite_nle: projector pass A failed\n");
    return nullptr;
  }
  const float eps = c.proj_eps;
  auto lnp = [&](ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) { return nle::ln(g, x, w, b, eps); };
  // Pass A: each tap normalised, projected, GELU.
  const int64_t nblocks = (T + B - 1) / B;
  // Sized for whole windows and zeroed. For 32 frames and windows of 15 there are 3 windows and 45
  // rows; pass A fills the first 32 and the other 13 remain zero as padding.
  std::vector<float> hidden(static_cast<size_t>(nblocks * B * Hd), 0.0f);
  {
    const ggml_context_ptr gctx(c.core.graph_context());
    ggml_context* g = gctx.get();
    if (g == nullptr) return nullptr;
    ggml_cgraph* gf = ggml_new_graph_custom(g, 256, false);
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, d, T);
    ggml_set_name(in, "qformer_pa_in");
    ggml_set_input(in);
    ggml_tensor* x = nullptr;
    for (int64_t k = 0; k < K; ++k) {
      // Cuts tap k out of each frame. The view skips over the other taps from row to row, so it is
      // copied into a contiguous tensor before normalising with that tap's own weights.
      ggml_tensor* tap = ggml_cont(g, ggml_view_2d(g, in, De, T, in->nb[1], static_cast<size_t>(k * De) * sizeof(float)));
      tap = lnp(g, tap, c.proj_ln_w[static_cast<size_t>(k)], c.proj_ln_b[static_cast<size_t>(k)]);
      x = x == nullptr ? tap : ggml_concat(g, x, tap, 0);
    }
    ggml_tensor* y = ggml_gelu_erf(g, nle::lin(g, c.layer_proj_w, c.layer_proj_b, x));
    ggml_set_name(y, "qformer_pa_out");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_reset(c.core.sched.get());
    if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) {
      std::fprintf(stderr, "granite_nle: projector pass A failed\n");
      return nullptr;
    }
    ggml_backend_tensor_set(in, enc, 0, static_cast<size_t>(T * d) * sizeof(float));
    if (!c.core.compute_allocated(gf)) {
      std::fprintf(stderr, "granite_nle: projector pass A failed\n");
      return nullptr;
    }
    ggml_backend_tensor_get(y, hidden.data(), 0, static_cast<size_t>(T * Hd) * sizeof(float));
  }
  const int64_t n_tokens = nblocks * Q;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "  projector: T=%lld nblocks=%lld q_len=%lld hidden=%lld \xE2\x86\x92 %lld \xC3\x97 %lld\n",
                 static_cast<long long>(T), static_cast<long long>(nblocks), static_cast<long long>(Q),
                 static_cast<long long>(Hd), static_cast<long long>(n_tokens), static_cast<long long>(Dm));
  }
  std::vector<float> out(static_cast<size_t>(n_tokens * Dm));
  const int64_t hd = Hd / Hp;
  // Standard attention scaling, here 1 / sqrt(64) = 0.125. The decoder does not follow this and
  // takes its factor from the keys.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Windows are independent: each has its own small graph, and no attention crosses from one to
  // the next. All graphs have the same shape because the last window was padded.
  for (int64_t j = 0; j < nblocks; ++j) {
    const ggml_context_ptr gctx(c.core.graph_context());
    ggml_context* g = gctx.get();
    if (g == nullptr) return nullptr;
    ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, Hd, B);
    ggml_set_name(in, "qformer_blk_in");
    ggml_set_input(in);
    // Queries start from the learned ones plus the window's group means.
    ggml_tensor* groups = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, in, Hd, ds, Q), 1, 0, 2, 3));  // [ds, Hd, Q]
    // Averages over the first dimension, the proj_down frames of a group, and leaves one row of
    // projector width for each query.
    ggml_tensor* means = ggml_reshape_2d(g, ggml_mean(g, groups), Hd, Q);
    ggml_tensor* q = ggml_add(g, ggml_reshape_2d(g, c.query, Hd, Q), means);
    // Keys and values in all blocks come from this same sum of frames and window positions; only
    // the queries change from block to block.
    ggml_tensor* src = ggml_add(g, in, ggml_reshape_2d(g, c.window_pos, Hd, B));
    for (const nle::ProjBlock& b : c.proj) {
      ggml_tensor* a = lnp(g, q, b.attn_norm_w, b.attn_norm_b);
      ggml_tensor* qh = ggml_permute(g, ggml_reshape_3d(g, nle::lin(g, b.q_w, b.q_b, a), hd, Hp, Q), 0, 2, 1, 3);
      ggml_tensor* kh = ggml_permute(g, ggml_reshape_3d(g, nle::lin(g, b.k_w, b.k_b, src), hd, Hp, B), 0, 2, 1, 3);
      ggml_tensor* vh = ggml_permute(g, ggml_reshape_3d(g, nle::lin(g, b.v_w, b.v_b, src), hd, Hp, B), 0, 2, 1, 3);
      // The mask is null, so each query sees the whole window, zero padding rows included.
      // granite_nle_transcribe later cuts off the rows that lie beyond the real frames.
      ggml_tensor* att = orvikasr::core_attention::flash_attn(g, qh, kh, vh, nullptr, scale, GGML_PREC_F32);
      q = ggml_add(g, q, nle::lin(g, b.o_w, b.o_b, ggml_reshape_2d(g, att, Hd, Q)));
      ggml_tensor* h = nle::lin(g, b.fc2_w, b.fc2_b, ggml_silu(g, nle::lin(g, b.fc1_w, b.fc1_b, lnp(g, q, b.mlp_norm_w, b.mlp_norm_b))));
      q = ggml_add(g, q, h);
    }
    ggml_tensor* y = nle::lin(g, c.out_lin_w, c.out_lin_b, lnp(g, q, c.out_norm_w, c.out_norm_b));
    ggml_set_name(y, "qformer_blk_out");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_reset(c.core.sched.get());
    if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) return nullptr;
    // Window j reads its rows at j * B and writes its result at j * Q: with 15 and 3, window 2
    // reads from row 30 and fills rows 6 to 8.
    ggml_backend_tensor_set(in, hidden.data() + static_cast<size_t>(j * B * Hd), 0, static_cast<size_t>(B * Hd) * sizeof(float));
    if (!c.core.compute_allocated(gf)) return nullptr;
    ggml_backend_tensor_get(y, out.data() + static_cast<size_t>(j * Q * Dm), 0, static_cast<size_t>(Q * Dm) * sizeof(float));
  }
  if (c.params.verbosity >= 2) {
    orvikasr::core_macaron_conformer::print_stats("projector out", out.data(), out.size(),
                                                  static_cast<int32_t>(n_tokens), static_cast<int32_t>(Dm), 6);
  }
  float* r = nle::malloc_copy(out.data(), out.size());
  if (r == nullptr) return nullptr;
  if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(n_tokens);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(Dm);
  return r;
}

extern "C" float* granite_nle_run_llm_editing(granite_nle_context* ctx, const float* audio, int32_t n_audio,
                                              const int32_t* text_ids, int32_t n_text, int32_t* out_rows,
                                              int32_t* out_vocab) {
  if (ctx == nullptr || audio == nullptr || text_ids == nullptr || n_audio < 1 || n_text < 1) return nullptr;
  nle::StageTimer timer("run_llm_editing");
  granite_nle_context& c = *ctx;
  const int64_t rows = c.core.embd->ne[1];
  // ggml_get_rows uses the ids as indices into the embedding, so a bad id has to be refused before
  // the graph runs.
  for (int32_t i = 0; i < n_text; ++i) {
    if (text_ids[i] < 0 || text_ids[i] >= rows) {
      std::fprintf(stderr, "granite_nle: text slot id %d lies outside the %lld embedding rows\n", text_ids[i],
                   static_cast<long long>(rows));
      return nullptr;
    }
  }
  const int64_t Dm = c.llm_hidden, H = c.llm_heads, Hkv = c.llm_kv_heads, hd = c.llm_head_dim, V = c.vocab_size;
  const int64_t N = static_cast<int64_t>(n_audio) + n_text;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "  llm_editing: n_audio=%d n_text=%d N=%lld \xE2\x86\x92 (vocab=%u, %d)\n", n_audio, n_text,
                 static_cast<long long>(N), c.vocab_size, n_text);
  }
  const ggml_context_ptr gctx(c.core.graph_context());
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, nle::kNodes, false);
  ggml_tensor* a_in = ggml_new_tensor_2d(g, GGML_TYPE_F32, Dm, n_audio);
  ggml_set_name(a_in, "audio_embs");
  ggml_set_input(a_in);
  ggml_tensor* ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_text);
  ggml_set_name(ids, "text_ids");
  ggml_set_input(ids);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_name(pos, "positions");
  ggml_set_input(pos);
  // Audio rows come first and the text slots follow along the sequence. The view taken before the
  // output head depends on this order.
  ggml_tensor* x = ggml_concat(g, a_in, ggml_get_rows(g, c.core.embd, ids), 1);
  // Scales audio and text alike. Audio rows must therefore arrive divided by emb_mult, as
  // granite_nle_transcribe prepares them, to enter the decoder at the projector's own scale.
  x = ggml_scale(g, x, c.emb_mult);
  ggml_set_name(x, "emb_scaled");
  for (const orvikasr::core_llm::Layer& l : c.core.layers) {
    ggml_tensor* h = nle::rms(g, x, l.attn_norm, c.rms_eps);
    ggml_tensor* q = ggml_reshape_3d(g, ggml_mul_mat(g, l.q, h), hd, H, N);
    // Keys and values have fewer heads than the queries: with 16 against 4, each key/value head
    // serves four query heads.
    ggml_tensor* k = ggml_reshape_3d(g, ggml_mul_mat(g, l.k, h), hd, Hkv, N);
    ggml_tensor* v = ggml_reshape_3d(g, ggml_mul_mat(g, l.v, h), hd, Hkv, N);
    q = ggml_rope_ext(g, q, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, c.rope_theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    k = ggml_rope_ext(g, k, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, c.rope_theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    // The null mask makes the pass bidirectional: each slot sees the audio and the text on both
    // sides, which lets one pass predict all edits at once without a cache.
    ggml_tensor* att =
        orvikasr::core_attention::flash_attn(g, ggml_permute(g, q, 0, 2, 1, 3), ggml_permute(g, k, 0, 2, 1, 3),
                                             ggml_permute(g, v, 0, 2, 1, 3), nullptr, c.attn_mult, GGML_PREC_F32);
    ggml_tensor* o = ggml_mul_mat(g, l.out, ggml_reshape_2d(g, att, hd * H, N));
    x = ggml_add(g, x, ggml_scale(g, o, c.resid_mult));
    h = nle::rms(g, x, l.ffn_norm, c.rms_eps);
    ggml_tensor* f = ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, l.gate, h)), ggml_mul_mat(g, l.up, h));
    x = ggml_add(g, x, ggml_scale(g, ggml_mul_mat(g, l.down, f), c.resid_mult));
  }
  x = nle::rms(g, x, c.core.final_norm, c.rms_eps);
  // Drops the audio rows before the output product, so logits are computed for the text slots
  // alone. The offset skips n_audio rows.
  x = ggml_view_2d(g, x, Dm, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(g, c.core.embd, x);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  ggml_backend_sched_reset(c.core.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) return nullptr;
  ggml_backend_tensor_set(a_in, audio, 0, static_cast<size_t>(n_audio * Dm) * sizeof(float));
  ggml_backend_tensor_set(ids, text_ids, 0, static_cast<size_t>(n_text) * sizeof(int32_t));
  std::vector<int32_t> p(static_cast<size_t>(N));
  // Positions run on through both parts: with 6 audio rows, the first text slot has position 6.
  for (int64_t i = 0; i < N; ++i) p[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
  if (!c.core.compute_allocated(gf)) return nullptr;
  const size_t n = static_cast<size_t>(n_text) * static_cast<size_t>(V);
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(logits, out, 0, n * sizeof(float));
  if (c.params.verbosity >= 2) {
    orvikasr::core_macaron_conformer::print_stats("editing logits", out, n, n_text, static_cast<int32_t>(V), 4);
  }
  // A developer's dump of the logits: a new file only, never an existing
  // one or a link.
  const char* dump = orvikasr::orvikasr_env::get("ORVIKASR_GRANITE_NLE_EDIT_DUMP", "GRANITE_NLE_EDIT_DUMP");
  if (dump != nullptr && dump[0] != '\0') {
    // The dump is a side effect only: if the file cannot be opened, the logits are returned all
    // the same.
    if (std::FILE* f = orvikasr::core_dev_dump::open(dump, orvikasr::core_dev_dump::Mode::kExclusive)) {
      std::fwrite(out, sizeof(float), n, f);
      std::fclose(f);
      std::fprintf(stderr, "  edit logits dumped to %s\n", dump);
    }
  }
  if (out_rows != nullptr) *out_rows = n_text;
  if (out_vocab != nullptr) *out_vocab = static_cast<int32_t>(V);
  return out;
}

extern "C" char* granite_nle_transcribe(granite_nle_context* ctx, const float* samples, int32_t n_samples) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  nle::StageTimer timer("transcribe");
  granite_nle_context& c = *ctx;
  using Floats = std::unique_ptr<float, decltype(&std::free)>;
  // The stage functions return malloc buffers, so free is the matching deleter, and each early
  // return below releases what is held. mel and enc are reset as soon as they are used up, to keep
  // peak memory down.
  int32_t width = 0, rows = 0;
  Floats mel(granite_nle_compute_mel(ctx, samples, n_samples, &width, &rows), &std::free);
  if (mel == nullptr) {
    std::fprintf(stderr, "granite_nle: compute_mel failed\n");
    return nullptr;
  }
  int32_t T = 0, D = 0;
  Floats enc(granite_nle_run_encoder(ctx, mel.get(), width, rows, &T, &D), &std::free);
  mel.reset();
  if (enc == nullptr) {
    std::fprintf(stderr, "granite_nle: encoder failed\n");
    return nullptr;
  }
  // Reads the draft that the encoder run above left in the context, so no other encoder run on
  // this context may come in between.
  const std::string draft = orvikasr::granite_nle_detail::decode_draft(ctx);
  if (c.params.verbosity >= 1) std::fprintf(stderr, "  transcribe: ctc_text=%.200s\n", draft.c_str());
  const std::vector<int32_t> slots = orvikasr::granite_nle_detail::edit_slots(ctx, draft);
  int32_t n_proj = 0, dim = 0;
  Floats proj(granite_nle_run_projector(ctx, enc.get(), T, D, &n_proj, &dim), &std::free);
  enc.reset();
  if (proj == nullptr) {
    std::fprintf(stderr, "granite_nle: projector failed\n");
    return nullptr;
  }
  // Rounded down, so only rows backed by a full group of real frames remain. 32 frames give 32 / 5
  // = 6 kept rows, while the projector returned 9 because of its padded last window. Fewer than 5
  // frames keep none.
  const int32_t n_kept = T / static_cast<int32_t>(c.proj_down);
  if (n_proj < n_kept) {
    std::fprintf(stderr, "granite_nle: n_audio_kept=%d > proj_T=%d\n", n_kept, n_proj);
    return nullptr;
  }
  if (n_kept < 1) {
    // Too little audio for one audio row: nothing to edit.
    return orvikasr::core_graph_ops::copy_text("");
  }
  // Cancels the multiplication that the editing pass applies to its whole input. The key table
  // keeps emb_mult above zero, so the inverse exists.
  const float inv = 1.0f / c.emb_mult;
  const size_t kept_values = static_cast<size_t>(n_kept) * c.llm_hidden;
  for (size_t i = 0; i < kept_values; ++i) proj.get()[i] *= inv;
  int32_t n_rows = 0, vocab = 0;
  Floats logits(granite_nle_run_llm_editing(ctx, proj.get(), n_kept, slots.data(), static_cast<int32_t>(slots.size()),
                                            &n_rows, &vocab),
                &std::free);
  if (logits == nullptr) {
    std::fprintf(stderr, "granite_nle: llm_editing failed\n");
    return nullptr;
  }
  const std::vector<int32_t> ids =
      orvikasr::granite_nle_detail::collapse_edits(logits.get(), n_rows, vocab, static_cast<int32_t>(c.eos));
  return orvikasr::core_graph_ops::copy_text(orvikasr::core_bpe::detokenize(c.core.vocab, ids.data(), ids.size()));
}
