// MOSS transcription: load, audio encoder and adapter, and greedy decoding
// on the shared decoder step.
#include "families/moss_transcribe/moss_transcribe.h"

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
#include "core/blocks/audio_stream_lm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

// The family's helpers and its C entry points share a namespace of their
// own, so that the file compiles in a unity batch with its neighbours.
namespace orvikasr::moss_transcribe_detail {
namespace {
// Gives the shared helpers the prefix that the header promises for messages. Several fprintf calls
// below spell the same prefix out as a literal, so a change has to be made in both places.
constexpr const char* kTag = "moss_transcribe";

// The stage timing switch, kept for the process.
bool mt_bench_on() {
  // Evaluated on the first call only, so setting the environment variable later in the process has
  // no effect.
  static const bool on =
      orvikasr::core_audio_llm::bench_switch("ORVIKASR_MOSS_TRANSCRIBE_BENCH", "MOSS_TRANSCRIBE_BENCH");
  return on;
}
}  // namespace
}  // namespace orvikasr::moss_transcribe_detail

// The MOSS audio model's keys (core_audio_stream_lm::AudioModelKeys) and the
// decoder's (core_audio_llm::LlmKeys), with this family's defaults.
struct moss_transcribe_context : orvikasr::core_audio_stream_lm::AudioModelKeys, orvikasr::core_audio_llm::LlmKeys {
  // The LlmKeys values are positional and must follow the field order of that struct. output_dim
  // is inherited, so it cannot stand in the initialiser list and is assigned in the body.
  moss_transcribe_context() : LlmKeys{28, 2048, 16, 8, 128, 6144, 151936, 40960, 1000000.0f, 1e-6f} {
    output_dim = 2048;
  }

  moss_transcribe_context_params params{};
  std::string path;
  // Half a chunk, in mel frames: the encoder cuts its input into pieces of 2 * n_window, so 50
  // gives chunks of 100 frames.
  uint32_t n_window = 50;
  // Together with n_window this sets how many encoder tokens form one attention block. It does not
  // affect the chunk length.
  uint32_t n_window_infer = 800;
  // Opens both the user turn and the assistant turn of the prompt.
  uint32_t start_id = 151644;
  int32_t max_new_tokens = 512;
  // Replaced in init by the outcome of the two environment switches; the encoder graph reads it on
  // each run.
  bool encoder_flash_attn = true;

  // The tensor pointers from here on are borrowed from the model that core loads. They stay null
  // until init binds them, and nothing in this struct frees them.
  ggml_tensor* conv_w[3] = {};
  ggml_tensor* conv_b[3] = {};
  ggml_tensor* conv_out = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  orvikasr::core_audio_llm::Gated adapter;
  std::vector<orvikasr::core_audio_encoder::Layer> enc;
  // Sinusoidal positions, max_source_pos rows of d_model floats, computed in init rather than read
  // from the model file. The encoder uploads only the rows that one chunk needs.
  std::vector<float> pos_table;

  orvikasr::core_audio_llm::Core core;
};

