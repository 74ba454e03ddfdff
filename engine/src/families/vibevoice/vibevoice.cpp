// VibeVoice: loading with every tensor the graphs read checked, the causal
// convolutional speech encoders and their connectors, the decoder on the
// shared step, and the two tokenizers.
#include "families/vibevoice/vibevoice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/diagnostics/dev_dump.h"
#include "core/files/key_checks.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::vibevoice {

namespace {
// -1: not read yet; then 0 or 1 for the rest of the process.
std::atomic<int> g_attn_prec_f32{-1};
// Atomic, so threads that make the first call together may each read the environment but store the
// same 0 or 1 without a data race.
std::atomic<int> g_bitnet_act_quant{-1};

// Each row: a = max |x|, s = 127 / max(a, 1e-5), x -> clamp(round(x s), -128,
// 127) / s with halves rounded away from zero; the rows are split among the
// threads.
void bitnet_rows(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
  const int64_t width = a->ne[0];
  const int64_t rows = ggml_nrows(a);
  // Rounded up, so the last threads may get fewer rows or none. With 10 rows and 4 threads, per =
  // 3 and the ranges are 0-3, 3-6, 6-9 and 9-10. With 2 rows and 4 threads, the third thread
  // starts at r0 = 2 = rows and its loop does not run.
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t r0 = per * ith;
  const int64_t r1 = std::min(rows, r0 + per);
  const auto* in = static_cast<const float*>(a->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r = r0; r < r1; ++r) {
    const float* x = in + r * width;
    float* y = out + r * width;
    float top = 0.0f;
    for (int64_t i = 0; i < width; ++i) top = std::max(top, std::fabs(x[i]));
    // The floor of 1e-5 keeps the scale finite for a row of zeros, which then stays zero. For a
    // row whose largest magnitude is 2.0 the scale is 63.5, so 0.5 becomes 31.75, rounds to 32 and
    // returns as about 0.504.
    const float scale = 127.0f / std::max(top, 1e-5f);
    for (int64_t i = 0; i < width; ++i) y[i] = std::clamp(std::round(x[i] * scale), -128.0f, 127.0f) / scale;
  }
}
}  // namespace

// On by default: just the exact value "default" turns it off, and an unset switch or another word
// gives 1. check_lm copies the answer into the model, so a loaded context keeps the precision it
// was loaded with.
bool attn_prec_f32_enabled() {
  int v = g_attn_prec_f32.load();
  if (v < 0) {
    const char* s = orvikasr_env::get("ORVIKASR_VIBEVOICE_ATTN_PREC", nullptr);
    v = s == nullptr || std::strcmp(s, "default") != 0 ? 1 : 0;
    g_attn_prec_f32.store(v);
  }
  return v == 1;
}

// Off by default, the reverse of the precision switch: the value has to begin with '1'. check_lm
// turns the answer into a function pointer, null meaning no quantisation.
bool bitnet_act_quant_enabled() {
  int v = g_bitnet_act_quant.load();
  if (v < 0) {
    const char* s = orvikasr_env::get("ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", nullptr);
    v = s != nullptr && s[0] == '1' ? 1 : 0;
    g_bitnet_act_quant.store(v);
  }
  return v == 1;
}

// bitnet_rows walks the data as one flat float array, row after row, so the input must be F32 and
// contiguous before the custom op sees it. A view with gaps or another type would be read at wrong
// offsets without the cast and the copy.
ggml_tensor* bitnet_act_quant(ggml_context* g, ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32) x = ggml_cast(g, x, GGML_TYPE_F32);
  if (!ggml_is_contiguous(x)) x = ggml_cont(g, x);
  return ggml_map_custom1(g, x, bitnet_rows, GGML_N_TASKS_MAX, nullptr);
}

namespace detail {
// Back to -1, so the next query reads the environment again. Contexts already loaded are not
// affected, because they hold their own copy of both choices.
void reset_switches_for_tests() {
  g_attn_prec_f32.store(-1);
  g_bitnet_act_quant.store(-1);
}
}  // namespace detail

