// Voxtral: loading and its checks, the log-mel front end, the encoder and
// projector, the decoder on the shared step (with the bucketed single-token
// graphs) and the tokenizer.
#include "families/voxtral/voxtral.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/blocks/stacked_llm_keys.h"
#include "core/decoding/kv_cache.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/loader_frame.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/tekken.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::voxtral_impl {

// Loads a Voxtral model and runs its steps one C call at a time. Loading reads the numbers, binds
// the tensors and checks their shapes before a scheduler exists, so the steps can rely on them.
// Audio then goes from samples to log-mel, through encoder and projector to decoder-width rows,
// and with embedded text rows into the decoder, which writes to a cache that voxtral_kv_init must
// have made first. The encoder, embedding and decoder calls share one scheduler and one metadata
// buffer in the context, so they must not overlap.
constexpr const char* kTag = "voxtral";
constexpr size_t kNodes = 16384;
// 3000 frames x 160 samples per hop = 480000 samples, which is 30 s at 16 kHz.
constexpr int kFrames = 3000;  // encoder input frames (30 s)
constexpr int kNFft = 400;
constexpr int kHop = 160;
// A real transform of 400 samples has 400 / 2 + 1 = 201 distinct frequencies.
constexpr int kNFreq = kNFft / 2 + 1;
// The 1500 encoder frames become 1500 / 4 = 375 rows.
constexpr int kStack = 4;  // encoder frames per audio row

}  // namespace orvikasr::voxtral_impl

// The numbers start at defaults, and the key table writes the file's values over them. Members are
// destroyed in reverse order, so the step graphs, the fused weights and the cache go before `fc`,
// which holds the backends they were made on; keep that order when adding members.
struct voxtral_context {
  voxtral_context_params params{};
  int32_t n_threads = 4;
  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 400, win_length = 400, hop_length = 160;
  uint32_t a_layers = 32, a_d = 1280, a_heads = 20, a_head_dim = 64, a_ff = 5120, a_max_pos = 1500;
  uint32_t proj_in = 5120, proj_out = 3072, frame_stack = 4;
  uint32_t n_layers = 30, d_model = 3072, n_heads = 32, n_kv_heads = 8, head_dim = 128, ff = 8192;
  float rope_theta = 1e8f, rms_eps = 1e-5f;
  uint32_t vocab_size = 131072, max_pos = 131072, audio_token_id = 24;
  uint32_t n_specials = 1000, n_vocab = 150000;
  std::string pattern;

  orvikasr::core_audio_llm::EncoderFront front;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor *token_embd = nullptr, *out_norm = nullptr, *output = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> enc;
  std::vector<orvikasr::core_llm::Layer> dec;

  orvikasr::core_tekken::Tokenizer tok;

  // Backends, weights, scheduler and graph metadata.
  orvikasr::core_frame::FrameCore fc;
  // Empty until voxtral_kv_init succeeds; a null kv.k is the test for "no cache" throughout.
  orvikasr::core_kv_cache::Cache kv;
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;
  int32_t n_fused = 0;
  orvikasr::core_llm::StepGraphs steps;
  bool step_cache = false;

  ggml_backend_t main() const { return fc.main; }
  // Assembled from the current fields at each call rather than stored, so there is no second copy
  // to update when loading changes the layers.
  orvikasr::core_llm::Model llm() const {
    orvikasr::core_llm::Model m = orvikasr::core_llm::model_of(
        token_embd, out_norm, output, dec,
        orvikasr::core_llm::shape_of(d_model, n_heads, n_kv_heads, head_dim, max_pos, rope_theta, rms_eps));
    return m;
  }
  // Borrows the scheduler and the metadata buffer, so the runner must not outlive the context. The
  // encoder builds its graph in the same buffer.
  orvikasr::core_llm::Runner runner() {
    orvikasr::core_llm::Runner r = orvikasr::core_llm::runner_of(
        fc.sched.get(), &fc.compute_meta, orvikasr::voxtral_impl::kNodes, orvikasr::voxtral_impl::kTag, "voxtral");
    r.n_threads = n_threads;
    return r;
  }
};