namespace orvikasr::moss_transcribe_detail {
namespace {

using namespace orvikasr;

// Names go by position, weight before bias, and the position selects the slot of the layer that is
// filled. Reordering entries would bind a tensor to the wrong role.
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn.q.weight",  "attn.q.bias", "attn.k.weight",   "attn.k.bias",
    "attn.v.weight",    "attn.v.bias",    "attn.o.weight",  "attn.o.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn.fc1.weight",   "ffn.fc1.bias",   "ffn.fc2.weight", "ffn.fc2.bias"};
// Runs parallel to kLlmNormsOptional: entries 5 and 6 here, the Q and K norms, are the two marked
// true there. Both arrays have to change together.
const char* const kLlmSuffixes[11] = {"attn_norm.weight", "attn.q.weight",      "attn.k.weight",      "attn.v.weight",
                                      "attn.o.weight",    "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight",
                                      "ffn.gate.weight",  "ffn.up.weight",      "ffn.down.weight"};
// The Q and K norms may be absent.
constexpr bool kLlmNormsOptional[11] = {false, false, false, false, false, true, true, false, false, false, false};

// The fixed pieces written over the token list.
const std::vector<std::pair<int32_t, const char*>> kSpecials = {{151643, "<|endoftext|>"},
                                                                 {151644, "<|im_start|>"},
                                                                 {151645, "<|im_end|>"},
                                                                 {151669, "<|audio_bos|>"},
                                                                 {151670, "<|audio_eos|>"}};

using Ctx = moss_transcribe_context;
using core_keys::ints;

// The keys, and the values the graphs size themselves by (checked before
// anything is bound): the MOSS audio model's, the decoder's, and this
// family's chunking and start of turn.
const core_audio_stream_lm::AudioModelTables& model_tables() {
  static const core_audio_stream_lm::AudioModelTables tables = core_audio_stream_lm::audio_model_tables(kTag);
  return tables;
}

const std::vector<core_keys::Key<Ctx>>& key_table() {
  // The lower bound of 1 matters beyond taste: the encoder divides by 2 * n_window. The upper
  // bound of 16384 limits a chunk to 32768 frames, or 4096 tokens.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"moss_transcribe.enc.n_window", &Ctx::n_window, ints<Ctx>(1, 1u << 14)},
      {"moss_transcribe.enc.n_window_infer", &Ctx::n_window_infer},
      {"moss_transcribe.start_token_id", &Ctx::start_id},
  };
  return keys;
}

void read_keys(moss_transcribe_context& c, const gguf_context* g) {
  // The context is passed twice because it derives from both key structs, and each argument fills
  // one of them.
  model_tables().read(g, c, c);
  core_keys::read(g, key_table(), c);
}

// What the ranges cannot say: whole heads, and a chunk's tokens within the
// position table.
bool check_keys(const moss_transcribe_context& c) {
  bool ok = model_tables().check(c, c, kTag);
  // The check stands before "&& ok" so that it still runs, and reports its own keys, when the
  // model tables have already failed.
  ok = core_keys::check(key_table(), c, kTag) && ok;
  // Tokens of a full chunk, the frame count divided by 8 and rounded up: n_window = 50 gives (100
  // - 1) / 8 + 1 = 13. The encoder computes the same value as its own cap and uploads that many
  // position rows, so a shorter table would be read past its end. With n_window = 0 the
  // subtraction would wrap, but ok is then already false and the result goes unused.
  const uint64_t cap = (2ull * c.n_window - 1) / 8 + 1;
  if (ok && c.max_source_pos < cap) {
    std::fprintf(stderr, "%s: moss_transcribe.enc.max_source_positions = %u is below the %llu tokens of a chunk\n",
                 kTag, c.max_source_pos, static_cast<unsigned long long>(cap));
    ok = false;
  }
  return ok;
}

// Every tensor the graphs use, against the widths the keys give.
bool check_audio(const moss_transcribe_context& c) {
  using core_gguf::TensorUse;
  const char* t = kTag;
  const auto d = static_cast<int64_t>(c.d_model);
  bool ok = core_audio_llm::check_conv2d_stem(c.conv_w, c.conv_b, c.conv_out, c.n_mels, c.stem_channels, d, t);
  // Calls joined with "&& ok" at the end run even after an earlier failure, so one open can report
  // several bad tensors.
  ok = core_audio_llm::need(c.ln_post_w, {d}, TensorUse::kElementwise, t) &&
       core_audio_llm::need(c.ln_post_b, {d}, TensorUse::kElementwise, t) && ok;
  // Has to come before the next line, which reads a dimension through proj1_w.
  if (!ok || c.proj1_w == nullptr || c.proj2_w == nullptr) return false;
  // The inner width of the projection is not a key. It is taken from the first matrix, and the
  // bias and the second matrix must then agree with it.
  const int64_t P = c.proj1_w->ne[1];
  ok = core_audio_llm::need(c.proj1_w, {d, P}, TensorUse::kMatrix, t) &&
       core_audio_llm::need(c.proj1_b, {P}, TensorUse::kElementwise, t);
  ok = core_audio_llm::need(c.proj2_w, {P, c.output_dim}, TensorUse::kMatrix, t) &&
       core_audio_llm::need(c.proj2_b, {c.output_dim}, TensorUse::kElementwise, t) && ok;
  if (!core_audio_llm::check_encoder(c.enc, d, t) || !ok) return false;
  // The adapter is what joins the two halves: it must take rows of the encoder's output width and
  // give rows of the decoder's hidden width.
  return core_audio_llm::check_gated(c.adapter, c.output_dim, c.llm_hidden, t);
}