namespace {

using core_gguf::check_tensor_shape;
using core_gguf::check_tensor_type;
using core_gguf::TensorUse;

constexpr const char* kVvTag = "vibevoice";
// One limit shared by the scheduler, the metadata buffer and the encoder and decoder graphs.
// Raising it for a graph alone would outgrow the scheduler and the buffer that
// vibevoice_init_from_file sizes with it.
constexpr int32_t kVvGraphNodes = 65536;
// The highest fixed id of the offline prompt (the speech placeholder) and
// its stop ids.
constexpr int32_t kMaxPromptId = 151648;
// Checked by name for streaming models in check_lm. Offline models are covered by the check of
// kMaxPromptId, which is the larger id.
constexpr int32_t kEndOfText = 151643;

// Null for an absent name. The graph builders depend on this: a null bias, norm or gamma means
// that the step is left out, not that loading went wrong.
ggml_tensor* find(const vibevoice_context& c, const std::string& name) {
  return core_gguf::try_get(c.weights.tensors, name.c_str());
}

// at("at_enc", ".ds.", 2, ".0.conv.weight") gives "at_enc.ds.2.0.conv.weight".
std::string at(const char* prefix, const char* mid, int32_t a, const char* suffix) {
  return std::string(prefix) + mid + std::to_string(a) + suffix;
}
// block_name("st_enc", 1, 0, ".gamma") gives "st_enc.s.1.0.gamma". Checking and graph building
// both go through this helper, so they look up the same names.
std::string block_name(const char* prefix, int32_t s, int32_t j, const char* suffix) {
  return std::string(prefix) + ".s." + std::to_string(s) + "." + std::to_string(j) + suffix;
}

// Present tensors must have exactly these dimensions and a usable type.
bool check_may(const vibevoice_context& c, const std::string& name, std::initializer_list<int64_t> ne, TensorUse use) {
  ggml_tensor* t = find(c, name);
  if (t == nullptr) return true;
  return check_tensor_shape(t, ne, kVvTag) && check_tensor_type(t, use, kVvTag);
}

// Presence is tested here because check_may accepts an absent tensor silently. Tensors the graphs
// use without a null test have to pass through this one.
bool check_need(const vibevoice_context& c, const std::string& name, std::initializer_list<int64_t> ne, TensorUse use) {
  if (find(c, name) == nullptr) {
    std::fprintf(stderr, "vibevoice: tensor '%s' is missing\n", name.c_str());
    return false;
  }
  return check_may(c, name, ne, use);
}

// The ratios are stored in the reverse of the order in which the encoder applies them. With {8, 5,
// 5, 4, 2, 2}, stage 1 takes index 5 and gets 2, and stage 6 takes index 0 and gets 8. Stage 0
// never down-samples, and a stage past the list gets 0, which check_encoder refuses if that stage
// has a convolution.
int32_t stage_stride(const vibevoice_context& c, int32_t s) {
  if (s == 0) return 1;
  const size_t n = c.encoder_ratios.size();
  return static_cast<size_t>(s) <= n ? c.encoder_ratios[n - static_cast<size_t>(s)] : 0;
}

// Stages beyond the end of the depth list have three blocks, so a file without the key gets three
// in every stage. check_encoder and run_encoder share this rule and therefore visit the same
// blocks.
int32_t stage_depth(const vibevoice_context& c, int32_t s) {
  return static_cast<size_t>(s) < c.encoder_depths.size() ? c.encoder_depths[static_cast<size_t>(s)] : 3;
}

// One tokenizer encoder and its connector; `width` receives the encoder's
// output width.
bool check_encoder(vibevoice_context& c, const char* prefix, const char* conn, int64_t* width) {
  // C follows the channel width through the stages. It starts at 1 because the encoder input is a
  // raw waveform with one value per time step, and each down-sampling convolution replaces it with
  // its own output width.
  int64_t C = 1;
  int64_t stride = 1;
  bool ok = true;
  for (int32_t s = 0; s < c.n_encoder_stages && ok; ++s) {
    const std::string ds = at(prefix, ".ds.", s, ".0.conv.weight");
    if (ggml_tensor* w = find(c, ds); w != nullptr) {
      const int32_t st = stage_stride(c, s);
      if (st < 1 || st > 4096) {
        std::fprintf(stderr, "vibevoice: %s stage %d has a down-sampling convolution but no stride in "
                     "vibevoice.encoder_ratios\n", prefix, s);
        return false;
      }
      const int64_t out = w->ne[2];
      ok = check_need(c, ds, {w->ne[0], C, out}, TensorUse::kConvKernel) &&
           check_may(c, at(prefix, ".ds.", s, ".0.conv.bias"), {out}, TensorUse::kElementwise);
      if (w->ne[0] < 1 || w->ne[0] > 4096) ok = false;
      C = out;
      // The product over the stages is the number of samples behind one output frame: strides 2,
      // 2, 4, 5, 5 and 8 give 3200.
      stride *= st;
    }
    const int32_t depth = stage_depth(c, s);
    if (depth > 256) {
      std::fprintf(stderr, "vibevoice: vibevoice.encoder_depths asks for %d blocks in stage %d\n", depth, s);
      return false;
    }
    for (int32_t j = 0; j < depth && ok; ++j) {
      auto n = [&](const char* suffix) { return block_name(prefix, s, j, suffix); };
      // From here on each check stands before `&& ok`, so it runs even after an earlier failure
      // and one load attempt can report several bad tensors of the block.
      ok = check_may(c, n(".norm.weight"), {C}, TensorUse::kElementwise) && ok;
      if (ggml_tensor* dw = find(c, n(".dw_conv.weight")); dw != nullptr) {
        ok = check_need(c, n(".dw_conv.weight"), {dw->ne[0], 1, C}, TensorUse::kConvKernel) && ok;
        if (dw->ne[0] < 1 || dw->ne[0] > 4096) ok = false;
      }
      ok = check_may(c, n(".dw_conv.bias"), {C}, TensorUse::kElementwise) && ok;
      ok = check_may(c, n(".gamma"), {C}, TensorUse::kElementwise) && ok;
      ok = check_may(c, n(".ffn_ln.weight"), {C}, TensorUse::kElementwise) && ok;
      ggml_tensor* up = find(c, n(".ffn.up.weight"));
      // The hidden width is not a file key. It is read from the up matrix, which then fixes the
      // shapes of the up bias and of the down matrix. With no up matrix F is 0 and the next check
      // reports the missing tensor.
      const int64_t F = up != nullptr ? up->ne[1] : 0;
      ok = check_need(c, n(".ffn.up.weight"), {C, F}, TensorUse::kMatrix) && ok;
      ok = check_may(c, n(".ffn.up.bias"), {F}, TensorUse::kElementwise) && ok;
      ok = check_need(c, n(".ffn.down.weight"), {F, C}, TensorUse::kMatrix) && ok;
      ok = check_may(c, n(".ffn.down.bias"), {C}, TensorUse::kElementwise) && ok;
      ok = check_may(c, n(".ffn_gamma"), {C}, TensorUse::kElementwise) && ok;
    }
  }
  if (!ok) return false;
  ok = check_may(c, std::string(prefix) + ".norm.weight", {C}, TensorUse::kElementwise);
  int64_t D = C;
  // Without a head convolution the encoder's output width stays at C, the width of the last stage.
  // run_encoder leaves the head out under the same condition.
  if (ggml_tensor* h = find(c, std::string(prefix) + ".head.weight"); h != nullptr) {
    D = h->ne[2];
    ok = check_need(c, std::string(prefix) + ".head.weight", {h->ne[0], C, D}, TensorUse::kConvKernel) && ok;
    ok = check_may(c, std::string(prefix) + ".head.bias", {D}, TensorUse::kElementwise) && ok;
    if (h->ne[0] < 1 || h->ne[0] > 4096) ok = false;
  }
  // The connector maps D to H to d_lm, with H taken from fc1 itself. Ending at d_lm is what lets
  // the speech rows stand beside token embeddings as decoder input.
  ggml_tensor* fc1 = find(c, std::string(conn) + ".fc1.weight");
  const int64_t H = fc1 != nullptr ? fc1->ne[1] : 0;
  ok = check_need(c, std::string(conn) + ".fc1.weight", {D, H}, TensorUse::kMatrix) && ok;
  ok = check_may(c, std::string(conn) + ".fc1.bias", {H}, TensorUse::kElementwise) && ok;
  ok = check_may(c, std::string(conn) + ".norm.weight", {H}, TensorUse::kElementwise) && ok;
  ok = check_need(c, std::string(conn) + ".fc2.weight", {H, c.d_lm}, TensorUse::kMatrix) && ok;
  ok = check_may(c, std::string(conn) + ".fc2.bias", {c.d_lm}, TensorUse::kElementwise) && ok;
  // A value of 1 is taken as not yet set: the first encoder checked fills in its product and the
  // second is compared with it. vibevoice_encode_speech adds the two feature streams frame by
  // frame, so they have to run at the same rate.
  if (ok && c.encoder_stride == 1) c.encoder_stride = static_cast<int32_t>(stride);
  if (ok && stride != c.encoder_stride) {
    std::fprintf(stderr, "vibevoice: the two encoders down-sample by %d and %lld\n", c.encoder_stride,
                 static_cast<long long>(stride));
    return false;
  }
  *width = D;
  return ok;
}

// Gathers the decoder's tensors by name into the layer table, then has core_llm::check_model judge
// the result. Absent tensors stay null until that check. It needs the loaded weights as well as
// the keys from read_keys.
bool check_lm(vibevoice_context& c) {
  // `m.layers` below points into this vector, so it must not be resized once this function has
  // returned: a reallocation would leave the model with a dangling pointer.
  c.lm_layers.resize(static_cast<size_t>(c.n_lm_layers));
  for (int32_t i = 0; i < c.n_lm_layers; ++i) {
    core_llm::Layer& l = c.lm_layers[static_cast<size_t>(i)];
    auto t = [&](const char* s) { return find(c, at("lm.layers", ".", i, s)); };
    l.attn_norm = t(".attn_ln.weight");
    l.q = t(".attn.q_proj.weight");
    l.q_bias = t(".attn.q_proj.bias");
    l.k = t(".attn.k_proj.weight");
    l.k_bias = t(".attn.k_proj.bias");
    l.v = t(".attn.v_proj.weight");
    l.v_bias = t(".attn.v_proj.bias");
    l.out = t(".attn.o_proj.weight");
    l.ffn_norm = t(".ffn_ln.weight");
    l.gate = t(".ffn.gate.weight");
    l.up = t(".ffn.up.weight");
    l.down = t(".ffn.down.weight");
  }
  core_llm::Model& m = c.llm;
  m.token_embd = find(c, "lm.tok_emb.weight");
  m.output_norm = find(c, "lm.norm.weight");
  m.output = find(c, "lm_head.weight");
  // A file without an output matrix uses the embedding table for both ends of the decoder. That is
  // why the loop below requires the embedding and the final norm but not lm_head.weight.
  if (m.output == nullptr) m.output = m.token_embd;
  for (const char* name : {"lm.tok_emb.weight", "lm.norm.weight"}) {
    if (find(c, name) == nullptr) {
      std::fprintf(stderr, "vibevoice: tensor '%s' is missing\n", name);
      return false;
    }
  }
  m.layers = c.lm_layers.data();
  m.n_layers = c.lm_layers.size();
  m.shape =
      core_llm::shape_of(c.d_lm, c.n_heads, c.n_kv_heads, c.head_dim, c.max_position_embeddings, c.rope_theta, 1e-6f);
  // This mode rotates value i together with value i + n/2 of a head instead of with its neighbour.
  // It has to agree with the layout of the query and key weights, and it is set after shape_of
  // because that assignment replaces the whole shape.
  m.shape.rope_mode = GGML_ROPE_TYPE_NEOX;
  m.attn_prec = attn_prec_f32_enabled() ? GGML_PREC_F32 : GGML_PREC_DEFAULT;
  m.act_quant = bitnet_act_quant_enabled() ? bitnet_act_quant : nullptr;
  if (!core_llm::check_model(m, kVvTag)) return false;
  // Every fixed id the prompts feed is an embedding row.
  if (c.asr_streaming) {
    return core_gguf::check_token_ids(m.token_embd, kVvTag,
                                      {{"vibevoice.streaming.text_chunk_end_id", c.text_chunk_end_id},
                                       {"vibevoice.streaming.speech_start_id", c.speech_start_id},
                                       {"vibevoice.streaming.speech_end_id", c.speech_end_id},
                                       {"the end-of-text id", kEndOfText}});
  }
  // One id is enough for offline models: if row 151648 exists, so do the rows of the lower ids,
  // the end-of-text id among them.
  return core_gguf::check_token_ids(m.token_embd, kVvTag, {{"the prompt's speech placeholder id", kMaxPromptId}});
}

// Fills the context from the file's metadata before weights are loaded, so a bad file is refused
// early. Numeric range errors are collected in `ok` and end the call after the arrays are read,
// while an array of the wrong type ends it at once.
bool read_keys(const gguf_context* g, vibevoice_context& c) {
  struct Key {
    const char* name;
    int32_t vibevoice_context::*field;
    int64_t lo, hi;
  };
  const Key keys[] = {
      {"vibevoice.d_lm", &vibevoice_context::d_lm, 1, 65536},
      {"vibevoice.n_lm_layers", &vibevoice_context::n_lm_layers, 1, 256},
      {"vibevoice.n_heads", &vibevoice_context::n_heads, 1, 1024},
      {"vibevoice.n_kv_heads", &vibevoice_context::n_kv_heads, 1, 1024},
      {"vibevoice.d_ffn", &vibevoice_context::d_ffn, 0, INT32_MAX},
      {"vibevoice.vocab_size", &vibevoice_context::vocab_size, 0, INT32_MAX},
      {"vibevoice.head_dim", &vibevoice_context::head_dim, 2, 4096},
      {"vibevoice.vae_dim_acoustic", &vibevoice_context::vae_dim_acoustic, 0, INT32_MAX},
      {"vibevoice.vae_dim_semantic", &vibevoice_context::vae_dim_semantic, 0, INT32_MAX},
      {"vibevoice.n_encoder_stages", &vibevoice_context::n_encoder_stages, 0, 64},
      {"vibevoice.n_filters", &vibevoice_context::n_filters, 0, INT32_MAX},
      {"vibevoice.total_downsample", &vibevoice_context::total_downsample, 0, INT32_MAX},
      {"vibevoice.tts_n_layers", &vibevoice_context::tts_n_layers, 0, 256},
  };
  bool ok = true;
  // The lookup comes before `&& ok`, so each key is read and checked even when an earlier one was
  // out of range.
  for (const Key& k : keys) ok = core_gguf::kv_ranged(g, k.name, k.lo, k.hi, c.*k.field, kVvTag) && ok;
  c.rope_theta = core_gguf::kv_f32(g, "vibevoice.rope_theta", c.rope_theta);
  if (!core_gguf::check_float_range(kVvTag, "vibevoice.rope_theta", c.rope_theta, 0.0f, false, 1e12f)) ok = false;
  // The three flags are integers, true when non-zero.
  auto flag = [&](const char* key, auto& field) {
    long double v = 0;
    if (core_gguf::kv_integer(g, key, v)) field = static_cast<std::remove_reference_t<decltype(field)>>(v != 0);
  };
  flag("vibevoice.has_decoder", c.has_decoder);
  flag("vibevoice.asr_streaming", c.asr_streaming);
  flag("vibevoice.streaming.normalize_audio", c.normalize_audio);
  // This has to stand between the two tables: total_downsample has just been read, and the
  // streaming table may then replace frame_samples with a value of its own.
  c.frame_samples = c.total_downsample;
  const Key stream_keys[] = {
      {"vibevoice.streaming.chunk_frames", &vibevoice_context::chunk_frames, 1, 1u << 16},
      {"vibevoice.streaming.lookahead_frames", &vibevoice_context::lookahead_frames, 0, 1u << 16},
      {"vibevoice.streaming.frame_samples", &vibevoice_context::frame_samples, 1, 1u << 20},
      {"vibevoice.streaming.sample_rate", &vibevoice_context::sample_rate, 0, INT32_MAX},
      {"vibevoice.streaming.max_position_embeddings", &vibevoice_context::max_position_embeddings, 1, 1u << 24},
      {"vibevoice.streaming.text_chunk_end_id", &vibevoice_context::text_chunk_end_id, 0, 1u << 24},
      {"vibevoice.streaming.speech_start_id", &vibevoice_context::speech_start_id, 0, 1u << 24},
      {"vibevoice.streaming.speech_end_id", &vibevoice_context::speech_end_id, 0, 1u << 24},
  };
  // A streaming model's window needs a positive hop and frame length;
  // others only keep the values.
  for (const Key& k : stream_keys) {
    // asr_streaming must already be read here because it picks the range. A chunk_frames of 0, for
    // example, is refused for a streaming model and accepted for others.
    ok = core_gguf::kv_ranged(g, k.name, c.asr_streaming ? k.lo : 0, c.asr_streaming ? k.hi : INT32_MAX, c.*k.field,
                              kVvTag) &&
         ok;
  }
  for (auto [key, list] : {std::pair{"vibevoice.encoder_ratios", &c.encoder_ratios},
                           std::pair{"vibevoice.encoder_depths", &c.encoder_depths}}) {
    const int64_t i = gguf_find_key(g, key);
    if (i < 0) continue;
    // The array test comes first because ggml allows the element type to be asked of arrays alone.
    // Signed and unsigned elements are both read as int32, so a value of 2^31 or more turns
    // negative: check_encoder refuses that as the stride of a convolution, and as a depth it means
    // no blocks.
    if (gguf_get_kv_type(g, i) != GGUF_TYPE_ARRAY ||
        (gguf_get_arr_type(g, i) != GGUF_TYPE_INT32 && gguf_get_arr_type(g, i) != GGUF_TYPE_UINT32)) {
      std::fprintf(stderr, "vibevoice: %s is not an array of 32-bit integers\n", key);
      return false;
    }
    const size_t n = gguf_get_arr_n(g, i);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, i));
    list->assign(data, data + n);
  }
  if (!ok) return false;
  // The decoder splits its width evenly among the heads, so 12 heads of 128 values need d_lm =
  // 1536.
  if (static_cast<int64_t>(c.n_heads) * c.head_dim != c.d_lm) {
    std::fprintf(stderr, "vibevoice: %d heads of %d values do not make the width %d\n", c.n_heads, c.head_dim, c.d_lm);
    return false;
  }
  // The token list is optional. Without it the vocabulary stays empty, vibevoice_token_text
  // returns an empty text for each id and the tokenizers find no ids.
  const int64_t ti = gguf_find_key(g, "tokenizer.ggml.tokens");
  if (ti >= 0) {
    if (gguf_get_kv_type(g, ti) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, ti) != GGUF_TYPE_STRING) {
      std::fprintf(stderr, "vibevoice: tokenizer.ggml.tokens is not an array of strings\n");
      return false;
    }
    c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
    c.token_to_id.reserve(c.tokens.size());
    // If a text occurs twice, the later and higher id replaces the earlier one in this map, while
    // `tokens` still gives the text for both ids.
    for (size_t i = 0; i < c.tokens.size(); ++i) c.token_to_id[c.tokens[i]] = static_cast<int32_t>(i);
  }
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  c.merge_ranks.reserve(merges.size());
  // The rank is the position in the file's list. Byte-pair encoding applies the lowest rank first,
  // so the order of the list carries meaning.
  for (size_t i = 0; i < merges.size(); ++i) c.merge_ranks[merges[i]] = static_cast<int32_t>(i);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const ggml_type t = gguf_get_tensor_type(g, i);
    // A single ternary tensor is enough to set the flag, which vibevoice_init_from_file uses to
    // decide whether a Vulkan device may hold the model. Only tensor headers are needed for this,
    // no data.
    if (t == GGML_TYPE_TQ1_0 || t == GGML_TYPE_TQ2_0) c.ternary = true;
  }
  return true;
}

