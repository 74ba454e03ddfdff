// Hojo ASR: loading and its checks, the mel front end, the tiled encoder,
// the conformer adapter, the decoder step over the shared decoder block, and
// the greedy and beam-search transcription.
#include "families/hojo_asr/hojo_asr.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/loopfix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::hojo_asr_impl {

// Turns PCM samples into a transcript: hojo_asr_transcribe runs the mel, encoder and adapter
// functions in turn, puts the adapter's rows behind a begin token, prefills the decoder and picks
// tokens by beam search or greedily. All state hangs on one hojo_asr_context, which hojo_init
// fills in a fixed order: backends, keys and weights, tensor pointers, shape checks, mel bank,
// scheduler. The stages hand each other malloc'ed float arrays but share one scheduler, one graph
// metadata buffer and one key/value cache, so calls on the same context must not overlap. Beam
// search adds duplicate caches and swaps them into the shared one for each decoder step.
constexpr const char* kHojoTag = "hojo_asr";
// Node capacity of each encoder and adapter graph; hojo_init hands the same number to the
// scheduler, so the two must grow together when a graph gets deeper.
constexpr size_t kHojoNodes = 16384;
constexpr size_t kStemNodes = 4096;

// Weights of one adapter block, in the order hojo_asr_run_adapter applies them: first
// feed-forward, attention, convolution, second feed-forward, final norm. The pointers are borrowed
// from the loaded model; hojo_bind fills them and hojo_check_model holds them to the shapes the
// graph needs.
struct AdapterBlock {
  ggml_tensor *norm_ff_macaron_w = nullptr, *norm_ff_macaron_b = nullptr;
  ggml_tensor *ff_macaron_w1 = nullptr, *ff_macaron_b1 = nullptr, *ff_macaron_w2 = nullptr, *ff_macaron_b2 = nullptr;
  ggml_tensor *norm_mha_w = nullptr, *norm_mha_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *o_w = nullptr, *o_b = nullptr, *pos_w = nullptr, *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
  ggml_tensor *ff_w1 = nullptr, *ff_b1 = nullptr, *ff_w2 = nullptr, *ff_b2 = nullptr;
  ggml_tensor *norm_final_w = nullptr, *norm_final_b = nullptr;
};

// Encoder layer names, in the order of core_audio_encoder::layer_slot.
constexpr const char* kEncLayerNames[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn.q.weight",  "attn.q.bias",  "attn.k.weight",   "attn.k.bias",
    "attn.v.weight",    "attn.v.bias",    "attn.o.weight",  "attn.o.bias",  "ffn_norm.weight", "ffn_norm.bias",
    "ffn.fc1.weight",   "ffn.fc1.bias",   "ffn.fc2.weight", "ffn.fc2.bias",
};

}  // namespace orvikasr::hojo_asr_impl

// Everything one open model needs. The numbers below hold starting values that hojo_read_keys may
// replace with the file's; the tensor pointers are borrowed from the weights that core holds and
// must not be used after it is gone.
struct hojo_asr_context {
  hojo_asr_context_params params{};

  uint32_t num_mel_bins = 128, n_fft = 400, hop_length = 160, sample_rate = 16000;
  uint32_t enc_layers = 32, d_model = 1280, enc_heads = 20, enc_ffn = 5120, ds_hidden = 480, max_source_pos = 1500,
           output_dim = 2048, n_window = 1500, n_window_infer = 3000;
  float enc_eps = 1e-5f;
  uint32_t ad_blocks = 2, ad_hidden = 2560, ad_units = 640, ad_heads = 4, ad_kernel = 15;
  float ad_eps = 1e-5f, ff_scale = 0.5f;
  uint32_t llm_hidden = 2560, llm_layers = 36, llm_heads = 32, llm_kv_heads = 8, llm_head_dim = 128, llm_inter = 9728,
           vocab_size = 151670, llm_max_pos = 262144;
  float rope_theta = 5000000.0f, rms_eps = 1e-6f;
  uint32_t bos = 151644, eos = 151645, gen_max_new = 200, num_beams = 4;
  float repetition_penalty = 2.0f, length_penalty = 1.0f;
  // Derived, not read from the file: width divided by head count. hojo_check_model refuses a model
  // in which the division leaves a remainder.
  uint32_t enc_head_dim = 0, ad_head_dim = 0;