// Deleting null does nothing, so moss_transcribe_free accepts a null context.
void free_ctx(moss_transcribe_context* c) { delete c; }

moss_transcribe_context* init(const char* path, moss_transcribe_context_params params) {
  // The unique_ptr owns the half-built context, so each early return below also releases what has
  // been opened or loaded so far.
  auto owner = std::make_unique<moss_transcribe_context>();
  moss_transcribe_context& c = *owner;
  c.params = params;
  c.path = path;
  if (!c.core.open(kTag, params.n_threads, params.use_gpu, "ORVIKASR_MOSS_TRANSCRIBE_FORCE_CPU")) return nullptr;
  c.core.alloc_failed = "llm alloc failed";
  c.core.compute_failed = "llm compute failed";
  c.encoder_flash_attn =
      c.core.encoder_flash("ORVIKASR_MOSS_TRANSCRIBE_ENC_FLASH", "ORVIKASR_MOSS_TRANSCRIBE_ENC_MANUAL", true);
  // The keys are read and checked through callbacks during the load, so the layer counts used for
  // binding further down have already passed check_keys.
  if (!c.core.load(path, false, [&](const gguf_context* g) { read_keys(c, g); }, [&] { return check_keys(c); },
                   kSpecials)) {
    return nullptr;
  }
  core_frame::Binder b = c.core.binder();
  core_audio_stream_lm::bind_conv2d_stem(b, c.conv_w, c.conv_b);
  c.conv_out = b.req("enc.conv_out.weight");
  c.ln_post_w = b.req("enc.ln_post.weight");
  c.ln_post_b = b.req("enc.ln_post.bias");
  c.proj1_w = b.req("enc.proj1.weight");
  c.proj1_b = b.req("enc.proj1.bias");
  c.proj2_w = b.req("enc.proj2.weight");
  c.proj2_b = b.req("enc.proj2.bias");
  core_audio_llm::bind_encoder(b, c.enc, c.enc_layers, "enc.blk.", kEncSuffixes);
  c.adapter = core_audio_llm::bind_gated(b, "adapter.");
  c.core.bind_llm(b, "llm.embed.weight", "llm.final_norm.weight", "llm.lm_head.weight", c.llm_layers, "llm.blk.",
                  kLlmSuffixes, kLlmNormsOptional);
  // The test for missing tensors is made once, after all the binds, and it comes first so that
  // shapes are looked at only when each required tensor is there.
  if (b.missing || !check_audio(c)) return nullptr;
  c.core.set_shape(c);
  // Lists each id that transcribe_body writes into the prompt apart from the placeholder 0, to be
  // checked against the vocabulary. A fixed id added to the prompt belongs here as well.
  if (!core_audio_llm::check_llm(c.core.model(), kTag, c.vocab_size,
                                 {{"moss_transcribe.start_token_id", c.start_id},
                                  {"moss_transcribe.eos_token_id", c.eos_id},
                                  {"moss_transcribe.audio_start_id", c.audio_start_id},
                                  {"moss_transcribe.audio_end_id", c.audio_end_id},
                                  {"the piece \"user\" (872)", 872},
                                  {"the line break (198)", 198},
                                  {"the piece \"assistant\" (77091)", 77091}})) {
    return nullptr;
  }
  // check_keys has made sure that this table holds at least the rows of one full chunk.
  c.pos_table = core_audio_encoder::sinusoids(c.max_source_pos, c.d_model);
  std::fprintf(stderr,
               "moss_transcribe: loaded %u enc layers (d=%u, out=%u), adapter (hidden=%u), %u LLM layers (d=%u), "
               "vocab=%u\n",
               c.enc_layers, c.d_model, c.output_dim, c.adapter_hidden, c.llm_layers, c.llm_hidden, c.vocab_size);
  // The scheduler gets the same node limit as the encoder graph, so a larger graph needs the
  // shared constant raised, not just one of the two uses.
  if (!c.core.make_sched(core_audio_llm::kGraphNodes)) return nullptr;
  // The importance-matrix tool sees this family's graphs (it does nothing
  // unless its switches are set).
  orvikasr_imatrix_install(c.core.sched.get());
  // Ownership passes to the caller here, and moss_transcribe_free ends it.
  return owner.release();
}