using core_graph_ops::as_f32;

// x [C_in, T] through a causal convolution of stride s: left padding K - s,
// right padding up to the last whole frame.
ggml_tensor* causal_conv(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int32_t s) {
  // With K = 4, s = 2 and T = 7, p = 2 and q = ceil(5 / 2) = 3, so e = 3 * 2 + 4 - 7 - 2 = 1. The
  // padded length of 10 gives (10 - 4) / 2 + 1 = 4 frames, which is 7 / 2 rounded up. With s = 1,
  // p = K - 1 and the length does not change.
  const int64_t K = w->ne[0], T = x->ne[1];
  const int64_t p = std::max<int64_t>(K - s, 0);
  int64_t e = 0;
  if (s > 1) {
    const double q = std::ceil(static_cast<double>(p + T - K) / s);
    e = std::max<int64_t>(0, static_cast<int64_t>(q) * s + K - T - p);
  }
  // The convolution wants time as the first dimension while the encoder keeps channels first.
  // ggml_transpose just makes a view, so ggml_cont writes out the contiguous copy that the padding
  // and the convolution work on.
  ggml_tensor* xt = ggml_cont(g, ggml_transpose(g, x));  // [T, C_in]
  if (p != 0 || e != 0) xt = ggml_pad_ext(g, xt, static_cast<int>(p), static_cast<int>(e), 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = core_graph_conv::conv1d(g, as_f32(g, w), xt, s, 0, 1);
  y = ggml_reshape_2d(g, y, y->ne[0], y->ne[1]);
  y = ggml_cont(g, ggml_transpose(g, y));  // [C_out, T']
  // The bias is added after transposing back because its C_out values must line up with the first
  // dimension to be broadcast over the frames.
  return b != nullptr ? ggml_add(g, y, b) : y;
}

// Read once and then fixed for the process. Unlike the two atomic switches, this one is not
// cleared by reset_switches_for_tests.
bool gelu_tanh_enabled() {
  static const bool on = [] {
    const char* v = orvikasr_env::value("ORVIKASR_VIBEVOICE_GELU_TANH");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

// Also fixed at first use. It overrides the file's normalize_audio flag in run_encoder_chunked,
// but it cannot turn normalisation on for a model that does not ask for it.
bool no_input_norm_enabled() {
  static const bool on = [] {
    const char* v = orvikasr_env::value("ORVIKASR_VIBEVOICE_NO_INPUT_NORM");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

// Two residual steps: a depthwise convolution that mixes along time, then a two-layer feed-forward
// that mixes the channels of each frame. Norm weights, biases, gammas and the convolution are
// skipped when absent. The two feed-forward matrices are used without a null test because
// check_encoder requires them.
ggml_tensor* block(const vibevoice_context& c, ggml_context* g, ggml_tensor* x, const char* prefix, int32_t s,
                   int32_t j) {
  auto t = [&](const char* suffix) { return find(c, block_name(prefix, s, j, suffix)); };
  // ggml normalises along the first dimension, here the channels, so each frame is scaled by its
  // own values. Normalising over time would let later audio change earlier frames and would make
  // the result depend on where chunks are cut.
  ggml_tensor* h = ggml_rms_norm(g, x, 1e-5f);
  if (ggml_tensor* w = t(".norm.weight")) h = ggml_mul(g, h, w);
  if (ggml_tensor* dw = t(".dw_conv.weight")) {
    const int64_t K = dw->ne[0];
    ggml_tensor* ht = ggml_cont(g, ggml_transpose(g, h));  // [T, C]
    // K - 1 zeros on the left and none on the right keep the length at T and keep each output free
    // of future frames: with K = 7, T + 6 inputs give T + 6 - 7 + 1 = T outputs.
    if (K > 1) ht = ggml_pad_ext(g, ht, static_cast<int>(K - 1), 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = core_graph_conv::conv1d_dw(g, as_f32(g, dw), ht, 1, 0, 1);
    y = ggml_reshape_2d(g, y, y->ne[0], y->ne[1]);
    h = ggml_cont(g, ggml_transpose(g, y));
    if (ggml_tensor* b = t(".dw_conv.bias")) h = ggml_add(g, h, b);
  }
  if (ggml_tensor* gm = t(".gamma")) h = ggml_mul(g, h, gm);
  x = ggml_add(g, x, h);
  h = ggml_rms_norm(g, x, 1e-5f);
  if (ggml_tensor* w = t(".ffn_ln.weight")) h = ggml_mul(g, h, w);
  h = ggml_mul_mat(g, t(".ffn.up.weight"), h);
  if (ggml_tensor* b = t(".ffn.up.bias")) h = ggml_add(g, h, b);
  // ggml_gelu is the tanh approximation and ggml_gelu_erf the exact form. The outputs differ
  // slightly, so the switch changes the features and not just the speed.
  h = gelu_tanh_enabled() ? ggml_gelu(g, h) : ggml_gelu_erf(g, h);
  h = ggml_mul_mat(g, t(".ffn.down.weight"), h);
  if (ggml_tensor* b = t(".ffn.down.bias")) h = ggml_add(g, h, b);
  if (ggml_tensor* gm = t(".ffn_gamma")) h = ggml_mul(g, h, gm);
  return ggml_add(g, x, h);
}

// Whether the encoder graphs run on the separate CPU backend:
// ORVIKASR_VIBEVOICE_ENC_BACKEND "cpu" forces them there, "gpu" never; any
// other value leaves it to the device (Vulkan devices with a low workgroup
// limit, Intel or llvmpipe, run them on the CPU).
bool encoders_on_cpu(const vibevoice_context& c) {
  const char* v = orvikasr_env::get("ORVIKASR_VIBEVOICE_ENC_BACKEND", "VIBEVOICE_ENC_BACKEND");
  const std::string choice = v != nullptr ? v : "";
  if (choice == "cpu") return true;
  if (choice == "gpu") return false;
  // Six characters are compared, not the whole name, because ggml adds the device index, as in
  // "Vulkan0". The two explicit choices are tested earlier so that they win over the device rule.
  if (std::strncmp(ggml_backend_name(c.backend), "Vulkan", 6) != 0) return false;
  ggml_backend_dev_t dev = ggml_backend_get_device(c.backend);
  const char* desc = dev != nullptr ? ggml_backend_dev_description(dev) : nullptr;
  return desc != nullptr && (std::strstr(desc, "Intel") != nullptr || std::strstr(desc, "llvmpipe") != nullptr);
}

// Must run after the scheduler is reset and before the graph is allocated: a reset forgets these
// assignments, and allocation acts on them. The message is printed once per process, while the
// nodes are assigned for each graph.
void place_on_cpu(vibevoice_context& c, ggml_cgraph* gf) {
  static std::once_flag said;
  std::call_once(said, [&] {
    ggml_backend_dev_t dev = ggml_backend_get_device(c.backend);
    const char* desc = dev != nullptr ? ggml_backend_dev_description(dev) : nullptr;
    std::fprintf(stderr,
                 "vibevoice: tokenizer encoders → CPU (device '%s' has a low Vulkan workgroup-count limit, issue #418; "
                 "override "
                 "with ORVIKASR_VIBEVOICE_ENC_BACKEND=gpu)\n",
                 desc != nullptr ? desc : "?");
  });
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
    ggml_backend_sched_set_tensor_backend(c.sched, ggml_graph_node(gf, i), c.backend_cpu);
  }
}

ggml_context_ptr graph_context(vibevoice_context& c) {
  // The last argument asks for no data allocation, so compute_meta holds just tensor headers and
  // the graph, and the scheduler supplies the memory. Each call starts again at the beginning of
  // that buffer, so a context can have one such graph at a time and results must be copied out
  // before the next is built.
  ggml_init_params ip = {c.compute_meta.size(), c.compute_meta.data(), true};
  return ggml_context_ptr(ggml_init(ip));
}

// Computes gf on the scheduler after setting `in`; false on failure.
bool compute(vibevoice_context& c, ggml_cgraph* gf, ggml_tensor* in, const void* data, const char* what,
             bool reset = true) {
  // run_encoder passes false because it has already reset the scheduler and may have pinned nodes
  // to the CPU, which another reset would undo.
  if (reset) ggml_backend_sched_reset(c.sched);
  if (!orvikasr::core_sched::alloc_graph(c.sched, gf)) {
    std::fprintf(stderr, "%s graph alloc failed\n", what);
    return false;
  }
  // An input has no memory before allocation, so this cannot move up. The byte count comes from
  // the tensor, so `data` must hold at least as many values as its shape says.
  ggml_backend_tensor_set(in, data, 0, ggml_nbytes(in));
  if (ggml_backend_sched_graph_compute(c.sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s compute failed\n", what);
    return false;
  }
  return true;
}

// Seconds from a switch (prefixed name only) as samples; 0 when unset,
// empty, not a number or not above 0.
int64_t seconds_switch(const char* name) {
  const char* v = orvikasr_env::value(name);
  if (v == nullptr || *v == 0) return 0;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  // strtod also accepts "inf" and "nan", hence the finite test. Text after the number is ignored,
  // so "30s" counts as 30. Values above one million seconds are treated as unset.
  if (end == v || !std::isfinite(s) || !(s > 0.0) || s > 1e6) return 0;
  // The models' audio is counted at 24000 samples per second: 0.5 gives 12000. A value below one
  // sample truncates to 0, which callers read as unset.
  return static_cast<int64_t>(s * 24000.0);
}

}  // namespace

// Read on each call, so dumping can be switched between runs. When neither name is set, dump
// returns at once and run_encoder marks no extra tensors.
std::string dump_dir() {
  const char* d = orvikasr_env::get("ORVIKASR_VIBEVOICE_DUMP_DIR", "VIBEVOICE_DUMP_DIR");
  return d != nullptr ? std::string(d) : std::string();
}

void dump(const std::string& dir, const std::string& name, const void* data, size_t bytes) {
  if (dir.empty()) return;
  // A failed write is reported and otherwise ignored, so a bad dump folder does not stop a
  // transcription.
  if (!core_dev_dump::write_raw(dir, name, data, bytes)) {
    std::fprintf(stderr, "vibevoice: cannot write the dump file '%s/%s.bin'\n", dir.c_str(), name.c_str());
  }
}

// Builds one graph for the whole input, runs it and copies the result out. Failure is an empty
// vector with T and D left at 0. On success the result holds T frames of D values, frame after
// frame.
std::vector<float> run_encoder(vibevoice_context& ctx, const char* prefix, const float* samples, int32_t n, int32_t* T,
                               int32_t* D) {
  *T = 0;
  *D = 0;
  if (samples == nullptr || n < 1) return {};
  ggml_context_ptr gc = graph_context(ctx);
  ggml_context* g = gc.get();
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g, kVvGraphNodes, false);
  // One channel by n time steps, the layout causal_conv expects and the reason why the first
  // convolution must have an input width of 1.
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, 1, n);
  ggml_set_name(in, "audio_in");
  ggml_set_input(in);
  ggml_tensor* x = in;
  // With a dump folder every stage's down-sampling and output are kept.
  const std::string dumps = dump_dir();
  std::vector<std::pair<std::string, ggml_tensor*>> kept;
  auto keep = [&](const char* what, int32_t s) {
    if (dumps.empty() || x == in) return;
    // Marking the tensor as an output stops the allocator from giving its memory to later nodes.
    // Without it, the values read back after the run could belong to another tensor.
    ggml_set_output(x);
    kept.emplace_back(std::string(prefix) + "_" + what + std::to_string(s), x);
  };
  for (int32_t s = 0; s < ctx.n_encoder_stages; ++s) {
    if (ggml_tensor* w = find(ctx, at(prefix, ".ds.", s, ".0.conv.weight"))) {
      x = causal_conv(g, x, w, find(ctx, at(prefix, ".ds.", s, ".0.conv.bias")), stage_stride(ctx, s));
      keep("enc_ds_", s);
    }
    const int32_t depth = stage_depth(ctx, s);
    for (int32_t j = 0; j < depth; ++j) x = block(ctx, g, x, prefix, s, j);
    keep("enc_stage_", s);
  }
  // Here the normalisation itself depends on the weight, whereas a block normalises even when its
  // weight is absent.
  if (ggml_tensor* w = find(ctx, std::string(prefix) + ".norm.weight")) x = ggml_mul(g, ggml_rms_norm(g, x, 1e-5f), w);
  if (ggml_tensor* w = find(ctx, std::string(prefix) + ".head.weight")) {
    x = causal_conv(g, x, w, find(ctx, std::string(prefix) + ".head.bias"), 1);
  }
  // x is still the input when no stage and no head added a node, so there is nothing to compute.
  // The empty result counts as a failure for the callers.
  if (x == in) return {};
  ggml_set_name(x, "encoder_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  const std::string what = std::string("vibevoice: ") + prefix;
  ggml_backend_sched_reset(ctx.sched);
  if (encoders_on_cpu(ctx)) place_on_cpu(ctx, gf);
  if (!compute(ctx, gf, in, samples, what.c_str(), false)) return {};
  // Everything is read back before the final reset and before another graph reuses the metadata
  // buffer. The dump loop below follows the same rule.
  std::vector<float> out(static_cast<size_t>(ggml_nelements(x)));
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  *T = static_cast<int32_t>(x->ne[1]);
  *D = static_cast<int32_t>(x->ne[0]);
  for (const auto& [name, t] : kept) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
    dump(dumps, name, values);
  }
  ggml_backend_sched_reset(ctx.sched);
  return out;
}

void chunk_lengths(const vibevoice_context& ctx, int64_t* chunk, int64_t* context) {
  // Chunks start and end on whole encoder frames, so that each seam sees the
  // same causal history as a single pass.
  const int64_t stride = std::max<int32_t>(ctx.encoder_stride, 1);
  // With a stride of 3200, 10.1 seconds is 242400 samples and becomes 75 * 3200 = 240000. A value
  // below one stride is raised to one. The defaults pass through as they are: at 24000 samples per
  // second they are 300 and 10 seconds, or 2250 and 75 frames of 3200.
  auto rounded = [&](int64_t v, int64_t def) {
    if (v <= 0) return def;
    return std::max<int64_t>(stride, v / stride * stride);
  };
  *chunk = rounded(seconds_switch("ORVIKASR_VIBEVOICE_ENCODER_CHUNK_SECONDS"), 7200000);
  *context = rounded(seconds_switch("ORVIKASR_VIBEVOICE_ENCODER_CONTEXT_SECONDS"), 240000);
}

void normalize_loudness(std::vector<float>& x) {
  if (x.empty()) return;
  // Summed in double, because in a long recording a float total grows so large that small squares
  // no longer change it.
  double sq = 0.0;
  for (const float v : x) sq += static_cast<double>(v) * v;
  const float rms = static_cast<float>(std::sqrt(sq / static_cast<double>(x.size())));
  // Brings the root mean square to about 0.0562, which is -25 dB relative to 1.0. An RMS of 0.1
  // gives a gain of about 0.562, so a sample of 0.9 becomes about 0.506. The small term keeps the
  // gain finite for silence, which stays zero.
  const float gain = 0.056234132f / (rms + 1e-6f);
  float peak = 0.0f;
  for (float& v : x) {
    v *= gain;
    peak = std::max(peak, std::fabs(v));
  }
  // Rare loud peaks can pass 1.0 after the gain. The whole signal is then divided by the peak,
  // which keeps its shape where clipping would not, at the price of a lower RMS.
  if (peak > 1.0f) {
    for (float& v : x) v /= peak + 1e-6f;
  }
}

std::vector<float> run_encoder_chunked(vibevoice_context& ctx, const char* prefix, const float* samples, int32_t n,
                                       int32_t* T, int32_t* D) {
  *T = 0;
  *D = 0;
  // Works on a copy, so the caller's samples stay as they are for the second encoder. Loudness is
  // normalised over the whole audio before it is split: a gain per chunk would make the level jump
  // at each seam.
  std::vector<float> x(samples, samples + n);
  if (ctx.normalize_audio && !no_input_norm_enabled()) normalize_loudness(x);
  int64_t chunk = 0, context = 0;
  chunk_lengths(ctx, &chunk, &context);
  // Rounded up: 7200001 samples with a chunk of 7200000 make two chunks. Audio that fits in one
  // chunk takes the single pass below and needs no context.
  const int64_t chunks = (n + chunk - 1) / chunk;
  if (chunks <= 1) return run_encoder(ctx, prefix, x.data(), n, T, D);
  const int32_t v = ctx.params.verbosity;
  if (v >= 1) {
    std::fprintf(stderr, "vibevoice: %s: audio %.1fs exceeds %ds encoder chunk limit, splitting into %d chunks\n",
                 prefix, n / 24000.0, static_cast<int>(chunk / 24000), static_cast<int>(chunks));
  }
  // The frames of a chunk's re-encoded left context are dropped. That
  // context is `context` samples, or less where the chunk starts early in the
  // audio; its frame count is measured by encoding it alone.
  std::vector<std::pair<int64_t, int32_t>> measured;
  // Measured lengths are remembered because most chunks ask for the same one, and each measurement
  // costs a full encoder run. A failed measurement ends the whole call, since without the count
  // the frames of the seam would appear twice.
  auto context_frames = [&](int64_t len, int32_t* frames) {
    for (const auto& [l, f] : measured) {
      if (l == len) {
        *frames = f;
        return true;
      }
    }
    int32_t f = 0, d = 0;
    if (run_encoder(ctx, prefix, x.data(), static_cast<int32_t>(len), &f, &d).empty()) {
      std::fprintf(stderr, "vibevoice: %s: left-context measurement failed\n", prefix);
      return false;
    }
    if (v >= 1) {
      std::fprintf(stderr, "vibevoice: %s: left-context %ds → %d encoder frames to discard per chunk\n", prefix,
                   static_cast<int>(len / 24000), f);
    }
    measured.emplace_back(len, f);
    *frames = f;
    return true;
  };
  std::vector<float> all;
  int32_t total = 0, width = 0;
  for (int64_t k = 1; k <= chunks; ++k) {
    // With the default lengths, chunk 2 starts at 7200000 - 240000 = 6960000 and ends at 14400000
    // or at n. At a stride of 3200 its first 75 frames repeat the end of chunk 1 and are dropped.
    // When the context is longer than the audio before the chunk, the start is held at 0.
    const int64_t a = k == 1 ? 0 : std::max<int64_t>((k - 1) * chunk - context, 0);
    const int64_t b = std::min<int64_t>(k * chunk, n);
    int32_t drop = 0;
    if (k > 1 && !context_frames((k - 1) * chunk - a, &drop)) return {};
    int32_t tk = 0, dk = 0;
    std::vector<float> f = run_encoder(ctx, prefix, x.data() + a, static_cast<int32_t>(b - a), &tk, &dk);
    if (f.empty()) {
      std::fprintf(stderr, "vibevoice: %s: encoder failed on chunk %d/%d\n", prefix, static_cast<int>(k),
                   static_cast<int>(chunks));
      return {};
    }
    // Limiting the drop to the frames the chunk really produced keeps the iterator below within f.
    // The offset is multiplied by dk because each frame is dk consecutive floats.
    drop = std::min(tk, drop);
    all.insert(all.end(), f.begin() + static_cast<std::ptrdiff_t>(drop) * dk, f.end());
    total += tk - drop;
    width = dk;
  }
  *T = total;
  *D = width;
  return all;
}

std::vector<float> run_connector(vibevoice_context& ctx, const char* prefix, const std::vector<float>& frames, int32_t T,
                                 int32_t D) {
  const std::string p(prefix);
  ggml_tensor* fc1 = find(ctx, p + ".fc1.weight");
  ggml_tensor* fc2 = find(ctx, p + ".fc2.weight");
  if (fc1 == nullptr || fc2 == nullptr) {
    std::fprintf(stderr, "run_connector_stage: missing weights for prefix '%s'\n", prefix);
    return {};
  }
  // The matrix product needs D to equal the input width of fc1, and compute copies exactly T * D
  // floats, so a mismatch is refused before the graph is built.
  if (T < 1 || D != fc1->ne[0] || frames.size() != static_cast<size_t>(T) * D) return {};
  ggml_context_ptr gc = graph_context(ctx);
  ggml_context* g = gc.get();
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, T);
  ggml_set_name(in, "conn_inp");
  ggml_set_input(in);
  ggml_tensor* y = ggml_mul_mat(g, fc1, in);
  if (ggml_tensor* b = find(ctx, p + ".fc1.bias")) y = ggml_add(g, y, b);
  // There is no activation between the two projections, just this normalisation of each frame. It
  // runs even without a norm weight, and its epsilon of 1e-6 differs from the 1e-5 used in the
  // encoder blocks.
  y = ggml_rms_norm(g, y, 1e-6f);
  if (ggml_tensor* w = find(ctx, p + ".norm.weight")) y = ggml_mul(g, y, w);
  y = ggml_mul_mat(g, fc2, y);
  if (ggml_tensor* b = find(ctx, p + ".fc2.bias")) y = ggml_add(g, y, b);
  ggml_set_name(y, "conn_out");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  const std::string what = "run_connector_stage: " + p;
  if (!compute(ctx, gf, in, frames.data(), what.c_str())) return {};
  std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  ggml_backend_sched_reset(ctx.sched);
  return out;
}

namespace {

// Keeps the low 24 bits, as many as a float holds exactly, and divides by 2^24. The result lies in
// [0, 1): at most 16777215 / 16777216, never 1.
float uniform(std::mt19937& gen) { return static_cast<float>(gen() & 0xFFFFFFu) * (1.0f / 16777216.0f); }

// Box-Muller in place: u[k] gives the radius and u[k + 8] the angle, and each pair becomes two
// normal values. Using 1 - u keeps the logarithm's argument above 0, because uniform can return 0
// but not 1. Both inputs are read before either is overwritten.
void normal_fill_16(float* u) {
  for (int k = 0; k < 8; ++k) {
    const float r = std::sqrt(-2.0f * std::log(1.0f - u[k]));
    const float th = 2.0f * static_cast<float>(M_PI) * u[k + 8];
    u[k] = r * std::cos(th);
    u[k + 8] = r * std::sin(th);
  }
}

// When the switch is unset, streaming models add noise to the acoustic features and others do not.
// A set value decides for both kinds, and just a leading '1' turns it on.
bool sampling_enabled(const vibevoice_context& c) {
  const char* v = orvikasr_env::get("ORVIKASR_VIBEVOICE_ASR_SAMPLE", "VIBEVOICE_ASR_SAMPLE");
  if (v == nullptr) return c.asr_streaming;
  return v[0] == '1';
}

}  // namespace

void fill_randn(float* out, int32_t n, std::mt19937& gen) {
  if (n < 1) return;
  // Short requests still draw a full block of 16 and keep the first n. Asking for one value
  // therefore advances the generator by 16 draws, which affects what the next call returns for the
  // same seed.
  if (n < 16) {
    float u[16];
    for (float& v : u) v = uniform(gen);
    normal_fill_16(u);
    std::memcpy(out, u, sizeof(float) * static_cast<size_t>(n));
    return;
  }
  for (int32_t i = 0; i < n; ++i) out[i] = uniform(gen);
  for (int32_t i = 0; i + 16 <= n; i += 16) normal_fill_16(out + i);
  // The tail is filled by redrawing the last 16 places, some of which were already finished. With
  // n = 20, places 0 to 15 are transformed first, then places 4 to 19 are drawn again and
  // transformed, for 36 draws in total. Changing this order would change the noise for a given
  // seed.
  if (n % 16 != 0) {
    for (int32_t i = n - 16; i < n; ++i) out[i] = uniform(gen);
    normal_fill_16(out + n - 16);
  }
}

// Feeds n embedding rows, starting at position n_past, through the decoder with the given cache,
// and returns the logits. The raw buffer from core_llm::step is owned here, so it is copied and
// freed. An empty result means failure.
std::vector<float> run_lm(vibevoice_context& ctx, core_kv_cache::Cache& kv, const float* rows, int32_t n,
                          int32_t n_past) {
  // A failed pass is told by the caller ("prefill failed" and the like).
  core_llm::Runner r = core_llm::runner_of(ctx.sched, &ctx.compute_meta, kVvGraphNodes, kVvTag, kVvTag);
  r.quiet = true;
  int32_t nv = 0;
  float* logits = core_llm::step(ctx.llm, r, kv, rows, n, n_past, &nv);
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + nv);
  std::free(logits);
  return out;
}

namespace {

// VIBEVOICE_PERSIST_EMBED (exactly so named): unset, or not beginning with
// '0', keeps the one-token lookup's graph; read once per process.
bool persist_embed_on() {
  static const bool on = [] {
    const char* v = orvikasr_env::value("VIBEVOICE_PERSIST_EMBED");
    return v == nullptr || v[0] != '0';
  }();
  return on;
}

// Builds the kept one-token lookup on the backend that can read the table:
// the primary one when the table is not in host memory or the primary is a
// CPU backend, else the CPU backend.
bool build_embed_graph(vibevoice_context& ctx) {
  ggml_tensor* table = ctx.llm.token_embd;
  const bool host = table->buffer != nullptr && ggml_backend_buffer_is_host(table->buffer);
  // The CPU backend can read the table directly when it lies in host memory, so it is preferred to
  // a GPU for so small a lookup.
  ggml_backend_t backend =
      !host || ggml_backend_is_cpu(ctx.backend) || ctx.backend_cpu == nullptr ? ctx.backend : ctx.backend_cpu;
  auto e = std::make_unique<vibevoice_context::EmbedGraph>();
  e->backend = backend;
  e->meta.resize(16 * ggml_tensor_overhead() + ggml_graph_overhead());
  ggml_init_params ip{e->meta.size(), e->meta.data(), true};
  e->ctx.reset(ggml_init(ip));
  if (!e->ctx) return false;
  ggml_context* g = e->ctx.get();
  e->ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
  ggml_set_name(e->ids, "tok_ids1");
  ggml_set_input(e->ids);
  e->out = ggml_get_rows(g, table, e->ids);
  ggml_set_name(e->out, "tok_emb1_out");
  ggml_set_output(e->out);
  e->gf = ggml_new_graph(g);
  ggml_build_forward_expand(e->gf, e->out);
  // The graph has its own metadata and allocator instead of the shared ones. It thus stays
  // allocated while other graphs reset the scheduler and overwrite compute_meta, and each lookup
  // just sets the id and runs it again.
  e->alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!e->alloc || !ggml_gallocr_alloc_graph(e->alloc.get(), e->gf)) return false;
  if (ctx.params.verbosity >= 1) {
    std::fprintf(stderr, "vibevoice: persistent embed micro-graph active (%s)\n", ggml_backend_name(backend));
  }
  // Stored after every step has succeeded, so embed_one never sees a half-built graph.
  ctx.embed_graph = std::move(e);
  return true;
}

// One row through the kept graph; empty when it cannot serve.
std::vector<float> embed_one(vibevoice_context& ctx, int32_t id) {
  // A failed build or run sets embed_graph_failed, and later calls then go straight to the general
  // path instead of trying again. An id outside the table also returns empty but does not set the
  // flag, because the graph itself still works.
  if (ctx.embed_graph_failed || ctx.llm.token_embd == nullptr || !persist_embed_on()) return {};
  if (id < 0 || id >= ctx.llm.token_embd->ne[1]) return {};
  if (ctx.embed_graph == nullptr && !build_embed_graph(ctx)) {
    ctx.embed_graph_failed = true;
    return {};
  }
  vibevoice_context::EmbedGraph& e = *ctx.embed_graph;
  ggml_backend_tensor_set(e.ids, &id, 0, sizeof(id));
  if (ggml_backend_graph_compute(e.backend, e.gf) != GGML_STATUS_SUCCESS) {
    ctx.embed_graph_failed = true;
    return {};
  }
  std::vector<float> row(static_cast<size_t>(ctx.d_lm));
  // Compared before reading, because the copy below asks for exactly d_lm floats and ggml aborts
  // on a read past the tensor's end.
  if (ggml_nelements(e.out) != ctx.d_lm) return {};
  ggml_backend_tensor_get(e.out, row.data(), 0, row.size() * sizeof(float));
  return row;
}

}  // namespace