  ggml_tensor* conv_w[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* conv_b[3] = {nullptr, nullptr, nullptr};
  ggml_tensor *conv_out_w = nullptr, *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> enc;

  ggml_tensor *embed_proj_w = nullptr, *embed_proj_b = nullptr, *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  // Position rows of the adapter, one per encoder frame. Their number caps the length of audio a
  // single call can take, which hojo_asr_run_adapter checks.
  ggml_tensor* pe = nullptr;
  std::vector<orvikasr::hojo_asr_impl::AdapterBlock> blocks;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr, *ln_speech_w = nullptr, *ln_speech_b = nullptr;

  // max_source_pos rows of d_model values, computed once at load. Each audio chunk adds them from
  // row 0 on, so positions restart with every chunk.
  std::vector<float> sinusoids;
  std::vector<float> mel_bank, mel_window;
  // True when both mel_bank and mel_window came from the model file; otherwise
  // hojo_asr_compute_mel builds the pair itself on each call.
  bool own_bank = false;

  // The backends, weights, scheduler, cache, vocabulary and decoder; the
  // beams' cache slots and the stem's graph after it, released first.
  orvikasr::core_audio_llm::Core core;
  ggml_context_ptr slot_ctx;
  ggml_backend_buffer_ptr slot_buf;
  // Indexed by slot number. Entry 0 stays null because slot 0 is the main cache in core; entries
  // from 1 on are its duplicates, living in slot_buf.
  std::vector<ggml_tensor*> slot_k, slot_v;
  // n_slots counts the main cache too, and is 0 while no duplicates exist. slot_capacity is the
  // main cache's max_ctx at the time the duplicates were made.
  int32_t n_slots = 0, slot_capacity = 0;
  // Backing memory for the stem's graph. It is separate from core.meta because the stem graph is
  // kept from one tile to the next.
  std::vector<uint8_t> stem_meta;
  ggml_context_ptr stem_ctx;
  ggml_cgraph* stem_graph = nullptr;
  // Tile width stem_graph was built for, in mel frames; -1 when there is no graph.
  int32_t stem_width = -1;

  int32_t n_threads = 4;
  std::string path;
  // Below 1 means no explicit budget, and hojo_asr_transcribe derives one from the audio length.
  int32_t max_new_tokens = 0;
  // Chooses flash attention or the explicit softmax form in the encoder layers; hojo_init settles
  // it from the backend and two switches.
  bool enc_flash = true;
};

namespace orvikasr::hojo_asr_impl {

namespace {

using HojoFloats = std::unique_ptr<float, decltype(&std::free)>;

// Lets a unique_ptr release a context through the public free function, so a load that stops
// halfway cleans up as a finished one does.
struct HojoFree {
  void operator()(hojo_asr_context* c) const { hojo_asr_free(c); }
};

// A switch under its canonical name or its bare form (with the one-time
// deprecation warning).
const char* hojo_env(const char* name) { return orvikasr_env::get(name, nullptr); }
// Tests the first character alone, so "1" and "10" both count as set, while "true" does not.
bool hojo_env_one(const char* name) {
  const char* v = hojo_env(name);
  return v != nullptr && v[0] == '1';
}
// Looser than hojo_env_one: any text counts as on unless it is empty or starts with 0, so "yes"
// and "2" are on.
bool hojo_env_on(const char* name) {
  const char* v = hojo_env(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Developer dumps: raw F32 values to the named file, written under a
// temporary name beside it and renamed when complete, so a reader never
// sees half a file and a failed write leaves nothing.
bool hojo_dump(const char* name, const float* data, size_t n) {
  const char* path = hojo_env(name);
  if (path == nullptr || path[0] == '\0') return false;
  // The process id keeps two processes that dump to the same path from writing into one temporary
  // file.
  const std::string tmp = std::string(path) + ".tmp." + std::to_string(static_cast<long>(getpid()));
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, sizeof(float), n, f) == n;
  // The order of the three tests matters. fclose runs in every case, since buffered data may fail
  // to reach the disk there and the handle must be closed; rename runs only when both the write
  // and the close succeeded.
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

using Ctx = hojo_asr_context;

// The hyper-parameters, with the ranges the graphs and arrays they size
// support (counts that size arrays, loops and graphs are bounded before
// anything is allocated from them).
const std::vector<core_keys::Key<Ctx>>& hojo_key_table() {
  using core_keys::floats;
  using core_keys::ints;
  // One entry ties a file key to a context field and, where given, its range. Widths and token ids
  // without a range, such as d_model or eos_token_id, are settled later in hojo_check_model
  // against the tensors themselves. Being a static local, the table is built on first use and then
  // shared by the reader and the range check.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"hojo_asr.enc.num_mel_bins", &Ctx::num_mel_bins, ints<Ctx>(1, 1024)},
      {"hojo_asr.mel.n_fft", &Ctx::n_fft, ints<Ctx>(2, 1u << 16)},
      {"hojo_asr.mel.hop_length", &Ctx::hop_length, ints<Ctx>(1, 1u << 16)},
      {"hojo_asr.mel.sample_rate", &Ctx::sample_rate, ints<Ctx>(1000, 192000)},
      {"hojo_asr.enc.encoder_layers", &Ctx::enc_layers, ints<Ctx>(1, 1024)},
      {"hojo_asr.enc.d_model", &Ctx::d_model},
      {"hojo_asr.enc.encoder_attention_heads", &Ctx::enc_heads, ints<Ctx>(1, 1024)},
      {"hojo_asr.enc.encoder_ffn_dim", &Ctx::enc_ffn},
      {"hojo_asr.enc.downsample_hidden_size", &Ctx::ds_hidden},
      {"hojo_asr.enc.max_source_positions", &Ctx::max_source_pos, ints<Ctx>(1, 1u << 16)},
      {"hojo_asr.enc.output_dim", &Ctx::output_dim},
      {"hojo_asr.enc.n_window", &Ctx::n_window, ints<Ctx>(1, 1u << 16)},
      {"hojo_asr.enc.n_window_infer", &Ctx::n_window_infer, ints<Ctx>(1, 1u << 17)},
      {"hojo_asr.enc.layer_norm_eps", &Ctx::enc_eps, floats<Ctx>(0.0f, false, 1.0f)},
      {"hojo_asr.adapter.num_blocks", &Ctx::ad_blocks, ints<Ctx>(0, 1024)},
      {"hojo_asr.adapter.hidden_size", &Ctx::ad_hidden},
      {"hojo_asr.adapter.linear_units", &Ctx::ad_units},
      {"hojo_asr.adapter.attention_heads", &Ctx::ad_heads, ints<Ctx>(1, 1024)},
      {"hojo_asr.adapter.cnn_module_kernel", &Ctx::ad_kernel, ints<Ctx>(1, 1023)},
      {"hojo_asr.adapter.layer_norm_eps", &Ctx::ad_eps, floats<Ctx>(0.0f, false, 1.0f)},
      {"hojo_asr.adapter.ff_scale", &Ctx::ff_scale, floats<Ctx>(-1e6f, true, 1e6f)},
      {"hojo_asr.llm.hidden_size", &Ctx::llm_hidden},
      {"hojo_asr.llm.num_layers", &Ctx::llm_layers, ints<Ctx>(1, 1024)},
      {"hojo_asr.llm.num_heads", &Ctx::llm_heads, ints<Ctx>(1, 1024)},
      {"hojo_asr.llm.num_kv_heads", &Ctx::llm_kv_heads, ints<Ctx>(1, 1024)},
      {"hojo_asr.llm.head_dim", &Ctx::llm_head_dim, ints<Ctx>(2, 1024)},
      {"hojo_asr.llm.intermediate_size", &Ctx::llm_inter},
      {"hojo_asr.llm.vocab_size", &Ctx::vocab_size},
      {"hojo_asr.llm.max_position_embeddings", &Ctx::llm_max_pos},
      {"hojo_asr.llm.rope_theta", &Ctx::rope_theta, floats<Ctx>(-1e12f, true, 1e12f)},
      {"hojo_asr.llm.rms_norm_eps", &Ctx::rms_eps, floats<Ctx>(0.0f, false, 1.0f)},
      {"hojo_asr.bos_token_id", &Ctx::bos},
      {"hojo_asr.eos_token_id", &Ctx::eos},
      {"hojo_asr.gen.max_new_tokens", &Ctx::gen_max_new, ints<Ctx>(0, 1u << 20)},
      {"hojo_asr.gen.num_beams", &Ctx::num_beams, ints<Ctx>(0, 64)},
      {"hojo_asr.gen.repetition_penalty", &Ctx::repetition_penalty, floats<Ctx>(0.0f, false, 1e6f)},
      {"hojo_asr.gen.length_penalty", &Ctx::length_penalty, floats<Ctx>(-100.0f, true, 100.0f)},
  };
  return keys;
}

// Copies the file's values into the context and derives the head widths from them. It judges
// nothing; hojo_check_ranges does that on the same table.
void hojo_read_keys(hojo_asr_context& c, const gguf_context* g) {
  core_keys::read(g, hojo_key_table(), c);
  // The file's values are still unchecked at this point, so a head count of 0 must not reach the
  // division. With the starting values 1280 / 20 gives 64, and the adapter's 2560 / 4 gives 640.
  c.enc_head_dim = c.enc_heads != 0 ? c.d_model / c.enc_heads : 0;
  c.ad_head_dim = c.ad_heads != 0 ? c.ad_hidden / c.ad_heads : c.ad_hidden;
}

// Applies the table's ranges, then two parity rules a range cannot express. Failures are collected
// rather than returned at once, so a file with several bad values gets a message for each.
bool hojo_check_ranges(const hojo_asr_context& c) {
  bool ok = core_keys::check(hojo_key_table(), c, kHojoTag);
  // The convolution pads K / 2 on both sides, giving T + 2 * (K / 2) - K + 1 frames. K = 15 yields
  // T + 14 - 14 = T; K = 16 would yield T + 1, and the reshape back to T rows could not hold.
  if (c.ad_kernel % 2 == 0) {
    std::fprintf(stderr,
                 "hojo_asr: hojo_asr.adapter.cnn_module_kernel = %u is even; the convolution must keep the "
                 "frame count\n",
                 c.ad_kernel);
    ok = false;
  }
  if (c.llm_head_dim % 2 != 0) {
    std::fprintf(stderr, "hojo_asr: hojo_asr.llm.head_dim = %u is odd; rotary positions pair its values\n",
                 c.llm_head_dim);
    ok = false;
  }
  return ok;
}

// The language model's layer names in the shared layer's slot order; the
// query and key norms may be absent.
const char* const kDecoderSuffixes[11] = {"attn_norm.weight", "attn.q.weight",      "attn.k.weight",      "attn.v.weight",
                                      "attn.o.weight",    "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight",
                                      "ffn.gate.weight",  "ffn.up.weight",      "ffn.down.weight"};
// Matches kDecoderSuffixes index by index; the two true entries are positions 5 and 6, the query
// and key norms. Reordering one array without the other would make the wrong tensors optional.
constexpr bool kDecoderNormsOptional[11] = {false, false, false, false, false, true, true, false, false, false, false};

// Looks up each tensor by name and stores its pointer. An absent one is noted in the binder and
// the lookups go on, so the pointers may be null until the return value has been tested;
// hojo_check_model dereferences them and must run only after this returned true.
bool hojo_bind(hojo_asr_context& c) {
  core_frame::Binder bd = c.core.binder();
  auto req = [&](const std::string& name) { return bd.req(name); };
  for (int i = 0; i < 3; ++i) {
    const std::string p = "enc.conv" + std::to_string(i + 1);
    c.conv_w[i] = req(p + ".weight");
    c.conv_b[i] = req(p + ".bias");
  }
  c.conv_out_w = req("enc.conv_out.weight");
  c.ln_post_w = req("enc.ln_post.weight");
  c.ln_post_b = req("enc.ln_post.bias");
  c.proj1_w = req("enc.proj1.weight");
  c.proj1_b = req("enc.proj1.bias");
  c.proj2_w = req("enc.proj2.weight");
  c.proj2_b = req("enc.proj2.bias");
  core_audio_llm::bind_encoder(bd, c.enc, c.enc_layers, "enc.blk.", hojo_asr_impl::kEncLayerNames);
  // Scratch space shared by the adapter names; each lookup overwrites the previous name.
  char name[128];
  c.embed_proj_w = req("adapter.embed.proj.weight");
  c.embed_proj_b = req("adapter.embed.proj.bias");
  c.embed_norm_w = req("adapter.embed.norm.weight");
  c.embed_norm_b = req("adapter.embed.norm.bias");
  c.pe = req("adapter.pe");
  // Sized before the loop takes references into it; ad_blocks was bounded by the range check, and
  // 0 leaves an adapter without blocks.
  c.blocks.resize(c.ad_blocks);
  for (uint32_t i = 0; i < c.ad_blocks; ++i) {
    AdapterBlock& b = c.blocks[i];
    auto n = [&](const char* s) {
      std::snprintf(name, sizeof(name), "adapter.blk.%u.%s", i, s);
      return req(name);
    };
    b.norm_ff_macaron_w = n("norm_ff_macaron.weight");
    b.norm_ff_macaron_b = n("norm_ff_macaron.bias");
    b.ff_macaron_w1 = n("ff_macaron.w1.weight");
    b.ff_macaron_b1 = n("ff_macaron.w1.bias");
    b.ff_macaron_w2 = n("ff_macaron.w2.weight");
    b.ff_macaron_b2 = n("ff_macaron.w2.bias");
    b.norm_mha_w = n("norm_mha.weight");
    b.norm_mha_b = n("norm_mha.bias");
    b.q_w = n("attn.q.weight");
    b.q_b = n("attn.q.bias");
    b.k_w = n("attn.k.weight");
    b.k_b = n("attn.k.bias");
    b.v_w = n("attn.v.weight");
    b.v_b = n("attn.v.bias");
    b.o_w = n("attn.o.weight");
    b.o_b = n("attn.o.bias");
    b.pos_w = n("attn.pos.weight");
    b.pos_bias_u = n("attn.pos_bias_u");
    b.pos_bias_v = n("attn.pos_bias_v");
    b.norm_conv_w = n("norm_conv.weight");
    b.norm_conv_b = n("norm_conv.bias");
    b.pw1_w = n("conv.pw1.weight");
    b.pw1_b = n("conv.pw1.bias");
    b.dw_w = n("conv.dw.weight");
    b.dw_b = n("conv.dw.bias");
    b.bn_scale = n("conv.norm.scale");
    b.bn_shift = n("conv.norm.shift");
    b.pw2_w = n("conv.pw2.weight");
    b.pw2_b = n("conv.pw2.bias");
    b.norm_ff_w = n("norm_ff.weight");
    b.norm_ff_b = n("norm_ff.bias");
    b.ff_w1 = n("ff.w1.weight");
    b.ff_b1 = n("ff.w1.bias");
    b.ff_w2 = n("ff.w2.weight");
    b.ff_b2 = n("ff.w2.bias");
    b.norm_final_w = n("norm_final.weight");
    b.norm_final_b = n("norm_final.bias");
  }
  c.after_norm_w = req("adapter.after_norm.weight");
  c.after_norm_b = req("adapter.after_norm.bias");
  c.ln_speech_w = req("ln_speech.weight");
  c.ln_speech_b = req("ln_speech.bias");
  // The output head may be tied to the embedding; a layer without its query
  // or key norm runs without it.
  c.core.bind_llm(bd, "llm.embed.weight", "llm.final_norm.weight", "llm.lm_head.weight", c.llm_layers, "llm.blk.",
                  kDecoderSuffixes, kDecoderNormsOptional);
  for (uint32_t i = 0; i < c.llm_layers; ++i) {
    const core_llm::Layer& l = c.core.layers[i];
    if (l.q_norm == nullptr || l.k_norm == nullptr) {
      std::fprintf(stderr, "hojo_asr: layer %u has no %s norm; it runs without it\n", i,
                   l.q_norm == nullptr ? "query" : "key");
    }
  }
  return !bd.missing;
}

// Every shape and type the graphs read, and the ids the decoder feeds.
bool hojo_check_model(const hojo_asr_context& c) {
  using core_gguf::TensorUse;
  // The checker gathers failures in ck.ok, so one pass can report several tensors. The
  // divisibility and width tests that follow return at once instead, because the expected shapes
  // are computed from those numbers.
  core_audio_llm::Checker ck{kHojoTag};
  const int64_t D = c.d_model, C = c.ds_hidden, O = c.output_dim, A = c.ad_hidden;
  if (static_cast<int64_t>(c.enc_head_dim) * c.enc_heads != D || c.enc_head_dim == 0) {
    std::fprintf(stderr, "hojo_asr: hojo_asr.enc.encoder_attention_heads %u does not divide d_model %u\n", c.enc_heads,
                 c.d_model);
    return false;
  }
  if (static_cast<int64_t>(c.ad_head_dim) * c.ad_heads != A) {
    std::fprintf(stderr, "hojo_asr: hojo_asr.adapter.attention_heads %u does not divide hidden_size %u\n", c.ad_heads,
                 c.ad_hidden);
    return false;
  }
  // The adapter's rows stand among the token embeddings in the prompt, with no projection between
  // them, so the two widths must be equal.
  if (c.ad_hidden != c.llm_hidden) {
    std::fprintf(stderr, "hojo_asr: hojo_asr.adapter.hidden_size %u differs from hojo_asr.llm.hidden_size %u\n",
                 c.ad_hidden, c.llm_hidden);
    return false;
  }
  // Shapes are in ggml order, fastest dimension first: kernel width, kernel height, input
  // channels, output channels. The first convolution reads the spectrogram as a single channel.
  ck.shape(c.conv_w[0], {3, 3, 1, C});
  ck.shape(c.conv_w[1], {3, 3, C, C});
  ck.shape(c.conv_w[2], {3, 3, C, C});
  for (const ggml_tensor* t : c.conv_w) ck.type(t, TensorUse::kConvKernel);
  for (const ggml_tensor* t : c.conv_b) ck.vec(t, C);
  // The stem shrinks the mel axis eightfold, rounding up: 128 bands leave 16. The projection then
  // reads all channels of all remaining bands as one vector, 480 * 16 = 7680 values with the
  // starting sizes.
  const int64_t bands = (static_cast<int64_t>(c.num_mel_bins) + 7) / 8;
  ck.mat(c.conv_out_w, C * bands, D);
  ck.vec(c.ln_post_w, D);
  ck.vec(c.ln_post_b, D);
  ck.mlp(c.proj1_w, c.proj1_b, c.proj2_w, c.proj2_b, D, O);
  ck.encoder(c.enc, D);
  ck.mat(c.embed_proj_w, O, A);
  for (const ggml_tensor* t :
       {c.embed_proj_b, c.embed_norm_w, c.embed_norm_b, c.after_norm_w, c.after_norm_b, c.ln_speech_w, c.ln_speech_b}) {
    ck.vec(t, A);
  }
  // One row of the adapter's width per position (a transposed table would
  // pass a check of its width alone when it has at least as many rows).
  if (c.pe->ne[0] != A || ggml_n_dims(c.pe) > 2 || c.pe->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "hojo_asr: tensor 'adapter.pe' must be F32 rows of %lld values\n", static_cast<long long>(A));
    ck.ok = false;
  }
  const int64_t dh = c.ad_head_dim, H = c.ad_heads, K = c.ad_kernel;
  for (const AdapterBlock& b : c.blocks) {
    // The inner width is taken from the first matrix itself, not from ad_units; its bias and the
    // second matrix are then held to that same width.
    for (const ggml_tensor* t : {b.ff_macaron_w1, b.ff_w1}) ck.mat(t, A, t->ne[1]);
    for (const ggml_tensor* t : {b.ff_macaron_b1}) ck.vec(t, b.ff_macaron_w1->ne[1]);
    for (const ggml_tensor* t : {b.ff_b1}) ck.vec(t, b.ff_w1->ne[1]);
    ck.mat(b.ff_macaron_w2, b.ff_macaron_w1->ne[1], A);
    ck.mat(b.ff_w2, b.ff_w1->ne[1], A);
    for (const ggml_tensor* t : {b.q_w, b.k_w, b.v_w, b.o_w, b.pos_w}) ck.mat(t, A, A);
    for (const ggml_tensor* t : {b.norm_ff_macaron_w,
                                 b.norm_ff_macaron_b,
                                 b.ff_macaron_b2,
                                 b.norm_mha_w,
                                 b.norm_mha_b,
                                 b.q_b,
                                 b.k_b,
                                 b.v_b,
                                 b.o_b,
                                 b.norm_conv_w,
                                 b.norm_conv_b,
                                 b.dw_b,
                                 b.bn_scale,
                                 b.bn_shift,
                                 b.pw2_b,
                                 b.norm_ff_w,
                                 b.norm_ff_b,
                                 b.ff_b2,
                                 b.norm_final_w,
                                 b.norm_final_b}) {
      if (t != nullptr) ck.vec(t, A);
    }
    ck.vec(b.pw1_b, 2 * A);
    for (const ggml_tensor* t : {b.pos_bias_u, b.pos_bias_v}) {
      // One row per head, flat or [head_dim, n_heads]; the transpose holds
      // as many values in the wrong order.
      if (ggml_nelements(t) != dh * H) {
        std::fprintf(stderr, "hojo_asr: tensor '%s' holds %lld values, expected %lld\n", ggml_get_name(t),
                     static_cast<long long>(ggml_nelements(t)), static_cast<long long>(dh * H));
        ck.ok = false;
      } else if (ggml_n_dims(t) > 1) {
        ck.shape(t, {dh, H});
      }
      ck.type(t, TensorUse::kConvKernel);  // cast to F32 in the graph
    }
    ck.shape(b.pw1_w, {1, A, 2 * A});
    ck.shape(b.pw2_w, {1, A, A});
    ck.type(b.pw1_w, TensorUse::kMatrix);
    ck.type(b.pw2_w, TensorUse::kMatrix);
    // The depthwise kernel: the taps of each channel side by side, [K, A]
    // (or [K, 1, A]).
    if (ggml_nelements(b.dw_w) != K * A || b.dw_w->ne[0] != K) {
      std::fprintf(stderr, "hojo_asr: tensor '%s' holds %lld values, expected %lld x %lld\n", ggml_get_name(b.dw_w),
                   static_cast<long long>(ggml_nelements(b.dw_w)), static_cast<long long>(K),
                   static_cast<long long>(A));
      ck.ok = false;
    }
    ck.type(b.dw_w, TensorUse::kConvKernel);
  }
  // Stops here so that the decoder checks below start from an encoder and adapter that passed.
  if (!ck.ok) return false;
  bool ok = true;
  const core_llm::Model m = c.core.model();
  if (!core_llm::check_model(m, kHojoTag)) return false;
  // Beam search copies vocab_size floats out of each decoder result, so this number has to agree
  // with what the output head produces.
  if (c.core.output->ne[1] != static_cast<int64_t>(c.vocab_size)) {
    std::fprintf(stderr, "hojo_asr: hojo_asr.llm.vocab_size = %u but 'llm.lm_head.weight' gives %lld logits\n",
                 c.vocab_size, static_cast<long long>(c.core.output->ne[1]));
    return false;
  }
  // The call stands left of the && so that both ids are checked and reported even when the first
  // one fails.
  ok = core_llm::check_id(m, kHojoTag, "hojo_asr.bos_token_id", c.bos) && ok;
  ok = core_llm::check_id(m, kHojoTag, "hojo_asr.eos_token_id", c.eos) && ok;
  return ok;
}

// Adopts the file's filterbank and window, but just as a pair: if either is absent or has another
// type or size, both are ignored, own_bank stays false and the warning is printed. The load goes
// on in either case.
void take_mel_bank(hojo_asr_context& c) {
  const auto& t = c.core.wl.tensors;
  const ggml_tensor* f = core_gguf::try_get(t, "audio.mel_filters");
  const ggml_tensor* w = core_gguf::try_get(t, "audio.mel_window");
  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 400 gives 201.
  const int64_t n_freq = c.n_fft / 2 + 1;
  if (f != nullptr && f->type == GGML_TYPE_F32 && f->ne[0] == n_freq && f->ne[1] == c.num_mel_bins &&
      ggml_nelements(f) == n_freq * c.num_mel_bins && w != nullptr && w->type == GGML_TYPE_F32 &&
      ggml_nelements(w) == c.n_fft) {
    // With the frequency axis fastest, the copied floats lie band after band, which is the
    // MelsFreqs layout hojo_asr_compute_mel asks for. The copy goes through the backend call
    // because the tensor may sit in device memory.
    c.mel_bank.resize(static_cast<size_t>(ggml_nelements(f)));
    c.mel_window.resize(c.n_fft);
    ggml_backend_tensor_get(f, c.mel_bank.data(), 0, c.mel_bank.size() * sizeof(float));
    ggml_backend_tensor_get(w, c.mel_window.data(), 0, c.mel_window.size() * sizeof(float));
    c.own_bank = true;
    std::fprintf(stderr, "hojo_asr: mel filterbank (%d x %d) + window (%u) taken from the GGUF\n",
                 static_cast<int>(c.num_mel_bins), static_cast<int>(n_freq), c.n_fft);
  } else {
    std::fprintf(stderr,
                 "hojo_asr: WARNING no baked mel filterbank in the GGUF (%s) — rebuilding a Slaney bank; reconvert "
                 "with a transformers-capable converter for exact parity\n",
                 f == nullptr ? "absent" : "present but wrong shape/type");
  }
}

// Builds a context or returns null, having released whatever was made so far. The backends open
// first because the encoder's attention form depends on which one was chosen; binding needs the
// loaded weights, and the shape checks need the bound pointers.
hojo_asr_context* hojo_init(const char* path, hojo_asr_context_params params) {
  // owner deletes the context on every early return below; release() at the end hands it to the
  // caller.
  std::unique_ptr<hojo_asr_context, HojoFree> owner(new hojo_asr_context());
  hojo_asr_context& c = *owner;
  c.params = params;
  c.n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c.path = path;
  c.core.audit = "hojo-asr";
  c.core.alloc_failed = "llm alloc failed";
  c.core.compute_failed = "llm compute failed";
  const bool use_gpu = params.use_gpu && !hojo_env_one("ORVIKASR_HOJO_ASR_FORCE_CPU");
  if (!c.core.open(kHojoTag, c.n_threads, use_gpu, nullptr)) return nullptr;
  const char* bname = ggml_backend_name(c.core.main.get());
  const bool vulkan = bname != nullptr && std::strncmp(bname, "Vulkan", 6) == 0;
  // The flash switch is tested first, so it wins over both the manual switch and the Vulkan
  // default.
  if (hojo_env_one("ORVIKASR_HOJO_ASR_ENC_FLASH")) {
    c.enc_flash = true;
  } else if (hojo_env_one("ORVIKASR_HOJO_ASR_ENC_MANUAL") || vulkan) {
    c.enc_flash = false;
    if (vulkan) {
      std::fprintf(stderr,
                   "hojo_asr: Vulkan backend detected — encoder using manual soft_max_ext attention "
                   "(ORVIKASR_HOJO_ASR_ENC_FLASH=1 overrides)\n");
    }
  }
  // A file that does not open and weights that do not load are told alike.
  const auto failed = [path] { std::fprintf(stderr, "hojo_asr: failed to load model from %s\n", path); };
  // The steps are callbacks that load_file runs while the file is open. They capture c and path by
  // reference or pointer, which holds because steps does not outlive this function.
  core_audio_llm::Core::FileSteps steps;
  steps.read = [&](const gguf_context* g) { hojo_read_keys(c, g); };
  steps.check = [&] { return hojo_check_ranges(c); };
  steps.tokens = [&](const gguf_context* g) {
    core_audio_llm::read_bpe(g, c.core.vocab, c.core.map, c.core.merges, false);
  };
  steps.unreadable = failed;
  steps.no_weights = failed;
  if (!c.core.load_file(path, steps)) return nullptr;
  c.core.shape = core_llm::shape_of(c.llm_hidden, c.llm_heads, c.llm_kv_heads, c.llm_head_dim, 0,
                                    c.rope_theta > 0.0f ? c.rope_theta : 0.0f, c.rms_eps);
  // The short circuit is needed: the model check reads through pointers that a failed bind may
  // have left null.
  if (!hojo_bind(c) || !hojo_check_model(c)) return nullptr;
  take_mel_bank(c);
  // Both sizes are known to fit here, max_source_pos from its range and d_model from the tensor
  // shapes checked just above.
  c.sinusoids = core_audio_encoder::sinusoids(c.max_source_pos, c.d_model);
  std::fprintf(stderr,
               "hojo_asr: loaded %u enc layers (d=%u, out=%u), %u conformer adapter blocks (d=%u, units=%u), %u LLM "
               "layers (d=%u), vocab=%u\n",
               c.enc_layers, c.d_model, c.output_dim, c.ad_blocks, c.ad_hidden, c.ad_units, c.llm_layers,
               c.llm_hidden, c.vocab_size);
  // Made last, after all refusals, so a rejected file does not pay for a scheduler.
  if (!c.core.make_sched_imatrix(kHojoNodes)) return nullptr;
  return owner.release();
}

ggml_tensor* hojo_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return core_graph_ops::layer_norm(g, x, w, b, eps);
}

ggml_tensor* hojo_linear(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return core_graph_ops::linear(g, w, b, x);
}


// Runs `gf` on the context's scheduler after `load` fills its inputs.
template <typename Load>
bool hojo_run_graph(hojo_asr_context& c, ggml_cgraph* gf, const char* alloc_msg, const char* compute_msg, Load load) {
  // Clears the assignments of the graph that ran before. The scheduler is shared by stem, encoder,
  // adapter and decoder, so each run starts from a reset.
  ggml_backend_sched_reset(c.core.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) {
    std::fprintf(stderr, "%s", alloc_msg);
    return false;
  }
  // Inputs are written after allocation, since a tensor of a no-alloc graph has no storage before
  // it; writing earlier would have no destination.
  load();
  if (!c.core.compute_allocated(gf)) {
    std::fprintf(stderr, "%s", compute_msg);
    return false;
  }
  return true;
}

// The tile width of the convolution stem (ORVIKASR_HOJO_ASR_CONV_TILE):
// unset, empty or negative 64, 0 untiled.
int32_t hojo_conv_tile() {
  const char* v = hojo_env("ORVIKASR_HOJO_ASR_CONV_TILE");
  if (v == nullptr || v[0] == '\0') return 64;
  // atoi turns text that is not a number into 0, which selects the untiled path rather than the
  // default of 64.
  const int n = std::atoi(v);
  return n < 0 ? 64 : n;
}

// A window over the mel frames and the encoder rows to take from it. start and width count mel
// frames, start from the beginning of the whole recording; skip, keep and dest count encoder rows,
// with dest relative to the chunk's first row. One row stands for 8 mel frames.
struct HojoTile {
  int32_t start, width, skip, keep, dest;
};

// One tile of one chunk through the stem into rows dest.. of `out` (d_model each).
bool hojo_stem_tile(hojo_asr_context& c, const float* mel, int32_t n_frames, int32_t chunk_start, int32_t chunk_len,
                    float* out, const HojoTile& t) {
  const int64_t M = c.num_mel_bins;
  // The graph depends on the tile width alone, so tiles of equal width reuse it. A 3000-frame
  // chunk at tile 64 has widths 520, then 528 four times, then 448: six tiles from three builds.
  if (c.stem_graph == nullptr || c.stem_width != t.width) {
    c.stem_ctx.reset();
    c.stem_graph = nullptr;
    // The context stores tensor descriptors and the graph, not tensor data; the data is allocated
    // by the scheduler when the graph runs.
    c.stem_meta.resize(ggml_tensor_overhead() * kStemNodes + ggml_graph_overhead_custom(kStemNodes, false));
    c.stem_ctx.reset(core_graph_ops::meta_ctx(c.stem_meta));
    if (c.stem_ctx == nullptr) return false;
    ggml_context* g = c.stem_ctx.get();
    ggml_cgraph* gf = ggml_new_graph_custom(g, kStemNodes, false);
    ggml_tensor* in = ggml_new_tensor_4d(g, GGML_TYPE_F32, t.width, M, 1, 1);
    ggml_set_name(in, "mel_input");
    ggml_set_input(in);
    ggml_tensor* y = core_audio_encoder::conv2d_stem(g, in, c.conv_w, c.conv_b, c.conv_out_w, nullptr);
    y = ggml_reshape_2d(g, y, y->ne[0], y->ne[1]);
    ggml_set_name(y, "conv_stem_out");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    c.stem_graph = gf;
    c.stem_width = t.width;
  }
  // Starts as zeros so that frames outside the chunk or the recording read as silence-free padding
  // of value 0 without a second pass.
  std::vector<float> tile(static_cast<size_t>(t.width) * M, 0.0f);
  for (int64_t b = 0; b < M; ++b) {
    for (int32_t i = 0; i < t.width; ++i) {
      const int64_t gframe = static_cast<int64_t>(t.start) + i;
      // A tile may reach past its chunk. The neighbouring chunk's frames exist in mel but must not
      // leak in, because each chunk is encoded on its own; skipping them leaves the zeros in
      // place.
      if (gframe < chunk_start || gframe >= static_cast<int64_t>(chunk_start) + chunk_len || gframe >= n_frames)
        continue;
      tile[static_cast<size_t>(b * t.width + i)] = mel[b * n_frames + gframe];
    }
  }
  // Found by name because on a reused graph the pointer from the build is long out of scope; the
  // same holds for conv_stem_out below.
  ggml_tensor* in = ggml_graph_get_tensor(c.stem_graph, "mel_input");
  char alloc_msg[96], compute_msg[96];
  std::snprintf(alloc_msg, sizeof(alloc_msg), "hojo_asr: conv graph alloc failed (width %d)\n", t.width);
  std::snprintf(compute_msg, sizeof(compute_msg), "hojo_asr: conv graph compute failed (width %d)\n", t.width);
  if (!hojo_run_graph(c, c.stem_graph, alloc_msg, compute_msg,
                      [&] { ggml_backend_tensor_set(in, tile.data(), 0, tile.size() * sizeof(float)); })) {
    return false;
  }
  ggml_tensor* y = ggml_graph_get_tensor(c.stem_graph, "conv_stem_out");
  const int64_t frames = y->ne[1];
  // Guards the read that follows: skipping and keeping more rows than the tile produced would run
  // past the end of the tensor.
  if (frames < static_cast<int64_t>(t.skip) + t.keep) {
    std::fprintf(stderr, "hojo_asr: conv tile overrun (%d+%d > %d)\n", t.skip, t.keep, static_cast<int>(frames));
    return false;
  }
  // Reads only the kept rows straight into their final place. For skip = 1 and keep = 64 it starts
  // one row in, so the margin row is dropped without an extra copy.
  ggml_backend_tensor_get(y, out + static_cast<size_t>(t.dest) * c.d_model, static_cast<size_t>(t.skip) * y->nb[1],
                          static_cast<size_t>(t.keep) * y->nb[1]);
  return true;
}

}  // namespace

extern "C" {

hojo_asr_context_params hojo_asr_context_default_params(void) {
  return core_audio_llm::default_params<hojo_asr_context_params>();
}

hojo_asr_context* hojo_asr_init_from_file(const char* path, hojo_asr_context_params params) {
  // Tested here because hojo_init builds a std::string from the path, which is undefined for a
  // null pointer.
  if (path == nullptr) {
    std::fprintf(stderr, "hojo_asr: failed to load model from (null)\n");
    return nullptr;
  }
  return orvikasr::core_audio_llm::open_or_null(path, kHojoTag, [&] { return hojo_init(path, params); });
}

void hojo_asr_free(hojo_asr_context* ctx) { delete ctx; }

void hojo_asr_set_max_new_tokens(hojo_asr_context* ctx, int32_t n) { core_audio_llm::set_budget(ctx, n); }

void hojo_asr_fft(const float* input, int32_t n, float* output) { core_fft::real_dft(input, n, output); }

// Returns a malloc'ed band-major array, num_mel_bins rows of n_out frames, or null for empty
// input, failed analysis or lack of memory. The output counts are written on success alone and may
// be null.
float* hojo_asr_compute_mel(hojo_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                                       int32_t* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  hojo_asr_context& c = *ctx;
  const int n_fft = static_cast<int>(c.n_fft);
  const int n_freq = n_fft / 2 + 1;
  std::vector<float> window = c.mel_window, bank = c.mel_bank;
  if (!c.own_bank) {
    window.resize(c.n_fft);
    // A periodic Hann window: the divisor is n_fft, not n_fft - 1, so the sample that would close
    // the period is left out. For 400 points the peak of 1 falls at i = 200.
    for (int i = 0; i < n_fft; ++i) window[static_cast<size_t>(i)] = 0.5f * (1.0f - std::cos(6.2831855f * i / n_fft));
    bank = core_mel::build_slaney_fb(static_cast<int>(c.sample_rate), n_fft, static_cast<int>(c.num_mel_bins), 0.0f,
                                     -1.0f, core_mel::FbLayout::MelsFreqs);
  }
  // Reflect-padded at the ends, the bank laid out [n_mels][n_freq] with one
  // product, every frame kept.
  core_mel::Params p = core_mel::clamped_log10_params(n_fft, static_cast<int32_t>(c.hop_length),
                                                      static_cast<int32_t>(c.num_mel_bins));
  p.fb_layout = core_mel::FbLayout::MelsFreqs;
  p.fb_double = 0;
  p.drop_last_frame = false;
  int frames = 0;
  const std::vector<float> mel =
      core_mel::compute(pcm, n_samples, window.data(), n_fft, bank.data(), n_freq, core_fft::real_dft, p, frames);
  if (frames < 1 || mel.empty()) return nullptr;
  // One frame per full hop: 16000 samples at hop 160 keep 100, and a further frame from the padded
  // end is cut. Audio shorter than one hop gives keep = 0, and then the frames computed are left
  // as they are instead of returning nothing.
  const int keep = n_samples / static_cast<int>(c.hop_length);
  const int n_out = keep > 0 && keep < frames ? keep : frames;
  auto* out = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(n_out) * c.num_mel_bins));
  if (out == nullptr) return nullptr;
  // Copied band by band because the row length changes from frames to n_out; one block copy would
  // shift every band after the first.
  for (uint32_t b = 0; b < c.num_mel_bins; ++b) {
    std::memcpy(out + static_cast<size_t>(b) * n_out, mel.data() + static_cast<size_t>(b) * frames,
                sizeof(float) * static_cast<size_t>(n_out));
  }
  if (out_n_mels != nullptr) *out_n_mels = static_cast<int32_t>(c.num_mel_bins);
  if (out_n_frames != nullptr) *out_n_frames = n_out;
  return out;
}

