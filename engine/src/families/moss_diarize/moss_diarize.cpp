// MOSS diarisation: load, windowed audio encoder and adaptor, the prompt
// with its time markers, and greedy decoding on the shared decoder step.
#include "families/moss_diarize/moss_diarize.h"

#include <algorithm>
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
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

// The family's helpers and its C entry points share a namespace of their
// own, so that the file compiles in a unity batch with its neighbours.
namespace orvikasr::moss_diarize_detail {
namespace {
constexpr const char* kTag = "moss_diarize";
// Shared by the encoder's layers, its closing norm and the adaptor's norm. The decoder has its own
// epsilon among its keys (default 1e-6).
constexpr float kEncEps = 1e-5f;
// One mel frame per 160 samples. Each encoder graph is built for exactly this length, so a mel of
// another length is padded or cut before it reaches encode_window.
constexpr int64_t kWindowFrames = orvikasr::core_audio_stream_lm::kWindowSamples / 160;

// The stage timing switch, kept for the process.
bool md_bench_on() {
  static const bool on = orvikasr::core_audio_llm::bench_switch("ORVIKASR_MOSS_DIARIZE_BENCH", "MOSS_DIARIZE_BENCH");
  return on;
}

// The built-in instruction: transcribe the audio, each segment opening with
// its start timestamp and speaker number and closing with its end timestamp.
constexpr const char* kInstruction =
    "请将音频转写为文本，每一段需以起始时间戳和说话人编号（[S01]、[S02]、[S03]…）开头，正文为对应的语音内容，"
    "并在段末标注结束时间戳，以清晰标明该段语音范围。";
}  // namespace
}  // namespace orvikasr::moss_diarize_detail

// The decoder's keys (core_audio_llm::LlmKeys) with this family's defaults.
struct moss_diarize_context : orvikasr::core_audio_llm::LlmKeys {
  // The values stand in the order of the suffixes in llm_key_table. The eighth, 0, is the maximum
  // position, which has no key in this family. The head width is a value of its own: 16 heads of
  // 128 make 2048, not the hidden width of 1024.
  moss_diarize_context() : LlmKeys{28, 1024, 16, 8, 128, 3072, 151936, 0, 1000000.0f, 1e-6f} {}

  moss_diarize_context_params params{};
  std::string path;
  // From here to `merge` stand defaults that read_keys replaces with the file's values.
  uint32_t enc_layers = 24;
  uint32_t d_model = 1024;
  uint32_t enc_heads = 16;
  uint32_t n_mels = 80;
  uint32_t enc_ffn = 4096;
  uint32_t enc_max_pos = 1500;
  uint32_t ad_in = 4096;
  uint32_t ad_out = 1024;
  // Marks the audio positions in the prompt; each one is later filled with an adaptor row instead
  // of a token embedding.
  uint32_t audio_token_id = 151671;
  uint32_t marker_every_s = 5;
  // Adaptor rows per second of audio, used to place the time markers. A 30 s window of 1500
  // encoder frames merged by 4 gives 375 rows, and 375 / 30 = 12.5. It has to agree with `merge`,
  // or the markers drift from the audio.
  float tokens_per_second = 12.5f;
  // How many consecutive encoder frames are joined into one adaptor row.
  uint32_t merge = 4;
  // The answer budget; transcribe_body uses 1024 when it is below 1.
  int32_t max_new_tokens = 1024;
  bool encoder_flash_attn = true;
  // The caller's instruction; empty selects kInstruction.
  std::string ask;

  // The tensor pointers below are bound by init and refer to the model loaded through `core`, so
  // they are valid only as long as it is and are not released one by one.
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* pos_embed = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  // The adaptor: two projections, then a layer norm.
  ggml_tensor* fc_w[2] = {};
  ggml_tensor* fc_b[2] = {};
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  // One entry per encoder layer, filled by bind_encoder in the slot order of kEncSuffixes.
  std::vector<orvikasr::core_audio_encoder::Layer> enc;

  // Holds what the stages share: the model, the vocabulary map and merges, and the scheduler that
  // runs each graph.
  orvikasr::core_audio_llm::Core core;
};

