// Higgs STT: loading, the encoder and projector graph, the chunked audio
// path, and the greedy transcription over the shared decoder step.
#include "families/higgs_stt/higgs_stt.h"

#include <algorithm>
#include <string_view>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/loopfix.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

// The context's members and the family's helpers and C entry points live
// in a namespace of their own, so that the file compiles in a unity batch
// with its neighbours.
namespace orvikasr::higgs_stt_detail {

constexpr const char* kTag = "higgs_stt";
// Sizes both the scheduler and the encoder's graph, so the two limits stay equal when it changes.
constexpr size_t kNodes = 16384;
constexpr const char* kDefaultInstruction =
    "Transcribe the speech. Output only the spoken words in lowercase with no punctuation.";

}  // namespace orvikasr::higgs_stt_detail

// One loaded model together with its settings. The numbers start at defaults and are filled from
// the file's keys before any tensor is bound. The raw tensor pointers are borrowed from the
// weights and are not released one by one. The cache, the instruction and the token budget are
// changed by calls, and the last two stay in force until they are set again.
struct higgs_stt_context {
  higgs_stt_context_params params{};
  int32_t n_threads = 4;
  std::string path;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 400, win_length = 400, hop_length = 160;
  uint32_t a_n_layers = 32, a_d_model = 1280, a_n_heads = 20, a_head_dim = 64, a_ff_dim = 5120, a_max_pos = 1500,
           a_avgpool = 2;
  uint32_t p_in_dim = 1280, p_hidden_dim = 2048, p_out_dim = 2048, p_temporal_downsample = 2;
  uint32_t l_n_layers = 28, l_d_model = 2048, l_n_heads = 16, l_n_kv_heads = 8, l_head_dim = 128, l_ff_dim = 6144;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
  uint32_t vocab_size = 151936, l_max_pos = 32768;
  uint32_t audio_bos = 151669, audio_eos = 151670, audio_in = 151672, im_start = 151644, im_end = 151645, eos = 151645,
           pad = 151643;

  // Null until bind_tensors has run. The mel filters and window may stay null afterwards, and then
  // higgs_stt_compute_mel refuses to work while the rest of the model is usable.
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* positions = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> audio;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *temporal_w = nullptr, *temporal_b = nullptr;
  ggml_tensor *lin1_w = nullptr, *lin1_b = nullptr, *lin2_w = nullptr, *lin2_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;

  // The backends, weights, scheduler, cache, vocabulary and decoder; the
  // fused projections after it, released first.
  orvikasr::core_audio_llm::Core core;
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;

  // A value below 1 is replaced by 1024 when a transcription starts.
  int32_t max_new_tokens = 1024;
  std::string instruction;

  // Samples per chunk and the encoder length of a full chunk.
  int64_t chunk_samples() const { return 4 * static_cast<int64_t>(sample_rate); }
  // Counts mel frames, then halves them, rounding up, as the stem's stride does: 4 s at 16000 Hz
  // are 64000 samples, or 400 frames at a hop of 160, and (400 - 1) / 2 + 1 = 200 positions. A hop
  // longer than the chunk gives 0 frames and so 0 positions.
  int64_t chunk_positions() const {
    const int64_t frames = chunk_samples() / hop_length;
    return frames < 1 ? 0 : (frames - 1) / 2 + 1;
  }
};

