// Granite Speech: loading with its preparation (batch-norm folding, the
// relative-position rows, the concatenated layers), the stacked log-mel
// features, the conformer encoder graph, the windowed projector, the decoder
// on the shared step with Granite's multipliers, and the tokenizer.
#include "families/granite_speech/granite_speech.h"

#include <algorithm>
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
#include "core/decoding/kv_cache.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/files/key_table.h"
#include "core/kernels/attention.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::granite_speech_impl {

// Opens a model file and offers speech recognition as separate stages that a driver calls in turn:
// samples become features, features become encoder frames, frames become audio rows, and the
// decoder steps over embedded rows with a key/value cache. Opening reads keys, checks ranges,
// binds and checks tensors, then precomputes tables, and the stages rely on those checks instead
// of repeating them. The stages share one context with its scheduler and graph memory, so they run
// one at a time. The encoder has two routes, one graph or layer by layer on the host, which must
// give the same layout.
constexpr const char* kTag = "granite_speech";
// The scheduler is made for this many nodes and the encoder graph is created with the same limit,
// so a deeper or richer encoder graph needs both to grow together.
constexpr size_t kNodes = 16384;
constexpr int kNFft = 512;
// A real transform of 512 points has 512 / 2 + 1 = 257 distinct frequencies, which is the number
// of rows read from the mel bank.
constexpr int kNFreq = kNFft / 2 + 1;
constexpr int kMels = 80;
// One feature row holds two stacked frames of 80 mel values, 2 x 80 = 160. check_ranges pins the
// encoder's input width to this value.
constexpr int kFeat = 160;

using core_macaron_conformer::EncLayer;

struct ProjLayer {
  // The slots follow the name table in bind: even indices are weights and odd ones biases. 0 to 7
  // are self-attention, 10 to 17 cross-attention, 20 to 23 the feed-forward pair, and 8/9, 18/19
  // and 24/25 the three norms. check_model and the projector address tensors by these numbers, so
  // a change of order has to be made in all three places. Absent optional tensors stay null.
  ggml_tensor* t[26] = {};
};

}  // namespace orvikasr::granite_speech_impl

struct granite_speech_context {
  granite_speech_context_params params{};
  int32_t n_threads = 4;
  uint32_t enc_layers = 16, enc_d = 1024, enc_heads = 8, enc_head_dim = 128, enc_input = 160, conv_kernel = 15,
           enc_ff = 4096, context = 200, max_pos = 512;
  uint32_t proj_layers = 2, proj_d = 1024, proj_heads = 16, proj_ff = 4096, proj_enc_hidden = 0;
  bool proj_enc_hidden_ok = true;  // false once the file's value was refused by name
  // The raw comma list from the file. It stays text until parse_cat_layers can compare its entries
  // with the encoder's layer count.
  std::string cat_text;
  uint32_t n_layers = 40, d_model = 2048, n_heads = 16, n_kv_heads = 4, head_dim = 128, ff = 4096;
  float rope_theta = 10000.0f, rms_eps = 1e-5f;
  uint32_t vocab_size = 100353;
  float emb_mult = 12.0f, attn_mult = 0.0078125f, resid_mult = 0.22f, logits_scaling = 8.0f;
  uint32_t downsample = 5, window = 15, audio_token = 100352, eos = 100257, bos = 100257;

  ggml_tensor *in_w = nullptr, *in_b = nullptr, *mel_filters = nullptr;
  ggml_tensor *ctc_out_w = nullptr, *ctc_out_b = nullptr, *ctc_mid_w = nullptr, *ctc_mid_b = nullptr;
  ggml_tensor *query = nullptr, *proj_ln_w = nullptr, *proj_ln_b = nullptr, *lin_w = nullptr, *lin_b = nullptr;
  std::vector<orvikasr::granite_speech_impl::EncLayer> enc;
  std::vector<orvikasr::granite_speech_impl::ProjLayer> proj;

  // One table per encoder layer, context x context x head_dim floats. With the defaults that is
  // 200 x 200 x 128 = 5,120,000 values, about 20 MB a layer. An empty entry means the layer has no
  // table.
  std::vector<std::vector<float>> rpe;
  // Entry k means the frames after k layers, so 0 is the output of the input projection and
  // n_layers the final output. Order and duplicates are kept, since both decide the projector's
  // input layout.
  std::vector<int32_t> cat_layers;
  std::vector<std::pair<std::string, int32_t>> markers;  // longest first

  // Backends, weights, scheduler, cache, token list and the decoder.
  orvikasr::core_audio_llm::Core core;
  // Filled once at the end of init. Models returned by llm() point at this member, so they are
  // valid only as long as the context stays alive and in place.
  orvikasr::core_llm::Options llm_opts;

  ggml_backend_t main() const { return core.main.get(); }
  orvikasr::core_macaron_conformer::Shape shape() const {
    return {static_cast<int64_t>(enc_d), static_cast<int64_t>(enc_heads), static_cast<int64_t>(enc_head_dim),
            static_cast<int64_t>(context), static_cast<int64_t>(max_pos)};
  }
  // The decoder with Granite's multipliers as step options.
  orvikasr::core_llm::Model llm() const {
    orvikasr::core_llm::Model m = core.model();
    // The decoder gets a pointer, not a copy. A model taken from core.model() directly would miss
    // this assignment and with it the scales set in init.
    m.options = &llm_opts;
    return m;
  }
};