// Developer dumps named by a switch (or its legacy name): raw float32
// values, written only to a regular file (a symbolic link is never
// followed), each write told by `line` (followed by " to <path>" with
// `with_path`).
void dump(const char* name, const char* legacy, const float* data, size_t n, const std::string& line,
          bool with_path) {
  const char* path = orvikasr_env::value(name);
  if (path == nullptr || path[0] == '\0') {
    // The legacy name is consulted only when the new one is unset or empty, so the deprecation
    // warning appears only when the old name really takes effect.
    path = orvikasr_env::value(legacy);
    if (path != nullptr && path[0] != '\0') orvikasr_env::warn_deprecated(legacy, name);
  }
  if (path == nullptr || path[0] == '\0') return;
  // Each write replaces the file, so after several transcriptions it holds the values of the last
  // one only.
  std::FILE* f = core_dev_dump::open(path, core_dev_dump::Mode::kTruncate);
  if (f == nullptr) return;
  std::fwrite(data, sizeof(float), n, f);
  std::fclose(f);
  if (with_path) {
    std::fprintf(stderr, "moss_transcribe: %s to %s\n", line.c_str(), path);
  } else {
    std::fprintf(stderr, "moss_transcribe: %s\n", line.c_str());
  }
}

bool dump_asked(const char* name, const char* legacy) {
  // Lets the encoder skip fetching a tensor from the backend that nobody wants. Unlike dump it
  // gives no deprecation warning, which leaves dump to give it once per write.
  const char* a = orvikasr_env::value(name);
  const char* b = orvikasr_env::value(legacy);
  return (a != nullptr && a[0] != '\0') || (b != nullptr && b[0] != '\0');
}

std::string dims(const char* what, int a, int b) {
  // For example, dims("mel", 128, 300) gives "dumped mel (128,300)".
  return std::string("dumped ") + what + " (" + std::to_string(a) + "," + std::to_string(b) + ")";
}