namespace orvikasr::higgs_stt_detail {

namespace {

using Ctx = higgs_stt_context;

// The hyper-parameters, with the ranges the graphs and arrays they size
// support.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  using core_keys::floats;
  using core_keys::ints;
  // Each row ties a file key to a context member, and the ranges are applied later by
  // check_ranges. hop_length starts at 1 because chunk_positions divides by it. Several rows
  // without a range, such as the model widths, are compared with the tensors in check_tensors
  // instead.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"higgs.sample_rate", &Ctx::sample_rate, ints<Ctx>(1000, 192000)},
      {"higgs.n_mels", &Ctx::n_mels, ints<Ctx>(1, 1024)},
      {"higgs.n_fft", &Ctx::n_fft, ints<Ctx>(2, 1u << 16)},
      {"higgs.win_length", &Ctx::win_length},
      {"higgs.hop_length", &Ctx::hop_length, ints<Ctx>(1, 1u << 16)},
      {"higgs.audio.n_layers", &Ctx::a_n_layers, ints<Ctx>(1, 1024)},
      {"higgs.audio.d_model", &Ctx::a_d_model},
      {"higgs.audio.n_heads", &Ctx::a_n_heads, ints<Ctx>(1, 1024)},
      {"higgs.audio.head_dim", &Ctx::a_head_dim, ints<Ctx>(1, 1024)},
      {"higgs.audio.ff_dim", &Ctx::a_ff_dim},
      {"higgs.audio.max_pos", &Ctx::a_max_pos},
      {"higgs.audio.avgpool", &Ctx::a_avgpool},
      {"higgs.proj.in_dim", &Ctx::p_in_dim},
      {"higgs.proj.hidden_dim", &Ctx::p_hidden_dim},
      {"higgs.proj.out_dim", &Ctx::p_out_dim},
      {"higgs.proj.temporal_downsample", &Ctx::p_temporal_downsample},
      {"higgs.llm.n_layers", &Ctx::l_n_layers, ints<Ctx>(1, 1024)},
      {"higgs.llm.d_model", &Ctx::l_d_model},
      {"higgs.llm.n_heads", &Ctx::l_n_heads},
      {"higgs.llm.n_kv_heads", &Ctx::l_n_kv_heads},
      {"higgs.llm.head_dim", &Ctx::l_head_dim, ints<Ctx>(2, 1024)},
      {"higgs.llm.ff_dim", &Ctx::l_ff_dim},
      {"higgs.llm.rope_theta", &Ctx::rope_theta, floats<Ctx>(0.0f, false, 1e12f)},
      {"higgs.llm.rms_norm_eps", &Ctx::rms_norm_eps, floats<Ctx>(0.0f, true, 1.0f)},
      {"higgs.llm.vocab_size", &Ctx::vocab_size},
      {"higgs.llm.max_pos", &Ctx::l_max_pos},
      {"higgs.audio_bos_token_id", &Ctx::audio_bos},
      {"higgs.audio_eos_token_id", &Ctx::audio_eos},
      {"higgs.audio_in_token_id", &Ctx::audio_in},
      {"higgs.im_start_token_id", &Ctx::im_start},
      {"higgs.im_end_token_id", &Ctx::im_end},
      {"higgs.eos_token_id", &Ctx::eos},
      {"higgs.pad_token_id", &Ctx::pad},
  };
  return keys;
}

// Both tests run before the result is returned, so one load attempt reports a bad range and an odd
// head size together. A head_dim of 128 passes and 127 does not, although both lie within the
// table's range.
bool check_ranges(const higgs_stt_context& c) {
  bool ok = core_keys::check(key_table(), c, kTag);
  if (c.l_head_dim % 2 != 0) {
    std::fprintf(stderr, "higgs_stt: higgs.llm.head_dim = %u is odd; rotary positions pair its values\n", c.l_head_dim);
    ok = false;
  }
  return ok;
}

// The vocabulary and merges come from the file first, and the control pieces are then laid over
// them, so the order matters. c.core.map is what control_span searches, and c.core.vocab is what
// turns generated ids back into text.
void load_tokenizer(higgs_stt_context& c, const gguf_context* g) {
  core_audio_llm::Core& k = c.core;
  core_audio_llm::read_bpe(g, k.vocab, k.map, k.merges, true);
  core_audio_llm::overlay_specials(k.vocab, k.map,
                                   {{151643, "<|endoftext|>"},
                                    {151644, "<|im_start|>"},
                                    {151645, "<|im_end|>"},
                                    {151646, "<|object_ref_start|>"},
                                    {151647, "<|object_ref_end|>"},
                                    {151648, "<|box_start|>"},
                                    {151649, "<|box_end|>"},
                                    {151650, "<|quad_start|>"},
                                    {151651, "<|quad_end|>"},
                                    {151652, "<|vision_start|>"},
                                    {151653, "<|vision_end|>"},
                                    {151654, "<|vision_pad|>"},
                                    {151655, "<|image_pad|>"},
                                    {151656, "<|video_pad|>"},
                                    {151669, "<|audio_start|>"},
                                    {151670, "<|audio_end|>"},
                                    {151676, "<|audio_pad|>"}});
}

// The layers' tensor names, in the slot order of the shared encoder and
// decoder layers (the encoder's key projection has no bias).
const char* const kAudioSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   nullptr,
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias"};
const char* const kDecoderSuffixes[11] = {"attn_norm.weight",   "attn_q.weight",      "attn_k.weight",
                                          "attn_v.weight",      "attn_output.weight", "attn_q_norm.weight",
                                          "attn_k_norm.weight", "ffn_norm.weight",    "ffn_gate.weight",
                                          "ffn_up.weight",      "ffn_down.weight"};