namespace orvikasr::granite_speech_impl {

namespace {

using core_graph_ops::meta_ctx;

bool bench_on() {
  // The static makes the switch a one-time read: changing the environment after the first timed
  // stage has no effect in this process.
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_GRANITE_BENCH", "GRANITE_BENCH");
  return on;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "bench", stage) {}
};

// Lets init hold the half-built context in a unique_ptr, so each early return releases it by the
// same route as a caller's free.
struct CtxFree {
  void operator()(granite_speech_context* c) const { granite_speech_free(c); }
};

using core_audio_llm::malloc_copy;

// The hyper-parameters the file may set, each into its member; a missing key
// keeps the member's default.
const std::vector<core_keys::Key<granite_speech_context>>& key_rows() {
  using C = granite_speech_context;
  static const std::vector<core_keys::Key<C>> keys = {
      {"granite_speech.enc.n_layers", &C::enc_layers},
      {"granite_speech.enc.d_model", &C::enc_d},
      {"granite_speech.enc.n_heads", &C::enc_heads},
      {"granite_speech.enc.head_dim", &C::enc_head_dim},
      {"granite_speech.enc.input_dim", &C::enc_input},
      {"granite_speech.enc.conv_kernel", &C::conv_kernel},
      {"granite_speech.enc.ff_dim", &C::enc_ff},
      {"granite_speech.enc.context_size", &C::context},
      {"granite_speech.enc.max_pos_emb", &C::max_pos},
      {"granite_speech.proj.n_layers", &C::proj_layers},
      {"granite_speech.proj.d_model", &C::proj_d},
      {"granite_speech.proj.n_heads", &C::proj_heads},
      {"granite_speech.proj.ff_dim", &C::proj_ff},
      {"granite_speech.proj.cat_layers", &C::cat_text},
      {"granite_speech.llm.n_layers", &C::n_layers},
      {"granite_speech.llm.d_model", &C::d_model},
      {"granite_speech.llm.n_heads", &C::n_heads},
      {"granite_speech.llm.n_kv_heads", &C::n_kv_heads},
      {"granite_speech.llm.head_dim", &C::head_dim},
      {"granite_speech.llm.ff_dim", &C::ff},
      {"granite_speech.llm.rope_theta", &C::rope_theta},
      {"granite_speech.llm.rms_norm_eps", &C::rms_eps},
      {"granite_speech.llm.vocab_size", &C::vocab_size},
      {"granite_speech.llm.embedding_multiplier", &C::emb_mult},
      {"granite_speech.llm.attention_multiplier", &C::attn_mult},
      {"granite_speech.llm.residual_multiplier", &C::resid_mult},
      {"granite_speech.llm.logits_scaling", &C::logits_scaling},
      {"granite_speech.downsample_rate", &C::downsample},
      {"granite_speech.window_size", &C::window},
      {"granite_speech.audio_token_index", &C::audio_token},
      {"granite_speech.llm.eos_token_id", &C::eos},
      {"granite_speech.llm.bos_token_id", &C::bos},
  };
  return keys;
}

void read_keys(granite_speech_context& c, const gguf_context* g) {
  // This has to come before the next assignment, which copies proj_d as the file has set it and
  // not as the member default stood.
  core_keys::read(g, key_rows(), c);
  // The projector's input width is the projector's own unless the file says.
  c.proj_enc_hidden = c.proj_d;
  // The outcome is stored because this step returns nothing. check_ranges starts from the stored
  // flag, so a refused width still stops the load.
  c.proj_enc_hidden_ok =
      core_gguf::kv_ranged(g, "granite_speech.proj.encoder_hidden_size", 1, 1 << 16, c.proj_enc_hidden, kTag);
}

// Reports each value that fails in one run where it can, then tests relations between values.
// Later code divides by several of these numbers and sizes buffers from them, so it must run
// before tensors are bound or graphs built.
bool check_ranges(const granite_speech_context& c) {
  bool ok = c.proj_enc_hidden_ok;
  auto range = [&](const char* key, uint64_t v, uint64_t lo, uint64_t hi) {
    // The check stands on the left of && so that it still runs, and prints, after an earlier key
    // has failed. With the operands swapped only the first bad key would be named.
    ok = core_gguf::check_range(kTag, key, v, lo, hi) && ok;
  };
  range("granite_speech.enc.n_layers", c.enc_layers, 1, 1024);
  range("granite_speech.enc.d_model", c.enc_d, 1, 1u << 16);
  range("granite_speech.enc.n_heads", c.enc_heads, 1, 1024);
  // Both bounds are 160 because the feature stage produces no other width and the encoder stage
  // accepts no other.
  range("granite_speech.enc.input_dim", c.enc_input, kFeat, kFeat);
  range("granite_speech.enc.context_size", c.context, 1, 1u << 12);
  range("granite_speech.enc.max_pos_emb", c.max_pos, 1, 1u << 16);
  // Zero layers is allowed: the projector then consists of the normalised queries and the final
  // linear map.
  range("granite_speech.proj.n_layers", c.proj_layers, 0, 1024);
  range("granite_speech.proj.d_model", c.proj_d, 1, 1u << 16);
  range("granite_speech.proj.n_heads", c.proj_heads, 1, 1024);
  range("granite_speech.window_size", c.window, 1, 1u << 16);
  // With downsample no larger than window, window / downsample is at least 1, so a window yields
  // at least one query. The defaults give 15 / 5 = 3.
  range("granite_speech.downsample_rate", c.downsample, 1, c.window);
  range("granite_speech.llm.n_layers", c.n_layers, 1, 1024);
  range("granite_speech.llm.d_model", c.d_model, 1, 1u << 16);
  range("granite_speech.llm.n_heads", c.n_heads, 1, 1024);
  range("granite_speech.llm.n_kv_heads", c.n_kv_heads, 1, 1024);
  range("granite_speech.llm.head_dim", c.head_dim, 2, 1024);
  range("granite_speech.llm.vocab_size", c.vocab_size, 1, 1u << 24);
  // If vocab_size is 0 the subtraction wraps to the largest unsigned value and this line lets the
  // id through, but the vocab_size range above has then already failed the load.
  range("granite_speech.audio_token_index", c.audio_token, 0, c.vocab_size - 1);
  range("granite_speech.llm.eos_token_id", c.eos, 0, c.vocab_size - 1);
  ok = core_gguf::check_float_range(kTag, "granite_speech.llm.logits_scaling", c.logits_scaling, 0.0f, false, 1e9f) &&
       ok;
  ok = core_gguf::check_float_range(kTag, "granite_speech.llm.rms_norm_eps", c.rms_eps, 0.0f, false, 1.0f) && ok;
  // Leaving here keeps the remainder below from dividing by a proj.n_heads of zero.
  if (!ok) return false;
  // The head dimension has no range of its own above; this equality bounds it. The product is
  // taken in 64 bits so that a huge value cannot wrap round to a matching width. The defaults
  // satisfy it with 8 x 128 = 1024.
  if (static_cast<uint64_t>(c.enc_heads) * c.enc_head_dim != c.enc_d) {
    std::fprintf(stderr, "granite_speech: enc.n_heads %u x enc.head_dim %u is not enc.d_model %u\n", c.enc_heads,
                 c.enc_head_dim, c.enc_d);
    ok = false;
  }
  // Projector heads split the width evenly: 1024 over 16 heads gives 64 values each. A remainder
  // would make the reshape in the attention step impossible.
  if (c.proj_d % c.proj_heads != 0) {
    std::fprintf(stderr, "granite_speech: proj.d_model %u is not a multiple of proj.n_heads %u\n", c.proj_d,
                 c.proj_heads);
    ok = false;
  }
  return ok;
}

// The comma list of concatenated layers: blanks around entries dropped,
// empty entries skipped, unparseable ones skipped with a line; an entry
// outside 0..n_layers is refused.
bool parse_cat_layers(granite_speech_context& c) {
  size_t start = 0;
  const std::string& s = c.cat_text;
  // The bound includes s.size() so that a trailing comma ends in one empty piece, which is
  // skipped. An empty text does not enter the loop. For example, "3, ,7" gives the entries 3 and
  // 7.
  while (start <= s.size() && !s.empty()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(start, end - start);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
    size_t lead = 0;
    while (lead < piece.size() && (piece[lead] == ' ' || piece[lead] == '\t')) ++lead;
    piece.erase(0, lead);
    if (!piece.empty()) {
      char* stop = nullptr;
      const long v = std::strtol(piece.c_str(), &stop, 10);
      // The whole piece must be a number: "7x" stops at the x and is skipped with a message, while
      // "-1" parses and is refused by the range test that follows.
      if (stop == piece.c_str() || *stop != '\0') {
        std::fprintf(stderr, "granite_speech: ignoring unparseable cat_layers entry '%s'\n", piece.c_str());
      } else if (v < 0 || v > static_cast<long>(c.enc_layers)) {
        std::fprintf(stderr, "granite_speech: cat_layers entry %ld lies outside the encoder's layers 0..%u\n", v,
                     c.enc_layers);
        return false;
      } else {
        c.cat_layers.push_back(static_cast<int32_t>(v));
      }
    }
    start = end + 1;
  }
  if (!c.cat_layers.empty() && c.params.verbosity >= 1) {
    std::fprintf(stderr, "granite_speech: PLUS variant \xE2\x80\x94 concatenating encoder layers [");
    for (size_t i = 0; i < c.cat_layers.size(); ++i) std::fprintf(stderr, "%s%d", i == 0 ? "" : ",", c.cat_layers[i]);
    std::fprintf(stderr, "] + final \xE2\x86\x92 projector input width = %u\n", c.proj_enc_hidden);
  }
  return true;
}

bool bind(granite_speech_context& c) {
  const auto& t = c.core.wl.tensors;
  // The binder notes missing names as it goes and the result is read only at the end, so one
  // failed load can report several absent tensors.
  core_frame::Binder bd = c.core.binder(core_frame::say_missing);
  auto req = [&bd](const std::string& n) { return bd.req(n); };
  c.in_w = req("enc.input.weight");
  c.in_b = req("enc.input.bias");
  // The file opens without a mel bank. Only the feature stage needs it and returns null without
  // it, while the encoder still accepts features made elsewhere.
  c.mel_filters = bd.opt("audio.mel_filters");
  // The four CTC tensors are optional. Self-conditioning runs only when both weights are there;
  // with one of them missing the encoder skips the step.
  c.ctc_out_w = bd.opt("enc.ctc_out.weight");
  c.ctc_out_b = bd.opt("enc.ctc_out.bias");
  c.ctc_mid_w = bd.opt("enc.ctc_mid.weight");
  c.ctc_mid_b = bd.opt("enc.ctc_mid.bias");
  c.enc.resize(c.enc_layers);
  for (uint32_t i = 0; i < c.enc_layers; ++i) {
    core_macaron_conformer::bind_layer(t, static_cast<int>(i), c.enc_d, c.enc[i], kTag, bd.missing);
  }
  c.query = req("proj.query");
  c.lin_w = req("proj.linear.weight");
  c.proj_ln_w = bd.opt("proj.ln.weight");
  c.proj_ln_b = bd.opt("proj.ln.bias");
  c.lin_b = bd.opt("proj.linear.bias");
  // The order here defines the indices of ProjLayer::t. Sorting or inserting names would silently
  // pair tensors with the wrong operation wherever they are used by number.
  static const char* const kProj[26] = {
      "sa_query.weight", "sa_query.bias", "sa_key.weight",   "sa_key.bias",   "sa_value.weight", "sa_value.bias",
      "sa_out.weight",   "sa_out.bias",   "sa_norm.weight",  "sa_norm.bias",  "ca_query.weight", "ca_query.bias",
      "ca_key.weight",   "ca_key.bias",   "ca_value.weight", "ca_value.bias", "ca_out.weight",   "ca_out.bias",
      "ca_norm.weight",  "ca_norm.bias",  "ffn_up.weight",   "ffn_up.bias",   "ffn_down.weight", "ffn_down.bias",
      "ffn_norm.weight", "ffn_norm.bias"};
  c.proj.resize(c.proj_layers);
  for (uint32_t i = 0; i < c.proj_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("proj.blk.%d.", static_cast<int32_t>(i));
    for (int k = 0; k < 26; ++k) {
      // Weights of linear maps are required, while biases and both parts of a norm are optional.
      // So "ca_key.weight" must exist, but "ca_norm.weight" may be absent, in which case that
      // normalisation is left out.
      const bool required = std::strstr(kProj[k], ".weight") != nullptr && std::strstr(kProj[k], "norm") == nullptr;
      c.proj[i].t[k] = required ? req(p + kProj[k]) : bd.opt(p + kProj[k]);
    }
  }
  c.core.bind_llm(bd, "token_embd.weight", "output_norm.weight", "output.weight", c.n_layers, "blk.",
                  core_audio_llm::kPlainDecoderSuffixes, nullptr, true);
  return !bd.missing;
}

// Compares the bound tensors with the file's numbers before anything reads or multiplies them. It
// needs bind to have succeeded and cat_layers to be parsed, because the expected projector width
// depends on the number of entries.
bool check_model(const granite_speech_context& c) {
  using core_gguf::TensorUse;
  core_audio_llm::Checker ck{kTag};
  const int64_t D = c.enc_d;
  ck.shape(c.in_w, {kFeat, D});
  ck.vec(c.in_b, D);
  // The feature stage reads 257 x 80 = 20,560 floats from the front of this tensor, so a larger
  // bank passes, but a shorter one, another type or another row length does not.
  if (c.mel_filters != nullptr &&
      (c.mel_filters->type != GGML_TYPE_F32 || ggml_nelements(c.mel_filters) < int64_t{kNFreq} * kMels ||
       c.mel_filters->ne[0] != kMels)) {
    // Read as rows of the mel bins of each frequency: a transposed bank is refused.
    std::fprintf(stderr, "granite_speech: tensor 'audio.mel_filters' holds fewer than %d rows of %d F32 values\n",
                 kNFreq, kMels);
    ck.ok = false;
  }
  for (size_t i = 0; i < c.enc.size(); ++i) {
    ck.ok = core_macaron_conformer::check_layer(c.enc[i], static_cast<int>(i), c.shape(), kTag) && ck.ok;
  }
  if (c.ctc_out_w != nullptr && c.ctc_mid_w != nullptr) {
    // No key states the CTC vocabulary, so it is taken from the output weight. The mid weight must
    // lead from that same size back to the encoder width, because its result is combined with the
    // frames.
    const int64_t V = c.ctc_out_w->ne[1];
    ck.shape(c.ctc_out_w, {D, V});
    ck.shape(c.ctc_out_b, {V});
    ck.shape(c.ctc_mid_w, {V, D});
    ck.shape(c.ctc_mid_b, {D});
  }
  const int64_t Dp = c.proj_d, Q = c.window / c.downsample;
  // The projector reshapes this tensor to exactly Q rows of Dp values. With the defaults that is 3
  // queries of 1024.
  if (c.query != nullptr && !core_gguf::check_tensor_shape(c.query, {Dp, Q}, kTag)) {
    std::fprintf(stderr, "granite_speech: tensor 'proj.query' is not %lld queries of %lld values\n",
                 static_cast<long long>(Q), static_cast<long long>(Dp));
    ck.ok = false;
  }
  // Every vector the graphs add or multiply element by element is F32.
  for (const ggml_tensor* v : {c.proj_ln_w, c.proj_ln_b, c.lin_b, c.ctc_out_b, c.ctc_mid_b, c.query}) {
    ck.type(v, TensorUse::kElementwise);
  }
  for (const ProjLayer& l : c.proj) {
    // The odd indices are biases, which are added, and 8, 18 and 24 are norm weights, which are
    // multiplied. The remaining weights go into matrix products and may have other types.
    for (int k : {1, 3, 5, 7, 8, 9, 11, 13, 15, 17, 18, 19, 21, 23, 24, 25}) ck.type(l.t[k], TensorUse::kElementwise);
  }
  ck.shape(c.proj_ln_w, {Dp});
  ck.shape(c.proj_ln_b, {Dp});
  ck.shape(c.lin_w, {Dp, c.d_model});
  ck.shape(c.lin_b, {c.d_model});
  // A frame handed to the projector is the listed captures plus the final layer, side by side. Two
  // entries at width 1024 give (2 + 1) x 1024 = 3072. A file without the list needs a projector
  // input equal to the encoder's width.
  const int64_t W = static_cast<int64_t>(c.cat_layers.size() + 1) * D;
  if (c.proj_enc_hidden != W) {
    std::fprintf(stderr, "granite_speech: proj.encoder_hidden_size %u but the encoder gives %lld values a frame\n",
                 c.proj_enc_hidden, static_cast<long long>(W));
    ck.ok = false;
  }
  for (const ProjLayer& l : c.proj) {
    // The inner width comes from the up weight itself and the down weight must mirror it. The
    // file's proj.ff_dim is not compared here.
    const int64_t PF = l.t[20] != nullptr ? l.t[20]->ne[1] : 0;
    for (int k : {0, 4, 6, 10, 16}) ck.shape(l.t[k], {Dp, Dp});
    // Cross-attention keys and values are the only projector maps that read encoder frames, hence
    // the different input width. The queries stay at the projector's own width.
    for (int k : {12, 14}) ck.shape(l.t[k], {static_cast<int64_t>(c.proj_enc_hidden), Dp});
    for (int k : {1, 3, 5, 7, 8, 9, 11, 13, 15, 17, 18, 19, 23, 24, 25}) ck.shape(l.t[k], {Dp});
    ck.shape(l.t[20], {Dp, PF});
    ck.shape(l.t[21], {PF});
    ck.shape(l.t[22], {PF, Dp});
  }
  // The decoder checks start only when the encoder and projector have passed.
  if (!ck.ok) return false;
  const core_llm::Model m = c.llm();
  if (!core_llm::check_model(m, kTag)) return false;
  // check_ranges held the audio and end ids below the declared vocab_size. That only protects the
  // real table if the declared size and the decoder's row count agree.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "granite_speech: llm.vocab_size = %u but output.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  if (!core_llm::check_id(m, kTag, "granite_speech.audio_token_index", c.audio_token) ||
      !core_llm::check_id(m, kTag, "granite_speech.llm.eos_token_id", c.eos)) {
    return false;
  }
  return true;
}