// Returns d_lm values for each id, in order. A single id, the usual case while decoding token by
// token, tries the kept graph first, and an empty row from it falls through to the scheduler path
// below. Empty input and failure both give an empty vector.
std::vector<float> embed_tokens(vibevoice_context& ctx, const std::vector<int32_t>& ids) {
  if (ids.empty()) return {};
  if (ids.size() == 1) {
    std::vector<float> row = embed_one(ctx, ids[0]);
    if (!row.empty()) return row;
  }
  core_llm::Runner r = core_llm::runner_of(ctx.sched, &ctx.compute_meta, 4096, kVvTag, kVvTag);
  r.quiet = true;
  float* rows = core_llm::embed(ctx.llm, r, ids.data(), static_cast<int32_t>(ids.size()));
  if (rows == nullptr) return {};
  std::vector<float> out(rows, rows + ids.size() * static_cast<size_t>(ctx.d_lm));
  std::free(rows);
  return out;
}

namespace {

std::string byte_encode(const std::string& word) {
  std::string out;
  const std::vector<int32_t>& enc = core_bpe::byte_encoder();
  // The loop variable is unsigned so that bytes from 0x80 up index the table at 128 to 255 instead
  // of at a negative place. Each byte becomes a code point of its own, so a two-byte character
  // turns into two symbols.
  for (const unsigned char ch : word) core_bpe::append_utf8(out, static_cast<uint32_t>(enc[ch]));
  return out;
}

std::vector<std::string> utf8_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3 and 0xF0 means 4. A stray
    // continuation byte, or a sequence cut off by the end of the text, is taken as a single byte,
    // so the loop always advances and drops nothing.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

// Splits at blanks, then merges characters using the vocabulary alone, without the merge list.
// Runs of separators shrink to one space put before each word but the first, so "  ab\n cd"
// becomes "ab" and " cd". The original spacing cannot be recovered from the ids.
std::vector<int32_t> tokenize_by_vocab(const vibevoice_context& ctx, const std::string& text) {
  std::vector<int32_t> ids;
  std::vector<std::string> words;
  size_t i = 0;
  auto sep = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    words.push_back((words.empty() ? "" : " ") + text.substr(i, j - i));
    i = j;
  }
  for (const std::string& w : words) {
    std::vector<std::string> parts = utf8_chars(byte_encode(w));
    while (parts.size() >= 2) {
      int32_t best_id = -1;
      size_t best = 0;
      for (size_t k = 0; k + 1 < parts.size(); ++k) {
        const auto it = ctx.token_to_id.find(parts[k] + parts[k + 1]);
        // The id serves as the merge priority: of the neighbouring pairs whose joined text is a
        // token, the lowest id wins. The strict comparison picks the leftmost place when the same
        // pair occurs twice.
        if (it != ctx.token_to_id.end() && (best_id < 0 || it->second < best_id)) {
          best_id = it->second;
          best = k;
        }
      }
      if (best_id < 0) break;
      parts[best] += parts[best + 1];
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    for (const std::string& p : parts) {
      const auto it = ctx.token_to_id.find(p);
      if (it != ctx.token_to_id.end()) {
        ids.push_back(it->second);
        continue;
      }
      // A part that is not a token is tried again character by character, and characters the
      // vocabulary lacks are left out without an error.
      for (const std::string& ch : utf8_chars(p)) {
        const auto c = ctx.token_to_id.find(ch);
        if (c != ctx.token_to_id.end()) ids.push_back(c->second);
      }
    }
  }
  return ids;
}

// Uses the file's merge ranks as priority where tokenize_by_vocab uses token ids, so the two can
// split the same text differently. Ids are appended piece by piece in text order.
std::vector<int32_t> tokenize_qwen(const vibevoice_context& ctx, const std::string& text) {
  std::vector<int32_t> ids;
  for (const std::string& piece : core_bpe::qwen_pretokenize(text)) {
    core_bpe::encode_word(ctx.token_to_id, ctx.merge_ranks, byte_encode(piece), ids);
  }
  return ids;
}

std::string detokenize_ids(const vibevoice_context& ctx, const std::vector<int32_t>& ids) {
  std::string out;
  for (const int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= ctx.tokens.size()) continue;
    const std::string& p = ctx.tokens[static_cast<size_t>(id)];
    // Control tokens of the form <|name|> are left out of the text. The size test lets the short
    // ordinary token "<|" itself through.
    if (p.size() >= 4 && p[0] == '<' && p[1] == '|') continue;
    // Bytes are joined without checking for whole characters, because one character may be spread
    // over several tokens. The text of a partial id list can therefore end in the middle of a
    // character.
    out += core_bpe::token_to_bytes(p);
  }
  return out;
}

