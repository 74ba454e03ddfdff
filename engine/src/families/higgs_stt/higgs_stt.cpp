// Higgs STT: loading, the encoder and projector graph, the chunked audio
// path, and the greedy transcription over the shared decoder step.
#include "families/higgs_stt/higgs_stt.h"

#include <algorithm>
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
#include "core/decoding/kv_cache.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/decoding/loopfix.h"
#include "core/diagnostics/imatrix.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/kernels/attention.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "core/text/bpe.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::higgs_stt_impl {

constexpr const char* kHiggsTag = "higgs_stt";
constexpr size_t kHiggsNodes = 16384;
constexpr const char* kDefaultInstruction =
    "Transcribe the speech. Output only the spoken words in lowercase with no punctuation.";

using AudioLayer = core_whisper_encoder::Layer;

}  // namespace orvikasr::higgs_stt_impl

using orvikasr::higgs_stt_impl::AudioLayer;
using orvikasr::higgs_stt_impl::kDefaultInstruction;
using orvikasr::higgs_stt_impl::kHiggsNodes;
using orvikasr::higgs_stt_impl::kHiggsTag;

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

  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* positions = nullptr;
  std::vector<AudioLayer> audio;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *temporal_w = nullptr, *temporal_b = nullptr;
  ggml_tensor *lin1_w = nullptr, *lin1_b = nullptr, *lin2_w = nullptr, *lin2_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;

  ggml_tensor *token_embd = nullptr, *output_norm = nullptr, *output = nullptr;
  std::vector<orvikasr::core_llm::Layer> layers;

  // Released in reverse order: the scheduler, cache and fused weights first,
  // then the weights, the backends last.
  ggml_backend_ptr backend;
  ggml_backend_ptr backend_cpu;
  orvikasr::core_gguf::WeightLoad wl;
  std::vector<std::string> vocab;
  orvikasr::core_bpe::Vocab token_to_id;
  orvikasr::core_bpe::Merges merges;
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;
  orvikasr::core_kv_cache::Cache kv;
  ggml_backend_sched_ptr sched;
  std::vector<uint8_t> compute_meta;

  int32_t max_new_tokens = 1024;
  std::string instruction;

  orvikasr::core_llm::Model llm() const {
    const orvikasr::core_llm::Shape shape = orvikasr::core_llm::shape_of(l_d_model, l_n_heads, l_n_kv_heads, l_head_dim,
                                                                         l_max_pos, rope_theta, rms_norm_eps);
    orvikasr::core_llm::Model m = orvikasr::core_llm::model_of(token_embd, output_norm, output, layers, shape);
    return m;
  }
  orvikasr::core_llm::Runner runner() {
    static const bool fast =
        orvikasr::orvikasr_env::truth(orvikasr::orvikasr_env::value("ORVIKASR_HIGGS_STT_EMBED_FAST"),
                                      orvikasr::orvikasr_env::Rule::kOnUnlessFirstCharZero);
    return orvikasr::core_llm::runner_of(sched.get(), &compute_meta, kHiggsNodes, kHiggsTag, "higgs-stt", fast);
  }
  // Samples per chunk and the encoder length of a full chunk.
  int64_t chunk_samples() const { return 4 * static_cast<int64_t>(sample_rate); }
  int64_t chunk_positions() const {
    const int64_t frames = chunk_samples() / hop_length;
    return frames < 1 ? 0 : (frames - 1) / 2 + 1;
  }
};