using core_macaron_conformer::read_floats;

void fold_batch_norm(granite_speech_context& c) {
  // The inference form of batch normalisation with fixed statistics is one scale and one shift per
  // channel, so it can be computed once at load. The layers carry the result and a folded flag,
  // which bn_scale and bn_shift consult.
  const int folded = core_macaron_conformer::fold_batch_norm(c.enc);
  if (c.params.verbosity >= 1) std::fprintf(stderr, "granite_speech: BN folded for %d encoder layers\n", folded);
}

void build_rpe(granite_speech_context& c) {
  // The tables depend only on the weights and the shape, not on the audio, so they are built once
  // and reused by both encoder routes.
  c.rpe = core_macaron_conformer::build_rpe(c.enc, c.shape());
  int filled = 0;
  // Counts layers that really got a table. Fewer than the layer total means the graph route will
  // run without relative positions in any layer.
  for (const auto& r : c.rpe) filled += r.empty() ? 0 : 1;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "granite_speech: RPE lookups precomputed (%u \xC3\x97 %u \xC3\x97 %u, %d/%zu layers)\n",
                 c.context, c.context, c.enc_head_dim, filled, c.enc.size());
  }
}

void load_tokenizer(granite_speech_context& c, const gguf_context* g) {
  // Of equal pieces the first keeps its id; of equal merges the last its rank.
  core_audio_llm::read_bpe(g, c.core.vocab, c.core.map, c.core.merges, true, false);
  for (const auto& [text, id] : c.core.map) {
    // At least four characters are needed so that the two ends do not share the bar: "<|>" begins
    // with "<|" and ends with "|>" but is not a marker.
    if (text.size() >= 4 && text.compare(0, 2, "<|") == 0 && text.compare(text.size() - 2, 2, "|>") == 0) {
      c.markers.emplace_back(text, id);
    }
  }
  // Tokenizing takes the first marker that matches, so a longer one must be tried before any
  // shorter one that is its prefix. The order among equal lengths does not matter, as two
  // different texts of the same length cannot match at one place.
  std::sort(c.markers.begin(), c.markers.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  if (c.params.verbosity >= 1) {
    if (!c.core.vocab.empty()) std::fprintf(stderr, "granite_speech: loaded %zu vocab tokens\n", c.core.vocab.size());
    if (!c.core.merges.empty()) std::fprintf(stderr, "granite_speech: loaded %zu BPE merges\n", c.core.merges.size());
  }
}

// Builds the context in a fixed order: backends, keys, layer list, weights, binding, checks,
// derived tables, scheduler. Each step uses what the earlier ones settled, and any failure returns
// null while the owner frees what exists so far.
granite_speech_context* init(const char* path, const granite_speech_context_params& params) {
  std::unique_ptr<granite_speech_context, CtxFree> owner(new granite_speech_context());
  granite_speech_context* c = owner.get();
  c->params = params;
  // Only the context's own count is corrected; the stored params keep the caller's value.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  core_audio_llm::Core& core = c->core;
  core.tag = kTag;
  core.n_threads = c->n_threads;
  core.audit = "granite-speech";
  core.graph_nodes = kNodes;
  if (!core.open_cpu_and_gpu(params.use_gpu)) return nullptr;
  core_audio_llm::Core::FileSteps steps;
  steps.unreadable = [path] { std::fprintf(stderr, "granite_speech: failed to open '%s'\n", path); };
  steps.read = [c](const gguf_context* g) { read_keys(*c, g); };
  steps.check = [c] {
    if (!check_ranges(*c)) return false;
    // The decoder's shape is assembled here because its numbers are final only after the keys have
    // been read and their ranges accepted.
    c->core.shape = core_llm::shape_of(c->d_model, c->n_heads, c->n_kv_heads, c->head_dim, 0, c->rope_theta, c->rms_eps);
    return true;
  };
  steps.tokens = [c](const gguf_context* g) { load_tokenizer(*c, g); };
  steps.split_prefix = "blk.";
  // An address is handed over, not a value, because the layer count is not yet read from the file
  // when the steps are set up.
  steps.n_layers = &c->n_layers;
  // The layer list is parsed between the two file steps, so a bad entry ends the load before the
  // weights are read.
  if (!core.read_file(path, steps) || !parse_cat_layers(*c) || !core.load_file_weights(path, steps)) return nullptr;
  if (!bind(*c) || !check_model(*c)) return nullptr;
  fold_batch_norm(*c);
  build_rpe(*c);
  if (!core.make_sched_imatrix(kNodes)) return nullptr;
  c->llm_opts.input_scale = c->emb_mult;
  c->llm_opts.residual_scale = c->resid_mult;
  c->llm_opts.attn_scale = c->attn_mult;
  // The file gives a divisor and the decoder takes a factor: a scaling of 8 becomes 0.125. The
  // other three multipliers pass through as they are.
  c->llm_opts.logit_scale = 1.0f / c->logits_scaling;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "granite_speech: loaded %s (enc %u layers, proj %u layers, llm %u layers, vocab %u)\n", path,
                 c->enc_layers, c->proj_layers, c->n_layers, c->vocab_size);
  }
  // Ownership moves to the caller only here, after the last step that can fail.
  return owner.release();
}