// The stages of one transcription, after the argument check.
char* transcribe_body(moss_transcribe_context& c, const float* samples, int32_t n_samples, int32_t v,
                      const core_audio_llm::Stages& stages) {
  // Samples become log-mel bands, then N encoder rows, then N rows of the decoder's width, which
  // replace the placeholder embeddings in a chat-style prompt before greedy decoding. The stages
  // go through the exported functions, so their argument checks and dumps apply here too.
  moss_transcribe_context* ctx = &c;
  // Features, encoder and adapter, each freeing what the next one has read.
  int32_t n_mels = 0, T = 0, N = 0, dim = 0, n_ad = 0;
  float* mel =
      stages.run("mel", true, [&] { return moss_transcribe_compute_mel(ctx, samples, n_samples, &n_mels, &T); });
  if (mel == nullptr) return nullptr;
  float* enc = stages.run("encoder", true, [&] { return moss_transcribe_run_encoder(ctx, mel, n_mels, T, &N, &dim); });
  // Freed before the result is tested, so the mel buffer is released when the encoder fails as
  // well. The encoder output is treated the same way after the adapter.
  std::free(mel);
  if (enc == nullptr) return nullptr;
  if (v >= 1) std::fprintf(stderr, "moss_transcribe: encoder %d frames × %d dims\n", N, dim);
  float* ad =
      stages.run("adapter", false, [&] { return moss_transcribe_run_adapter(ctx, enc, N, dim, &n_ad, nullptr); });
  std::free(enc);
  if (ad == nullptr) return nullptr;

  // Four ids come before the audio and six after it, so N = 38 rows make a prompt of 48 tokens.
  // The eos id also closes the user turn, and the last three ids open the assistant turn that the
  // model continues.
  std::vector<int32_t> prompt = {static_cast<int32_t>(c.start_id), 872, 198, static_cast<int32_t>(c.audio_start_id)};
  prompt.insert(prompt.end(), static_cast<size_t>(N), 0);
  for (int32_t id : {static_cast<int32_t>(c.audio_end_id), static_cast<int32_t>(c.eos_id), 198,
                     static_cast<int32_t>(c.start_id), 77091, 198}) {
    prompt.push_back(id);
  }
  const auto n_prompt = static_cast<int32_t>(prompt.size());
  if (v >= 1) {
    std::fprintf(stderr, "moss_transcribe: %d mel frames, %d enc tokens, %d prompt tokens\n", T, N, n_prompt);
    std::fprintf(stderr, "moss_transcribe: prompt first6:");
    // With at least two audio rows this shows the four leading ids followed by two placeholder
    // zeros.
    for (int32_t i = 0; i < 6 && i < n_prompt; ++i) std::fprintf(stderr, " %d", prompt[static_cast<size_t>(i)]);
    std::fprintf(stderr, " ... last3:");
    for (int32_t i = std::max(0, n_prompt - 3); i < n_prompt; ++i) {
      std::fprintf(stderr, " %d", prompt[static_cast<size_t>(i)]);
    }
    std::fprintf(stderr, "\n");
  }
  // The placeholders (the N positions holding id 0 after the audio start)
  // receive the adapter rows in order.
  const std::vector<size_t> slots = core_audio_llm::placeholder_slots(prompt, 0, 4, static_cast<size_t>(n_ad));
  // Steps 0 to 4 are told at verbosity 1, with the first 120 bytes of the
  // text.
  const auto eos = static_cast<int32_t>(c.eos_id);
  const core_audio_llm::Greedy gr{c.max_new_tokens >= 1 ? c.max_new_tokens : 512, eos, 0, v, 5, 1, kTag};
  // The adapter rows are handed over by pointer and must outlive this call, so they are freed only
  // afterwards, whether or not a text came back.
  char* text = core_audio_llm::transcript(c.core, {prompt, slots, ad}, gr, static_cast<int32_t>(c.vocab_size), 120,
                                          "ORVIKASR_MOSS_TRANSCRIBE_NO_LOOPFIX");
  std::free(ad);
  return text;
}

}  // namespace

