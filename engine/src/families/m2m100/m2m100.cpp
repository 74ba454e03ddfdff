// M2M100 loader: exact-typed hyper-parameters, the vocabulary and language
// table, the backends, the tensors and the scheduler.
#include "families/m2m100/m2m100.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/gguf_arrays.h"
#include "core/runtime/translation_gpu.h"
#include "families/m2m100/m2m100_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::m2m100 {

namespace {

constexpr int32_t kNodes = 8192;

constexpr const char* kEnc[16] = {"attn_q.weight", "attn_q.bias", "attn_k.weight",  "attn_k.bias",
                                  "attn_v.weight", "attn_v.bias", "attn_o.weight",  "attn_o.bias",
                                  "attn_ln.weight", "attn_ln.bias", "ffn_up.weight", "ffn_up.bias",
                                  "ffn_down.weight", "ffn_down.bias", "ffn_ln.weight", "ffn_ln.bias"};
constexpr const char* kDec[26] = {
    "attn_q.weight",  "attn_q.bias",  "attn_k.weight",   "attn_k.bias",   "attn_v.weight",  "attn_v.bias",
    "attn_o.weight",  "attn_o.bias",  "attn_ln.weight",  "attn_ln.bias",  "cross_q.weight", "cross_q.bias",
    "cross_k.weight", "cross_k.bias", "cross_v.weight",  "cross_v.bias",  "cross_o.weight", "cross_o.bias",
    "cross_ln.weight", "cross_ln.bias", "ffn_up.weight", "ffn_up.bias",   "ffn_down.weight", "ffn_down.bias",
    "ffn_ln.weight",  "ffn_ln.bias"};

ggml_tensor* required(const m2m100_context& c, const char* name) {
  ggml_tensor* t = core_gguf::try_get(c.weights.tensors, name);
  if (t == nullptr) std::fprintf(stderr, "m2m100: required tensor '%s' not found\n", name);
  return t;
}

bool read_metadata(m2m100_context& c, const gguf_context* g) {
  Hparams& h = c.hp;
  struct Row {
    const char* key;
    uint32_t* v;
  };
  const Row rows[] = {{"m2m100.vocab_size", &h.vocab_size},
                      {"m2m100.d_model", &h.d_model},
                      {"m2m100.encoder.n_layers", &h.enc_layers},
                      {"m2m100.encoder.n_heads", &h.enc_heads},
                      {"m2m100.encoder.ffn_dim", &h.enc_ffn},
                      {"m2m100.decoder.n_layers", &h.dec_layers},
                      {"m2m100.decoder.n_heads", &h.dec_heads},
                      {"m2m100.decoder.ffn_dim", &h.dec_ffn},
                      {"m2m100.max_position_embeddings", &h.max_positions},
                      {"m2m100.scale_embedding", &h.scale_embedding},
                      {"m2m100.bos_token_id", &h.bos},
                      {"m2m100.eos_token_id", &h.eos},
                      {"m2m100.pad_token_id", &h.pad},
                      {"m2m100.decoder_start_token_id", &h.decoder_start}};
  for (const Row& r : rows) {
    const int64_t id = gguf_find_key(g, r.key);
    if (id < 0) continue;
    // The keys are exact uint32 (the scale flag may be a bool); reading
    // another type as uint32 would abort inside the GGUF reader.
    const gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_UINT32) {
      *r.v = gguf_get_val_u32(g, id);
    } else if (t == GGUF_TYPE_BOOL && std::strcmp(r.key, "m2m100.scale_embedding") == 0) {
      *r.v = gguf_get_val_bool(g, id) ? 1 : 0;
    } else {
      std::fprintf(stderr, "m2m100: %s is stored as %s, expected uint32\n", r.key, gguf_type_name(t));
      return false;
    }
  }
  // The layer counts size the binding loops: a file's value alone must not
  // make the load run for hours.
  if (!core_gguf::check_range("m2m100", "m2m100.encoder.n_layers", h.enc_layers, 0, 1024) ||
      !core_gguf::check_range("m2m100", "m2m100.decoder.n_layers", h.dec_layers, 0, 1024)) {
    return false;
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  c.token_hash.reserve(c.tokens.size() * 2);
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    c.token_index[c.tokens[i]] = static_cast<int32_t>(i);
    c.token_hash[c.tokens[i]] = static_cast<int32_t>(i);
  }
  c.scores = core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
  c.vocab_size = h.vocab_size;
  const std::vector<std::string> codes = core_gguf::kv_str_array(g, "m2m100.lang_codes");
  std::vector<int32_t> ids;
  if (!core_gguf_arrays::read_i32_array(g, "m2m100.lang_token_ids", "m2m100", ids)) return false;
  if (!codes.empty() && !ids.empty()) {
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
  c.cpu.reset(ggml_backend_cpu_init());
  if (!c.cpu) {
    std::fprintf(stderr, "m2m100: failed to init CPU backend\n");
    return false;
  }
  c.main = c.cpu.get();
  c.gpu.reset(core_translation_gpu::choose("m2m100", "ORVIKASR_M2M100_GPU", c.params.use_gpu, c.params.verbosity));
  if (c.gpu) c.main = c.gpu.get();
  if (!core_gguf::load_weights(path, c.main, "m2m100", c.weights)) return false;
  c.shared_embed = required(c, "shared.embed.weight");
  c.enc_pos = required(c, "enc.pos_emb");
  c.dec_pos = required(c, "dec.pos_emb");
  if (!c.shared_embed || !c.enc_pos || !c.dec_pos) {
    std::fprintf(stderr, "m2m100: failed to bind tensors\n");
    return false;
  }
  char name[128];
  c.enc.assign(h.enc_layers, {});
  for (uint32_t i = 0; i < h.enc_layers; ++i) {
    for (size_t k = 0; k < 16; ++k) {
      std::snprintf(name, sizeof(name), "enc.blk.%d.%s", static_cast<int>(i), kEnc[k]);
      c.enc[i][k] = core_gguf::try_get(c.weights.tensors, name);
    }
  }
  c.out_ln[0] = required(c, "enc.out_ln.weight");
  c.out_ln[1] = required(c, "enc.out_ln.bias");
  c.dec.assign(h.dec_layers, {});
  for (uint32_t i = 0; i < h.dec_layers; ++i) {
    for (size_t k = 0; k < 26; ++k) {
      std::snprintf(name, sizeof(name), "dec.blk.%d.%s", static_cast<int>(i), kDec[k]);
      c.dec[i][k] = core_gguf::try_get(c.weights.tensors, name);
    }
  }
  c.out_ln[2] = required(c, "dec.out_ln.weight");
  c.out_ln[3] = required(c, "dec.out_ln.bias");
  ggml_backend_t list[2] = {c.main, c.cpu.get()};
  c.sched.reset(ggml_backend_sched_new(list, nullptr, c.main == c.cpu.get() ? 1 : 2, kNodes, false, false));
  c.compute_meta.assign(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false), 0);
  return true;
}

}  // namespace

}  // namespace orvikasr::m2m100

extern "C" {

m2m100_context_params m2m100_context_default_params(void) { return m2m100_context_params{4, 1, true}; }

m2m100_context* m2m100_init_from_file(const char* path, m2m100_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) m2m100_context();
  if (c == nullptr) return nullptr;
  c->params = params;
  bool ok = false;
  try {
    ok = orvikasr::m2m100::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "m2m100: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    m2m100_free(c);
    return nullptr;
  }
  return c;
}

void m2m100_free(m2m100_context* ctx) {
  if (ctx == nullptr) return;
  ctx->sched.reset();
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->gpu.reset();
  ctx->cpu.reset();
  delete ctx;
}

}  // extern "C"