namespace orvikasr::voxtral_impl {

namespace {

using core_graph_ops::meta_ctx;

// The static is set on first use and shared by all contexts; changing the environment afterwards
// has no effect.
bool bench_on() {
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_VOXTRAL_BENCH", "VOXTRAL_BENCH");
  return on;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "voxtral_bench", stage) {}
};

// Sends an abandoned load through voxtral_free, so a half-built context is torn down the same way
// as a finished one.
struct CtxFree {
  void operator()(voxtral_context* c) const { voxtral_free(c); }
};

// Copies the ids into a malloc'ed array because C callers release it with free. The count is
// zeroed first and set after the copy, so a null result comes with a count of 0.
int32_t* malloc_ids(const std::vector<int32_t>& ids, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  // An empty encoding also gives null, so null alone does not prove a failure.
  if (ids.empty()) return nullptr;
  auto* out = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

using Ctx = voxtral_context;

// The shared keys under "voxtral", the front end's and the audio token.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  static const std::vector<core_keys::Key<Ctx>> keys = [] {
    using core_keys::ints;
    std::vector<core_keys::Key<Ctx>> k = core_audio_llm::stacked_keys<Ctx>("voxtral");
    // Tightens the range of a row that stacked_keys has already added, hence the order. The limit
    // 1 << 24 is 16777216 positions.
    core_keys::narrow(k, "voxtral.llm.max_pos", ints<Ctx>(1, 1u << 24));
    k.push_back({"voxtral.sample_rate", &Ctx::sample_rate});
    // The mel count sizes the filter bank and the encoder input, so it is bounded here. The
    // transform and hop lengths used by voxtral_compute_mel come from kNFft and kHop.
    k.push_back({"voxtral.n_mels", &Ctx::n_mels, ints<Ctx>(1, 1024)});
    k.push_back({"voxtral.n_fft", &Ctx::n_fft});
    k.push_back({"voxtral.win_length", &Ctx::win_length});
    k.push_back({"voxtral.hop_length", &Ctx::hop_length});
    k.push_back({"voxtral.audio_token_id", &Ctx::audio_token_id});
    return k;
  }();
  return keys;
}

// Works on the numbers alone, before any tensor is bound. The && matters: the relations between
// dimensions are examined after each value has passed its own range.
bool check_ranges(const voxtral_context& c) {
  return core_keys::check(key_table(), c, kTag) &&
         core_audio_llm::check_stacked_dims(c, "voxtral", kStack, false, kTag);
}

// The encoder layers' names, slot by slot (the key projection has no bias).
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   nullptr,
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias"};

// Binding carries on past a missing tensor and the result is tested once at the end. Until this
// has returned true, pointers in the context may be null.
bool bind(voxtral_context& c) {
  core_frame::Binder b{c.fc.weights.tensors, kTag};
  // The mel filters and window may stay null after this; the later code tests for them.
  c.front = core_audio_llm::bind_encoder_front(b, "audio.");
  core_audio_llm::bind_encoder(b, c.enc, c.a_layers, "audio.blk.", kEncSuffixes);
  c.proj1 = b.req("proj1.weight");
  c.proj2 = b.req("proj2.weight");
  c.token_embd = b.req("token_embd.weight");
  c.out_norm = b.req("output_norm.weight");
  c.output = b.req("output.weight");
  core_audio_llm::bind_decoder(b, c.dec, c.n_layers, "blk.", core_audio_llm::kPlainDecoderSuffixes);
  // A model with a missing tensor never reaches a graph.
  return !b.missing;
}