extern "C" {

moss_transcribe_context_params moss_transcribe_context_default_params(void) {
  return core_audio_llm::default_params<moss_transcribe_context_params>();
}

moss_transcribe_context* moss_transcribe_init_from_file(const char* path, moss_transcribe_context_params params) {
  return core_audio_llm::open(path, params, init, kTag, false);
}

float* moss_transcribe_compute_mel(moss_transcribe_context* ctx, const float* samples, int32_t n_samples,
                                   int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr) return nullptr;
  // A local count lets the dump below work when the caller passes no out_n_frames, and leaves the
  // caller's variable alone on failure.
  int32_t T = 0;
  float* out =
      core_audio_stream_lm::log_mel_out(samples, n_samples, ctx->n_mels, ctx->params.n_threads, out_n_mels, &T);
  if (out == nullptr) return nullptr;
  if (out_n_frames != nullptr) *out_n_frames = T;
  dump("ORVIKASR_MOSS_TRANSCRIBE_MEL_DUMP", "MOSS_TRANSCRIBE_MEL_DUMP", out, static_cast<size_t>(ctx->n_mels) * T,
       dims("mel", static_cast<int>(ctx->n_mels), T), true);
  return out;
}

void moss_transcribe_free(moss_transcribe_context* ctx) { free_ctx(ctx); }

void moss_transcribe_set_max_new_tokens(moss_transcribe_context* ctx, int32_t n) { core_audio_llm::set_budget(ctx, n); }