int32_t argmax(const std::vector<float>& logits, float* prob) {
  if (logits.empty()) {
    if (prob != nullptr) *prob = 0.0f;
    return -1;
  }
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i) {
    // The strict comparison keeps the lowest index on a tie.
    if (logits[i] > logits[best]) best = i;
  }
  if (prob != nullptr) {
    double sum = 0.0;
    // Softmax of the winner: with the largest logit subtracted, each exponent is at most 0 and
    // cannot overflow, and the winner's own term is 1, so its probability is 1 / sum. Logits {2,
    // 1, 0} give 1 + 0.368 + 0.135 = 1.503 and a probability of about 0.665.
    for (const float l : logits) sum += std::exp(static_cast<double>(l) - logits[best]);
    *prob = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
  }
  return static_cast<int32_t>(best);
}

}  // namespace orvikasr::vibevoice

namespace vv = orvikasr::vibevoice;

// Written out because the cache and the weights are released by plain functions, which member
// destruction would not call, and because the order must not depend on how the members are
// declared.
vibevoice_context::~vibevoice_context() {
  // The caches, the graphs, the scheduler and the weights go before their
  // backends.
  embed_graph.reset();
  orvikasr::core_kv_cache::free(kv);
  sched_owner.reset();
  orvikasr::core_gguf::free_weights(weights);
  backend_cpu_owner.reset();
  backend_owner.reset();
}