// Encodes the mel in two passes: first the convolution stem of every chunk, tile by tile, into one
// host buffer with positions added, then the transformer layers once per chunk. Returns t_enc rows
// of output_dim floats, malloc'ed. Attention sees one chunk at a time, so nothing flows between
// chunks after the split.
float* hojo_asr_run_encoder(hojo_asr_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                       int32_t* out_t_enc, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  hojo_asr_context& c = *ctx;
  if (n_mels != static_cast<int32_t>(c.num_mel_bins)) {
    std::fprintf(stderr, "hojo_asr: mel feature mismatch (%d vs %u)\n", n_mels, c.num_mel_bins);
    return nullptr;
  }
  // Chunks are 2 * n_window mel frames, 3000 with the starting values; n_window_infer affects just
  // how many rows each chunk yields.
  const hojo_asr_plan plan =
      hojo_asr_plan_chunks(n_frames, static_cast<int32_t>(2 * c.n_window), static_cast<int32_t>(c.n_window_infer));
  if (plan.chunks.empty() || plan.t_enc < 1) return nullptr;
  // Checked for all chunks before any work, since the loop below indexes the sinusoid table by row
  // without a further test.
  for (const hojo_asr_chunk& ch : plan.chunks) {
    if (ch.enc_frames > static_cast<int32_t>(c.max_source_pos)) {
      std::fprintf(stderr, "hojo_asr: chunk of %d encoder frames exceeds the %u-row position table\n", ch.enc_frames,
                   c.max_source_pos);
      return nullptr;
    }
  }
  const int64_t D = c.d_model, O = c.output_dim;
  HojoFloats out(static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(plan.t_enc) * O)), &std::free);
  if (out == nullptr) return nullptr;
  std::vector<float> conv(static_cast<size_t>(plan.t_enc) * D, 0.0f);
  const int32_t v = hojo_conv_tile();
  // Row offset of the current chunk in the joined output; both passes step it by enc_frames and so
  // agree on where a chunk lies.
  int32_t m = 0;
  bool ok = true;
  for (const hojo_asr_chunk& ch : plan.chunks) {
    const int32_t e = ch.enc_frames;
    float* rows = conv.data() + static_cast<size_t>(m) * D;
    if (v == 0) {
      // Untiled: one window as wide as the longest chunk, so a shorter last chunk is filled with
      // zeros and can use the same graph.
      ok = hojo_stem_tile(c, mel, n_frames, ch.start, ch.len, rows, HojoTile{ch.start, plan.longest, 0, e, 0});
    } else {
      for (int32_t E = 0; E < e && ok; E += v) {
        // Starts one encoder row, or 8 mel frames, before the tile, because the stem's first row
        // is computed against the padded edge instead of real frames. The start stays a multiple
        // of 8, so rows of neighbouring tiles line up. For E = 64 this is 504; the first tile
        // starts at 0.
        const int32_t G = std::max(0, 8 * E - 8);
        // One row of margin on the right as well, limited to the longest chunk, not to this one: a
        // short chunk may need rows that reach into its zero padding. With E = 320, v = 64 and e =
        // 375 it is min(3008, 3000) = 3000.
        const int32_t end = std::min(8 * std::min(E + v, e) + 8, plan.longest);
        // G / 8 is the first row the tile covers, so E - G / 8 is 0 for the first tile and 1 for
        // later ones. The last tile keeps what is left: 375 - 320 = 55 rows.
        ok = hojo_stem_tile(c, mel, n_frames, ch.start, ch.len, rows,
                            HojoTile{ch.start + G, end - G, E - G / 8, std::min(v, e - E), E});
      }
    }
    if (!ok) break;
    // Positions are added on the host after the tiles are joined, by row number within the chunk.
    // Adding them inside the stem would need the tile's place in a graph that is shared by all
    // tiles.
    for (int32_t i = 0; i < e; ++i) {
      float* r = rows + static_cast<size_t>(i) * D;
      const float* s = c.sinusoids.data() + static_cast<size_t>(i) * D;
      for (int64_t j = 0; j < D; ++j) r[j] += s[j];
    }
    m += e;
  }
  // Dropped on success and failure alike, before the transformer graphs take over the scheduler;
  // the next call builds the stem anew.
  c.stem_ctx.reset();
  c.stem_graph = nullptr;
  c.stem_width = -1;
  if (!ok) return nullptr;

  m = 0;
  for (size_t ci = 0; ci < plan.chunks.size(); ++ci) {
    const int32_t e = plan.chunks[ci].enc_frames;
    // Each chunk builds its graph in the same core.meta memory, so the context of the previous
    // chunk has to be gone first. The loop scope sees to that.
    const ggml_context_ptr gctx(core_graph_ops::meta_ctx(c.core.meta));
    ggml_context* g = gctx.get();
    if (g == nullptr) return nullptr;
    ggml_cgraph* gf = ggml_new_graph_custom(g, kHojoNodes, false);
    ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, e);
    ggml_set_name(x, "xf_input");
    ggml_set_input(x);
    core_audio_encoder::Options eo;
    eo.head_dim = c.enc_head_dim;
    eo.n_heads = c.enc_heads;
    eo.eps = c.enc_eps;
    eo.attention = c.enc_flash ? core_audio_encoder::Attention::kFlash : core_audio_encoder::Attention::kExplicit;
    // The layer dump covers the first chunk alone, and without the switch no extra output is added
    // to the graph.
    const bool want_l0 = ci == 0 && hojo_env("ORVIKASR_HOJO_ASR_L0_DUMP") != nullptr;
    if (want_l0) {
      eo.after_layer = [&](uint32_t il, ggml_tensor* t) {
        if (il != 0) return;
        // A copy marked as output keeps its values after the run; the layer's own tensor may have
        // its memory reused by later nodes.
        ggml_tensor* l0 = ggml_cont(g, t);
        ggml_set_name(l0, "enc_layer_0");
        ggml_set_output(l0);
        ggml_build_forward_expand(gf, l0);
      };
    }
    ggml_tensor* y = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
    y = core_audio_encoder::head(g, y, c.ln_post_w, c.ln_post_b, c.proj1_w, c.proj1_b, c.proj2_w, c.proj2_b, c.enc_eps);
    ggml_set_name(y, "encoder_output");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    char alloc_msg[80], compute_msg[80];
    std::snprintf(alloc_msg, sizeof(alloc_msg), "hojo_asr: encoder xf alloc failed (chunk %d)\n", static_cast<int>(ci));
    std::snprintf(compute_msg, sizeof(compute_msg), "hojo_asr: encoder xf compute failed (chunk %d)\n",
                  static_cast<int>(ci));
    if (!hojo_run_graph(c, gf, alloc_msg, compute_msg, [&] {
          ggml_backend_tensor_set(x, conv.data() + static_cast<size_t>(m) * D, 0, sizeof(float) * D * e);
        })) {
      return nullptr;
    }
    ggml_backend_tensor_get(y, out.get() + static_cast<size_t>(m) * O, 0, sizeof(float) * O * e);
    if (want_l0) {
      ggml_tensor* l0 = ggml_graph_get_tensor(gf, "enc_layer_0");
      std::vector<float> vals(static_cast<size_t>(D) * e);
      ggml_backend_tensor_get(l0, vals.data(), 0, vals.size() * sizeof(float));
      if (hojo_dump("ORVIKASR_HOJO_ASR_L0_DUMP", vals.data(), vals.size())) {
        std::fprintf(stderr, "hojo_asr: dumped enc_layer_0 (%d,%d)\n", static_cast<int>(D), e);
      }
    }
    m += e;
  }
  std::fprintf(stderr, "hojo_asr: conv_schedule=%s tile=%d chunks=%d T_enc=%d\n", v > 0 ? "tiled" : "untiled", v,
               static_cast<int>(plan.chunks.size()), plan.t_enc);
  if (hojo_dump("ORVIKASR_HOJO_ASR_ENC_DUMP", out.get(), static_cast<size_t>(plan.t_enc) * O)) {
    std::fprintf(stderr, "hojo_asr: dumped encoder_output (%d,%d)\n", static_cast<int>(O), plan.t_enc);
  }
  if (out_t_enc != nullptr) *out_t_enc = plan.t_enc;
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(O);
  return out.release();
}