using core_macaron_conformer::lin;
using core_macaron_conformer::ln;
using core_macaron_conformer::Rows;

// The encoder layer by layer: products as small graphs, the rest on the host.
float* encoder_fallback(granite_speech_context& c, const float* features, int64_t T, int32_t* out_t, int32_t* out_w) {
  const int64_t D = c.enc_d, C = c.context;
  const int64_t N = static_cast<int64_t>(c.enc.size());
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "  encoder: per-layer processing T=%lld d=%lld layers=%lld ctx=%lld\n",
                 static_cast<long long>(T), static_cast<long long>(D), static_cast<long long>(N),
                 static_cast<long long>(C));
  }
  ggml_backend_sched_t sched = c.core.sched.get();
  Rows x;
  // The input is T rows of 160 features; the result is T rows of the encoder width, which the
  // following layers replace in place.
  if (!core_macaron_conformer::host_linear(sched, c.in_w, c.in_b, Rows(features, features + T * kFeat), T, x))
    return nullptr;
  std::vector<Rows> slots(c.cat_layers.size());
  // Copies the current frames into each slot that asks for this layer, so a number listed twice
  // fills two slots. It must run straight after the layer concerned, because x is overwritten by
  // the next one.
  auto keep = [&](int64_t after) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (c.cat_layers[i] == after) slots[i] = x;
    }
  };
  keep(0);
  const core_macaron_conformer::Shape shape = c.shape();
  for (int64_t il = 0; il < N; ++il) {
    if (!core_macaron_conformer::host_layer(sched, c.enc[static_cast<size_t>(il)], x, T, shape,
                                            c.rpe[static_cast<size_t>(il)])) {
      return nullptr;
    }
    keep(il + 1);
    // Self-conditioning follows the middle layer: with 16 layers, after index 7. The capture
    // numbered 8 was taken just before, so it holds the frames without conditioning. The graph
    // route uses the same order, and both must change together. With a single layer, N / 2 - 1 is
    // -1 and the step does not occur.
    if (il == N / 2 - 1 && c.ctc_out_w != nullptr && c.ctc_mid_w != nullptr &&
        !core_macaron_conformer::host_self_condition(sched, c.ctc_out_w, c.ctc_out_b, c.ctc_mid_w, c.ctc_mid_b, x, T,
                                                     nullptr)) {
      return nullptr;
    }
  }
  const int64_t W = static_cast<int64_t>(slots.size() + 1) * D;
  auto* out = static_cast<float*>(std::malloc(static_cast<size_t>(T * W) * sizeof(float)));
  if (out == nullptr) return nullptr;
  // Each output row holds the captures in list order and then the final frames. With one capture
  // at width 1024, frame 2 starts at float 4096 and its final part at 5120.
  for (int64_t t = 0; t < T; ++t) {
    for (size_t s = 0; s <= slots.size(); ++s) {
      const Rows& src = s < slots.size() ? slots[s] : x;
      std::memcpy(out + t * W + static_cast<int64_t>(s) * D, src.data() + t * D,
                  static_cast<size_t>(D) * sizeof(float));
    }
  }
  if (!slots.empty() && c.params.verbosity > 0) {
    std::fprintf(stderr, "  encoder: PLUS concat output (%lld, %lld)\n", static_cast<long long>(T),
                 static_cast<long long>(W));
  }
  if (out_t != nullptr) *out_t = static_cast<int32_t>(T);
  if (out_w != nullptr) *out_w = static_cast<int32_t>(W);
  return out;
}