// The binder notes a missing tensor and carries on, so the verdict comes from b.missing at the
// end. Until this has returned true the required pointers may be null and must not be read.
bool bind_tensors(higgs_stt_context& c) {
  core_frame::Binder b = c.core.binder();
  core_audio_llm::EncoderFront front = core_audio_llm::bind_encoder_front(b, "audio.");
  c.conv1_w = front.conv1_w;
  c.conv1_b = front.conv1_b;
  c.conv2_w = front.conv2_w;
  c.conv2_b = front.conv2_b;
  c.positions = front.positions;
  c.ln_post_w = front.ln_post_w;
  c.ln_post_b = front.ln_post_b;
  c.temporal_w = b.req("proj.temporal.weight");
  c.temporal_b = b.req("proj.temporal.bias");
  c.lin1_w = b.req("proj.linear1.weight");
  c.lin1_b = b.req("proj.linear1.bias");
  c.lin2_w = b.req("proj.linear2.weight");
  c.lin2_b = b.req("proj.linear2.bias");
  c.mel_filters = front.mel_filters;
  c.mel_window = front.mel_window;
  c.core.embd = b.req("token_embd.weight");
  c.core.final_norm = b.req("output_norm.weight");
  c.core.output = b.req("output.weight");
  core_audio_llm::bind_encoder(b, c.audio, c.a_n_layers, "audio.blk.", kAudioSuffixes);
  core_audio_llm::bind_decoder(b, c.core.layers, c.l_n_layers, "blk.", kDecoderSuffixes);
  return !b.missing;
}

// The encoder and projector shapes, the token ids and the position table
// against what the graphs read.
bool check_tensors(const higgs_stt_context& c) {
  using core_gguf::TensorUse;
  // The encoder width and the number of mel bands, in the 64-bit type ggml uses for its
  // dimensions.
  const int64_t D = c.a_d_model, M = c.n_mels;
  // The heads have to make up the full width: 20 heads of 64 values give 1280.
  if (!core_audio_llm::heads_make_width(kTag, "audio n_heads", c.a_n_heads, c.a_head_dim, c.a_d_model)) return false;
  core_audio_llm::Checker ck{kTag};
  ck.conv1d_stem(c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, M, D);
  for (const ggml_tensor* b : {c.ln_post_w, c.ln_post_b, c.temporal_b}) ck.vec(b, D);
  // A kernel 3 frames wide with one input channel for each of the D outputs, the layout the
  // depthwise convolution in higgs_stt_run_encoder takes.
  ck.shape(c.temporal_w, {3, 1, D});
  ck.type(c.temporal_w, TensorUse::kConvKernel);
  // The front end's bank, when the file carries one: the bins of each
  // frequency side by side, [n_mels, n_fft / 2 + 1].
  ck.shape(c.mel_filters, {M, static_cast<int64_t>(c.n_fft / 2 + 1)});
  // The projector must end at the decoder's width, because its rows take the place of token
  // embeddings in the prompt.
  ck.mlp(c.lin1_w, c.lin1_b, c.lin2_w, c.lin2_b, D, c.l_d_model);
  // The position table and the final norm are applied value by value, whereas the embedding and
  // output tensors are held to the rule for matrices.
  for (const ggml_tensor* t : {c.positions, c.core.final_norm}) ck.type(t, TensorUse::kElementwise);
  for (const ggml_tensor* t : {c.core.embd, c.core.output}) ck.type(t, TensorUse::kMatrix);
  // A full chunk adds one row of this table to each encoder position, so with the default sizes at
  // least 200 rows of 1280 values are needed. A longer table is accepted.
  if (c.positions->ne[0] != D || c.positions->ne[1] < c.chunk_positions()) {
    std::fprintf(stderr,
                 "higgs_stt: tensor 'audio.embed_positions' holds %lld rows of %lld; a 4 s chunk needs %lld rows of "
                 "%lld\n",
                 static_cast<long long>(c.positions->ne[1]), static_cast<long long>(c.positions->ne[0]),
                 static_cast<long long>(c.chunk_positions()), static_cast<long long>(D));
    ck.ok = false;
  }
  ck.encoder(c.audio, D);
  // The encoder and projector findings are gathered before returning, so one run can report
  // several of them. The decoder's own checks start only when these have passed.
  if (!ck.ok) return false;
  const core_llm::Model m = c.core.model();
  if (!core_llm::check_model(m, kTag)) return false;
  // These ids go into the prompt or end the answer, so each is checked against the model before
  // use.
  return core_audio_llm::check_ids(m, kTag,
                                   {{"higgs.audio_bos_token_id", c.audio_bos},
                                    {"higgs.audio_eos_token_id", c.audio_eos},
                                    {"higgs.audio_in_token_id", c.audio_in},
                                    {"higgs.im_start_token_id", c.im_start},
                                    {"higgs.im_end_token_id", c.im_end},
                                    {"higgs.pad_token_id", c.pad}});
}