// Runs the conformer adapter over T encoder rows and returns T rows of ad_hidden floats,
// malloc'ed. out_after_norm, if given, gets a second malloc'ed array with the values before the
// last norm, or null when the call fails or that array cannot be allocated.
float* hojo_asr_run_adapter(hojo_asr_context* ctx, const float* enc, int32_t T, int32_t width,
                                       int32_t* out_t, int32_t* out_dim, float** out_after_norm) {
  if (out_after_norm != nullptr) *out_after_norm = nullptr;
  if (ctx == nullptr || enc == nullptr || T < 1) return nullptr;
  hojo_asr_context& c = *ctx;
  if (width != static_cast<int32_t>(c.output_dim)) {
    std::fprintf(stderr, "hojo_asr: adapter input rows of %d values, expected %u\n", width, c.output_dim);
    return nullptr;
  }
  // The view of the table below takes T rows, so a longer input has to be refused before the graph
  // is built.
  if (c.pe->ne[1] < T) {
    std::fprintf(stderr, "hojo_asr: %d adapter frames exceed the %d-row position table\n", T,
                 static_cast<int>(c.pe->ne[1]));
    return nullptr;
  }
  const int64_t A = c.ad_hidden, H = c.ad_heads, d = c.ad_head_dim, K = c.ad_kernel;
  const float eps = c.ad_eps;
  const ggml_context_ptr gctx(core_graph_ops::meta_ctx(c.core.meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kHojoNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, width, T);
  ggml_set_name(in, "adapter_in");
  ggml_set_input(in);
  ggml_tensor* x = hojo_linear(g, c.embed_proj_w, c.embed_proj_b, in);
  // The scale by the square root of the width comes after the norm; 2560 gives about 50.6. Scaling
  // before it would be undone by the normalisation.
  x = ggml_scale(g, hojo_norm(g, x, c.embed_norm_w, c.embed_norm_b, eps), std::sqrt(static_cast<float>(A)));
  ggml_tensor* pos = ggml_cont(g, ggml_view_2d(g, c.pe, A, T, c.pe->nb[1], 0));
  // Splits [A, T] into heads as [d, H, T] and swaps the last two axes to [d, T, H], so that a
  // matrix product works per head. The copy is needed because the permuted view is not contiguous.
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, t, d, H, T), 0, 2, 1, 3));
  };
  for (size_t bi = 0; bi < c.blocks.size(); ++bi) {
    const AdapterBlock& b = c.blocks[bi];
    ggml_tensor* h = hojo_norm(g, x, b.norm_ff_macaron_w, b.norm_ff_macaron_b, eps);
    h = hojo_linear(g, b.ff_macaron_w2, b.ff_macaron_b2,
                    ggml_silu(g, hojo_linear(g, b.ff_macaron_w1, b.ff_macaron_b1, h)));
    // Each feed-forward is added at ff_scale, 0.5 by default, so the two around attention and
    // convolution together weigh as one full step.
    x = ggml_add(g, x, ggml_scale(g, h, c.ff_scale));

    h = hojo_norm(g, x, b.norm_mha_w, b.norm_mha_b, eps);
    // Left as [d, H, T], without the head swap, because the two bias tables are [d, H, 1] and must
    // broadcast over time. The swap follows once they are added.
    ggml_tensor* q = ggml_reshape_3d(g, hojo_linear(g, b.q_w, b.q_b, h), d, H, T);
    ggml_tensor* k = heads(hojo_linear(g, b.k_w, b.k_b, h));
    ggml_tensor* v = heads(hojo_linear(g, b.v_w, b.v_b, h));
    // The projected position rows belong to absolute frames 0 to T - 1 and act like a second set
    // of keys.
    ggml_tensor* p = heads(ggml_mul_mat(g, b.pos_w, pos));
    ggml_tensor* u = ggml_reshape_3d(g, core_graph_ops::as_f32(g, b.pos_bias_u), d, H, 1);
    ggml_tensor* vb = ggml_reshape_3d(g, core_graph_ops::as_f32(g, b.pos_bias_v), d, H, 1);
    ggml_tensor* qu = ggml_cont(g, ggml_permute(g, ggml_add(g, q, u), 0, 2, 1, 3));
    ggml_tensor* qv = ggml_cont(g, ggml_permute(g, ggml_add(g, q, vb), 0, 2, 1, 3));
    // Content and position scores are summed before one softmax: (q + u) against the keys plus (q
    // + vb) against the position rows. There is no relative shift, so the position term depends on
    // the key's frame number and not on its distance from the query.
    ggml_tensor* scores = ggml_add(g, ggml_mul_mat(g, k, qu), ggml_mul_mat(g, p, qv));  // [T_k, T_q, H]
    // Normalises over the first axis, the key frames. No mask is passed, so each frame attends to
    // all T frames in both directions.
    scores = ggml_soft_max_ext(g, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f);
    // ggml multiplies along the first axis of both operands, so the values are turned to have time
    // first, matching the key axis of scores.
    ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 0, 2, 3));  // [T, d, H]
    ggml_tensor* o = ggml_mul_mat(g, vt, scores);                    // [d, T_q, H]
    o = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3)), A, T);
    x = ggml_add(g, x, hojo_linear(g, b.o_w, b.o_b, o));

    h = hojo_norm(g, x, b.norm_conv_w, b.norm_conv_b, eps);
    // A convolution of kernel length 1 is a linear map per frame, so its [1, A, 2A] weight is
    // reshaped to a matrix and applied to the rows as they lie.
    h = hojo_linear(g, ggml_reshape_2d(g, b.pw1_w, A, 2 * A), b.pw1_b, h);
    // The doubled width is a gate: the first A values of each row are multiplied by the sigmoid of
    // the second A values, which brings the row back to A.
    ggml_tensor* ga = ggml_cont(g, ggml_view_2d(g, h, A, T, h->nb[1], 0));
    ggml_tensor* gg = ggml_cont(g, ggml_view_2d(g, h, A, T, h->nb[1], static_cast<size_t>(A) * h->nb[0]));
    h = ggml_mul(g, ga, ggml_sigmoid(g, gg));
    // One kernel of K taps per channel. Casting and reshaping here accepts both stored layouts
    // that hojo_check_model lets through.
    ggml_tensor* kernel = ggml_reshape_4d(g, core_graph_ops::as_f32(g, b.dw_w), K, 1, 1, A);
    // The convolution runs along the first axis, so time has to come first: [A, T] becomes [T, 1,
    // A, 1].
    ggml_tensor* dwin = ggml_reshape_4d(g, ggml_cont(g, ggml_transpose(g, h)), T, 1, A, 1);
    // Stride 1 and padding K / 2 keep T frames, which holds because hojo_check_ranges refused even
    // kernels.
    h = ggml_conv_2d_dw_direct(g, kernel, dwin, 1, 1, static_cast<int>(K / 2), 0, 1, 1);
    // Puts channels first again, [A, T], for the per-channel bias, scale and shift and the linear
    // map after them.
    h = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, h, 1, 2, 0, 3)), A, T);
    h = ggml_add(g, h, b.dw_b);
    // The normalisation is a stored scale and shift per channel, so a row's result does not depend
    // on the other frames.
    h = ggml_add(g, ggml_mul(g, h, b.bn_scale), b.bn_shift);
    h = ggml_silu(g, h);
    h = hojo_linear(g, ggml_reshape_2d(g, b.pw2_w, A, A), b.pw2_b, h);
    x = ggml_add(g, x, h);

    h = hojo_norm(g, x, b.norm_ff_w, b.norm_ff_b, eps);
    h = hojo_linear(g, b.ff_w2, b.ff_b2, ggml_silu(g, hojo_linear(g, b.ff_w1, b.ff_b1, h)));
    x = ggml_add(g, x, ggml_scale(g, h, c.ff_scale));
    x = hojo_norm(g, x, b.norm_final_w, b.norm_final_b, eps);
  }
  // Made contiguous and marked as output because it is read back as one block, while also feeding
  // the last norm.
  ggml_tensor* a = ggml_cont(g, hojo_norm(g, x, c.after_norm_w, c.after_norm_b, eps));
  ggml_set_name(a, "adapter_output");
  ggml_set_output(a);
  ggml_tensor* s = hojo_norm(g, a, c.ln_speech_w, c.ln_speech_b, eps);
  ggml_set_name(s, "speech_embeds");
  ggml_set_output(s);
  ggml_build_forward_expand(gf, a);
  ggml_build_forward_expand(gf, s);
  if (!c.core.compute(
          gf, [&] { ggml_backend_tensor_set(in, enc, 0, sizeof(float) * static_cast<size_t>(T) * width); }, "adapter")) {
    return nullptr;
  }
  const size_t n = static_cast<size_t>(T) * A;
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(s, out, 0, n * sizeof(float));
  // The extra array is optional, so failing to allocate it leaves a null there and the call still
  // succeeds.
  if (out_after_norm != nullptr) {
    auto* an = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (an != nullptr) ggml_backend_tensor_get(a, an, 0, n * sizeof(float));
    *out_after_norm = an;
  }
  if (hojo_dump("ORVIKASR_HOJO_ASR_ADAPTER_DUMP", out, n)) {
    std::fprintf(stderr, "hojo_asr: dumped speech_embeds (%d,%d)\n", static_cast<int>(A), T);
  }
  if (out_t != nullptr) *out_t = T;
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(A);
  return out;
}