// Needs a successful bind, since it reads through the tensor pointers. It compares the tensors
// with the numbers from the file, so a mismatch is refused at load instead of surfacing while a
// graph is built.
bool check_model(const voxtral_context& c) {
  core_audio_llm::Checker ck{kTag};
  const core_audio_llm::EncoderFront& f = c.front;
  const int64_t D = c.a_d, M = c.n_mels;
  ck.conv1d_stem(f.conv1_w, f.conv1_b, f.conv2_w, f.conv2_b, M, D);
  // The stem halves 3000 frames to 1500 and the positions are added to its output element by
  // element, so they must have exactly that length.
  ck.shape(f.positions, {D, kFrames / 2});
  ck.type(f.positions, core_gguf::TensorUse::kElementwise);
  ck.vec(f.ln_post_w, D);
  ck.vec(f.ln_post_b, D);
  ck.encoder(c.enc, D);
  // The projector's hidden width has no key of its own: it is taken from proj1, and proj2 must
  // accept the same width. With the defaults, proj1 maps 5120 (4 x 1280) to A and proj2 maps A to
  // 3072.
  const int64_t A = c.proj1->ne[1];
  ck.mat(c.proj1, c.proj_in, A);
  ck.mat(c.proj2, A, c.proj_out);
  // A failure so far does not return yet, so the mel tables are examined too and one attempt can
  // report several problems.
  bool ok = ck.ok;
  // The front end reads these tables whole: their sizes are fixed.
  if (f.mel_filters != nullptr &&
      (f.mel_filters->type != GGML_TYPE_F32 || ggml_nelements(f.mel_filters) != kNFreq * M ||
       !((f.mel_filters->ne[0] == kNFreq && f.mel_filters->ne[1] == M) ||
         (f.mel_filters->ne[0] == M && f.mel_filters->ne[1] == kNFreq)))) {
    // Both orientations pass, 201 x 128 or 128 x 201 with the default mel count;
    // voxtral_compute_mel tells them apart by ne[0].
    std::fprintf(stderr, "voxtral: tensor 'audio.mel_filters' is not an F32 bank of %d frequencies x %lld mel bins\n",
                 kNFreq, static_cast<long long>(M));
    ok = false;
  }
  // An absent window is accepted here. Such a model loads and can still encode a mel computed
  // elsewhere, but voxtral_compute_mel refuses to run.
  if (f.mel_window != nullptr && (f.mel_window->type != GGML_TYPE_F32 || ggml_nelements(f.mel_window) != kNFft)) {
    std::fprintf(stderr, "voxtral: tensor 'audio.mel_window' is not an F32 window of %d values\n", kNFft);
    ok = false;
  }
  if (!ok) return false;
  const core_llm::Model m = c.llm();
  if (!core_llm::check_model(m, kTag)) return false;
  // vocab_size is the width of the logits (131072 by default). It is not n_vocab (150000 by
  // default), which goes to the tokenizer loader.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "voxtral: voxtral.llm.vocab_size = %u but output.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  return true;
}

// Without a vocabulary every plain piece encodes to 0.
bool load_vocab(voxtral_context& c) { return core_audio_llm::load_tekken_blob(c.fc, c.tok, c.n_vocab, false, kTag); }

// Off unless the variable holds a nonzero number: "1" turns it on, while "0" or a word such as
// "yes", which atoi reads as 0, does not. Failure is not fatal, as the model then runs with
// n_fused at 0.
void fuse(voxtral_context& c) {
  const char* v = orvikasr_env::value("ORVIKASR_VOXTRAL_FUSED_QKV");
  if (v == nullptr || std::atoi(v) == 0) return;
  if (!core_llm::fuse_qkv_told(c.dec, c.main(), c.fused_ctx, c.fused_buf, kTag, c.params.verbosity)) return;
  c.n_fused = static_cast<int32_t>(c.dec.size());
}

// The order is fixed: numbers and weights, then binding, shape checks, vocabulary, scheduler and
// fusing, each relying on the ones before. `owner` frees the partial context on every early
// return.
voxtral_context* init(const char* path, const voxtral_context_params& params) {
  std::unique_ptr<voxtral_context, CtxFree> owner(new voxtral_context());
  voxtral_context* c = owner.get();
  c->params = params;
  // A count of 0 or -3 becomes 4 here, while `params` keeps the number as given.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  core_frame::FrameSetup setup = core_audio_llm::decoder_split_setup(kTag, kNodes);
  core_audio_llm::TekkenFrame steps;
  // The callbacks run inside load_tekken_frame and hold a plain pointer, which stays valid because
  // `owner` lives to the end of this function.
  steps.read = [c](const gguf_context* g) { core_keys::read(g, key_table(), *c); };
  steps.check = [c] { return check_ranges(*c); };
  steps.unreadable = [path] { std::fprintf(stderr, "voxtral: failed to open '%s'\n", path); };
  // Passed by address because the file's values arrive during the load, through steps.read; copies
  // made here would still hold the defaults.
  steps.n_specials = &c->n_specials;
  steps.n_layers = &c->n_layers;
  if (!core_audio_llm::load_tekken_frame(c->fc, setup, path, c->n_threads, params.use_gpu, c->tok, steps)) {
    return nullptr;
  }
  if (!bind(*c)) {
    std::fprintf(stderr, "voxtral: '%s' lacks required tensors\n", path);
    return nullptr;
  }
  if (!check_model(*c) || !load_vocab(*c)) return nullptr;
  if (!core_audio_llm::frame_scheduler(c->fc, setup)) return nullptr;
  // Comes after check_model, so the checks see the query, key and value matrices as the file
  // stores them.
  fuse(*c);
  if (params.verbosity >= 1) {
    core_audio_llm::say_tekken_loaded(kTag, path, c->a_layers, c->n_layers, c->vocab_size, c->n_specials,
                                      c->n_vocab);
  }
  return owner.release();
}

}  // namespace

}  // namespace orvikasr::voxtral_impl