namespace orvikasr::moss_diarize_detail {
namespace {

using namespace orvikasr;

// Encoder layer slots in the shared layer's order; the key projection has
// no bias.
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   nullptr,
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias"};
// The order is fixed: entries 5 and 6, the Q and K norms, line up with the two true flags in
// kLlmNormsOptional, so both arrays have to change together.
const char* const kLlmSuffixes[11] = {"attn_norm.weight", "attn_q.weight", "attn_k.weight",  "attn_v.weight",
                                      "attn_o.weight",    "q_norm.weight", "k_norm.weight",  "ffn_norm.weight",
                                      "ffn_gate.weight",  "ffn_up.weight", "ffn_down.weight"};
// The Q and K norms may be absent.
constexpr bool kLlmNormsOptional[11] = {false, false, false, false, false, true, true, false, false, false, false};

// The fixed pieces written over the token list.
const std::vector<std::pair<int32_t, const char*>> kSpecials = {
    {151643, "<|endoftext|>"}, {151644, "<|im_start|>"},  {151645, "<|im_end|>"},
    {151669, "<|audio_start|>"}, {151670, "<|audio_end|>"}, {151671, "<|audio_pad|>"}};

using Ctx = moss_diarize_context;
using core_keys::floats;
using core_keys::ints;

// The keys, and the values the graphs size themselves by (checked before
// anything is bound).
const std::vector<core_keys::Key<Ctx>>& key_table() {
  // Several keys without a range are checked elsewhere: the adaptor's output width against the
  // decoder's in check_keys, the audio token id against the vocabulary in init. The lower bound of
  // 1 on the merge size keeps the adaptor's division by it valid, and the one on the head count
  // does the same for the head width.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"moss_diarize.enc.n_layers", &Ctx::enc_layers, ints<Ctx>(1, 1024)},
      {"moss_diarize.enc.d_model", &Ctx::d_model, ints<Ctx>(1, 1u << 16)},
      {"moss_diarize.enc.n_heads", &Ctx::enc_heads, core_keys::up_to<Ctx>(1, &Ctx::d_model)},
      {"moss_diarize.enc.n_mels", &Ctx::n_mels, ints<Ctx>(1, 1024)},
      {"moss_diarize.enc.ffn_dim", &Ctx::enc_ffn},
      {"moss_diarize.enc.max_pos", &Ctx::enc_max_pos},
      {"moss_diarize.adaptor.in_dim", &Ctx::ad_in},
      {"moss_diarize.adaptor.out_dim", &Ctx::ad_out},
      {"moss_diarize.audio_token_id", &Ctx::audio_token_id},
      {"moss_diarize.time_marker_every_seconds", &Ctx::marker_every_s, ints<Ctx>(0, 3600)},
      {"moss_diarize.audio_tokens_per_second", &Ctx::tokens_per_second, floats<Ctx>(0.0f, false, 1000.0f)},
      {"moss_diarize.audio_merge_size", &Ctx::merge, ints<Ctx>(1, 64)},
  };
  return keys;
}

// The decoder's keys (no maximum position).
const std::vector<core_keys::Key<core_audio_llm::LlmKeys>>& llm_key_table() {
  static const char* const suffixes[10] = {"n_layers", "dim",        "n_heads", "n_kv_heads", "head_dim",
                                           "ff_dim",   "vocab_size", nullptr,   "rope_theta", "rms_eps"};
  static const auto keys = core_audio_llm::llm_keys("moss_diarize.llm.", suffixes);
  return keys;
}

// Fills the same object twice: first the family's own fields, then its LlmKeys base. The base has
// to be named as the template argument because `c` is the derived type.
void read_keys(moss_diarize_context& c, const gguf_context* g) {
  core_keys::read(g, key_table(), c);
  core_keys::read<core_audio_llm::LlmKeys>(g, llm_key_table(), c);
}

// What the ranges cannot say: whole heads, and the adaptor's rows at the
// model's width (they are copied into the prompt).
bool check_keys(const moss_diarize_context& c) {
  // In the lines that follow, each check stands to the left of `&& ok`, so it still runs after an
  // earlier one has failed and a single attempt to open the file reports all the bad keys.
  bool ok = core_keys::check(key_table(), c, kTag);
  ok = core_keys::check<core_audio_llm::LlmKeys>(llm_key_table(), c, kTag) && ok;
  ok = core_audio_llm::whole_heads(kTag, c.d_model, c.enc_heads) && ok;
  if (c.ad_out != c.llm_hidden) {
    std::fprintf(stderr, "%s: moss_diarize.adaptor.out_dim = %u differs from moss_diarize.llm.dim = %u\n", kTag,
                 c.ad_out, c.llm_hidden);
    ok = false;
  }
  return ok;
}

// Compares the bound audio tensors with the widths from the keys before any graph uses them. It
// returns early wherever a later line would read through a pointer that may be null.
bool check_audio(const moss_diarize_context& c) {
  using core_gguf::TensorUse;
  using core_audio_llm::need;
  const char* t = kTag;
  const auto d = static_cast<int64_t>(c.d_model);
  // ggml lists the fastest-varying dimension first: kernel width, input channels, output channels.
  // With the default keys conv1 is 3 x 80 x 1024 and conv2 is 3 x 1024 x 1024.
  bool ok = need(c.conv1_w, {3, c.n_mels, d}, TensorUse::kConvKernel, t);
  ok = need(c.conv2_w, {3, d, d}, TensorUse::kConvKernel, t) && ok;
  ok = need(c.conv1_b, {d}, TensorUse::kElementwise, t) && need(c.conv2_b, {d}, TensorUse::kElementwise, t) && ok;
  ok = need(c.ln_post_w, {d}, TensorUse::kElementwise, t) && need(c.ln_post_b, {d}, TensorUse::kElementwise, t) && ok;
  if (!ok || c.pos_embed == nullptr) return false;
  // Encoder frames per window after the stem's stride of 2: 3000 mel frames give 1500.
  const int64_t U = core_audio_encoder::stride2_len(kWindowFrames);
  // A table with more than U rows is accepted, because encode_window views only the first U. A
  // shorter one would make that view run past the tensor.
  if (c.pos_embed->ne[0] != d || c.pos_embed->ne[1] < U || ggml_n_dims(c.pos_embed) > 2 ||
      !core_gguf::check_tensor_type(c.pos_embed, TensorUse::kConvKernel, t)) {
    std::fprintf(stderr, "%s: tensor 'enc.pos_embed.weight' must hold %lld rows of %lld floats\n", t,
                 static_cast<long long>(U), static_cast<long long>(d));
    return false;
  }
  // The null test on fc_w[0] has to come before its shape is read on the next line.
  if (!core_audio_llm::check_encoder(c.enc, d, t) || c.fc_w[0] == nullptr) return false;
  // The width between the two projections has no key. It is taken from the first weight, and the
  // first bias and the second weight must then agree with it.
  const int64_t X = c.fc_w[0]->ne[1];
  // The input is `merge` frames side by side, 4 * 1024 = 4096 floats with the defaults.
  ok = need(c.fc_w[0], {c.merge * d, X}, TensorUse::kMatrix, t) && need(c.fc_b[0], {X}, TensorUse::kElementwise, t);
  ok = need(c.fc_w[1], {X, c.ad_out}, TensorUse::kMatrix, t) &&
       need(c.fc_b[1], {c.ad_out}, TensorUse::kElementwise, t) && ok;
  ok = need(c.norm_w, {c.ad_out}, TensorUse::kElementwise, t) &&
       need(c.norm_b, {c.ad_out}, TensorUse::kElementwise, t) && ok;
  return ok;
}

// The steps depend on each other: the backend is opened before the scheduler is made, the keys are
// read and checked before tensors are bound by layer count, and the shapes are checked before the
// context is handed out. `owner` frees everything on each early return.
moss_diarize_context* init(const char* path, moss_diarize_context_params params) {
  auto owner = std::make_unique<moss_diarize_context>();
  moss_diarize_context& c = *owner;
  c.params = params;
  c.path = path;
  if (!c.core.open(kTag, params.n_threads, params.use_gpu, "ORVIKASR_MOSS_DIARIZE_FORCE_CPU")) return nullptr;
  c.core.alloc_failed = "llm alloc failed";
  c.core.compute_failed = "llm compute failed";
  // Settles the attention variant once for the context; encode_window reads the flag for each
  // window.
  c.encoder_flash_attn =
      c.core.encoder_flash("ORVIKASR_MOSS_DIARIZE_ENC_FLASH", "ORVIKASR_MOSS_DIARIZE_ENC_MANUAL", false);
  if (!c.core.make_sched(core_audio_llm::kGraphNodes)) return nullptr;
  // The key checks run as part of the load, since the layer counts they bound drive the binding
  // below.
  if (!c.core.load(path, true, [&](const gguf_context* g) { read_keys(c, g); }, [&] { return check_keys(c); },
                   kSpecials)) {
    return nullptr;
  }
  core_frame::Binder b = c.core.binder();
  c.conv1_w = b.req("enc.conv1.weight");
  c.conv1_b = b.req("enc.conv1.bias");
  c.conv2_w = b.req("enc.conv2.weight");
  c.conv2_b = b.req("enc.conv2.bias");
  c.pos_embed = b.req("enc.pos_embed.weight");
  c.ln_post_w = b.req("enc.ln_post.weight");
  c.ln_post_b = b.req("enc.ln_post.bias");
  core_audio_llm::bind_encoder(b, c.enc, c.enc_layers, "enc.blk.", kEncSuffixes);
  for (int i = 0; i < 2; ++i) {
    // Names in the file count from 1, so adaptor.fc1 lands in slot 0 and adaptor.fc2 in slot 1.
    const std::string fc = "adaptor.fc" + std::to_string(i + 1);
    c.fc_w[i] = b.req(fc + ".weight");
    c.fc_b[i] = b.req(fc + ".bias");
  }
  c.norm_w = b.req("adaptor.norm.weight");
  c.norm_b = b.req("adaptor.norm.bias");
  c.core.bind_llm(b, "token_embd.weight", "output_norm.weight", "output.weight", c.llm_layers, "blk.", kLlmSuffixes,
                  kLlmNormsOptional);
  // Binding goes on past a missing tensor and the flag is tested once, here. check_audio runs only
  // when nothing required is missing.
  if (b.missing || !check_audio(c)) return nullptr;
  // Hands the decoder's key values to the shared core, so it has to follow the key checks.
  c.core.set_shape(c);
  // transcribe_body writes these ids into the prompt as plain numbers, so each must lie inside the
  // vocabulary. The highest default, 151671, fits the default size of 151936. An id added to the
  // prompt by hand belongs in this list too.
  if (!core_audio_llm::check_llm(c.core.model(), kTag, c.vocab_size,
                                 {{"the start of turn (151644)", 151644},
                                  {"the end of turn (151645)", 151645},
                                  {"the audio start (151669)", 151669},
                                  {"the audio end (151670)", 151670},
                                  {"moss_diarize.audio_token_id", c.audio_token_id},
                                  {"the piece \"user\" (872)", 872},
                                  {"the line break (198)", 198},
                                  {"the piece \"assistant\" (77091)", 77091}})) {
    return nullptr;
  }
  std::fprintf(stderr,
               "moss_diarize: loaded %u enc layers (d=%u, mels=%u), adaptor (%u→%u, merge=%u), %u LLM layers (d=%u), "
               "vocab=%u\n",
               c.enc_layers, c.d_model, c.n_mels, c.ad_in, c.ad_out, c.merge, c.llm_layers, c.llm_hidden, c.vocab_size);
  // Ownership passes to the caller only here, after the last check; moss_diarize_free ends it.
  return owner.release();
}

// Convolution-stem debugging under ORVIKASR_MOSS_DIARIZE_DUMP_CONV: the
// graph is built with its extra outputs whenever the switch is on at build
// time; the lines are printed when it was on at its first use in the process.
constexpr const char* kDumpConv = "ORVIKASR_MOSS_DIARIZE_DUMP_CONV";
// encode_window picks these by index and print_conv_outputs finds them by name. In order: the mel
// input, the first convolution before its activation, the same after it, and the finished stem.
constexpr const char* kConvOutputs[4] = {"mel_in_graph", "conv1_raw", "conv1_out", "conv_stem_out"};

bool dump_conv_lines() {
  static const bool on = core_audio_llm::switch_on(kDumpConv);
  return on;
}

// The named output, marked and kept in the graph.
ggml_tensor* named_output(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  // Without the output mark the graph allocator may reuse this memory for a later node, and a read
  // after the run would return other data.
  ggml_set_output(t);
  // Adds the tensor even when no later node depends on it, as with the copy of the input.
  ggml_build_forward_expand(gf, t);
  return t;
}

// One line per stem tensor the computed graph holds: its first three
// dimensions and first five values (0 past its size).
void print_conv_outputs(ggml_cgraph* gf) {
  for (const char* name : kConvOutputs) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name);
    // The first three names are absent from a graph built with the switch off. Other types are
    // skipped because the values are read as raw floats.
    if (t == nullptr || t->type != GGML_TYPE_F32) continue;
    float v[5] = {};
    const int64_t n = std::min<int64_t>(5, ggml_nelements(t));
    ggml_backend_tensor_get(t, v, 0, static_cast<size_t>(n) * sizeof(float));
    std::fprintf(stderr, "moss_diarize: %s ne=[%lld,%lld,%lld] first5=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", name,
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                 static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                 static_cast<double>(v[3]), static_cast<double>(v[4]));
  }
}