// Makes the decoder's cache for max_ctx positions. Its previous contents are not carried over by
// this function, so the prompt has to be run again after a call.
bool hojo_asr_kv_init(hojo_asr_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return false;
  hojo_asr_context& c = *ctx;
  // One element type for keys and values, from ORVIKASR_KV_QUANT alone, and
  // always the primary backend, where the beam slots (copies of this cache)
  // live too.
  const ggml_type type = core_kv_cache::type_from_string(orvikasr_env::value("ORVIKASR_KV_QUANT"), kHojoTag,
                                                         "ORVIKASR_KV_QUANT", GGML_TYPE_F16);
  const core_llm::Model m = c.core.model();
  if (!core_kv_cache::init_on(c.core.kv, c.core.main.get(), m.shape.head_dim, max_ctx, m.shape.n_kv_heads,
                              static_cast<int>(m.n_layers), core_kv_cache::Types{type, type})) {
    std::fprintf(stderr, "hojo_asr: kv alloc failed for max_ctx=%d\n", max_ctx);
    return false;
  }
  return true;
}

float* hojo_asr_embed_tokens(hojo_asr_context* ctx, const int32_t* ids, int32_t n) {
  return core_audio_llm::embed_tokens(ctx, ids, n);
}

// One decoder step over n embedding rows placed at positions n_past and up. Returns the logits, to
// be released with free, or null when no cache exists or the step fails.
float* hojo_asr_run_llm_kv(hojo_asr_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                                      int32_t* out_flag, int32_t* out_n_logits) {
  if (ctx == nullptr || embeddings == nullptr || n < 1 || ctx->core.kv.k == nullptr) return nullptr;
  int32_t nv = 0;
  float* out = core_llm::step(ctx->core.model(), ctx->core.runner(), ctx->core.kv, embeddings, n, n_past, &nv);
  if (out == nullptr) return nullptr;
  // Set from the arguments, not added to the old value, so a caller can go back to an earlier
  // position by passing a smaller n_past. Beam search relies on this, since several beams are
  // stepped at the same position in turn.
  ctx->core.kv.n_past = n_past + n;
  if (out_flag != nullptr) *out_flag = 1;
  if (out_n_logits != nullptr) *out_n_logits = nv;
  return out;
}