namespace orvikasr {

namespace {

struct HiggsFree {
  void operator()(higgs_stt_context* c) const { higgs_stt_free(c); }
};

using Ctx = higgs_stt_context;

// The hyper-parameters, with the ranges the graphs and arrays they size
// support.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  using core_keys::floats;
  using core_keys::ints;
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

bool check_ranges(const higgs_stt_context& c) {
  bool ok = core_keys::check(key_table(), c, kHiggsTag);
  if (c.l_head_dim % 2 != 0) {
    std::fprintf(stderr, "higgs_stt: higgs.llm.head_dim = %u is odd; rotary positions pair its values\n", c.l_head_dim);
    ok = false;
  }
  return ok;
}

void load_tokenizer(higgs_stt_context& c, const gguf_context* g) {
  core_audio_llm::read_bpe(g, c.vocab, c.token_to_id, c.merges, true);
  core_audio_llm::overlay_specials(c.vocab, c.token_to_id,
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
const char* const kAudioSuffixes[core_whisper_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   nullptr,
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias"};
const char* const kLlmSuffixes[11] = {"attn_norm.weight",   "attn_q.weight",      "attn_k.weight",
                                      "attn_v.weight",      "attn_output.weight", "attn_q_norm.weight",
                                      "attn_k_norm.weight", "ffn_norm.weight",    "ffn_gate.weight",
                                      "ffn_up.weight",      "ffn_down.weight"};

bool bind(higgs_stt_context& c) {
  core_frame::Binder b{c.wl.tensors, kHiggsTag};
  c.conv1_w = b.req("audio.conv.1.weight");
  c.conv1_b = b.req("audio.conv.1.bias");
  c.conv2_w = b.req("audio.conv.2.weight");
  c.conv2_b = b.req("audio.conv.2.bias");
  c.positions = b.req("audio.embed_positions");
  c.ln_post_w = b.req("audio.ln_post.weight");
  c.ln_post_b = b.req("audio.ln_post.bias");
  c.temporal_w = b.req("proj.temporal.weight");
  c.temporal_b = b.req("proj.temporal.bias");
  c.lin1_w = b.req("proj.linear1.weight");
  c.lin1_b = b.req("proj.linear1.bias");
  c.lin2_w = b.req("proj.linear2.weight");
  c.lin2_b = b.req("proj.linear2.bias");
  c.mel_filters = b.opt("audio.mel_filters");
  c.mel_window = b.opt("audio.mel_window");
  c.token_embd = b.req("token_embd.weight");
  c.output_norm = b.req("output_norm.weight");
  c.output = b.req("output.weight");
  core_audio_llm::bind_encoder(b, c.audio, c.a_n_layers, "audio.blk.", kAudioSuffixes);
  core_audio_llm::bind_decoder(b, c.layers, c.l_n_layers, "blk.", kLlmSuffixes);
  return !b.missing;
}

// The encoder and projector shapes, the token ids and the position table
// against what the graphs read.
bool check_model(const higgs_stt_context& c) {
  using core_gguf::TensorUse;
  const int64_t D = c.a_d_model, M = c.n_mels;
  if (static_cast<int64_t>(c.a_n_heads) * c.a_head_dim != D) {
    std::fprintf(stderr, "higgs_stt: audio n_heads %u x head_dim %u differs from d_model %u\n", c.a_n_heads,
                 c.a_head_dim, c.a_d_model);
    return false;
  }
  core_audio_llm::Checker ck{kHiggsTag};
  ck.conv1d_stem(c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, M, D);
  for (const ggml_tensor* b : {c.ln_post_w, c.ln_post_b, c.temporal_b}) ck.vec(b, D);
  ck.shape(c.temporal_w, {3, 1, D});
  ck.type(c.temporal_w, TensorUse::kConvKernel);
  // The front end's bank, when the file carries one: the bins of each
  // frequency side by side, [n_mels, n_fft / 2 + 1].
  ck.shape(c.mel_filters, {M, static_cast<int64_t>(c.n_fft / 2 + 1)});
  const int64_t H = c.lin1_w->ne[1];
  ck.mat(c.lin1_w, D, H);
  ck.vec(c.lin1_b, H);
  ck.mat(c.lin2_w, H, c.l_d_model);
  ck.vec(c.lin2_b, c.l_d_model);
  for (const ggml_tensor* t : {c.positions, c.output_norm}) ck.type(t, TensorUse::kElementwise);
  for (const ggml_tensor* t : {c.token_embd, c.output}) ck.type(t, TensorUse::kMatrix);
  if (c.positions->ne[0] != D || c.positions->ne[1] < c.chunk_positions()) {
    std::fprintf(stderr,
                 "higgs_stt: tensor 'audio.embed_positions' holds %lld rows of %lld; a 4 s chunk needs %lld rows of "
                 "%lld\n",
                 static_cast<long long>(c.positions->ne[1]), static_cast<long long>(c.positions->ne[0]),
                 static_cast<long long>(c.chunk_positions()), static_cast<long long>(D));
    ck.ok = false;
  }
  ck.encoder(c.audio, D);
  if (!ck.ok) return false;
  bool ok = true;
  const core_llm::Model m = c.llm();
  if (!core_llm::check_model(m, kHiggsTag)) return false;
  const std::pair<const char*, uint32_t> ids[] = {
      {"higgs.audio_bos_token_id", c.audio_bos}, {"higgs.audio_eos_token_id", c.audio_eos},
      {"higgs.audio_in_token_id", c.audio_in},   {"higgs.im_start_token_id", c.im_start},
      {"higgs.im_end_token_id", c.im_end},       {"higgs.pad_token_id", c.pad}};
  for (const auto& [key, id] : ids) ok = core_llm::check_id(m, kHiggsTag, key, id) && ok;
  return ok;
}

higgs_stt_context* init(const char* path, higgs_stt_context_params params) {
  std::unique_ptr<higgs_stt_context, HiggsFree> owner(new higgs_stt_context());
  higgs_stt_context* c = owner.get();
  c->params = params;
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c->path = path;
  if (!core_audio_llm::open_main_and_cpu(c->backend, c->backend_cpu, c->n_threads, params.use_gpu, kHiggsTag)) {
    return nullptr;
  }
  {
    const gguf_context_ptr g(core_gguf::open_metadata(path));
    if (g == nullptr) return nullptr;
    core_keys::read(g.get(), key_table(), *c);
    if (!check_ranges(*c)) return nullptr;
    load_tokenizer(*c, g.get());
  }
  if (!core_audio_llm::load_weights_split(path, c->backend.get(), c->backend_cpu.get(), "blk.", c->l_n_layers,
                                          kHiggsTag, c->wl) ||
      !bind(*c) || !check_model(*c)) {
    return nullptr;
  }

  if (orvikasr::orvikasr_env::truth(orvikasr::orvikasr_env::value("ORVIKASR_HIGGS_STT_FUSED_QKV"),
                                    orvikasr::orvikasr_env::Rule::kOnUnlessLeadingIntZero)) {
    core_llm::fuse_qkv_told(c->layers, c->backend.get(), c->fused_ctx, c->fused_buf, kHiggsTag, params.verbosity);
  }
  if (!core_audio_llm::open_sched(c->sched, &c->compute_meta, c->backend.get(), c->backend_cpu.get(), kHiggsNodes,
                                  kHiggsTag)) {
    return nullptr;
  }
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "higgs_stt: loaded %s  (audio %u layers, llm %u layers, vocab %u)\n", path, c->a_n_layers,
                 c->l_n_layers, static_cast<unsigned>(c->vocab.size()));
  }
  return owner.release();
}

using core_graph_ops::copy_text;
using core_graph_ops::linear;
using core_graph_ops::meta_ctx;

ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return core_graph_ops::layer_norm(g, x, w, b, 1e-5f);
}

std::vector<float> floats_of(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

}  // namespace orvikasr

using namespace orvikasr;

extern "C" higgs_stt_context_params higgs_stt_context_default_params(void) {
  higgs_stt_context_params p;
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = true;
  p.flash_attn = true;
  return p;
}

extern "C" higgs_stt_context* higgs_stt_init_from_file(const char* path, higgs_stt_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, kHiggsTag, [&] { return init(path, params); });
}

extern "C" void higgs_stt_free(higgs_stt_context* ctx) { delete ctx; }

extern "C" void higgs_stt_set_ask(higgs_stt_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->instruction = text != nullptr ? text : "";
}

extern "C" void higgs_stt_set_max_new_tokens(higgs_stt_context* ctx, int32_t n) {
  if (ctx != nullptr && n >= 1) ctx->max_new_tokens = n;
}

extern "C" float* higgs_stt_compute_mel(higgs_stt_context* ctx, const float* pcm, int32_t n_samples,
                                        int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  higgs_stt_context& c = *ctx;
  const int64_t n_freq = c.n_fft / 2 + 1;
  if (c.mel_filters == nullptr || c.mel_window == nullptr || c.mel_filters->type != GGML_TYPE_F32 ||
      c.mel_window->type != GGML_TYPE_F32 || ggml_nelements(c.mel_filters) != n_freq * c.n_mels ||
      ggml_nelements(c.mel_window) != c.n_fft) {
    std::fprintf(stderr, "higgs_stt: model GGUF missing audio.mel_filters / audio.mel_window\n");
    return nullptr;
  }
  const std::vector<float> window = floats_of(c.mel_window);
  const std::vector<float> bank = floats_of(c.mel_filters);
  core_mel::Params p;
  p.n_fft = static_cast<int32_t>(c.n_fft);
  p.hop_length = static_cast<int32_t>(c.hop_length);
  p.win_length = static_cast<int32_t>(c.n_fft);
  p.n_mels = static_cast<int32_t>(c.n_mels);
  p.log_base = 1;
  p.floor_mode = 1;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 1;
  p.fb_layout = core_mel::FbLayout::FreqsMels;
  p.fb_double = 1;
  p.log_floor = 1e-10f;
  p.fixed_max = 1.5f;
  p.center = true;
  p.reflect_pad = false;
  p.drop_last_frame = true;
  int n_frames = 0;
  const std::vector<float> mel =
      core_mel::compute(pcm, n_samples, window.data(), static_cast<int>(c.n_fft), bank.data(), static_cast<int>(n_freq),
                        core_fft::real_dft, p, n_frames);
  return core_audio_llm::mel_copy(mel, static_cast<int32_t>(c.n_mels), n_frames, n_samples, kHiggsTag, out_n_mels,
                                  out_n_frames);
}

extern "C" float* higgs_stt_run_encoder(higgs_stt_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                        int32_t* out_n_rows, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  higgs_stt_context& c = *ctx;
  if (n_mels != static_cast<int32_t>(c.n_mels)) {
    std::fprintf(stderr, "higgs_stt: mel feature mismatch (%d vs %u)\n", n_mels, c.n_mels);
    return nullptr;
  }
  const int64_t T = (n_frames - 1) / 2 + 1;
  if (T > c.positions->ne[1]) {
    std::fprintf(stderr, "higgs_stt: %d frames need %lld positions; the model has %lld\n", n_frames,
                 static_cast<long long>(T), static_cast<long long>(c.positions->ne[1]));
    return nullptr;
  }
  if (T < 4) return nullptr;  // too short for pooling and the projector's stride
  const int64_t D = c.a_d_model;
  const ggml_context_ptr gctx(meta_ctx(c.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kHiggsNodes, false);
  ggml_tensor* in = core_audio_llm::mel_input(g, n_frames, n_mels);
  ggml_tensor* x = core_whisper_encoder::conv1d_stem(g, in, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, D);
  x = ggml_add(g, x, ggml_view_2d(g, c.positions, D, T, c.positions->nb[1], 0));
  core_whisper_encoder::Options eo;
  eo.head_dim = c.a_head_dim;
  eo.n_heads = c.a_n_heads;
  eo.attention = core_whisper_encoder::Attention::kExplicit;
  x = core_whisper_encoder::layers(g, x, c.audio.data(), c.audio.size(), eo);
  const int64_t P = T / 2;
  ggml_tensor* even = ggml_view_2d(g, x, D, P, 2 * x->nb[1], 0);
  ggml_tensor* odd = ggml_view_2d(g, x, D, P, 2 * x->nb[1], x->nb[1]);
  x = ggml_scale(g, ggml_add(g, even, odd), 0.5f);
  x = layer_norm(g, x, c.ln_post_w, c.ln_post_b);
  ggml_set_name(x, "encoder_hidden");
  ggml_set_output(x);
  ggml_tensor* t = core_graph_conv::conv1d_dw(g, c.temporal_w, ggml_cont(g, ggml_transpose(g, x)), 2, 1, 1);
  t = ggml_reshape_2d(g, t, t->ne[0], D);
  t = ggml_add(g, ggml_cont(g, ggml_transpose(g, t)), c.temporal_b);
  ggml_tensor* hdn = ggml_relu(g, linear(g, c.lin1_w, c.lin1_b, t));
  ggml_tensor* y = linear(g, c.lin2_w, c.lin2_b, hdn);
  ggml_set_name(y, "encoder_out");
  auto* out = core_audio_llm::run_encoder(c.sched.get(), gf, in, mel, nullptr, y, kHiggsTag);
  if (out == nullptr) return nullptr;
  if (out_n_rows != nullptr) *out_n_rows = static_cast<int32_t>(y->ne[1]);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(y->ne[0]);
  return out;
}

extern "C" float* higgs_stt_encode_audio(higgs_stt_context* ctx, const float* pcm, int32_t n_samples,
                                         int32_t* out_n_rows, int32_t* out_dim) {
  if (out_n_rows != nullptr) *out_n_rows = 0;
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const int64_t chunk = ctx->chunk_samples();
  const int64_t minimum = 16 * static_cast<int64_t>(ctx->hop_length);
  std::vector<float> rows;
  int32_t dim = 0;
  for (int64_t start = 0; start < n_samples; start += chunk) {
    const int64_t len = std::min<int64_t>(chunk, n_samples - start);
    if (len < minimum) continue;
    int32_t n_mels = 0, n_frames = 0;
    std::unique_ptr<float, decltype(&std::free)> mel(
        higgs_stt_compute_mel(ctx, pcm + start, static_cast<int32_t>(len), &n_mels, &n_frames), &std::free);
    if (mel == nullptr) return nullptr;
    int32_t n_rows = 0;
    std::unique_ptr<float, decltype(&std::free)> enc(
        higgs_stt_run_encoder(ctx, mel.get(), n_mels, n_frames, &n_rows, &dim), &std::free);
    if (enc == nullptr) return nullptr;
    rows.insert(rows.end(), enc.get(), enc.get() + static_cast<size_t>(n_rows) * dim);
  }
  if (rows.empty()) return nullptr;
  auto* out = static_cast<float*>(std::malloc(rows.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, rows.data(), rows.size() * sizeof(float));
  if (out_n_rows != nullptr) *out_n_rows = static_cast<int32_t>(rows.size() / static_cast<size_t>(dim));
  if (out_dim != nullptr) *out_dim = dim;
  return out;
}

extern "C" int32_t* higgs_stt_tokenize(higgs_stt_context* ctx, const char* text, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  std::vector<int32_t> ids;
  core_llm::encode_plain(ctx->token_to_id, ctx->merges, text, ids);
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

extern "C" float* higgs_stt_embed_tokens(higgs_stt_context* ctx, const int32_t* ids, int32_t count) {
  if (ctx == nullptr) return nullptr;
  return core_llm::embed(ctx->llm(), ctx->runner(), ids, count);
}

extern "C" bool higgs_stt_kv_init(higgs_stt_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return false;
  higgs_stt_context& c = *ctx;
  const bool had = c.kv.k != nullptr && c.kv.max_ctx >= max_ctx;
  if (!core_llm::grow(c.kv, c.llm(), kHiggsTag, c.backend.get(), c.backend_cpu.get(), max_ctx)) return false;
  if (!had && c.params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v);
    std::fprintf(stderr, "higgs_stt: kv cache %d MiB (head_dim=%u max_ctx=%d n_kv=%u n_layers=%u)\n",
                 static_cast<int>(bytes >> 20), c.l_head_dim, c.kv.max_ctx, c.l_n_kv_heads, c.l_n_layers);
  }
  return true;
}

extern "C" float* higgs_stt_run_llm_kv(higgs_stt_context* ctx, const float* embeddings, int32_t n_tokens,
                                       int32_t n_past, int32_t* out_n_rows, int32_t* out_n_vocab) {
  if (ctx == nullptr) return nullptr;
  int32_t nv = 0;
  float* out = core_llm::step(ctx->llm(), ctx->runner(), ctx->kv, embeddings, n_tokens, n_past, &nv);
  if (out == nullptr) return nullptr;
  if (out_n_rows != nullptr) *out_n_rows = 1;
  if (out_n_vocab != nullptr) *out_n_vocab = nv;
  return out;
}

extern "C" char* higgs_stt_transcribe(higgs_stt_context* ctx, const float* pcm, int32_t n_samples) {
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
  auto text = [&](const std::string& s) { core_llm::encode_plain(c.token_to_id, c.merges, s, prompt); };
  prompt.push_back(static_cast<int32_t>(c.im_start));
  text("user\n");
  text(c.instruction.empty() ? kDefaultInstruction : c.instruction);
  prompt.push_back(static_cast<int32_t>(c.audio_bos));
  const size_t audio_at = prompt.size();
  prompt.insert(prompt.end(), static_cast<size_t>(n_rows), static_cast<int32_t>(c.audio_in));
  prompt.push_back(static_cast<int32_t>(c.audio_eos));
  prompt.push_back(static_cast<int32_t>(c.im_end));
  text("\n");
  prompt.push_back(static_cast<int32_t>(c.im_start));
  text("assistant\n");
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  Floats emb(higgs_stt_embed_tokens(ctx, prompt.data(), n_prompt), &std::free);
  if (emb == nullptr) return nullptr;
  std::memcpy(emb.get() + audio_at * c.l_d_model, audio.get(), sizeof(float) * static_cast<size_t>(n_rows) * dim);
  const int32_t max_new = c.max_new_tokens >= 1 ? c.max_new_tokens : 1024;
  if (!higgs_stt_kv_init(ctx, n_prompt + max_new)) return nullptr;
  int32_t nv = 0;
  Floats logits(higgs_stt_run_llm_kv(ctx, emb.get(), n_prompt, 0, nullptr, &nv), &std::free);
  if (logits == nullptr) return nullptr;
  std::vector<int32_t> out;
  while (true) {
    // A row with no best token ends the decode with what it has, saying
    // why, instead of writing the token NaN compares above.
    if (!llm_logits_usable(logits.get(), nv)) {
      llm_report_not_finite(kHiggsTag, out.size());
      break;
    }
    const int32_t tok = llm_argmax(logits.get(), nv);
    if (tok == static_cast<int32_t>(c.im_end) || tok == static_cast<int32_t>(c.pad)) break;
    out.push_back(tok);
    if (static_cast<int32_t>(out.size()) >= max_new) break;
    Floats row(higgs_stt_embed_tokens(ctx, &tok, 1), &std::free);
    if (row == nullptr) return nullptr;
    logits.reset(
        higgs_stt_run_llm_kv(ctx, row.get(), 1, n_prompt + static_cast<int32_t>(out.size()) - 1, nullptr, &nv));
    if (logits == nullptr) return nullptr;
  }
  std::string s = core_bpe::detokenize(c.vocab, out.data(), out.size());
  bool debug = orvikasr::orvikasr_env::value("ORVIKASR_HIGGS_DEBUG") != nullptr;
  if (!debug && orvikasr::orvikasr_env::value("HIGGS_DEBUG") != nullptr) {
    orvikasr::orvikasr_env::warn_deprecated("HIGGS_DEBUG", "ORVIKASR_HIGGS_DEBUG");
    debug = true;
  }
  if (debug) {
    std::fprintf(stderr, "[higgs] raw %zu tokens, raw text:\n>>>%s<<<\n", out.size(), s.c_str());
  }
  const size_t think = s.find("<think>");
  if (think != std::string::npos) {
    const size_t close = s.find("</think>", think);
    if (close != std::string::npos) s.erase(think, close + 8 - think);
  }
  return copy_text(core_loopfix::remove_word_loops(trim(s), 16));
}