// Whether the decoder gathers an embedded row on the host, kept for the
// process.
bool embed_fast() {
  static const bool fast =
      orvikasr_env::truth(orvikasr_env::value("ORVIKASR_HIGGS_STT_EMBED_FAST"), orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return fast;
}

// Opens the backends, loads the file through the callbacks below, then binds and checks the
// tensors and creates the scheduler last. The context sits in a unique_ptr, so every early return
// releases what has been built so far.
higgs_stt_context* init(const char* path, higgs_stt_context_params params) {
  auto owner = std::make_unique<higgs_stt_context>();
  higgs_stt_context& c = *owner;
  c.params = params;
  // A thread count below 1 falls back to 4, and the corrected value, not the one in params, is
  // used from here on.
  c.n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c.path = path;
  c.core.audit = "higgs-stt";
  c.core.host_embed_row = embed_fast();
  if (!c.core.open(kTag, c.n_threads, params.use_gpu, nullptr)) return nullptr;
  core_audio_llm::Core::FileSteps steps;
  steps.read = [&](const gguf_context* g) { core_keys::read(g, key_table(), c); };
  steps.check = [&] { return check_ranges(c); };
  steps.tokens = [&](const gguf_context* g) { load_tokenizer(c, g); };
  steps.split_prefix = "blk.";
  // A pointer and not a value, since the layer count is known only after the read callback has
  // filled c.
  steps.n_layers = &c.l_n_layers;
  if (!c.core.load_file(path, steps)) return nullptr;
  // Built after the load because these numbers come from the file's keys, and before
  // check_tensors, which looks at the decoder through core.model().
  c.core.shape = core_llm::shape_of(c.l_d_model, c.l_n_heads, c.l_n_kv_heads, c.l_head_dim, c.l_max_pos, c.rope_theta,
                                    c.rms_norm_eps);
  // The order is essential: check_tensors reads through pointers such as c.positions, which are
  // certain to be set only when bind_tensors has succeeded.
  if (!bind_tensors(c) || !check_tensors(c)) return nullptr;

  if (orvikasr_env::truth(orvikasr_env::value("ORVIKASR_HIGGS_STT_FUSED_QKV"),
                          orvikasr_env::Rule::kOnUnlessLeadingIntZero)) {
    // Comes after the checks, which look at the separate projections as the file stores them. The
    // fused tensors belong to fused_ctx and fused_buf, which have to live as long as the layers
    // that use them.
    core_llm::fuse_qkv_told(c.core.layers, c.core.main.get(), c.fused_ctx, c.fused_buf, kTag, params.verbosity);
  }
  if (!c.core.make_sched_imatrix(kNodes)) return nullptr;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "higgs_stt: loaded %s  (audio %u layers, llm %u layers, vocab %u)\n", path, c.a_n_layers,
                 c.l_n_layers, static_cast<unsigned>(c.core.vocab.size()));
  }
  // Ownership passes to the caller, who gives it back through higgs_stt_free.
  return owner.release();
}

using core_graph_ops::copy_text;
using core_graph_ops::linear;
using core_graph_ops::meta_ctx;

// The id of the "<|...|>" span that begins at `at` (up to the first "|>"
// after it) when the vocabulary holds that span; -1 otherwise. `len` gets
// the span's length. Control pieces are short, so the close is looked for
// only within a bounded stretch: a text of many unclosed "<|" stays linear.
int32_t control_span(const core_bpe::Vocab& map, const std::string& s, size_t at, size_t& len) {
  constexpr size_t kLongestControlPiece = 256;
  if (s.compare(at, 2, "<|") != 0) return -1;
  // The view starts at the beginning of s, so the position found is valid in s itself. The search
  // starts behind the opening "<|", which keeps the bar in "<|>" from counting for both the
  // opening and the close.
  const size_t close = std::string_view(s).substr(0, std::min(s.size(), at + kLongestControlPiece)).find("|>", at + 2);
  if (close == std::string::npos) return -1;
  // In "a<|im_end|>b" with at = 1 the close is found at 9, so len = 9 + 2 - 1 = 10. len is written
  // even when the vocabulary lacks the span, so callers may use it only when the returned id is
  // not negative.
  len = close + 2 - at;
  const auto it = map.find(s.substr(at, len));
  return it != map.end() ? it->second : -1;
}