vibevoice_context_params vibevoice_context_default_params() { return vibevoice_context_params{}; }

// Order matters: keys, backends, weights, tensor checks, scheduler, since each step uses the one
// before. The unique_ptr owns the context until the end, so each early return also frees what was
// built so far.
vibevoice_context* vibevoice_init_from_file(const char* path, const vibevoice_context_params* params) {
  if (path == nullptr) return nullptr;
  auto c = std::make_unique<vibevoice_context>();
  c->params = params != nullptr ? *params : vibevoice_context_default_params();
  {
    gguf_context_ptr g = orvikasr::core_gguf::open_metadata(path);
    if (!g) return nullptr;
    if (!vv::read_keys(g.get(), *c)) return nullptr;
  }
  const int32_t verbosity = c->params.verbosity;
  if (verbosity >= 1) {
    std::fprintf(stderr, "vibevoice: d_lm=%d, layers=%d, heads=%d/%d, ffn=%d, vocab=%d\n", c->d_lm, c->n_lm_layers,
                 c->n_heads, c->n_kv_heads, c->d_ffn, c->vocab_size);
    std::fprintf(stderr, "vibevoice: vae_acoustic=%d, vae_semantic=%d, downsample=%dx\n", c->vae_dim_acoustic,
                 c->vae_dim_semantic, c->total_downsample);
  }
  if (c->params.use_gpu) c->backend_owner.reset(orvikasr_init_gpu_backend());
  if (c->backend_owner && c->ternary && std::strncmp(ggml_backend_name(c->backend_owner.get()), "Vulkan", 6) == 0) {
    const char* keep = orvikasr::orvikasr_env::get("ORVIKASR_VIBEVOICE_TQ_VULKAN", "VIBEVOICE_TQ_VULKAN");
    // Without a leading '1' in the switch, the Vulkan backend is dropped here, before weights are
    // loaded, and the CPU fallback below becomes the primary one.
    if (keep == nullptr || keep[0] != '1') {
      std::fprintf(stderr, "vibevoice: BitNet (TQ) weights have no Vulkan kernels — running this model on CPU instead "
                           "(issue #418; override with ORVIKASR_VIBEVOICE_TQ_VULKAN=1)\n");
      c->backend_owner.reset();
    }
  }
  if (!c->backend_owner) c->backend_owner.reset(ggml_backend_cpu_init());
  // A second CPU backend is created even when the primary one is a CPU. The scheduler, the split
  // loading and the encoder placement can then use backend_cpu without asking which case applies.
  c->backend_cpu_owner.reset(ggml_backend_cpu_init());
  c->backend = c->backend_owner.get();
  c->backend_cpu = c->backend_cpu_owner.get();
  if (c->backend == nullptr || c->backend_cpu == nullptr) return nullptr;
  const int32_t threads = c->params.n_threads < 1 ? 4 : c->params.n_threads;
  ggml_backend_cpu_set_n_threads(c->backend_cpu, threads);
  if (ggml_backend_is_cpu(c->backend)) ggml_backend_cpu_set_n_threads(c->backend, threads);

  const char* layers_env = orvikasr::orvikasr_env::value("ORVIKASR_N_GPU_LAYERS");
  // -1 means no split. atoi turns text that is not a number into 0, which puts every layer on the
  // CPU.
  const int32_t n_gpu = layers_env != nullptr && *layers_env != 0 ? std::atoi(layers_env) : -1;
  const int32_t L = c->tts_n_layers > 0 ? c->tts_n_layers : c->n_lm_layers;
  const char* prefix = c->tts_n_layers > 0 ? "tts_lm.layers." : "lm.layers.";
  // With 28 layers and a setting of 20, layers 0 to 19 go to the primary backend and 20 to 27 to
  // the CPU. A setting of 28 or more, or a negative one, loads everything on the primary backend.
  // When tts_n_layers is positive, the split counts the layers named tts_lm instead.
  if (n_gpu >= 0 && n_gpu < L) {
    orvikasr::core_gguf::PrefixLimit limit{prefix, n_gpu};
    if (!orvikasr::core_gguf::load_weights_split(path, c->backend, c->backend_cpu,
                                                 orvikasr::core_gguf::is_gpu_tensor_with_prefix, &limit, "vibevoice",
                                                 c->weights)) {
      return nullptr;
    }
    std::fprintf(stderr, "vibevoice: layer offload (%s): gpu=[0,%d), cpu=[%d,%d) (ORVIKASR_N_GPU_LAYERS=%d)\n",
                 prefix, n_gpu, n_gpu, L, n_gpu);
  } else if (!orvikasr::core_gguf::load_weights(path, c->backend, "vibevoice", c->weights)) {
    return nullptr;
  }
  bool at = false, st = false;
  for (const auto& [name, t] : c->weights.tensors) {
    (void)t;
    at = at || name.rfind("at_enc.", 0) == 0;
    st = st || name.rfind("st_enc.", 0) == 0;
  }
  // Both encoders are needed, because speech rows are the sum of the two. With one or none,
  // loading still succeeds and vibevoice_encode_speech returns null.
  c->has_encoders = at && st;
  if (c->has_encoders) {
    int64_t da = 0, ds = 0;
    if (!vv::check_encoder(*c, "at_enc", "at_conn", &da) || !vv::check_encoder(*c, "st_enc", "se_conn", &ds)) {
      return nullptr;
    }
  }
  if (!vv::check_lm(*c)) return nullptr;
  // ggml gives earlier backends priority and requires the last one to be a CPU backend, which
  // takes the operations the first cannot run.
  ggml_backend_t backends[2] = {c->backend, c->backend_cpu};
  c->sched_owner.reset(orvikasr::core_sched::new_sched(backends, nullptr, 2, vv::kVvGraphNodes, "vibevoice"));
  c->sched = c->sched_owner.get();
  if (c->sched == nullptr) return nullptr;
  // Room for 8192 tensor headers plus the largest graph. Encoder, connector and decoder graphs are
  // all built in this one buffer, so a model with many more nodes per graph would need the first
  // figure raised.
  c->compute_meta.resize(ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(vv::kVvGraphNodes, false));
  if (verbosity >= 1) {
    std::fprintf(stderr, "vibevoice: loaded %zu tensors (backend: %s)\n", c->weights.tensors.size(),
                 ggml_backend_name(c->backend));
  }
  return c.release();
}

