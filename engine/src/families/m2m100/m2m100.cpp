// M2M100 loader: exact-typed hyper-parameters, the vocabulary and language
// table, the backends, the tensors and the scheduler.
#include "families/m2m100/m2m100.h"

#include <cstdio>
#include <cstring>

#include "core/files/gguf_arrays.h"
#include "core/runtime/translation_gpu.h"
#include "families/m2m100/m2m100_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::m2m100 {

namespace {

// Turns one GGUF file into a filled m2m100_context for the C entry points at the end. The metadata
// is read first, because its layer counts decide how many tensor names are looked up later.
// Backends and weights follow, then tensors are bound by name into fixed slots, and the scheduler
// is made last. The embedding and the two position tables are required; a per-layer tensor may be
// absent and then leaves a null slot. A tensor stored in an unsuitable type fails the load.
constexpr int32_t kNodes = 8192;

// The position of a suffix is its slot in `m2m100_context::enc`: `enc[i][0]` is attn_q.weight and
// `enc[i][15]` is ffn_ln.bias. Changing the order moves tensors to other slots, and the length
// must match both that array and the binding loop.
constexpr const char* kEnc[16] = {"attn_q.weight", "attn_q.bias", "attn_k.weight",  "attn_k.bias",
                                  "attn_v.weight", "attn_v.bias", "attn_o.weight",  "attn_o.bias",
                                  "attn_ln.weight", "attn_ln.bias", "ffn_up.weight", "ffn_up.bias",
                                  "ffn_down.weight", "ffn_down.bias", "ffn_ln.weight", "ffn_ln.bias"};
// Slots of a decoder layer, by the same rule. The cross-attention entries take 10 to 19, so the
// feed-forward slots differ from the encoder's: ffn_up.weight is slot 10 there and slot 20 here.
constexpr const char* kDec[26] = {
    "attn_q.weight",  "attn_q.bias",  "attn_k.weight",   "attn_k.bias",   "attn_v.weight",  "attn_v.bias",
    "attn_o.weight",  "attn_o.bias",  "attn_ln.weight",  "attn_ln.bias",  "cross_q.weight", "cross_q.bias",
    "cross_k.weight", "cross_k.bias", "cross_v.weight",  "cross_v.bias",  "cross_o.weight", "cross_o.bias",
    "cross_ln.weight", "cross_ln.bias", "ffn_up.weight", "ffn_up.bias",   "ffn_down.weight", "ffn_down.bias",
    "ffn_ln.weight",  "ffn_ln.bias"};

using core_gguf::TensorUse;

// A named tensor, with the family's line when it is absent. One stored in a
// type its use does not take clears `typed` (after its line).
ggml_tensor* named(const m2m100_context& c, const char* name, TensorUse use, bool& typed) {
  ggml_tensor* t = core_gguf::try_get(c.frame.weights.tensors, name);
  if (t == nullptr) std::fprintf(stderr, "m2m100: required tensor '%s' not found\n", name);
  // The flag is only ever cleared, so one variable can gather the outcome of several calls. The
  // tensor is returned even when its type is refused, so a non-null result alone does not mean it
  // passed.
  if (t != nullptr && !core_gguf::check_tensor_type(t, use, "m2m100")) typed = false;
  return t;
}

// A per-layer tensor, silent when absent; null also when it is stored in a
// type its use does not take (after that line; the caller refuses then).
ggml_tensor* layer_tensor(const std::map<std::string, ggml_tensor*>& map, const char* name, const char* suffix) {
  ggml_tensor* t = core_gguf::try_get(map, name);
  // The suffix decides the accepted types: "attn_q.bias" matches ".bias" and "attn_ln.weight"
  // matches "_ln.", so both are elementwise, while "ffn_up.weight" matches neither and is checked
  // as a matrix.
  const bool vector = std::strstr(suffix, ".bias") != nullptr || std::strstr(suffix, "_ln.") != nullptr;
  if (t != nullptr && !core_gguf::check_tensor_type(t, vector ? TensorUse::kElementwise : TensorUse::kMatrix, "m2m100")) {
    return nullptr;
  }
  return t;
}

// Fills the hyper-parameters through pointers into `c.hp`, then the vocabulary and the language
// table. It needs only the metadata, so a refused value stops the load before a backend is opened.
bool read_metadata(m2m100_context& c, const gguf_context* g) {
  Hparams& h = c.hp;
  using core_frame::range;
  // The layer counts size the binding loops and the widths the graphs: a
  // file's value alone must not make the load run for hours.
  const std::vector<core_translation_gpu::U32Key> rows = {
      {"m2m100.vocab_size", &h.vocab_size, range(1, 1u << 24)},
      {"m2m100.d_model", &h.d_model, range(1, 65536)},
      {"m2m100.encoder.n_layers", &h.enc_layers, range(0, 1024)},
      {"m2m100.encoder.n_heads", &h.enc_heads, range(1, 1024)},
      {"m2m100.encoder.ffn_dim", &h.enc_ffn, range(1, 262144)},
      {"m2m100.decoder.n_layers", &h.dec_layers, range(0, 1024)},
      {"m2m100.decoder.n_heads", &h.dec_heads, range(1, 1024)},
      {"m2m100.decoder.ffn_dim", &h.dec_ffn, range(1, 262144)},
      {"m2m100.max_position_embeddings", &h.max_positions, range(1, 1u << 20)},
      {"m2m100.scale_embedding", &h.scale_embedding, {}, true},
      {"m2m100.bos_token_id", &h.bos},
      {"m2m100.eos_token_id", &h.eos},
      {"m2m100.pad_token_id", &h.pad},
      {"m2m100.decoder_start_token_id", &h.decoder_start},
  };
  if (!core_translation_gpu::read_u32_keys(g, rows, "m2m100")) return false;
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Room for twice the token count keeps the hash map from rehashing while it is filled.
  c.token_hash.reserve(c.tokens.size() * 2);
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    // Both maps hold the same pairs. A text that occurs twice keeps its last position: at 3 and
    // again at 7, it maps to 7.
    c.token_index[c.tokens[i]] = static_cast<int32_t>(i);
    c.token_hash[c.tokens[i]] = static_cast<int32_t>(i);
  }
  c.scores = core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
  c.vocab_size = h.vocab_size;
  const std::vector<std::string> codes = core_gguf::kv_str_array(g, "m2m100.lang_codes");
  std::vector<int32_t> ids;
  if (!core_gguf_arrays::read_i32_array(g, "m2m100.lang_token_ids", "m2m100", ids)) return false;
  // If either list is empty the language table stays empty and the load goes on.
  if (!codes.empty() && !ids.empty()) {
    // The ids are read by the index of their code, so 3 codes with 2 ids would read past the end.
    // Surplus ids are accepted and ignored.
    if (ids.size() < codes.size()) {
      std::fprintf(stderr, "m2m100: %zu language codes but only %zu language token ids\n", codes.size(), ids.size());
      return false;
    }
    c.lang_codes = codes;
    for (size_t i = 0; i < codes.size(); ++i) c.lang_ids[codes[i]] = ids[i];
  }
  return true;
}