// Text made of blanks alone gives an empty string. Past that test a last non-blank character must
// exist, so the second search cannot fail.
std::string trim(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

extern "C" {

// Takes the defaults shared by the audio models and then turns the GPU and flash attention on for
// this family.
higgs_stt_context_params higgs_stt_context_default_params(void) {
  auto p = core_audio_llm::default_params<higgs_stt_context_params>();
  p.use_gpu = true;
  p.flash_attn = true;
  return p;
}

higgs_stt_context* higgs_stt_init_from_file(const char* path, higgs_stt_context_params params) {
  if (path == nullptr) return nullptr;
  return core_audio_llm::open_or_null(path, kTag, [&] { return init(path, params); });
}

void higgs_stt_free(higgs_stt_context* ctx) { delete ctx; }

// The text is copied, so the caller's buffer may go away afterwards. Null or an empty string
// brings back the default instruction at the next transcription.
void higgs_stt_set_ask(higgs_stt_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->instruction = text != nullptr ? text : "";
}

void higgs_stt_set_max_new_tokens(higgs_stt_context* ctx, int32_t n) { core_audio_llm::set_budget(ctx, n); }

// Computes the mel with the filter bank and window stored in the model file. The result is a
// malloc buffer that the caller frees, or null on failure.
float* higgs_stt_compute_mel(higgs_stt_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                             int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  higgs_stt_context& c = *ctx;
  const int64_t n_freq = c.n_fft / 2 + 1;
  // Tested here and not at load, so a model without these tensors still opens. The sizes must
  // match exactly: an n_fft of 400 has 201 bins, so 128 bands need 25728 filter values and the
  // window needs 400.
  if (c.mel_filters == nullptr || c.mel_window == nullptr || c.mel_filters->type != GGML_TYPE_F32 ||
      c.mel_window->type != GGML_TYPE_F32 || ggml_nelements(c.mel_filters) != n_freq * c.n_mels ||
      ggml_nelements(c.mel_window) != c.n_fft) {
    std::fprintf(stderr, "higgs_stt: model GGUF missing audio.mel_filters / audio.mel_window\n");
    return nullptr;
  }
  // Zero-padded at the ends.
  core_mel::Params p = core_mel::clamped_log10_params(static_cast<int32_t>(c.n_fft), static_cast<int32_t>(c.hop_length),
                                                      static_cast<int32_t>(c.n_mels));
  p.reflect_pad = false;
  return core_audio_llm::file_bank_mel(pcm, n_samples, c.mel_window, c.mel_filters, p, kTag, out_n_mels,
                                       out_n_frames);
}
// Builds and runs one graph: the convolution stem, the positions, the transformer layers, an
// average over pairs, a strided depthwise convolution and two linear layers that end at the
// decoder's width. For 400 frames the length goes from 200 positions to 100 averaged rows and then
// to 50 output rows. The caller frees the returned buffer.
float* higgs_stt_run_encoder(higgs_stt_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                        int32_t* out_n_rows, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  higgs_stt_context& c = *ctx;
  if (n_mels != static_cast<int32_t>(c.n_mels)) {
    std::fprintf(stderr, "higgs_stt: mel feature mismatch (%d vs %u)\n", n_mels, c.n_mels);
    return nullptr;
  }
  // The same rounding as in chunk_positions. It has to equal the stem's output length, because the
  // positions are added row by row.
  const int64_t T = (n_frames - 1) / 2 + 1;
  // Without this test the view of the position table below would reach past its last row.
  if (T > c.positions->ne[1]) {
    std::fprintf(stderr, "higgs_stt: %d frames need %lld positions; the model has %lld\n", n_frames,
                 static_cast<long long>(T), static_cast<long long>(c.positions->ne[1]));
    return nullptr;
  }
  if (T < 4) return nullptr;  // too short for pooling and the projector's stride
  const int64_t D = c.a_d_model;
  // Holds the graph's tensor descriptions and is released on every return. The output's shape is
  // read from y further down, so it must live until then.
  const ggml_context_ptr gctx(meta_ctx(c.core.meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  ggml_tensor* in = core_audio_llm::mel_input(g, n_frames, n_mels);
  ggml_tensor* x = core_audio_encoder::conv1d_stem(g, in, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, D);
  x = ggml_add(g, x, ggml_view_2d(g, c.positions, D, T, c.positions->nb[1], 0));
  core_audio_encoder::Options eo;
  eo.head_dim = c.a_head_dim;
  eo.n_heads = c.a_n_heads;
  eo.attention = core_audio_encoder::Attention::kExplicit;
  x = core_audio_encoder::layers(g, x, c.audio.data(), c.audio.size(), eo);
  // An odd last position is dropped: with T = 5, P is 2, so rows 0 and 1 are averaged, then rows 2
  // and 3, and row 4 is left out.
  const int64_t P = T / 2;
  // Both views step over two rows at a time, and the second starts one row later. Adding and
  // halving them averages each pair without a pooling operation.
  ggml_tensor* even = ggml_view_2d(g, x, D, P, 2 * x->nb[1], 0);
  ggml_tensor* odd = ggml_view_2d(g, x, D, P, 2 * x->nb[1], x->nb[1]);
  x = ggml_scale(g, ggml_add(g, even, odd), 0.5f);
  x = core_graph_ops::layer_norm(g, x, c.ln_post_w, c.ln_post_b, 1e-5f);
  ggml_set_name(x, "encoder_hidden");
  // Marking it as an output keeps the scheduler from reusing its memory for later nodes.
  ggml_set_output(x);
  // The convolution runs along the first dimension, so time is moved there. ggml_cont is needed
  // because a transposed view is not contiguous in memory.
  ggml_tensor* t = core_graph_conv::conv1d_dw(g, c.temporal_w, ggml_cont(g, ggml_transpose(g, x)), 2, 1, 1);
  t = ggml_reshape_2d(g, t, t->ne[0], D);
  // Back to one row per time step with D values in it, so that the bias of length D is repeated
  // over the rows.
  t = ggml_add(g, ggml_cont(g, ggml_transpose(g, t)), c.temporal_b);
  ggml_tensor* hdn = ggml_relu(g, linear(g, c.lin1_w, c.lin1_b, t));
  ggml_tensor* y = linear(g, c.lin2_w, c.lin2_b, hdn);
  ggml_set_name(y, "encoder_out");
  auto* out = core_audio_llm::run_encoder(c.core.sched.get(), gf, in, mel, nullptr, y, kTag, c.core.n_threads);
  if (out == nullptr) return nullptr;
  if (out_n_rows != nullptr) *out_n_rows = static_cast<int32_t>(y->ne[1]);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(y->ne[0]);
  return out;
}

// Cuts the audio into 4 s chunks, encodes each one on its own and joins their rows in order, so
// positions start again at 0 in each chunk. One failed chunk fails the whole call, while a chunk
// that is too short is skipped.
float* higgs_stt_encode_audio(higgs_stt_context* ctx, const float* pcm, int32_t n_samples,
                                         int32_t* out_n_rows, int32_t* out_dim) {
  if (out_n_rows != nullptr) *out_n_rows = 0;
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const int64_t chunk = ctx->chunk_samples();
  // 16 hops are 2560 samples at the default hop. At about 16 frames the encoder has some 8
  // positions, above the 4 that higgs_stt_run_encoder insists on.
  const int64_t minimum = 16 * static_cast<int64_t>(ctx->hop_length);
  std::vector<float> rows;
  int32_t dim = 0;
  for (int64_t start = 0; start < n_samples; start += chunk) {
    const int64_t len = std::min<int64_t>(chunk, n_samples - start);
    // With the default sizes this can only hit the last chunk: 65000 samples give one chunk of
    // 64000 and a rest of 1000, which is left out.
    if (len < minimum) continue;
    int32_t n_mels = 0, n_frames = 0;
    std::unique_ptr<float, decltype(&std::free)> mel(
        higgs_stt_compute_mel(ctx, pcm + start, static_cast<int32_t>(len), &n_mels, &n_frames), &std::free);
    if (mel == nullptr) return nullptr;
    int32_t n_rows = 0;
    std::unique_ptr<float, decltype(&std::free)> enc(
        higgs_stt_run_encoder(ctx, mel.get(), n_mels, n_frames, &n_rows, &dim), &std::free);
    if (enc == nullptr) return nullptr;
    // The cast makes the product a size_t, so it is not limited to 32 bits.
    rows.insert(rows.end(), enc.get(), enc.get() + static_cast<size_t>(n_rows) * dim);
  }
  // Reached when every chunk was too short. This looks the same as a failure to the caller, so
  // higgs_stt_transcribe works out which of the two it was.
  if (rows.empty()) return nullptr;
  // Copied out of the vector because the caller releases the result with std::free.
  auto* out = static_cast<float*>(std::malloc(rows.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, rows.data(), rows.size() * sizeof(float));
  // The division is sound because rows is not empty, which means a chunk was encoded and set dim.
  if (out_n_rows != nullptr) *out_n_rows = static_cast<int32_t>(rows.size() / static_cast<size_t>(dim));
  if (out_dim != nullptr) *out_dim = dim;
  return out;
}

int32_t* higgs_stt_tokenize(higgs_stt_context* ctx, const char* text, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  // Spans the vocabulary holds as control pieces become their ids; the text
  // between them is encoded as plain words. (The prompt's instruction never
  // comes through here: it is encoded as plain text, so that it cannot end
  // the turn.)
  const core_bpe::Vocab& map = ctx->core.map;
  const std::string s(text);
  std::vector<int32_t> ids;
  // Each pass takes either one control span or one stretch of plain text. "hi<|im_end|>" first
  // encodes "hi", then adds the single id of the span.
  for (size_t h = 0; h < s.size();) {
    size_t len = 0;
    const int32_t id = control_span(map, s, h, len);
    if (id >= 0) {
      ids.push_back(id);
      h += len;
      continue;
    }
    // An opening "<|" at h was already found not to be a known span, so the scan starts one
    // further and does not ask again. The stretch runs on to the next known span; any other "<"
    // stays inside it, so that the word encoder sees the text unbroken.
    size_t end = s.compare(h, 2, "<|") == 0 ? h + 1 : h;
    while (end < s.size() && (s[end] != '<' || control_span(map, s, end, len) < 0)) ++end;
    core_llm::encode_plain(map, ctx->core.merges, s.substr(h, end - h), ids);
    h = end;
  }
  auto* out = core_audio_llm::malloc_copy(ids.data(), ids.size());
  if (out != nullptr && out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

float* higgs_stt_embed_tokens(higgs_stt_context* ctx, const int32_t* ids, int32_t count) {
  if (ctx == nullptr) return nullptr;
  return core_llm::embed(ctx->core.model(), ctx->core.runner(), ids, count);
}

// Makes sure the cache holds at least max_ctx positions. A cache that is already large enough
// counts as success and is not reported again.
bool higgs_stt_kv_init(higgs_stt_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return false;
  higgs_stt_context& c = *ctx;
  core_kv_cache::Cache& kv = c.core.kv;
  // Has to be worked out before grow, which may replace the cache and would make every call look
  // as if nothing had changed.
  const bool had = kv.k != nullptr && kv.max_ctx >= max_ctx;
  if (!core_llm::grow(kv, c.core.model(), kTag, c.core.main.get(), c.core.cpu_or_main(), max_ctx)) return false;
  if (!had && c.params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(kv.k) + ggml_nbytes(kv.v);
    std::fprintf(stderr, "higgs_stt: kv cache %d MiB (head_dim=%u max_ctx=%d n_kv=%u n_layers=%u)\n",
                 static_cast<int>(bytes >> 20), c.l_head_dim, kv.max_ctx, c.l_n_kv_heads, c.l_n_layers);
  }
  return true;
}

// Feeds n_tokens embedding rows to the decoder, with n_past telling how many positions the cache
// already holds. The result is one row of nv values, whatever n_tokens is, which is why the row
// count is fixed at 1.
float* higgs_stt_run_llm_kv(higgs_stt_context* ctx, const float* embeddings, int32_t n_tokens,
                                       int32_t n_past, int32_t* out_n_rows, int32_t* out_n_vocab) {
  if (ctx == nullptr) return nullptr;
  int32_t nv = 0;
  float* out = core_llm::step(ctx->core.model(), ctx->core.runner(), ctx->core.kv, embeddings, n_tokens, n_past, &nv);
  if (out == nullptr) return nullptr;
  if (out_n_rows != nullptr) *out_n_rows = 1;
  if (out_n_vocab != nullptr) *out_n_vocab = nv;
  return out;
}

// Encodes the audio, builds a chat prompt with one audio token for each encoder row, decodes
// greedily and tidies the text. Null means a failure, while audio too short to encode gives an
// empty string.
char* higgs_stt_transcribe(higgs_stt_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  higgs_stt_context& c = *ctx;
  using Floats = std::unique_ptr<float, decltype(&std::free)>;
  int32_t n_rows = 0, dim = 0;
  Floats audio(higgs_stt_encode_audio(ctx, pcm, n_samples, &n_rows, &dim), &std::free);
  if (audio == nullptr) {
    // No chunk long enough is an empty transcript; a chunk that failed is a failure.
    const int64_t minimum = 16 * static_cast<int64_t>(c.hop_length);
    bool any = false;
    for (int64_t s = 0; s < n_samples && !any; s += c.chunk_samples()) {
      any = std::min<int64_t>(c.chunk_samples(), n_samples - s) >= minimum;
    }
    return any ? nullptr : copy_text("");
  }
  // The template's control tokens as ids; the caller's instruction as text.
  std::vector<int32_t> prompt;
  auto text = [&](const std::string& s) { core_llm::encode_plain(c.core.map, c.core.merges, s, prompt); };
  // The finished order is: user turn, instruction, audio start, one audio token per row, audio
  // end, end of turn, and the opening of the assistant's turn, where the answer continues.
  prompt.push_back(static_cast<int32_t>(c.im_start));
  text("user\n");
  text(c.instruction.empty() ? kDefaultInstruction : c.instruction);
  prompt.push_back(static_cast<int32_t>(c.audio_bos));
  std::vector<size_t> slots(static_cast<size_t>(n_rows));
  // Taken before the audio tokens are inserted, so prompt.size() is still the index of the first
  // of them. With 20 ids so far and 50 rows, the slots are 20 to 69, and slot i belongs to audio
  // row i.
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = prompt.size() + i;
  prompt.insert(prompt.end(), static_cast<size_t>(n_rows), static_cast<int32_t>(c.audio_in));
  prompt.push_back(static_cast<int32_t>(c.audio_eos));
  prompt.push_back(static_cast<int32_t>(c.im_end));
  text("\n");
  prompt.push_back(static_cast<int32_t>(c.im_start));
  text("assistant\n");
  // The answer ends at the end of the turn or at padding; a pass that fails
  // fails the call.
  core_audio_llm::Greedy g;
  g.budget = c.max_new_tokens >= 1 ? c.max_new_tokens : 1024;
  g.eos = static_cast<int32_t>(c.im_end);
  g.eos2 = static_cast<int32_t>(c.pad);
  g.strict_finite = true;
  g.tag = kTag;
  bool broke = false;
  g.broke = &broke;
  core_audio_llm::Prompted p{prompt, slots, audio.get()};
  // The cache is sized through the same entry point outside callers use, so a growth here is
  // reported in the same way.
  p.reserve = [ctx](int32_t n) { return higgs_stt_kv_init(ctx, n); };
  core_audio_llm::AnswerStep failed = core_audio_llm::AnswerStep::kNone;
  const std::vector<int32_t> out = core_audio_llm::answer(c.core, c.core.model(), c.core.runner(), p, g, 0, failed);
  // Both signals are tested: the step that failed, and the flag set through g.broke. Either one
  // discards the tokens gathered so far instead of returning part of an answer.
  if (failed != core_audio_llm::AnswerStep::kNone || broke) return nullptr;
  std::string s = core_bpe::detokenize(c.core.vocab, out.data(), out.size());
  bool debug = orvikasr::orvikasr_env::value("ORVIKASR_HIGGS_DEBUG") != nullptr;
  // The older name is looked at only when the newer one is unset. For both, being set is enough,
  // whatever the value.
  if (!debug && orvikasr::orvikasr_env::value("HIGGS_DEBUG") != nullptr) {
    orvikasr::orvikasr_env::warn_deprecated("HIGGS_DEBUG", "ORVIKASR_HIGGS_DEBUG");
    debug = true;
  }
  if (debug) {
    std::fprintf(stderr, "[higgs] raw %zu tokens, raw text:\n>>>%s<<<\n", out.size(), s.c_str());
  }
  // Removes the first think block with its tags; 8 is the length of "</think>". In
  // "<think>a</think> hi" the close is at 8, so 16 characters go and " hi" is left. Without a
  // closing tag the text stays as it is.
  const size_t think = s.find("<think>");
  if (think != std::string::npos) {
    const size_t close = s.find("</think>", think);
    if (close != std::string::npos) s.erase(think, close + 8 - think);
  }
  // Trimming comes after the removal above, which can leave blanks at the front, and before the
  // loop filter, which then sees the bare words.
  return copy_text(core_loopfix::remove_word_loops(trim(s), 16));
}

}  // extern "C"

}  // namespace orvikasr::higgs_stt_detail