// One 30 s window of log-mel [n_mels][kWindowFrames] through the encoder:
// [d, U] frames appended to `out` (the first `keep`).
bool encode_window(moss_diarize_context& c, const std::vector<float>& mel, int64_t keep, std::vector<float>& out) {
  const int64_t T = kWindowFrames;
  const int64_t U = core_audio_encoder::stride2_len(T);
  // The smart pointer frees the graph's context on each return path. The results are copied out
  // before it goes.
  ggml_context_ptr owner = c.core.graph_context();
  ggml_context* g = owner.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, core_audio_llm::kGraphNodes, false);
  // Frames are the fast dimension, which matches the band-major vector: band m, frame t is mel[m *
  // T + t].
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, T, c.n_mels);
  ggml_set_name(in, "mel_input");
  ggml_set_input(in);
  const bool dump = core_audio_llm::switch_on(kDumpConv);
  core_audio_encoder::Conv1dStemFirst first;
  ggml_tensor* x = core_audio_encoder::conv1d_stem(g, in, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, c.d_model,
                                                   dump ? &first : nullptr);
  if (dump) {
    // Works on a copy because named_output renames its tensor, and `in` has to keep the name
    // mel_input.
    named_output(gf, ggml_dup(g, in), kConvOutputs[0]);
    named_output(gf, ggml_cont(g, first.raw), kConvOutputs[1]);
    named_output(gf, first.activated, kConvOutputs[2]);
  }
  named_output(gf, x, kConvOutputs[3]);
  // A view of the first U position rows, which check_audio has shown to exist. It has the stem
  // output's shape of d_model x U, so the two add element by element.
  ggml_tensor* pos = ggml_view_2d(g, c.pos_embed, c.d_model, U, c.pos_embed->nb[1], 0);
  // The table may be stored in a smaller type such as half precision; the addition is done on
  // 32-bit floats.
  if (pos->type != GGML_TYPE_F32) pos = ggml_cast(g, pos, GGML_TYPE_F32);
  x = ggml_add(g, x, pos);
  core_audio_encoder::Options eo;
  // The division leaves no remainder, because check_keys has required whole heads: 1024 / 16 = 64
  // with the defaults.
  eo.head_dim = c.d_model / c.enc_heads;
  eo.n_heads = c.enc_heads;
  eo.eps = kEncEps;
  eo.attention =
      c.encoder_flash_attn ? core_audio_encoder::Attention::kFlash : core_audio_encoder::Attention::kExplicit;
  x = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  // Only the closing layer norm is passed. The adaptor runs later as a graph of its own, over the
  // joined frames of all windows.
  x = core_audio_encoder::head(g, x, c.ln_post_w, c.ln_post_b, nullptr, nullptr, nullptr, nullptr, kEncEps);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // The mel is written from a callback because `in` has no memory of its own until the graph has
  // been allocated inside compute.
  if (!c.core.compute(
          gf, [&] { ggml_backend_tensor_set(in, mel.data(), 0, mel.size() * sizeof(float)); }, "encoder")) {
    return false;
  }
  if (dump_conv_lines()) print_conv_outputs(gf);
  // A short last window was filled up with zeros; `keep` drops the frames that come from that
  // filling.
  const int64_t n = std::min(keep, U);
  // Appending keeps the frames in time order, provided the windows are encoded in order. The kept
  // rows lie at the start of `x`, so one read of n * d_model floats fetches them.
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) * c.d_model);
  ggml_backend_tensor_get(x, out.data() + at, 0, static_cast<size_t>(n) * c.d_model * sizeof(float));
  return true;
}