bool graph_disabled() {
  const char* v = orvikasr_env::get("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", "GRANITE_DISABLE_ENCODER_GRAPH");
  // Only the first character counts. Unset, empty or a value starting with 0 keeps the graph;
  // anything else, even "no", selects the host route.
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace

}  // namespace orvikasr::granite_speech_impl

namespace orvikasr::granite_speech_detail {

using namespace orvikasr::granite_speech_impl;

const std::vector<float>* rpe_lookup(const granite_speech_context* ctx, int layer) {
  if (ctx == nullptr || layer < 0 || static_cast<size_t>(layer) >= ctx->rpe.size()) return nullptr;
  // The pointer refers to the context's own table and is valid until the context is freed. An
  // empty vector, unlike null, means that the layer exists but has no table.
  return &ctx->rpe[static_cast<size_t>(layer)];
}
const std::vector<int32_t>& cat_layers(const granite_speech_context* ctx) { return ctx->cat_layers; }
std::vector<float> bn_scale(const granite_speech_context* ctx, int layer) {
  // The index is checked by at(), which throws for a layer outside the encoder, unlike rpe_lookup,
  // which returns null. A layer that was not folded gives an empty vector.
  const EncLayer& l = ctx->enc.at(static_cast<size_t>(layer));
  return l.folded ? read_floats(l.bn_w, l.inner) : std::vector<float>{};
}
std::vector<float> bn_shift(const granite_speech_context* ctx, int layer) {
  const EncLayer& l = ctx->enc.at(static_cast<size_t>(layer));
  return l.folded ? read_floats(l.bn_b, l.inner) : std::vector<float>{};
}

}  // namespace orvikasr::granite_speech_detail

extern "C" granite_speech_context_params granite_speech_context_default_params(void) {
  return orvikasr::core_params::context_defaults<granite_speech_context_params>(true, true);
}

extern "C" granite_speech_context* granite_speech_init_from_file(const char* path,
                                                                 granite_speech_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, orvikasr::granite_speech_impl::kTag,
                                                [&] { return orvikasr::granite_speech_impl::init(path, params); });
}

// Also accepts null, as deleting a null pointer does nothing. The members release what they own in
// their destructors.
extern "C" void granite_speech_free(granite_speech_context* ctx) { delete ctx; }

// Turns samples into rows of stacked features that run_encoder accepts directly. The width
// reported through out_n_mels is therefore 160, not the bank's 80 bins. Returns null when the file
// brought no mel bank.
extern "C" float* granite_speech_compute_mel(granite_speech_context* ctx, const float* samples, int32_t n_samples,
                                             int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1 || ctx->mel_filters == nullptr) return nullptr;
  orvikasr::granite_speech_impl::StageTimer timer("compute_mel");
  // The bank is fetched into host floats on each call, because the feature code works on plain
  // memory while the weights may sit on another backend.
  const std::vector<float> bank = orvikasr::granite_speech_impl::read_floats(
      ctx->mel_filters, int64_t{orvikasr::granite_speech_impl::kNFreq} * orvikasr::granite_speech_impl::kMels);
  // Whole rows of stacked features.
  const std::vector<float> mel = orvikasr::core_macaron_conformer::features(bank.data(), samples, n_samples);
  const auto rows = static_cast<int32_t>(mel.size() / orvikasr::granite_speech_impl::kFeat);
  if (ctx->params.verbosity > 1)
    orvikasr::core_macaron_conformer::print_stats("mel", mel.data(), mel.size(), rows,
                                                  orvikasr::granite_speech_impl::kFeat, 4);
  return orvikasr::core_audio_llm::mel_copy(mel, orvikasr::granite_speech_impl::kFeat, rows, n_samples,
                                            orvikasr::granite_speech_impl::kTag, out_n_mels, out_n_frames);
}