namespace orvikasr::voxtral_detail {

int step_graphs_built(const voxtral_context* ctx) { return ctx != nullptr ? ctx->steps.builds : 0; }
int step_graphs_kept(const voxtral_context* ctx) {
  return ctx != nullptr ? static_cast<int>(ctx->steps.entries.size()) : 0;
}
int fused_layers(const voxtral_context* ctx) { return ctx != nullptr ? ctx->n_fused : 0; }
// max_ctx counts only while a cache exists, hence the test of kv.k.
int kv_capacity(const voxtral_context* ctx) { return ctx != nullptr && ctx->kv.k != nullptr ? ctx->kv.max_ctx : 0; }

}  // namespace orvikasr::voxtral_detail

extern "C" voxtral_context_params voxtral_context_default_params(void) {
  return orvikasr::core_params::context_defaults<voxtral_context_params>(true, true);
}

// A null path gives null without a message.
extern "C" voxtral_context* voxtral_init_from_file(const char* path, voxtral_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, orvikasr::voxtral_impl::kTag,
                                                [&] { return orvikasr::voxtral_impl::init(path, params); });
}

extern "C" void voxtral_free(voxtral_context* ctx) {
  if (ctx == nullptr) return;
  // The step graphs refer to the cache, so they are dropped while it still exists.
  ctx->steps.clear();
  delete ctx;
}

// The count is zeroed before the arguments are tested, so a refused call also leaves 0 in it.
// Empty text is refused like null text.
extern "C" int32_t* voxtral_tokenize(voxtral_context* ctx, const char* text, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr || text[0] == '\0') return nullptr;
  return orvikasr::voxtral_impl::malloc_ids(ctx->tok.encode(text), out_count);
}

extern "C" int32_t* voxtral_tokenize_plain(voxtral_context* ctx, const char* text, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr || text[0] == '\0') return nullptr;
  return orvikasr::voxtral_impl::malloc_ids(ctx->tok.encode_plain(text), out_count);
}

// Returns a pointer into the tokenizer's own storage. Unlike the arrays from the other functions,
// it must not be passed to free.
extern "C" const char* voxtral_token_text(voxtral_context* ctx, int32_t id, int32_t* out_len) {
  if (out_len != nullptr) *out_len = 0;
  if (ctx == nullptr) return nullptr;
  return ctx->tok.token_bytes(id, out_len);
}