// The stages of one transcription, after the argument check.
char* transcribe_body(moss_diarize_context& c, const float* samples, int32_t n_samples, int32_t v,
                      const core_audio_llm::Stages& stages) {
  moss_diarize_context* ctx = &c;
  int32_t G = 0, d = 0, n_a = 0, out_dim = 0;
  // The encoder returns a malloc'ed array that belongs to this function. It is released right
  // after the adaptor, before the adaptor's result is tested, so a failure there leaks nothing.
  float* enc =
      stages.run("encoder", true, [&] { return moss_diarize_run_encoder(ctx, samples, n_samples, &G, &d); });
  if (enc == nullptr) return nullptr;
  if (v >= 1) std::fprintf(stderr, "moss_diarize: encoder %d frames × %d dims\n", G, d);
  float* ad = stages.run("adaptor", false, [&] { return moss_diarize_run_adaptor(ctx, enc, G, d, &n_a, &out_dim); });
  std::free(enc);
  if (ad == nullptr) return nullptr;
  if (v >= 1) std::fprintf(stderr, "moss_diarize: adaptor %d frames × %d dims\n", n_a, out_dim);

  const std::string ask = c.ask.empty() ? std::string(kInstruction) : c.ask;
  const std::vector<int32_t> instruction = core_audio_llm::tokenize(c.core.map, c.core.merges, ask);
  std::vector<int32_t> digit(10);
  // audio_section gets one token id per digit to write the time markers with. Should the tokenizer
  // return nothing for a digit, its character code stands in, 55 for "7"; of several ids only the
  // first is kept.
  for (int i = 0; i < 10; ++i) {
    const std::vector<int32_t> one = core_audio_llm::tokenize(c.core.map, c.core.merges, std::string(1, '0' + i));
    digit[static_cast<size_t>(i)] = one.empty() ? '0' + i : one[0];
  }
  const auto pad = static_cast<int32_t>(c.audio_token_id);
  // The user turn opens with start of turn, "user", line break and audio start. The audio section,
  // audio end, a line break and the instruction follow. These ids are literal, so their order here
  // is the prompt format itself.
  std::vector<int32_t> prompt = {151644, 872, 198, 151669};
  // Holds the audio placeholders with the time markers set between them, so it can be longer than
  // n_a.
  const std::vector<int32_t> section =
      core_audio_stream_lm::audio_section(n_a, pad, c.marker_every_s, c.tokens_per_second, digit);
  prompt.insert(prompt.end(), section.begin(), section.end());
  prompt.push_back(151670);
  prompt.push_back(198);
  prompt.insert(prompt.end(), instruction.begin(), instruction.end());
  // Closes the user turn and opens the assistant's, so the first generated token already belongs
  // to the answer.
  for (int32_t id : {151645, 198, 151644, 77091, 198}) prompt.push_back(id);
  const auto n_prompt = static_cast<int32_t>(prompt.size());
  if (v >= 1) std::fprintf(stderr, "moss_diarize: %d enc, %d merged, %d prompt tokens\n", G, n_a, n_prompt);
  if (v >= 2 || core_audio_llm::switch_on("ORVIKASR_MOSS_DIARIZE_DEBUG")) {
    std::fprintf(stderr, "moss_diarize: prompt first20:");
    for (int32_t i = 0; i < std::min(20, n_prompt); ++i) std::fprintf(stderr, " %d", prompt[static_cast<size_t>(i)]);
    std::fprintf(stderr, " ... last10:");
    // Taking the maximum with 10 first keeps the start from going negative: a prompt of 300 tokens
    // starts at 290, one of 7 at 0.
    for (int32_t i = std::max(n_prompt, 10) - 10; i < n_prompt; ++i) {
      std::fprintf(stderr, " %d", prompt[static_cast<size_t>(i)]);
    }
    std::fprintf(stderr, "\n");
    const auto pads = std::count(prompt.begin(), prompt.end(), pad);
    std::fprintf(stderr, "moss_diarize: %d audio_pad tokens (expected %d), audio_pad_id=%d\n", static_cast<int>(pads),
                 n_a, pad);
  }
  // The positions of the placeholder tokens in prompt order; adaptor row i belongs to the i-th of
  // them, so the order of the rows must not change on the way here.
  const std::vector<size_t> slots = core_audio_llm::placeholder_slots(prompt, pad, 0, static_cast<size_t>(n_a));
  // Steps 0 to 9 are told at verbosity 2; the text is told whole.
  const core_audio_llm::Greedy gr{c.max_new_tokens >= 1 ? c.max_new_tokens : 1024, 151645, 0, v, 10, 2, kTag};
  // Decoding ends at 151645, the end of turn, or when the budget is spent. The adaptor rows are
  // passed as a pointer and have to stay alive until this call returns, hence the free after it.
  char* text = core_audio_llm::transcript(c.core, {prompt, slots, ad}, gr, static_cast<int32_t>(c.vocab_size),
                                          std::string::npos, "ORVIKASR_MOSS_DIARIZE_NO_LOOPFIX");
  std::free(ad);
  return text;
}

}  // namespace