void hojo_asr_apply_repetition_penalty(float* logits, int32_t n, const int32_t* ids, int32_t count,
                                                  float penalty) {
  if (logits == nullptr || ids == nullptr || count < 1 || penalty == 1.0f) return;
  // A set, so a token that occurred five times is penalised once, not five times.
  std::set<int32_t> seen(ids, ids + count);
  for (int32_t id : seen) {
    if (id < 0 || id >= n) continue;
    float& l = logits[id];
    // The sign decides the direction so that a penalty above 1 lowers the score in both cases:
    // with 2.0, 4 becomes 2 and -3 becomes -6. Dividing a negative score would raise it.
    l = l < 0.0f ? l * penalty : l / penalty;
  }
}

// Expected speech rate for the token budget. The variable is read on the first call and kept for
// the process; unset or empty gives 8, and a negative or non-numeric value gives 0, which leaves
// the budget to the fixed minimums.
double hojo_asr_tokens_per_sec(void) {
  static const double rate = [] {
    const char* v = hojo_env("ORVIKASR_HOJO_TOKENS_PER_SEC");
    if (v == nullptr || v[0] == '\0') return 8.0;
    return std::max(0.0, std::atof(v));
  }();
  return rate;
}

}  // extern "C"

namespace {

// A beam or a pool entry. ids and probs grow together, one probability per token. score is the
// plain sum of log-probabilities for a live beam but length-normalised in the pool; slot tells
// which cache holds a live beam's history.
struct HojoHyp {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  float score = 0.0f;
  int32_t slot = 0;
  bool finished = false;
};

// A possible next token before any history is copied: the beam it extends, the token id and the
// running score. prob is filled in afterwards for the few that survive.
struct HojoCand {
  float score;
  int32_t beam, id;
  float prob;
};

// W - 1 duplicates of the cache for beams 1.., rebuilt when more are needed
// or the cache was made for another capacity.
bool hojo_slots(hojo_asr_context& c, int32_t W) {
  if (W <= 1) return true;
  // Slots are copies of the cache's layout: another capacity, type or shape
  // (a cache made under another ORVIKASR_KV_QUANT) needs new ones.
  auto same = [](const ggml_tensor* a, const ggml_tensor* b) {
    return a != nullptr && b != nullptr && a->type == b->type && ggml_are_same_shape(a, b) &&
           ggml_nbytes(a) == ggml_nbytes(b);
  };
  // n_slots is tested first because slot_k[1] exists only when at least two slots were made.
  if (c.n_slots >= W && c.slot_capacity == c.core.kv.max_ctx && same(c.slot_k[1], c.core.kv.k) && same(c.slot_v[1], c.core.kv.v)) {
    return true;
  }
  // The old duplicates go before the new ones are allocated, so both sets need not fit in memory
  // at once. n_slots is 0 meanwhile; if allocation fails, the next call starts over.
  c.slot_buf.reset();
  c.slot_ctx.reset();
  c.n_slots = 0;
  c.slot_k.assign(static_cast<size_t>(W), nullptr);
  c.slot_v.assign(static_cast<size_t>(W), nullptr);
  ggml_init_params ip{};
  // Room for descriptors alone, two per slot. no_alloc leaves the data to the backend buffer
  // allocated below.
  ip.mem_size = ggml_tensor_overhead() * 2 * static_cast<size_t>(W);
  ip.no_alloc = true;
  c.slot_ctx.reset(ggml_init(ip));
  if (c.slot_ctx != nullptr) {
    for (int32_t s = 1; s < W; ++s) {
      // Duplicating the descriptor copies type and shape but not contents; the histories are
      // copied by beam search when a beam splits.
      c.slot_k[static_cast<size_t>(s)] = ggml_dup_tensor(c.slot_ctx.get(), c.core.kv.k);
      c.slot_v[static_cast<size_t>(s)] = ggml_dup_tensor(c.slot_ctx.get(), c.core.kv.v);
    }
    c.slot_buf.reset(ggml_backend_alloc_ctx_tensors(c.slot_ctx.get(), c.core.main.get()));
  }
  if (c.slot_buf == nullptr) {
    std::fprintf(stderr, "hojo_asr: beam kv alloc failed (%d slots)\n", W);
    c.slot_ctx.reset();
    return false;
  }
  c.n_slots = W;
  c.slot_capacity = c.core.kv.max_ctx;
  return true;
}

// False when no logit is finite (NaN logits count as minus infinity).
bool hojo_log_softmax(std::vector<float>& v) {
  float m = -INFINITY;
  for (float& x : v) {
    if (std::isnan(x)) x = -INFINITY;
    m = std::max(m, x);
  }
  // Also rejects a row whose maximum is plus infinity, for which the differences below would not
  // be numbers.
  if (!std::isfinite(m)) return false;
  double sum = 0.0;
  for (float x : v) sum += std::exp(static_cast<double>(x - m));
  // Subtracting the maximum first keeps every exponent at or below 0, so large logits cannot
  // overflow. For 2, 1, 0 the sum is about 1.503 and sub about 2.408, giving -0.408, -1.408 and
  // -2.408.
  const float sub = m + static_cast<float>(std::log(sum));
  for (float& x : v) x -= sub;
  return true;
}

}  // namespace

}  // namespace orvikasr::hojo_asr_impl