bool load(m2m100_context& c, const char* path) {
  {
    // The inner scope releases the metadata handle before the weights are loaded; what is needed
    // later has been copied into the context by then.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_metadata(c, g.get())) return false;
  }
  const Hparams& h = c.hp;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "m2m100: d=%d enc=%dL dec=%dL heads=%d ffn=%d vocab=%d langs=%d\n",
                 static_cast<int>(h.d_model), static_cast<int>(h.enc_layers), static_cast<int>(h.dec_layers),
                 static_cast<int>(h.enc_heads), static_cast<int>(h.enc_ffn), static_cast<int>(h.vocab_size),
                 static_cast<int>(c.lang_codes.size()));
  }
  // One setup serves both the weight load here and `make_scheduler` at the end, so both work with
  // the same node budget.
  core_frame::FrameSetup setup;
  setup.tag = "m2m100";
  setup.node_budget = kNodes;
  // The short circuit keeps the order: weights are loaded only once the backends have opened.
  if (!core_translation_gpu::open_backends(c.frame, "m2m100", "ORVIKASR_M2M100_GPU", c.params.use_gpu,
                                           c.params.verbosity) ||
      !c.frame.load(setup, path)) {
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  bool typed = true;
  c.shared_embed = named(c, "shared.embed.weight", TensorUse::kMatrix, typed);
  c.enc_pos = named(c, "enc.pos_emb", TensorUse::kMatrix, typed);
  c.dec_pos = named(c, "dec.pos_emb", TensorUse::kMatrix, typed);
  // Tested before the null check, so that a tensor of the wrong type ends with its own line and
  // not also with the binding message.
  if (!typed) return false;
  if (!c.shared_embed || !c.enc_pos || !c.dec_pos) {
    std::fprintf(stderr, "m2m100: failed to bind tensors\n");
    return false;
  }
  // Ample for the names built here: "dec.blk.1023.cross_ln.weight" takes 28 characters.
  char name[128];
  // Sizes the vector to the layer count with null slots; a count of 0 leaves it empty and skips
  // the loop.
  c.enc.assign(h.enc_layers, {});
  for (uint32_t i = 0; i < h.enc_layers; ++i) {
    for (size_t k = 0; k < 16; ++k) {
      std::snprintf(name, sizeof(name), "enc.blk.%d.%s", static_cast<int>(i), kEnc[k]);
      c.enc[i][k] = layer_tensor(map, name, kEnc[k]);
      // A null from `layer_tensor` has two meanings, and the second lookup tells them apart: a
      // name present in the map was refused for its type and fails the load, an absent one just
      // leaves the slot null.
      if (c.enc[i][k] == nullptr && core_gguf::try_get(map, name) != nullptr) return false;
    }
  }
  c.out_ln[0] = named(c, "enc.out_ln.weight", TensorUse::kElementwise, typed);
  c.out_ln[1] = named(c, "enc.out_ln.bias", TensorUse::kElementwise, typed);
  c.dec.assign(h.dec_layers, {});
  for (uint32_t i = 0; i < h.dec_layers; ++i) {
    for (size_t k = 0; k < 26; ++k) {
      std::snprintf(name, sizeof(name), "dec.blk.%d.%s", static_cast<int>(i), kDec[k]);
      c.dec[i][k] = layer_tensor(map, name, kDec[k]);
      if (c.dec[i][k] == nullptr && core_gguf::try_get(map, name) != nullptr) return false;
    }
  }
  c.out_ln[2] = named(c, "dec.out_ln.weight", TensorUse::kElementwise, typed);
  c.out_ln[3] = named(c, "dec.out_ln.bias", TensorUse::kElementwise, typed);
  // Covers the four output norms, since the flag was still true before them. An absent norm has
  // printed its line and leaves a null entry without stopping the load.
  if (!typed) return false;
  return c.frame.make_scheduler(setup);
}

}  // namespace

}  // namespace orvikasr::m2m100

extern "C" {

m2m100_context_params m2m100_context_default_params(void) { return m2m100_context_params{4, 1, true}; }

// `load` reads the verbosity and the GPU choice from `c.params`, so the parameters are handed over
// as a setup step of their own.
m2m100_context* m2m100_init_from_file(const char* path, m2m100_context_params params) {
  return orvikasr::core_frame::init_from_file<m2m100_context>(
      path, "m2m100", [&](m2m100_context& c) { c.params = params; }, orvikasr::m2m100::load, m2m100_free);
}

// Deleting the context runs its members' destructors, which release what the frame holds; null is
// accepted.
void m2m100_free(m2m100_context* ctx) { delete ctx; }

}  // extern "C"
