// T5 translation loader: exact-typed hyper-parameters, the vocabulary, the
// backends, the tensors under their first or alternate names, and the
// scheduler.
#include "families/t5_translate/t5_translate.h"

#include <cstdio>
#include <cstring>

#include "core/runtime/translation_gpu.h"
#include "families/t5_translate/t5_translate_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::t5_translate {

namespace {

// Graph node budget. It travels in one FrameSetup that load() passes first to frame.load and later
// to make_scheduler, so both see the same limit.
constexpr int32_t kNodes = 16384;

// Two spellings of one tensor's suffix; layer_tensor adds the stack and block number. Equal
// spellings mean the tensor has a single name in both conventions.
struct Names {
  const char* first;
  const char* alternate;
};
// The position here is the slot in c.enc[i]: 0 to 3 attention, 4 its norm, 5 to 7 feed-forward, 8
// its norm. Reordering a row silently moves tensors to other slots, and the count must match the
// array of 9 in the context and the loop in load().
constexpr Names kEnc[9] = {{"attn_q.weight", "attn_q.weight"},     {"attn_k.weight", "attn_k.weight"},
                           {"attn_v.weight", "attn_v.weight"},     {"attn_o.weight", "attn_o.weight"},
                           {"attn_rms.weight", "attn_norm.weight"}, {"ffn_gate.weight", "ffn_gate.weight"},
                           {"ffn_up.weight", "ffn_up.weight"},     {"ffn_down.weight", "ffn_down.weight"},
                           {"ffn_rms.weight", "ffn_norm.weight"}};
// Slots of c.dec[i]: 0 to 4 self-attention with its norm, 5 to 9 cross-attention with its norm, 10
// to 13 feed-forward with its norm. The cross rows differ in both spellings, cross_q against
// cross_attn_q.
constexpr Names kDec[14] = {{"attn_q.weight", "attn_q.weight"},       {"attn_k.weight", "attn_k.weight"},
                            {"attn_v.weight", "attn_v.weight"},       {"attn_o.weight", "attn_o.weight"},
                            {"attn_rms.weight", "attn_norm.weight"},  {"cross_q.weight", "cross_attn_q.weight"},
                            {"cross_k.weight", "cross_attn_k.weight"}, {"cross_v.weight", "cross_attn_v.weight"},
                            {"cross_o.weight", "cross_attn_o.weight"}, {"cross_rms.weight", "cross_attn_norm.weight"},
                            {"ffn_gate.weight", "ffn_gate.weight"},   {"ffn_up.weight", "ffn_up.weight"},
                            {"ffn_down.weight", "ffn_down.weight"},   {"ffn_rms.weight", "ffn_norm.weight"}};

using core_gguf::TensorUse;

// The tensor under its first name, else its alternate one. One stored in a
// type its use does not take clears `typed` (after its line).
ggml_tensor* either(const t5_translate_context& c, const char* a, const char* b, TensorUse use, bool& typed) {
  // The first name wins when a file carries both.
  ggml_tensor* t = core_gguf::try_get(c.frame.weights.tensors, a);
  if (t == nullptr) t = core_gguf::try_get(c.frame.weights.tensors, b);
  // A missing tensor returns null without touching `typed`, so the caller decides whether it is
  // required. A wrongly typed one is still returned, which lets load() go on and report further
  // mismatches before it refuses.
  if (t != nullptr && !core_gguf::check_tensor_type(t, use, "t5")) typed = false;
  return t;
}

// For stack "enc", block 3 and the attention norm this tries enc.blk.3.attn_rms.weight, then
// enc.blk.3.attn_norm.weight.
ggml_tensor* layer_tensor(const t5_translate_context& c, const char* stack, uint32_t i, const Names& n, bool& typed) {
  char a[128], b[128];
  std::snprintf(a, sizeof(a), "%s.blk.%d.%s", stack, static_cast<int>(i), n.first);
  std::snprintf(b, sizeof(b), "%s.blk.%d.%s", stack, static_cast<int>(i), n.alternate);
  // The RMS norms are scales; the rest are matrices.
  const bool norm = std::strstr(n.first, "_rms.") != nullptr;
  // The kind is judged from the first spelling even when the alternate one is found, because the
  // alternate says _norm. and would not match the pattern.
  return either(c, a, b, norm ? TensorUse::kElementwise : TensorUse::kMatrix, typed);
}

// Fills the hyper-parameters and the vocabulary from metadata alone, before any backend is opened.
// The rows point straight into c.hp, so accepted values land there without a copying step.
bool read_metadata(t5_translate_context& c, const gguf_context* g) {
  Hparams& h = c.hp;
  using core_frame::range;
  // The layer counts size the binding loops and the widths the graphs: a
  // file's value alone must not make the load run for hours.
  const std::vector<core_translation_gpu::U32Key> rows = {
      {"t5.vocab_size", &h.vocab_size, range(1, 1u << 24)},
      {"t5.d_model", &h.d_model, range(1, 65536)},
      {"t5.d_kv", &h.d_kv, range(1, 65536)},
      {"t5.d_ff", &h.d_ff, range(1, 262144)},
      {"t5.n_heads", &h.n_heads, range(1, 1024)},
      {"t5.encoder.n_layers", &h.enc_layers, range(0, 1024)},
      {"t5.decoder.n_layers", &h.dec_layers, range(0, 1024)},
      {"t5.relative_attention_num_buckets", &h.rel_buckets, range(1, 65536)},
      {"t5.relative_attention_max_distance", &h.rel_max_distance, range(1, 1u << 20)},
      {"t5.tie_word_embeddings", &h.tie_word_embeddings, {}, true},
      {"t5.eos_token_id", &h.eos},
      {"t5.pad_token_id", &h.pad},
      {"t5.decoder_start_token_id", &h.decoder_start},
  };
  if (!core_translation_gpu::read_u32_keys(g, rows, "t5")) return false;
  const int64_t ff = gguf_find_key(g, "t5.feed_forward_proj");
  // gguf_find_key gives a negative index for an absent key; the default from Hparams then stays.
  if (ff >= 0) {
    // The type is tested first because the gguf getters assert on a mismatch, which would abort
    // the process instead of refusing the file.
    if (gguf_get_kv_type(g, ff) != GGUF_TYPE_STRING) {
      std::fprintf(stderr, "t5: t5.feed_forward_proj must be a string\n");
      return false;
    }
    // Copied into a std::string, since the returned pointer belongs to the gguf context that
    // load() releases soon after.
    h.feed_forward_proj = gguf_get_val_str(g, ff);
  }
  const int64_t eps = gguf_find_key(g, "t5.layer_norm_epsilon");
  if (eps >= 0) {
    if (gguf_get_kv_type(g, eps) != GGUF_TYPE_FLOAT32) {
      std::fprintf(stderr, "t5: t5.layer_norm_epsilon must be a float32\n");
      return false;
    }
    h.layer_norm_epsilon = gguf_get_val_f32(g, eps);
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // The id is the position in the token list. If a text occurs twice, the later id overwrites the
  // earlier one in the index, while `tokens` keeps both.
  for (size_t i = 0; i < c.tokens.size(); ++i) c.token_index[c.tokens[i]] = static_cast<int32_t>(i);
  c.scores = core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
  c.eos_id = static_cast<int32_t>(h.eos);
  const auto unk = c.token_index.find("<unk>");
  // A vocabulary with "<unk>" at position 3 gives 3; one without that exact text gives 2.
  c.unk_id = unk != c.token_index.end() ? unk->second : 2;
  return true;
}

// Runs from cheap to costly: metadata, backends, weights, tensor binding, scheduler. A file with
// bad keys is thus refused before any weight is read.
bool load(t5_translate_context& c, const char* path) {
  {
    // The inner scope frees the metadata context before the weights are loaded; what is needed
    // later has been copied into `c`.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_metadata(c, g.get())) return false;
  }
  const Hparams& h = c.hp;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "t5: d=%d d_kv=%d enc=%dL dec=%dL heads=%d ff=%d vocab=%d ff_proj=%s\n",
                 static_cast<int>(h.d_model), static_cast<int>(h.d_kv), static_cast<int>(h.enc_layers),
                 static_cast<int>(h.dec_layers), static_cast<int>(h.n_heads), static_cast<int>(h.d_ff),
                 static_cast<int>(h.vocab_size), h.feed_forward_proj.c_str());
  }
  core_frame::FrameSetup setup;
  setup.tag = "t5";
  setup.node_budget = kNodes;
  // The short circuit keeps the order: weights are loaded only once the backends that hold them
  // are open.
  if (!core_translation_gpu::open_backends(c.frame, "t5", "ORVIKASR_T5_GPU", c.params.use_gpu, c.params.verbosity) ||
      !c.frame.load(setup, path)) {
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  // Collects type mismatches over the whole binding; it is only ever cleared, and is judged once
  // after the last layer.
  bool typed = true;
  c.embed = either(c, "shared.embed.weight", "token_embd.weight", TensorUse::kMatrix, typed);
  if (c.embed == nullptr) {
    std::fprintf(stderr, "t5: required tensor 'shared.embed.weight' / 'token_embd.weight' not found\n");
    return false;
  }
  // With any nonzero tie value no output tensor is looked up and c.output stays null, the mark of
  // a tied projection.
  if (h.tie_word_embeddings == 0) {
    c.output = either(c, "lm_head.weight", "output.weight", TensorUse::kMatrix, typed);
    if (c.output == nullptr) {
      std::fprintf(stderr, "t5: required tensor 'lm_head.weight' / 'output.weight' not found\n");
      return false;
    }
  }
  c.enc_final = either(c, "enc.final_rms.weight", "enc.output_norm.weight", TensorUse::kElementwise, typed);
  c.dec_final = either(c, "dec.final_rms.weight", "dec.output_norm.weight", TensorUse::kElementwise, typed);
  // Takes one name rather than a pair and checks for a type readable as host floats. Null means
  // absent, which lets the layer loops try the block 0 name.
  const auto rel_bias = [&](const char* name) {
    ggml_tensor* t = core_gguf::try_get(map, name);
    if (t != nullptr && !core_gguf::check_tensor_type(t, TensorUse::kHostFloats, "t5")) typed = false;
    return t;
  };
  c.enc_rel_bias = rel_bias("enc.rel_bias.weight");
  c.dec_rel_bias = rel_bias("dec.rel_bias.weight");
  c.enc.assign(h.enc_layers, {});
  for (uint32_t i = 0; i < h.enc_layers; ++i) {
    for (size_t k = 0; k < 9; ++k) c.enc[i][k] = layer_tensor(c, "enc", i, kEnc[k], typed);
    // Only block 0 is asked, and only when the stack-wide name gave nothing, so the stack-wide
    // tensor has priority.
    if (i == 0 && c.enc_rel_bias == nullptr) c.enc_rel_bias = rel_bias("enc.blk.0.attn_rel_b.weight");
  }
  if (c.enc_final == nullptr) {
    std::fprintf(stderr, "t5: enc.final_rms / enc.output_norm not found\n");
    return false;
  }
  c.dec.assign(h.dec_layers, {});
  for (uint32_t i = 0; i < h.dec_layers; ++i) {
    for (size_t k = 0; k < 14; ++k) c.dec[i][k] = layer_tensor(c, "dec", i, kDec[k], typed);
    if (i == 0 && c.dec_rel_bias == nullptr) c.dec_rel_bias = rel_bias("dec.blk.0.attn_rel_b.weight");
  }
  // Placed after both stacks so that one run reports the mismatches of all bound tensors.
  if (!typed) return false;
  return c.frame.make_scheduler(setup);
}

}  // namespace

}  // namespace orvikasr::t5_translate

extern "C" {

// Positional: the values follow the field order n_threads, verbosity, use_gpu. Reordering the
// struct would still compile, as the types convert silently.
t5_translate_context_params t5_translate_context_default_params(void) { return t5_translate_context_params{4, 1, true}; }

// The lambda stores the caller's parameters in the context because load() reads the verbosity and
// the GPU choice from there.
t5_translate_context* t5_translate_init_from_file(const char* path, t5_translate_context_params params) {
  return orvikasr::core_frame::init_from_file<t5_translate_context>(
      path, "t5", [&](t5_translate_context& c) { c.params = params; }, orvikasr::t5_translate::load,
      t5_translate_free);
}

// Null is accepted, as delete ignores it; the members release what they own.
void t5_translate_free(t5_translate_context* ctx) { delete ctx; }

}  // extern "C"