// Uses the file's own filter bank and window with fixed settings. A null return covers empty input
// as well as a model without those tables.
extern "C" float* voxtral_compute_mel(voxtral_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                                      int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  orvikasr::voxtral_impl::StageTimer timer("mel");
  voxtral_context& c = *ctx;
  const orvikasr::core_audio_llm::EncoderFront& f = c.front;
  if (f.mel_filters == nullptr || f.mel_window == nullptr) {
    std::fprintf(stderr, "voxtral: GGUF missing audio.mel_filters/mel_window \xE2\x80\x94 re-convert\n");
    return nullptr;
  }
  orvikasr::core_mel::Params p;
  p.n_fft = orvikasr::voxtral_impl::kNFft;
  p.hop_length = orvikasr::voxtral_impl::kHop;
  p.win_length = orvikasr::voxtral_impl::kNFft;
  p.n_mels = static_cast<int32_t>(c.n_mels);
  p.log_base = 1;
  p.floor_mode = 1;
  // Silence can give a mel bin of 0, and the floor keeps its logarithm finite.
  p.log_floor = 1e-10f;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 1;
  // ne[0] is the dimension that is contiguous in memory. A bank of ne = {201, 128} stores the 201
  // weights of one mel bin together, which is MelsFreqs; {128, 201} is FreqsMels.
  p.fb_layout = f.mel_filters->ne[0] == orvikasr::voxtral_impl::kNFreq ? orvikasr::core_mel::FbLayout::MelsFreqs
                                                                       : orvikasr::core_mel::FbLayout::FreqsMels;
  p.fb_double = 1;
  p.center = true;
  p.reflect_pad = false;
  // Centred framing gives 1 + 480000 / 160 = 3001 frames for 30 s, and dropping the last leaves
  // the 3000 the encoder takes.
  p.drop_last_frame = true;
  // A 5 s clip has about 500 frames of its own and still yields 3000. Longer audio yields more,
  // which voxtral_run_encoder refuses, so the caller has to split it.
  p.min_frames = orvikasr::voxtral_impl::kFrames;
  // Both tables were checked whole at load.
  return orvikasr::core_audio_llm::file_bank_mel(pcm, n_samples, f.mel_window, f.mel_filters, p,
                                                 orvikasr::voxtral_impl::kTag, out_n_mels, out_n_frames);
}

// Builds a new graph on each call: stem, positions, encoder layers, final norm, stacking and
// projector. The result is a malloc'ed array with one projected row after another.
extern "C" float* voxtral_run_encoder(voxtral_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                      int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr) return nullptr;
  voxtral_context& c = *ctx;
  // The frame count must match exactly because the learned positions cover one fixed length.
  if (n_frames != orvikasr::voxtral_impl::kFrames || n_mels != static_cast<int32_t>(c.n_mels)) {
    std::fprintf(stderr, "voxtral: encoder expects (%u, %d) mel, got (%d, %d)\n", c.n_mels,
                 orvikasr::voxtral_impl::kFrames, n_mels, n_frames);
    return nullptr;
  }
  orvikasr::voxtral_impl::StageTimer timer("encoder");
  const int64_t D = c.a_d;
  const int64_t T = orvikasr::core_audio_encoder::stride2_len(orvikasr::voxtral_impl::kFrames);
  const int64_t n_tokens = T / orvikasr::voxtral_impl::kStack;
  // This context keeps the graph's description in the shared metadata buffer, so a new graph
  // overwrites the previous one. It must live to the end of the function, as y's dimensions are
  // read after the run.
  const ggml_context_ptr gctx(orvikasr::voxtral_impl::meta_ctx(c.fc.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, orvikasr::voxtral_impl::kNodes, false);
  ggml_tensor* in = orvikasr::core_audio_llm::mel_input(g, orvikasr::voxtral_impl::kFrames, c.n_mels);
  const orvikasr::core_audio_llm::EncoderFront& f = c.front;
  ggml_tensor* x = orvikasr::core_audio_encoder::conv1d_stem(g, in, f.conv1_w, f.conv1_b, f.conv2_w, f.conv2_b, D);
  x = ggml_add(g, x, f.positions);
  orvikasr::core_audio_encoder::Options eo;
  eo.head_dim = c.a_head_dim;
  eo.n_heads = c.a_heads;
  eo.eps = 1e-5f;
  // Set here whatever params.flash_attn says.
  eo.attention = orvikasr::core_audio_encoder::Attention::kFlash;
  x = orvikasr::core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  // The four nulls leave out the head's optional tensors; the projection follows after stacking.
  x = orvikasr::core_audio_encoder::head(g, x, f.ln_post_w, f.ln_post_b, nullptr, nullptr, nullptr, nullptr, 1e-5f);
  // Four consecutive frames side by side in one column.
  x = orvikasr::core_audio_llm::stack_frames(g, x, orvikasr::voxtral_impl::kStack, n_tokens);
  // With the defaults, 5120 x 375 goes to A x 375 and then to 3072 x 375, the decoder's row width.
  // Neither matrix has a bias.
  ggml_tensor* y = ggml_mul_mat(g, c.proj2, ggml_gelu_erf(g, ggml_mul_mat(g, c.proj1, x)));
  ggml_set_name(y, "encoder_out");
  auto* out = orvikasr::core_audio_llm::run_encoder(c.fc.sched.get(), gf, in, mel, nullptr, y,
                                                    orvikasr::voxtral_impl::kTag, c.n_threads);
  if (out == nullptr) return nullptr;
  if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(y->ne[1]);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(y->ne[0]);
  return out;
}