// Runs the conformer as one graph over the whole utterance and returns T rows, each the listed
// captures followed by the final frames. When the graph is switched off, cannot be allocated or
// fails to compute, the host route does the same work from the untouched features.
extern "C" float* granite_speech_run_encoder(granite_speech_context* ctx, const float* features, int32_t n_mels,
                                             int32_t n_frames, int32_t* out_t, int32_t* out_width) {
  if (ctx == nullptr || features == nullptr || n_mels != orvikasr::granite_speech_impl::kFeat || n_frames < 1)
    return nullptr;
  orvikasr::granite_speech_impl::StageTimer timer("run_encoder");
  granite_speech_context& c = *ctx;
  if (orvikasr::granite_speech_impl::graph_disabled())
    return orvikasr::granite_speech_impl::encoder_fallback(c, features, n_frames, out_t, out_width);
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "  encoder: using ggml graph path%s\n", c.cat_layers.empty() ? "" : " (PLUS in-graph concat)");
  }
  const int64_t T = n_frames, Dh = c.enc_head_dim, C = c.context;
  const int64_t N = static_cast<int64_t>(c.enc.size());
  bool exact = static_cast<int64_t>(c.rpe.size()) == N;
  // One empty table is enough to drop relative positions for the whole graph, since the layers
  // share a single input tensor that has to be filled completely.
  for (const auto& r : c.rpe) exact = exact && !r.empty();
  if (!exact) {
    std::fprintf(stderr,
                 "granite_encoder_graph: rpe_per_layer missing entries \xE2\x80\x94 using approximate no-RPE path\n");
  }
  const ggml_context_ptr gctx(orvikasr::granite_speech_impl::meta_ctx(c.core.meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, orvikasr::granite_speech_impl::kNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, orvikasr::granite_speech_impl::kFeat, T);
  ggml_set_name(in, "enc_input");
  ggml_set_input(in);
  ggml_tensor* rpe = nullptr;
  if (exact) {
    // The layers' tables are stacked along the last dimension into one input, and each layer below
    // takes its slice by a view at il x nb[3], without copying.
    rpe = ggml_new_tensor_4d(g, GGML_TYPE_F32, Dh, C, C, N);
    ggml_set_name(rpe, "rpe_lookup");
    ggml_set_input(rpe);
  }
  ggml_tensor* key_mask = orvikasr::core_macaron_conformer::new_key_mask(g, c.shape(), T);
  ggml_tensor* x = orvikasr::granite_speech_impl::lin(g, c.in_w, c.in_b, in);
  std::vector<ggml_tensor*> slots(c.cat_layers.size(), nullptr);
  // Here a capture only remembers the graph node, so nothing is copied. Later layers create new
  // nodes, which leaves the remembered one valid.
  auto keep = [&](int64_t after) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (c.cat_layers[i] == after) slots[i] = x;
    }
  };
  keep(0);
  const orvikasr::core_macaron_conformer::Shape shape = c.shape();
  for (int64_t il = 0; il < N; ++il) {
    ggml_tensor* layer_rpe =
        rpe != nullptr ? ggml_view_3d(g, rpe, Dh, C, C, rpe->nb[1], rpe->nb[2], static_cast<size_t>(il) * rpe->nb[3])
                       : nullptr;
    x = orvikasr::core_macaron_conformer::layer_graph(g, c.enc[static_cast<size_t>(il)], x, layer_rpe, key_mask, shape,
                                                      T);
    keep(il + 1);
    // As in the host route, this comes after keep, so a capture of the middle layer excludes the
    // conditioning while the next layer receives it.
    if (il == N / 2 - 1 && c.ctc_out_w != nullptr && c.ctc_mid_w != nullptr) {
      x = orvikasr::core_macaron_conformer::self_condition(g, c.ctc_out_w, c.ctc_out_b, c.ctc_mid_w, c.ctc_mid_b, x,
                                                           nullptr);
    }
  }
  // The slots in list order, then the final frames.
  ggml_tensor* y = x;
  if (!slots.empty()) {
    ggml_tensor* acc = nullptr;
    for (ggml_tensor* s : slots) {
      if (s == nullptr) s = x;
      // Dimension 0 is the width of a frame, so joining along it places values side by side and
      // leaves the number of frames unchanged.
      acc = acc == nullptr ? s : ggml_concat(g, acc, s, 0);
    }
    y = ggml_concat(g, acc, x, 0);
  }
  // Makes the result one contiguous block, which the copy at the end reads as T x W floats in a
  // single piece.
  y = ggml_cont(g, y);
  ggml_set_name(y, "enc_output");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  // The scheduler is shared with the other stages. What it assigned for an earlier graph must be
  // dropped before this one is allocated.
  ggml_backend_sched_reset(c.core.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) {
    std::fprintf(stderr, "granite_encoder_graph: alloc failed\n");
    std::fprintf(stderr, "  encoder: graph path failed, falling back to CPU loops\n");
    return orvikasr::granite_speech_impl::encoder_fallback(c, features, n_frames, out_t, out_width);
  }
  // Inputs can be written only now: the tensors got their memory from the allocation above and had
  // none while the graph was being described.
  ggml_backend_tensor_set(in, features, 0,
                          sizeof(float) * static_cast<size_t>(T) * orvikasr::granite_speech_impl::kFeat);
  if (rpe != nullptr) {
    // The length of one layer's table in floats. Layer il is written at il times this offset,
    // which matches the slice its view reads.
    const size_t per = static_cast<size_t>(C * C * Dh);
    for (int64_t il = 0; il < N; ++il) {
      ggml_backend_tensor_set(rpe, c.rpe[static_cast<size_t>(il)].data(), static_cast<size_t>(il) * per * sizeof(float),
                              per * sizeof(float));
    }
  }
  if (key_mask != nullptr) {
    const std::vector<float> m = orvikasr::core_macaron_conformer::key_mask_values(c.shape(), T);
    ggml_backend_tensor_set(key_mask, m.data(), 0, m.size() * sizeof(float));
  }
  if (!c.core.compute_allocated(gf)) {
    std::fprintf(stderr, "granite_encoder_graph: compute failed\n");
    std::fprintf(stderr, "  encoder: graph path failed, falling back to CPU loops\n");
    // The fallback begins again from the caller's features and sets the output sizes itself, so
    // nothing of the failed graph is carried over.
    return orvikasr::granite_speech_impl::encoder_fallback(c, features, n_frames, out_t, out_width);
  }
  float* out = orvikasr::core_audio_llm::copy_floats_out(y, static_cast<size_t>(ggml_nelements(y)));
  if (out == nullptr) return nullptr;
  if (out_t != nullptr) *out_t = static_cast<int32_t>(T);
  if (out_width != nullptr) *out_width = static_cast<int32_t>(y->ne[0]);
  return out;
}