// Cuts the mel into chunks of equal length, runs them through the convolution stem as one batch,
// drops the tokens that come from padding, and joins the rest into one sequence for the
// transformer layers. Chunks share information only in those layers, where the mask limits
// attention to blocks.
static float* moss_transcribe_run_encoder_impl(moss_transcribe_context* ctx, const float* mel, int32_t n_mels,
                                               int32_t n_frames, int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  moss_transcribe_context& c = *ctx;
  if (n_mels != static_cast<int32_t>(c.n_mels)) {
    std::fprintf(stderr, "moss_transcribe: %d mel bands given, the model takes %u\n", n_mels, c.n_mels);
    return nullptr;
  }
  const int64_t L = 2 * static_cast<int64_t>(c.n_window);
  // Slots reserved per chunk, padding included. It must match the stem's output length, because
  // the position input and the reshape below are sized by it.
  const int64_t cap = (L - 1) / 8 + 1;
  // Rounds up: 250 frames with L = 100 give (250 + 99) / 100 = 3 chunks, the last holding 50 real
  // frames.
  const int64_t K = std::max<int64_t>(1, (n_frames + L - 1) / L);
  // Zero filling is what pads the last chunk, since the loop copies only its real frames.
  std::vector<float> batched(static_cast<size_t>(K * n_mels * L), 0.0f);
  std::vector<int32_t> keep;
  for (int64_t j = 0; j < K; ++j) {
    const int64_t len = std::min<int64_t>(L, n_frames - j * L);
    for (int64_t m = 0; m < n_mels; ++m) {
      // The input holds all frames of one band together, while the batch holds L frames per band
      // within each chunk. With 250 frames, 128 bands and L = 100, chunk 2 of band 1 is copied
      // from offset 250 + 200 = 450 to (2 * 128 + 1) * 100 = 25700.
      std::memcpy(&batched[static_cast<size_t>((j * n_mels + m) * L)], mel + m * n_frames + j * L,
                  sizeof(float) * static_cast<size_t>(len));
    }
    // Records where the real tokens sit among the K * cap slots. With cap = 13 the tokens of chunk
    // 2 start at index 26.
    for (int64_t t = 0; t < core_audio_stream_lm::chunk_tokens(len, L); ++t)
      keep.push_back(static_cast<int32_t>(j * cap + t));
  }
  const auto N = static_cast<int64_t>(keep.size());
  const int64_t W = core_audio_stream_lm::block_tokens(c.n_window, c.n_window_infer);
  // When one block already covers the whole sequence the mask would forbid nothing, so it is left
  // out, which also saves N * N floats.
  const bool masked = W >= 1 && W < N;
  const std::vector<float> mask = masked ? core_audio_stream_lm::block_mask(N, W) : std::vector<float>();

  ggml_context_ptr owner = c.core.graph_context();
  ggml_context* g = owner.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, core_audio_llm::kGraphNodes, false);
  // ggml lists the fastest-moving dimension first, so this shape matches the layout of batched:
  // frames, then bands, then chunks.
  ggml_tensor* in_mel = ggml_new_tensor_4d(g, GGML_TYPE_F32, L, n_mels, 1, K);
  ggml_set_name(in_mel, "mel_input");
  ggml_set_input(in_mel);
  ggml_tensor* in_pe = ggml_new_tensor_3d(g, GGML_TYPE_F32, c.d_model, cap, 1);
  ggml_set_input(in_pe);
  ggml_tensor* in_keep = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_input(in_keep);
  ggml_tensor* in_mask = nullptr;
  if (masked) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, N, N);
    ggml_set_name(in_mask, "attn_mask");
    ggml_set_input(in_mask);
  }
  ggml_tensor* x = core_audio_encoder::conv2d_stem(g, in_mel, c.conv_w, c.conv_b, c.conv_out, nullptr);
  // The position input has a single entry in its chunk dimension and is broadcast, so positions
  // start again from row 0 in each chunk.
  x = ggml_add(g, x, in_pe);
  // The reshape needs contiguous data, hence the ggml_cont. It lines the chunks up as cap * K
  // rows, from which in_keep picks the real ones in time order.
  x = ggml_get_rows(g, ggml_reshape_2d(g, ggml_cont(g, x), c.d_model, cap * K), in_keep);
  core_audio_encoder::Options eo;
  eo.head_dim = c.d_model / c.enc_heads;
  eo.n_heads = c.enc_heads;
  eo.eps = c.enc_eps;
  eo.mask = in_mask;
  eo.attention =
      c.encoder_flash_attn ? core_audio_encoder::Attention::kFlash : core_audio_encoder::Attention::kExplicit;
  ggml_tensor* layer0 = nullptr;
  eo.after_layer = [&](uint32_t i, ggml_tensor* t) {
    // Runs while the graph is being built, so it catches the tensor handle of the first layer and
    // not yet any values.
    if (i == 0) layer0 = t;
  };
  x = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  // Marked as an output so that its memory is not reused by later nodes before it can be read. It
  // is part of the graph whether or not a dump is asked for, so the switch does not change what is
  // computed.
  if (layer0 != nullptr) {
    layer0 = ggml_cont(g, layer0);
    ggml_set_name(layer0, "enc_layer_0");
    ggml_set_output(layer0);
    ggml_build_forward_expand(gf, layer0);
  }
  x = core_audio_encoder::head(g, x, c.ln_post_w, c.ln_post_b, c.proj1_w, c.proj1_b, c.proj2_w, c.proj2_b, c.enc_eps);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // The inputs are filled in a callback because graph tensors have no backend memory until the
  // graph has been allocated.
  const bool ok = c.core.compute(
      gf,
      [&] {
        ggml_backend_tensor_set(in_mel, batched.data(), 0, batched.size() * sizeof(float));
        // Copies only the first cap rows of the table, which is the reason for the lower limit on
        // max_source_pos in check_keys.
        ggml_backend_tensor_set(in_pe, c.pos_table.data(), 0, sizeof(float) * c.d_model * cap);
        ggml_backend_tensor_set(in_keep, keep.data(), 0, keep.size() * sizeof(int32_t));
        if (in_mask != nullptr) ggml_backend_tensor_set(in_mask, mask.data(), 0, mask.size() * sizeof(float));
      },
      "encoder xf");
  if (!ok) return nullptr;
  // The values are copied into a buffer of the caller's own, because the graph's context ends with
  // this function.
  float* out = core_audio_llm::copy_floats_out(x, static_cast<size_t>(N) * c.output_dim);
  if (out == nullptr) return nullptr;
  if (layer0 != nullptr && dump_asked("ORVIKASR_MOSS_TRANSCRIBE_L0_DUMP", "MOSS_TRANSCRIBE_L0_DUMP")) {
    std::vector<float> v(static_cast<size_t>(N) * c.d_model);
    ggml_backend_tensor_get(layer0, v.data(), 0, v.size() * sizeof(float));
    dump("ORVIKASR_MOSS_TRANSCRIBE_L0_DUMP", "MOSS_TRANSCRIBE_L0_DUMP", v.data(), v.size(),
         dims("enc_layer_0", static_cast<int>(c.d_model), static_cast<int>(N)), false);
  }
  dump("ORVIKASR_MOSS_TRANSCRIBE_ENC_DUMP", "MOSS_TRANSCRIBE_ENC_DUMP", out, static_cast<size_t>(N) * c.output_dim,
       dims("encoder_output", static_cast<int>(c.output_dim), static_cast<int>(N)) + " win=" + std::to_string(W),
       false);
  // Both counts are written only once nothing can fail any more, so a null return leaves the
  // caller's variables as they were.
  if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(N);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(c.output_dim);
  return out;
}