void vibevoice_free(vibevoice_context* ctx) { delete ctx; }

// Gives the raw vocabulary text, still in its byte-encoded form, unlike detokenize_ids. The
// pointer belongs to the context and is valid until vibevoice_free. A null context or an unknown
// id gives an empty text, never null.
const char* vibevoice_token_text(const vibevoice_context* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->tokens.size()) return "";
  return ctx->tokens[static_cast<size_t>(id)].c_str();
}

// Runs both encoders on the same samples, may add noise to the acoustic features, passes each
// stream through its connector and adds the two. Returns a malloc'd block of frames times d_lm
// floats that the caller must free, or null on failure, in which case the two output numbers are
// not written.
float* vibevoice_encode_speech(vibevoice_context* ctx, const float* samples, int32_t n, int32_t* out_frames,
                               int32_t* out_width) {
  if (ctx == nullptr || samples == nullptr || n < 1 || !ctx->has_encoders) return nullptr;
  int32_t Ta = 0, Da = 0, Ts = 0, Ds = 0;
  std::vector<float> a = vv::run_encoder_chunked(*ctx, "at_enc", samples, n, &Ta, &Da);
  if (a.empty()) return nullptr;
  std::vector<float> s = vv::run_encoder_chunked(*ctx, "st_enc", samples, n, &Ts, &Ds);
  if (s.empty()) return nullptr;
  if (Ta != Ts) {
    std::fprintf(stderr, "vibevoice: frame mismatch at=%d st=%d\n", Ta, Ts);
    return nullptr;
  }
  if (vv::sampling_enabled(*ctx)) {
    // A seed of 0 selects 42, so the noise is repeatable even when no seed is given.
    const uint32_t seed = ctx->params.seed != 0 ? static_cast<uint32_t>(ctx->params.seed) : 42u;
    std::mt19937 gen(seed);
    float one = 0.0f;
    // One normal draw scaled by 0.625 sets the noise strength for the whole recording, and each
    // feature value then gets its own draw. Both come from the same generator, so swapping the two
    // fills would change the output for a seed. sd may be negative, which merely mirrors the
    // noise.
    vv::fill_randn(&one, 1, gen);
    const float sd = 0.625f * one;
    std::vector<float> noise(a.size());
    vv::fill_randn(noise.data(), static_cast<int32_t>(noise.size()), gen);
    for (size_t i = 0; i < a.size(); ++i) a[i] += sd * noise[i];
    if (ctx->params.verbosity >= 1) {
      std::fprintf(stderr, "vibevoice: acoustic posterior sampled (std=%.4f, seed=%u)\n", sd, seed);
    }
  }
  const std::vector<float> ca = vv::run_connector(*ctx, "at_conn", a, Ta, Da);
  if (ca.empty()) return nullptr;
  const std::vector<float> cs = vv::run_connector(*ctx, "se_conn", s, Ts, Ds);
  // Both connectors end at d_lm and the frame counts were compared above, so the sizes should
  // agree. The test guards the sum below, which indexes cs by the length of ca.
  if (cs.empty() || cs.size() != ca.size()) return nullptr;
  auto* out = static_cast<float*>(std::malloc(ca.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < ca.size(); ++i) out[i] = ca[i] + cs[i];
  if (out_frames != nullptr) *out_frames = Ta;
  if (out_width != nullptr) *out_width = ctx->d_lm;
  return out;
}