// Splits n_frames into chunks of chunk_len and counts the encoder rows of each. 7000 frames at
// 3000 make 3000, 3000 and 1000, with 375, 375 and 125 rows when w is 3000, so t_enc is 875. Empty
// input gives an empty plan, which the encoder refuses.
orvikasr::hojo_asr_plan orvikasr::hojo_asr_plan_chunks(int32_t n_frames, int32_t chunk_len, int32_t w) {
  hojo_asr_plan plan;
  if (n_frames < 1 || chunk_len < 1) return plan;
  const int32_t n_chunks = (n_frames + chunk_len - 1) / chunk_len;
  for (int32_t i = 0; i < n_chunks; ++i) {
    hojo_asr_chunk ch{};
    ch.start = i * chunk_len;
    // The last chunk takes the remainder, unless the division is even; then the remainder is 0 and
    // the chunk is a full one.
    ch.len = i == n_chunks - 1 && n_frames % chunk_len != 0 ? n_frames % chunk_len : chunk_len;
    plan.longest = std::max(plan.longest, ch.len);
    plan.chunks.push_back(ch);
  }
  // Rows the longest chunk can yield. It needs all lengths, which is why the rows are counted in a
  // second loop.
  const int32_t cap = (plan.longest + 7) / 8;
  for (hojo_asr_chunk& ch : plan.chunks) {
    if (w >= 1) {
      // Counts as if the chunk were cut into windows of w frames, each rounded up to whole rows.
      // With w = 100, 3000 frames count 30 * 13 = 390, more than the stem produces, so cap brings
      // it back to 375.
      const int64_t e = static_cast<int64_t>(ch.len / w) * ((w + 7) / 8) + (ch.len % w + 7) / 8;
      ch.enc_frames = static_cast<int32_t>(std::min<int64_t>(e, cap));
    } else {
      ch.enc_frames = 0;
    }
    plan.t_enc += ch.enc_frames;
  }
  return plan;
}

// Keeps W live beams and a pool of the W best finished answers, one token per round. P is the
// prompt length already in the main cache, and prefill_logits are the scores after it. On success
// out_ids and out_probs have equal length and no end token; on failure both stay empty.
bool orvikasr::hojo_asr_beam_search(hojo_asr_context* ctx, const float* prefill_logits, int32_t vocab_size, int32_t P,
                                    int32_t limit, int32_t W, int32_t eos, float a, float r,
                                    std::vector<int32_t>& out_ids, std::vector<float>& out_probs) {
  using namespace hojo_asr_impl;
  out_ids.clear();
  out_probs.clear();
  if (ctx == nullptr || prefill_logits == nullptr || vocab_size < 1 || W < 1) return false;
  hojo_asr_context& c = *ctx;
  if (!hojo_slots(c, W)) return false;
  // Slot 0 is the main cache as it was on entry, the others its duplicates. It is called while
  // core.kv points at its own tensors, so slot 0 resolves correctly.
  auto slot_tensors = [&](int32_t s) {
    return s == 0 ? std::pair{c.core.kv.k, c.core.kv.v}
                  : std::pair{c.slot_k[static_cast<size_t>(s)], c.slot_v[static_cast<size_t>(s)]};
  };
  // Remembered because each decoder step temporarily points core.kv at a beam's tensors; the cache
  // must get its own pair back before anything else uses it.
  ggml_tensor* const own_k = c.core.kv.k;
  ggml_tensor* const own_v = c.core.kv.v;
  std::vector<HojoHyp> beams(1);
  std::vector<std::vector<float>> logits(1, std::vector<float>(prefill_logits, prefill_logits + vocab_size));
  std::vector<HojoHyp> pool(static_cast<size_t>(W));
  // Placeholders that any finished answer outranks, so the pool has W entries from the start.
  for (HojoHyp& h : pool) h.score = -1e9f;
  // A beam can offer the end token once, so at most W of 2W candidates end by it. With W = 4,
  // eight candidates leave at least four that can go on.
  const size_t max_cand = 2 * static_cast<size_t>(W);
  for (int32_t s = 0;; ++s) {
    std::vector<HojoCand> cand;
    cand.reserve(max_cand + 1);
    std::vector<std::vector<float>> lp(beams.size());
    for (size_t b = 0; b < beams.size(); ++b) {
      lp[b] = std::move(logits[b]);
      if (!hojo_log_softmax(lp[b])) {
        std::fprintf(stderr, "hojo_asr: non-finite logits at beam step %d\n", s);
        return false;
      }
      // Applied to log-probabilities, after the softmax, unlike the greedy path, which adjusts raw
      // logits. With r = 2 a repeated token at -1.5 drops to -3, and the row is not normalised
      // again.
      if (r != 1.0f && !beams[b].ids.empty()) {
        for (int32_t id : std::set<int32_t>(beams[b].ids.begin(), beams[b].ids.end())) {
          if (id < 0 || id >= vocab_size) continue;
          float& l = lp[b][static_cast<size_t>(id)];
          l = l < 0.0f ? l * r : l / r;
        }
      }
      for (int32_t j = 0; j < vocab_size; ++j) {
        const float score = beams[b].score + lp[b][static_cast<size_t>(j)];
        // cand stays sorted, best first, and holds at most max_cand entries, so most of the
        // vocabulary is dismissed by one comparison with the last.
        if (cand.size() < max_cand || score > cand.back().score) {
          // Inserting after equal scores lets the earlier beam and the lower id win a tie, which
          // makes the result repeatable.
          auto at =
              std::upper_bound(cand.begin(), cand.end(), score, [](float v, const HojoCand& k) { return v > k.score; });
          cand.insert(at, HojoCand{score, static_cast<int32_t>(b), j, 0.0f});
          if (cand.size() > max_cand) cand.pop_back();
        }
      }
    }
    bool all_done = true;
    std::vector<bool> done(cand.size());
    for (size_t k = 0; k < cand.size(); ++k) {
      HojoCand& cd = cand[k];
      cd.prob = std::exp(lp[static_cast<size_t>(cd.beam)][static_cast<size_t>(cd.id)]);
      // At the last permitted step every candidate counts as ended, whatever its token, so the
      // loop stops by then at the latest.
      done[k] = cd.id == eos || s + 1 >= limit;
      all_done = all_done && done[k];
    }
    auto extend = [&](const HojoCand& cd) {
      HojoHyp h;
      const HojoHyp& parent = beams[static_cast<size_t>(cd.beam)];
      h.ids = parent.ids;
      h.ids.push_back(cd.id);
      h.probs = parent.probs;
      h.probs.push_back(cd.prob);
      return h;
    };
    // Length normalisation: a sum of -6 over three tokens scores -2 with a = 1. With a = 0 the
    // divisor is 1 and raw sums are compared.
    const float norm = std::pow(static_cast<float>(s + 1), a);
    for (size_t k = 0; k < cand.size(); ++k) {
      HojoHyp h = extend(cand[k]);
      // An ending counts only if it ranks among the first W candidates; a lower one is kept out by
      // the penalty on the next line.
      h.finished = k < static_cast<size_t>(W) && done[k];
      // Subtracting 1e9 sinks unfinished entries below the finished ones without a separate list.
      h.score = cand[k].score / norm - (h.finished ? 0.0f : 1e9f);
      pool.push_back(std::move(h));
    }
    // The sort is stable, so on equal scores an answer found earlier stays ahead of a later one.
    std::stable_sort(pool.begin(), pool.end(), [](const HojoHyp& x, const HojoHyp& y) { return x.score > y.score; });
    pool.resize(static_cast<size_t>(W));

    std::vector<size_t> order(cand.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // The opposite of the pool's rule: here ended candidates sink, so the next beams are the best
    // ones that can still be extended.
    auto adjusted = [&](size_t k) { return cand[k].score + (done[k] ? -1e9f : 0.0f); };
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return adjusted(x) > adjusted(y); });
    std::vector<HojoHyp> next;
    for (size_t i = 0; i < order.size() && next.size() < static_cast<size_t>(W); ++i) {
      HojoHyp h = extend(cand[order[i]]);
      h.score = adjusted(order[i]);
      h.slot = -1;
      next.push_back(std::move(h));
    }
    // Slots: a parent's first child decodes on in its slot; a further child
    // takes the highest free slot and a copy of the parent's cache.
    std::vector<int32_t> parent_of(next.size());
    for (size_t i = 0; i < next.size(); ++i) parent_of[i] = cand[order[i]].beam;
    std::vector<bool> used(static_cast<size_t>(W), false), parent_taken(beams.size(), false);
    // A slot is in use when its beam has at least one child; slots of beams that died out can be
    // overwritten. Children beyond the first number at most W minus the surviving parents, so
    // free_slots cannot run out below.
    for (int32_t p : parent_of) used[static_cast<size_t>(beams[static_cast<size_t>(p)].slot)] = true;
    std::vector<int32_t> free_slots;
    for (int32_t sl = 0; sl < W; ++sl) {
      if (!used[static_cast<size_t>(sl)]) free_slots.push_back(sl);
    }
    // Example with W = 4, beam b in slot b and parents 1, 1, 0, 1: the first child stays in slot
    // 1, the second copies slot 1 into 3, the third stays in 0 and the fourth copies slot 1 into
    // 2. No step has run yet, so a parent's slot still holds just the shared history when it is
    // copied.
    for (size_t i = 0; i < next.size(); ++i) {
      const size_t p = static_cast<size_t>(parent_of[i]);
      if (!parent_taken[p]) {
        parent_taken[p] = true;
        next[i].slot = beams[p].slot;
      } else {
        next[i].slot = free_slots.back();
        free_slots.pop_back();
        const auto [fk, fv] = slot_tensors(beams[p].slot);
        const auto [tk, tv] = slot_tensors(next[i].slot);
        ggml_backend_tensor_copy(fk, tk);
        ggml_backend_tensor_copy(fv, tv);
      }
    }
    beams = std::move(next);
    const int32_t steps = s + 1;
    const float best = beams.empty() ? -1e9f : beams[0].score / std::pow(static_cast<float>(steps), a);
    const float worst = pool.back().score;
    bool improvable = false;
    // Goes on while the pool has an unfinished entry or its worst score is below the best live
    // beam's. For a worst of -0.9, a live beam at -0.7 continues the search and one at -1.2 ends
    // it.
    for (const HojoHyp& h : pool) improvable = improvable || (h.finished ? worst : -1e9f) < best;
    if (beams.empty() || !improvable || all_done) break;
    logits.assign(beams.size(), {});
    for (size_t b = 0; b < beams.size(); ++b) {
      const auto [k, v] = slot_tensors(beams[b].slot);
      // The decoder step reads its cache from core.kv, so the beam's tensors are swapped in for
      // this one step.
      c.core.kv.k = k;
      c.core.kv.v = v;
      const int32_t id = beams[b].ids.back();
      HojoFloats row(hojo_asr_embed_tokens(ctx, &id, 1), &std::free);
      int32_t nv = 0;
      // The newest token goes to position P + size - 1, the earlier ones being in the cache. With
      // a prompt of 376, the first generated token lands at 376.
      HojoFloats out(
          row != nullptr
              ? hojo_asr_run_llm_kv(ctx, row.get(), 1, P - 1 + static_cast<int32_t>(beams[b].ids.size()), nullptr, &nv)
              : nullptr,
          &std::free);
      // Restored before the failure test, so an early return does not leave the context pointing
      // at a beam's slot.
      c.core.kv.k = own_k;
      c.core.kv.v = own_v;
      if (out == nullptr || nv < vocab_size) return false;
      logits[b].assign(out.get(), out.get() + vocab_size);
    }
  }
  out_ids = pool[0].ids;
  out_probs = pool[0].probs;
  // The end token and its probability are removed together; an answer cut off by the limit has
  // none and is kept whole.
  if (!out_ids.empty() && out_ids.back() == eos) {
    out_ids.pop_back();
    out_probs.pop_back();
  }
  return true;
}