float* moss_transcribe_run_adapter(moss_transcribe_context* ctx, const float* enc, int32_t n, int32_t dim,
                                   int32_t* out_n, int32_t* out_width) {
  if (ctx == nullptr || enc == nullptr || n < 1) return nullptr;
  moss_transcribe_context& c = *ctx;
  // The input is read as n rows of dim floats, so a wrong width has to be refused before the graph
  // is built.
  if (dim != static_cast<int32_t>(c.output_dim)) {
    std::fprintf(stderr, "moss_transcribe: adapter input of width %d, the model takes %u\n", dim, c.output_dim);
    return nullptr;
  }
  // Each row is mapped on its own, so n rows go in and n come out, with only the width changing
  // from output_dim to llm_hidden.
  float* out = c.core.rows_pass(
      enc, dim, n, static_cast<size_t>(n) * c.llm_hidden, {"enc_output_in", "adapter_output"},
      [&](ggml_context* g, ggml_tensor* in) {
        return core_audio_llm::gated_mlp(g, c.adapter.gate, c.adapter.up, c.adapter.down, in);
      },
      "adapter");
  if (out != nullptr) {
    if (out_n != nullptr) *out_n = n;
    if (out_width != nullptr) *out_width = static_cast<int32_t>(c.llm_hidden);
  }
  return out;
}

int moss_transcribe_kv_init(moss_transcribe_context* ctx, int32_t max_ctx) {
  return core_audio_llm::kv_init(ctx, max_ctx);
}

float* moss_transcribe_embed_tokens(moss_transcribe_context* ctx, const int32_t* ids, int32_t n) {
  return core_audio_llm::embed_tokens(ctx, ids, n);
}

float* moss_transcribe_run_llm_kv(moss_transcribe_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                        int32_t* out_rows, int32_t* out_vocab) {
  return core_audio_llm::run_llm_kv(ctx, embeddings, n, n_past, out_rows, out_vocab);
}



float* moss_transcribe_run_encoder(moss_transcribe_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                   int32_t* out_n_tokens, int32_t* out_dim) {
  // The work sits in a separate function so that each allocation that grows with the frame count,
  // such as the padded batch and the mask, happens inside guarded.
  return core_audio_llm::guarded(kTag, n_frames, "mel frames", [&] {
    return moss_transcribe_run_encoder_impl(ctx, mel, n_mels, n_frames, out_n_tokens, out_dim);
  });
}

char* moss_transcribe_transcribe(moss_transcribe_context* ctx, const float* samples, int32_t n_samples) {
  const core_audio_llm::Stages stages{mt_bench_on, "moss_transcribe_bench", kTag};
  // The lambda works on the reference it is handed, so ctx is never dereferenced here. It captures
  // locals by reference, which holds because it is used only during this call.
  return core_audio_llm::transcription(ctx, samples, n_samples, stages, [&](moss_transcribe_context& c, int32_t v) {
    return transcribe_body(c, samples, n_samples, v, stages);
  });
}

}  // extern "C"

}  // namespace orvikasr::moss_transcribe_detail