extern "C" float* voxtral_embed_tokens(voxtral_context* ctx, const int32_t* ids, int32_t n) {
  if (ctx == nullptr) return nullptr;
  return orvikasr::core_audio_llm::embed_rows(ctx->llm(), ctx->runner(), ids, n);
}

// Grows the cache when needed and does not shrink it. The step settings are read from the
// environment again whenever growth is attempted.
extern "C" int32_t voxtral_kv_init(voxtral_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return 0;
  voxtral_context& c = *ctx;
  // A cache that is large enough is kept with its contents and position: after 2048, a request for
  // 1024 changes nothing. Call voxtral_kv_reset to start a new sequence.
  if (c.kv.k != nullptr && c.kv.max_ctx >= max_ctx) return 1;
  // The step graphs refer to the cache they were built over.
  c.steps.clear();
  c.steps.enabled = true;
  c.steps.report_buckets = true;
  c.step_cache = orvikasr::orvikasr_env::get_flag("ORVIKASR_VOXTRAL_STEP_CACHE", "VOXTRAL_STEP_CACHE");
  const char* bucket = orvikasr::orvikasr_env::get("ORVIKASR_VOXTRAL_STEP_BUCKET", "VOXTRAL_STEP_BUCKET");
  const int64_t width = orvikasr::orvikasr_env::leading_int(bucket);
  // Zero, negative values and widths above 1048576 fall back to 16; "32" gives 32.
  c.steps.bucket = width > 0 && width <= (1 << 20) ? static_cast<int32_t>(width) : 16;
  // A failed growth leaves the previous cache (or none) in place.
  if (!orvikasr::core_llm::grow(c.kv, c.llm(), orvikasr::voxtral_impl::kTag, c.main(), c.fc.cpu.get(), max_ctx)) {
    std::fprintf(stderr, "voxtral: kv alloc failed\n");
    return 0;
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "voxtral: kv cache %zu MiB (on %s, hd=%u max=%d n_kv=%u nl=%u)\n",
                 (ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v)) >> 20,
                 ggml_backend_buffer_is_host(c.kv.buf.get()) ? "cpu" : "gpu", c.head_dim, c.kv.max_ctx, c.n_kv_heads,
                 c.n_layers);
  }
  return 1;
}

// Rewinds the position only. The storage and the step graphs stay, and old entries are overwritten
// as new rows arrive.
extern "C" void voxtral_kv_reset(voxtral_context* ctx) {
  if (ctx != nullptr) ctx->kv.n_past = 0;
}

// Refuses to run before voxtral_kv_init has made a cache. The write position is the caller's
// n_past argument, so the caller must advance it by n after each step.
extern "C" float* voxtral_run_llm_kv(voxtral_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                                     int32_t* out_rows, int32_t* out_vocab) {
  if (ctx == nullptr || embeddings == nullptr || n < 1 || ctx->kv.k == nullptr) return nullptr;
  orvikasr::voxtral_impl::StageTimer timer("llm_kv");
  voxtral_context& c = *ctx;
  int32_t nv = 0;
  float* logits = nullptr;
  // Cached graphs serve single rows, the shape that repeats during generation. A prompt of several
  // rows takes the plain step even with the switch on.
  if (n == 1 && c.step_cache) {
    logits = orvikasr::core_llm::step_cached(c.llm(), c.runner(), c.kv, c.steps, c.main(), embeddings, n_past, &nv);
  } else {
    logits = orvikasr::core_llm::step(c.llm(), c.runner(), c.kv, embeddings, n, n_past, &nv);
  }
  return orvikasr::core_audio_llm::one_row(logits, nv, out_rows, out_vocab);
}