// Cuts the encoder frames into windows and lets the learned queries gather each window into a few
// rows of the decoder's width. Windows do not see each other, and their rows are joined in time
// order. The input width must be the one check_model matched to the encoder's output.
extern "C" float* granite_speech_run_projector(granite_speech_context* ctx, const float* enc, int32_t enc_len,
                                               int32_t enc_dim, int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || enc == nullptr || enc_len < 1) return nullptr;
  granite_speech_context& c = *ctx;
  if (enc_dim != static_cast<int32_t>(c.proj_enc_hidden)) {
    std::fprintf(stderr, "granite_speech: projector expected enc_dim=%d, got %d\n", static_cast<int>(c.proj_enc_hidden),
                 enc_dim);
    return nullptr;
  }
  orvikasr::granite_speech_impl::StageTimer timer("run_projector");
  const int64_t Wn = c.window, Q = c.window / c.downsample, Dp = c.proj_d, Hp = c.proj_heads, Dm = c.d_model;
  // Rounds up so that a short last window still counts. For 32 frames and a window of 15 this is
  // (32 + 14) / 15 = 3 windows, and with 3 queries each the result has 9 rows.
  const int64_t nb = (enc_len + Wn - 1) / Wn;
  if (c.params.verbosity > 1) {
    std::fprintf(stderr, "  projector: enc_len=%d window=%lld nblocks=%lld n_query=%lld total_tokens=%lld\n", enc_len,
                 static_cast<long long>(Wn), static_cast<long long>(nb), static_cast<long long>(Q),
                 static_cast<long long>(nb * Q));
  }
  // The last window is filled up with zero frames; in the example above 13 of its 15 are padding.
  // No mask is passed to the attention, so the padding takes part as ordinary keys and values.
  std::vector<float> padded(static_cast<size_t>(nb * Wn * enc_dim), 0.0f);
  std::memcpy(padded.data(), enc, static_cast<size_t>(enc_len) * enc_dim * sizeof(float));
  std::vector<float> out(static_cast<size_t>(nb * Q * Dm));
  // The usual one over the square root of the head size: 1024 / 16 = 64 gives 1 / 8 = 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dp / Hp));
  auto attend = [&](ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    // q [Dp, nq], k and v [Dp, nk] -> [Dp, nq]
    const int64_t hd = Dp / Hp;
    // Splits the width into heads and moves the head dimension behind the rows, [hd, rows, heads],
    // the layout ggml's flash attention expects. Its result has the heads next to the head size
    // again, so the final reshape can join them without another permute.
    ggml_tensor* qh = ggml_permute(g, ggml_reshape_3d(g, q, hd, Hp, q->ne[1]), 0, 2, 1, 3);
    ggml_tensor* kh = ggml_permute(g, ggml_reshape_3d(g, k, hd, Hp, k->ne[1]), 0, 2, 1, 3);
    ggml_tensor* vh = ggml_permute(g, ggml_reshape_3d(g, v, hd, Hp, v->ne[1]), 0, 2, 1, 3);
    ggml_tensor* a = orvikasr::core_attention::flash_attn(g, qh, kh, vh, nullptr, scale, GGML_PREC_F32);
    return ggml_reshape_2d(g, a, Dp, q->ne[1]);
  };
  auto lnp = [&](ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // Norms are optional in the file. Without a weight the values pass unchanged, even if a bias
    // is there.
    return w != nullptr ? orvikasr::granite_speech_impl::ln(g, x, w, b, 1e-12f) : x;
  };
  // Each window gets its own graph and goes through the scheduler separately, so graph size does
  // not grow with the length of the audio. A failure in any window returns null for the whole
  // call, with no partial result.
  for (int64_t b = 0; b < nb; ++b) {
    const ggml_context_ptr gctx(orvikasr::granite_speech_impl::meta_ctx(c.core.meta));
    ggml_context* g = gctx.get();
    if (g == nullptr) return nullptr;
    ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, enc_dim, Wn);
    ggml_set_name(in, "proj_enc_input");
    ggml_set_input(in);
    // This norm applies to the learned queries before the first layer, not to the projector's
    // result. Each window starts again from the same queries.
    ggml_tensor* q = lnp(g, ggml_reshape_2d(g, c.query, Dp, Q), c.proj_ln_w, c.proj_ln_b);
    // Each layer runs self-attention among the queries, cross-attention into the window and a
    // feed-forward pair. After each part the residual is added first and the sum is then
    // normalised, so moving a norm in front of its part would change the results.
    for (const orvikasr::granite_speech_impl::ProjLayer& l : c.proj) {
      ggml_tensor* const* t = l.t;
      ggml_tensor* a = attend(g, orvikasr::granite_speech_impl::lin(g, t[0], t[1], q),
                              orvikasr::granite_speech_impl::lin(g, t[2], t[3], q),
                              orvikasr::granite_speech_impl::lin(g, t[4], t[5], q));
      q = lnp(g, ggml_add(g, q, orvikasr::granite_speech_impl::lin(g, t[6], t[7], a)), t[8], t[9]);
      a = attend(g, orvikasr::granite_speech_impl::lin(g, t[10], t[11], q),
                 orvikasr::granite_speech_impl::lin(g, t[12], t[13], in),
                 orvikasr::granite_speech_impl::lin(g, t[14], t[15], in));
      q = lnp(g, ggml_add(g, q, orvikasr::granite_speech_impl::lin(g, t[16], t[17], a)), t[18], t[19]);
      // Up projection, the exact erf form of GELU and then the down projection. The tanh
      // approximation would give slightly different values.
      ggml_tensor* f = orvikasr::granite_speech_impl::lin(
          g, t[22], t[23], ggml_gelu_erf(g, orvikasr::granite_speech_impl::lin(g, t[20], t[21], q)));
      q = lnp(g, ggml_add(g, q, f), t[24], t[25]);
    }
    ggml_tensor* y = orvikasr::granite_speech_impl::lin(g, c.lin_w, c.lin_b, q);
    ggml_set_name(y, "proj_output");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_reset(c.core.sched.get());
    if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) return nullptr;
    // Without projector layers the queries never read the window.
    if (in->buffer != nullptr) {
      ggml_backend_tensor_set(in, padded.data() + static_cast<size_t>(b * Wn * enc_dim), 0,
                              static_cast<size_t>(Wn * enc_dim) * sizeof(float));
    }
    if (!c.core.compute_allocated(gf)) return nullptr;
    // Window b owns Q rows starting at row b x Q. With 3 queries, window 2 fills rows 6 to 8.
    ggml_backend_tensor_get(y, out.data() + static_cast<size_t>(b * Q * Dm), 0,
                            static_cast<size_t>(Q * Dm) * sizeof(float));
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "  projector: %lld windows \xC3\x97 %lld queries = %lld audio tokens (dim=%lld)\n",
                 static_cast<long long>(nb), static_cast<long long>(Q), static_cast<long long>(nb * Q),
                 static_cast<long long>(Dm));
  }
  if (c.params.verbosity > 1 && out.size() >= 4) {
    float lo = out[0], hi = out[0];
    double sum = 0.0;
    for (const float v : out) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    std::fprintf(stderr, "  projector out: min=%.6f max=%.6f mean=%.6f first_4=[%.6f,%.6f,%.6f,%.6f]\n", lo, hi,
                 sum / static_cast<double>(out.size()), out[0], out[1], out[2], out[3]);
  }
  float* r = orvikasr::granite_speech_impl::malloc_copy(out.data(), out.size());
  if (r == nullptr) return nullptr;
  if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(nb * Q);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(Dm);
  return r;
}