namespace orvikasr::hojo_asr_impl {

namespace {

// Read once per process, so changing the variable after the first call has no effect.
bool bench_on() {
  static const bool on = hojo_env_on("ORVIKASR_HOJO_ASR_BENCH");
  return on;
}

// Used as a local object; each stage of hojo_asr_transcribe has its own block so that the timer's
// lifetime ends with the stage.
struct HojoTimer : orvikasr::core_stage_timer::Timer {
  explicit HojoTimer(const char* stage) : Timer(bench_on, "hojo_asr_bench", stage) {}
};

std::string hojo_token_text(const hojo_asr_context& c, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= c.core.vocab.size()) return "?";
  return core_bpe::token_to_bytes(c.core.vocab[static_cast<size_t>(id)]);
}

// Searches from the start after each removal, so a marker formed by joining the text on both sides
// is removed too. what must not be empty: an empty string is found every time and the loop would
// not end.
void hojo_erase_all(std::string& s, const std::string& what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}

// The three best finite scores of a row, their ids and pieces, and the
// margin of the first over the second.
void hojo_trace(const hojo_asr_context& c, const float* l, int32_t vocab, int32_t step) {
  int32_t id[3] = {-1, -1, -1};
  float val[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int32_t j = 0; j < vocab; ++j) {
    if (!std::isfinite(l[j])) continue;
    // Insertion into a list of three: the first place the score beats gets it, and lower places
    // move down one. Unfilled places keep id -1, which is printed as "?".
    for (int r = 0; r < 3; ++r) {
      if (l[j] > val[r]) {
        for (int q = 2; q > r; --q) {
          val[q] = val[q - 1];
          id[q] = id[q - 1];
        }
        val[r] = l[j];
        id[r] = j;
        break;
      }
    }
  }
  std::fprintf(stderr,
               "hojo_asr_trace: step=%3d margin=%.6f  top1=%d '%s' %.6f  top2=%d '%s' %.6f  top3=%d '%s' %.6f\n", step,
               val[0] - val[1], id[0], hojo_token_text(c, id[0]).c_str(), val[0], id[1],
               hojo_token_text(c, id[1]).c_str(), val[1], id[2], hojo_token_text(c, id[2]).c_str(), val[2]);
}

}  // namespace

extern "C" {

// Runs the stages in order and frees each intermediate array once the next stage has used it,
// which keeps the peak memory down on long audio. Returns null when a stage fails; an answer that
// is blank after trimming comes back as an empty text instead.
char* hojo_asr_transcribe(hojo_asr_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  hojo_asr_context& c = *ctx;
  const HojoTimer total{"total"};
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hojo_asr: %d samples (%.1f s)\n", n_samples, static_cast<double>(n_samples) / c.sample_rate);
  }
  int32_t n_mels = 0, n_frames = 0;
  HojoFloats mel(nullptr, &std::free);
  {
    const HojoTimer t{"mel"};
    mel.reset(hojo_asr_compute_mel(ctx, pcm, n_samples, &n_mels, &n_frames));
  }
  if (mel == nullptr) {
    std::fprintf(stderr, "hojo_asr: mel failed\n");
    return nullptr;
  }
  int32_t t_enc = 0, width = 0;
  HojoFloats enc(nullptr, &std::free);
  {
    const HojoTimer t{"encoder"};
    enc.reset(hojo_asr_run_encoder(ctx, mel.get(), n_mels, n_frames, &t_enc, &width));
  }
  mel.reset();
  if (enc == nullptr) {
    std::fprintf(stderr, "hojo_asr: encoder failed\n");
    return nullptr;
  }
  if (c.params.verbosity >= 1) std::fprintf(stderr, "hojo_asr: encoder %d frames x %d dims\n", t_enc, width);
  int32_t T = 0, hidden = 0;
  HojoFloats speech(nullptr, &std::free);
  {
    const HojoTimer t{"adapter"};
    speech.reset(hojo_asr_run_adapter(ctx, enc.get(), t_enc, width, &T, &hidden, nullptr));
  }
  enc.reset();
  if (speech == nullptr) {
    std::fprintf(stderr, "hojo_asr: adapter failed\n");
    return nullptr;
  }
  // The prompt: the begin-of-sequence token, then the speech rows.
  std::vector<int32_t> ids(static_cast<size_t>(T) + 1, 0);
  // The remaining ids stay 0 as placeholders; slots names their positions, 1 to T, where the
  // adapter's rows are put instead of embeddings.
  ids[0] = static_cast<int32_t>(c.bos);
  std::vector<size_t> slots(static_cast<size_t>(T));
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = i + 1;
  const int32_t P = T + 1;

  int64_t budget = c.max_new_tokens;
  if (budget < 1) {
    const double rate = hojo_asr_tokens_per_sec();
    // T / 12.5 is the length in seconds at the default rates: 16000 / 160 / 8 rows per second.
    // Thirty seconds give T = 375, and 240 + 10 = 250 exceeds the default 200, so 250 is used.
    budget = std::max<int64_t>(c.gen_max_new, static_cast<int64_t>(std::ceil(T / 12.5 * rate)) + 10);
  }
  // Capped by the audio length and never below 10. One second gives T = 13, so a budget of 200
  // becomes 2 * 13 + 10 = 36; an explicit budget of 5 is raised to 10.
  const int32_t limit = static_cast<int32_t>(std::max<int64_t>(10, std::min<int64_t>(2 * int64_t{T} + 10, budget)));
  core_audio_llm::Prompted prompted{ids, slots, speech.get()};
  // A cache with room for the prompt and the limit is cleared and kept.
  prompted.reserve = [ctx](int32_t needed) {
    core_kv_cache::Cache& kv = ctx->core.kv;
    // Equality also makes a new cache, with needed + 1 positions, so a kept one has at least one
    // position to spare.
    if (kv.k == nullptr || needed >= kv.max_ctx) return hojo_asr_kv_init(ctx, needed + 1);
    ggml_backend_buffer_clear(kv.buf.get(), 0);
    kv.n_past = 0;
    return true;
  };
  const int32_t vocab = static_cast<int32_t>(c.vocab_size);
  const core_llm::Model m = c.core.model();
  const core_llm::Runner r = c.core.runner();
  int32_t nv = 0;
  core_audio_llm::AnswerStep failed = core_audio_llm::AnswerStep::kNone;
  HojoFloats logits(nullptr, &std::free);
  {
    const HojoTimer t{"prefill"};
    logits.reset(core_audio_llm::prefill(c.core, m, r, prompted, limit, nullptr, nv, failed));
  }
  // prompted holds a bare pointer to these rows, so they may go only now that prefill is done.
  speech.reset();
  if (logits == nullptr) return nullptr;
  // Beam counts of 0 and 1 both mean greedy decoding.
  const int32_t W = std::max<int32_t>(1, static_cast<int32_t>(c.num_beams));
  std::vector<int32_t> tokens;
  {
    const HojoTimer t{"decode"};
    if (W >= 2) {
      std::vector<float> probs;
      if (!hojo_asr_beam_search(ctx, logits.get(), vocab, P, limit, W, static_cast<int32_t>(c.eos), c.length_penalty,
                                c.repetition_penalty, tokens, probs)) {
        std::fprintf(stderr, "hojo_asr: beam search failed\n");
        return nullptr;
      }
    } else {
      // Greedy: the repetition penalty on every row (and, with
      // ORVIKASR_HOJO_ASR_LOGIT_TRACE, its three best ids told), the first
      // five steps told at verbosity 2.
      core_audio_llm::Greedy g;
      g.budget = limit;
      g.eos = static_cast<int32_t>(c.eos);
      g.n_prompt = P;
      g.verbosity = c.params.verbosity;
      g.print_steps = 5;
      g.print_level = 2;
      g.tag = kHojoTag;
      g.keep_width = true;
      const bool trace = hojo_env_on("ORVIKASR_HOJO_ASR_LOGIT_TRACE");
      g.adjust = [&c, trace](float* l, int32_t n, int32_t step, const std::vector<int32_t>& so_far) {
        hojo_asr_apply_repetition_penalty(l, n, so_far.data(), static_cast<int32_t>(so_far.size()),
                                          c.repetition_penalty);
        if (trace) hojo_trace(c, l, n, step);
      };
      // release() passes the logits on, so this function no longer frees them.
      tokens = core_audio_llm::greedy(m, r, c.core.kv, logits.release(), vocab, g);
    }
  }
  // The end token is not counted in the beam result, so reaching the limit there means the answer
  // was cut off.
  if (static_cast<int32_t>(tokens.size()) >= limit) {
    std::fprintf(stderr,
                 "hojo_asr: warning: stopped at the %d-token limit before the end of the transcript; raise it with -n "
                 "/ --max-new-tokens or split the audio\n",
                 limit);
  }
  std::string text = core_audio_llm::ids_text(c.core.vocab, tokens);
  // Removes the spellings of control tokens that decoding may have left in the text, before
  // trimming, so that blanks next to them go as well.
  hojo_erase_all(text, "<|im_end|>");
  hojo_erase_all(text, "<|endoftext|>");
  const char* ws = " \t\n\r";
  const size_t first = text.find_first_not_of(ws);
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(ws) - first + 1);
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hojo_asr: %zu tokens: \"%s\"\n", tokens.size(), text.substr(0, 120).c_str());
  }
  if (!hojo_env_one("ORVIKASR_HOJO_ASR_NO_LOOPFIX")) {
    std::string fixed = core_loopfix::remove_word_loops(text, 16);
    if (fixed != text && c.params.verbosity >= 1) {
      std::fprintf(stderr, "hojo_asr: collapsed n-gram loop(s) (%zu -> %zu chars)\n", text.size(), fixed.size());
    }
    text = std::move(fixed);
  }
  return core_graph_ops::copy_text(text);
}

}  // extern "C"

}  // namespace orvikasr::hojo_asr_impl