extern "C" {

moss_diarize_context_params moss_diarize_default_params(void) {
  return core_audio_llm::default_params<moss_diarize_context_params>();
}

moss_diarize_context* moss_diarize_init_from_file(const char* path, moss_diarize_context_params params) {
  return core_audio_llm::open(path, params, init, kTag, true);
}

// A null context is allowed, since deleting null does nothing.
void moss_diarize_free(moss_diarize_context* ctx) { delete ctx; }

// Copies the text, so the caller may release its buffer at once.
void moss_diarize_set_ask(moss_diarize_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->ask = text != nullptr ? text : "";
}

void moss_diarize_set_max_new_tokens(moss_diarize_context* ctx, int32_t n) { core_audio_llm::set_budget(ctx, n); }

// Returns the number of ids written, not the number the text needs: a result equal to `max` can
// mean that the rest was cut off.
int32_t moss_diarize_tokenize(moss_diarize_context* ctx, const char* text, int32_t* ids, int32_t max) {
  if (ctx == nullptr || text == nullptr || ids == nullptr || max < 1) return 0;
  const std::vector<int32_t> v = core_audio_llm::tokenize(ctx->core.map, ctx->core.merges, text);
  const auto n = static_cast<int32_t>(std::min<size_t>(v.size(), static_cast<size_t>(max)));
  if (n > 0) std::memcpy(ids, v.data(), static_cast<size_t>(n) * sizeof(int32_t));
  return n;
}

// Takes all the samples as one piece, while the encoder computes a separate mel for each
// zero-filled window, so the two need not match frame for frame.
float* moss_diarize_compute_mel(moss_diarize_context* ctx, const float* samples, int32_t n_samples, int32_t* out_n_mels,
                                int32_t* out_n_frames) {
  if (ctx == nullptr) return nullptr;
  return core_audio_stream_lm::log_mel_out(samples, n_samples, ctx->n_mels, ctx->params.n_threads, out_n_mels,
                                           out_n_frames);
}

// Cuts the samples into fixed windows, encodes each on its own and joins the kept frames. With 30
// s windows, 70 s of audio make three passes, the last holding 10 s of sound and 20 s of zeros.
static float* moss_diarize_run_encoder_impl(moss_diarize_context* ctx, const float* samples, int32_t n_samples,
                                            int32_t* out_n_frames, int32_t* out_dim) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  moss_diarize_context& c = *ctx;
  const int64_t S = core_audio_stream_lm::kWindowSamples;
  std::vector<float> frames;
  std::vector<float> window(static_cast<size_t>(S));
  // The 64-bit counter cannot overflow when a step goes past a sample count near the 32-bit limit.
  for (int64_t start = 0; start < n_samples; start += S) {
    const int64_t valid = std::min<int64_t>(n_samples - start, S);
    // The buffer is reused, so without the clearing a short last window would still carry the tail
    // of the window before it.
    std::fill(window.begin(), window.end(), 0.0f);
    std::memcpy(window.data(), samples + start, static_cast<size_t>(valid) * sizeof(float));
    int32_t T = 0;
    // The mel is taken over the full window even when little of it is sound, so T does not depend
    // on `valid`.
    std::vector<float> mel = core_audio_stream_lm::log_mel(window.data(), static_cast<int32_t>(S),
                                                           static_cast<int32_t>(c.n_mels), c.params.n_threads, T);
    if (mel.empty()) return nullptr;
    if (T != kWindowFrames) {
      // Pad (or cut) each band to the window's frames.
      std::vector<float> fixed(static_cast<size_t>(c.n_mels * kWindowFrames), 0.0f);
      const int64_t n = std::min<int64_t>(T, kWindowFrames);
      for (uint32_t m = 0; m < c.n_mels; ++m) {
        // The two arrays have different strides, so each band is copied on its own. With T = 3001
        // and a 3000-frame window, band 2 starts at 6002 in `mel` and at 6000 in `fixed`.
        std::memcpy(&fixed[m * kWindowFrames], &mel[static_cast<size_t>(m) * T],
                    static_cast<size_t>(n) * sizeof(float));
      }
      mel.swap(fixed);
    }
    // One failed window fails the whole call; the frames gathered so far are dropped.
    if (!encode_window(c, mel, core_audio_stream_lm::window_frames(valid, c.merge), frames)) return nullptr;
  }
  const size_t G = frames.size() / c.d_model;
  // Asks for at least one float, because malloc(0) may return null and an empty result would then
  // look like a failed allocation.
  float* out = static_cast<float*>(std::malloc(std::max<size_t>(1, frames.size()) * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, frames.data(), frames.size() * sizeof(float));
  if (out_n_frames != nullptr) *out_n_frames = static_cast<int32_t>(G);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(c.d_model);
  return out;
}

// Joins each run of `merge` encoder frames into one row, then applies the two projections and the
// layer norm. The result has the decoder's hidden width, so its rows can stand in for token
// embeddings.
float* moss_diarize_run_adaptor(moss_diarize_context* ctx, const float* frames, int32_t n_frames, int32_t dim,
                                int32_t* out_n, int32_t* out_dim) {
  if (ctx == nullptr || frames == nullptr || n_frames < 0) return nullptr;
  moss_diarize_context& c = *ctx;
  // The frames are read at this width below, so a wrong value would misplace every row or read
  // past the array.
  if (dim != static_cast<int32_t>(c.d_model)) {
    std::fprintf(stderr, "moss_diarize: adaptor input of width %d, the model takes %u\n", dim, c.d_model);
    return nullptr;
  }
  const int64_t merge = c.merge;
  // Whole groups only, but at least one row. With a merge of 4, 10 frames give 2 rows and the last
  // 2 frames are left out; 3 frames give 1 row whose fourth part stays zero.
  const int64_t rows = std::max<int64_t>(1, n_frames / merge);
  std::vector<float> in_data(static_cast<size_t>(rows * merge * dim), 0.0f);
  const int64_t used = std::min<int64_t>(n_frames, rows * merge);
  std::memcpy(in_data.data(), frames, static_cast<size_t>(used) * dim * sizeof(float));
  // Frames follow each other in memory, so reading merge * dim floats per row already places them
  // side by side and no reshaping is needed.
  float* out = c.core.rows_pass(
      in_data.data(), merge * dim, rows, static_cast<size_t>(rows) * c.ad_out, {"adaptor_input", "adaptor_output"},
      [&](ggml_context* g, ggml_tensor* in) {
        // Each product has one column per row of audio, and the bias is broadcast over those
        // columns.
        ggml_tensor* y = ggml_add(g, ggml_mul_mat(g, c.fc_w[0], in), c.fc_b[0]);
        y = ggml_add(g, ggml_mul_mat(g, c.fc_w[1], ggml_silu(g, y)), c.fc_b[1]);
        // ggml_norm only centres and scales each row; the learned weight and bias have to be
        // applied separately.
        return ggml_add(g, ggml_mul(g, ggml_norm(g, y, kEncEps), c.norm_w), c.norm_b);
      },
      "adaptor");
  // The counts are written only on success, so after a null result the caller's variables are
  // unchanged.
  if (out != nullptr) {
    if (out_n != nullptr) *out_n = static_cast<int32_t>(rows);
    if (out_dim != nullptr) *out_dim = static_cast<int32_t>(c.ad_out);
  }
  return out;
}

// For callers that step the decoder themselves. transcribe_body does not call it and leaves
// decoding to the shared transcript routine.
int moss_diarize_kv_init(moss_diarize_context* ctx, int32_t max_ctx) { return core_audio_llm::kv_init(ctx, max_ctx); }

float* moss_diarize_embed_tokens(moss_diarize_context* ctx, const int32_t* ids, int32_t n) {
  return core_audio_llm::embed_tokens(ctx, ids, n);
}

float* moss_diarize_run_llm_kv(moss_diarize_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                        int32_t* out_rows, int32_t* out_vocab) {
  return core_audio_llm::run_llm_kv(ctx, embeddings, n, n_past, out_rows, out_vocab);
}



// transcribe_body enters here as well, so the guard covers direct calls and full transcriptions
// alike.
float* moss_diarize_run_encoder(moss_diarize_context* ctx, const float* samples, int32_t n_samples,
                                int32_t* out_n_frames, int32_t* out_dim) {
  return core_audio_llm::guarded(kTag, n_samples, "samples", [&] {
    return moss_diarize_run_encoder_impl(ctx, samples, n_samples, out_n_frames, out_dim);
  });
}

// `stages` is captured by reference and used inside the call, so it has to be declared before it
// and outlive it.
char* moss_diarize_transcribe(moss_diarize_context* ctx, const float* samples, int32_t n_samples) {
  const core_audio_llm::Stages stages{md_bench_on, "moss_diarize_bench", kTag};
  return core_audio_llm::transcription(ctx, samples, n_samples, stages, [&](moss_diarize_context& c, int32_t v) {
    return transcribe_body(c, samples, n_samples, v, stages);
  });
}

}  // extern "C"

}  // namespace orvikasr::moss_diarize_detail