// Gives the rows of the embedding table for the ids, in the decoder's width. Projector rows have
// that same width, so a caller can place them in the same buffer before stepping.
extern "C" float* granite_speech_embed_tokens(granite_speech_context* ctx, const int32_t* ids, int32_t n) {
  if (ctx == nullptr || ids == nullptr || n < 1) return nullptr;
  // The multiplier applies inside the step, to audio rows as well: the rows
  // handed out here are the table's own.
  return orvikasr::core_audio_llm::embed_tokens(ctx, ids, n);
}

extern "C" bool granite_speech_kv_init(granite_speech_context* ctx, int32_t capacity) {
  if (ctx == nullptr || capacity < 1) return false;
  granite_speech_context& c = *ctx;
  orvikasr::core_kv_cache::Cache& kv = c.core.kv;
  // A cache that is already large enough is kept as it is, including its contents and position.
  // Starting a new sequence therefore needs granite_speech_kv_reset as well.
  if (kv.k != nullptr && kv.max_ctx >= capacity) return true;
  // A failed growth keeps the cache there was.
  if (!orvikasr::core_llm::grow(kv, c.llm(), orvikasr::granite_speech_impl::kTag, c.main(), c.core.cpu_or_main(),
                                capacity))
    return false;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "granite_speech: kv cache %.0f MiB k=%s v=%s (on %s)\n",
                 static_cast<double>(ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) / (1024.0 * 1024.0), ggml_type_name(kv.k->type),
                 ggml_type_name(kv.v->type), ggml_backend_buffer_is_host(kv.buf.get()) ? "cpu" : "gpu");
  }
  return true;
}

extern "C" void granite_speech_kv_reset(granite_speech_context* ctx) {
  if (ctx == nullptr || ctx->core.kv.buf == nullptr) return;
  // Clears the contents but keeps the memory, so the capacity gained by kv_init remains. The
  // position is set back along with it, as zeroed rows must not count as past tokens.
  ggml_backend_buffer_clear(ctx->core.kv.buf.get(), 0);
  ctx->core.kv.n_past = 0;
}

// Feeds n rows to the decoder from position n_past and returns one row of logits, whatever n is.
// Pass the rows unscaled, as embed_tokens and run_projector return them; scaling them beforehand
// would apply the multiplier twice.
extern "C" float* granite_speech_run_llm_kv(granite_speech_context* ctx, const float* embeds, int32_t n, int32_t n_past,
                                            int32_t* out_n_rows, int32_t* out_n_vocab) {
  if (ctx == nullptr || embeds == nullptr || n < 1) return nullptr;
  int32_t nv = 0;
  float* logits = orvikasr::core_llm::step(ctx->llm(), ctx->core.runner(), ctx->core.kv, embeds, n, n_past, &nv);
  // The trace is for prompts only: steps of a single token skip it. The width test is there
  // because four values are printed from the first and the last row.
  if (logits != nullptr && n > 1 && ctx->params.verbosity > 1 && ctx->d_model >= 4) {
    // The step scales the rows inside its graph; the same single product
    // here gives the values it starts from.
    const float m = ctx->emb_mult;
    const float* a = embeds;
    const float* z = embeds + static_cast<size_t>(n - 1) * ctx->d_model;
    std::fprintf(stderr, "  %s: [0,:4]=[%.4f,%.4f,%.4f,%.4f] [-1,:4]=[%.4f,%.4f,%.4f,%.4f]\n", "emb_scaled", a[0] * m,
                 a[1] * m, a[2] * m, a[3] * m, z[0] * m, z[1] * m, z[2] * m, z[3] * m);
  }
  return orvikasr::core_audio_llm::one_row(logits, nv, out_n_rows, out_n_vocab);
}

extern "C" int32_t granite_speech_audio_token_id(granite_speech_context* ctx) {
  // With no context the answer is -1, which cannot be a token id, as check_ranges starts the
  // allowed ids at 0.
  return ctx != nullptr ? static_cast<int32_t>(ctx->audio_token) : -1;
}

extern "C" int32_t granite_speech_eos_token_id(granite_speech_context* ctx) {
  return ctx != nullptr ? static_cast<int32_t>(ctx->eos) : -1;
}

namespace orvikasr::granite_speech_impl {
namespace {

// The ids malloc'ed (room for one at least), their count told.
int32_t* hand_out(const std::vector<int32_t>& ids, int32_t* out_n) {
  int32_t* r = malloc_copy(ids.data(), ids.size());
  // A failed allocation reports a count of 0, so a caller that looks only at the count does not
  // read through the null pointer.
  if (out_n != nullptr) *out_n = r != nullptr ? static_cast<int32_t>(ids.size()) : 0;
  return r;
}

}  // namespace
}  // namespace orvikasr::granite_speech_impl

// Encodes text in which markers such as "<|name|>" stand for single ids. The scan keeps the start
// of the pending plain text; when a marker matches, that text is encoded first, then the marker's
// id is added, so ids stay in text order.
extern "C" int32_t* granite_speech_tokenize(granite_speech_context* ctx, const char* text, int32_t* out_n) {
  // Set before the argument checks, so the early return also leaves a defined count.
  if (out_n != nullptr) *out_n = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  const granite_speech_context& c = *ctx;
  const std::string s(text);
  std::vector<int32_t> ids;
  size_t start = 0, i = 0;
  auto plain = [&](size_t from, size_t to) {
    // Two adjacent markers, or one at the very start, leave nothing between them. The empty
    // stretch adds no ids.
    if (to <= from) return;
    const std::vector<int32_t> part =
        orvikasr::core_bpe::encode_words(c.core.map, c.core.merges, s.substr(from, to - from));
    ids.insert(ids.end(), part.begin(), part.end());
  };
  while (i < s.size()) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '|') {
      bool matched = false;
      // The list is sorted longest first, so the first hit is the longest marker at this place. If
      // none fits, the "<|" is left in the pending stretch and encoded as ordinary text.
      for (const auto& [marker, id] : c.markers) {
        if (s.compare(i, marker.size(), marker) == 0) {
          plain(start, i);
          ids.push_back(id);
          i += marker.size();
          // The next plain stretch begins behind the marker. Without this the marker's characters
          // would be encoded a second time as text.
          start = i;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    ++i;
  }
  // Encodes what follows the last marker, or the whole text when there was none.
  plain(start, s.size());
  return orvikasr::granite_speech_impl::hand_out(ids, out_n);
}

// Hands the text to the word encoder in one piece, without the marker scan of
// granite_speech_tokenize. It suits text in which something written like a marker should get no
// special treatment here.
extern "C" int32_t* granite_speech_tokenize_plain(granite_speech_context* ctx, const char* text, int32_t* out_n) {
  if (out_n != nullptr) *out_n = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  return orvikasr::granite_speech_impl::hand_out(
      orvikasr::core_bpe::encode_words(ctx->core.map, ctx->core.merges, text), out_n);
}

extern "C" char* granite_speech_decode_tokens(granite_speech_context* ctx, const int32_t* ids, int32_t n) {
  // An empty list gives null and not an empty string, so callers should not take null as a sign of
  // failure alone.
  if (ctx == nullptr || ids == nullptr || n < 1) return nullptr;
  return orvikasr::core_graph_ops::copy_text(
      orvikasr::core_bpe::detokenize(ctx->core.vocab, ids, static_cast<size_t>(n)));
}

extern "C" const char* granite_speech_token_text(granite_speech_context* ctx, int32_t id) {
  return orvikasr::core_audio_llm::token_text(ctx, id);
}
