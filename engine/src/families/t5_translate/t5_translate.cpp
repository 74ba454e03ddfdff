// T5 translation loader: exact-typed hyper-parameters, the vocabulary, the
// backends, the tensors under their first or alternate names, and the
// scheduler.
#include "families/t5_translate/t5_translate.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/runtime/translation_gpu.h"
#include "families/t5_translate/t5_translate_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::t5_translate {

namespace {

constexpr int32_t kNodes = 16384;

struct Names {
  const char* first;
  const char* alternate;
};
constexpr Names kEnc[9] = {{"attn_q.weight", "attn_q.weight"},     {"attn_k.weight", "attn_k.weight"},
                           {"attn_v.weight", "attn_v.weight"},     {"attn_o.weight", "attn_o.weight"},
                           {"attn_rms.weight", "attn_norm.weight"}, {"ffn_gate.weight", "ffn_gate.weight"},
                           {"ffn_up.weight", "ffn_up.weight"},     {"ffn_down.weight", "ffn_down.weight"},
                           {"ffn_rms.weight", "ffn_norm.weight"}};
constexpr Names kDec[14] = {{"attn_q.weight", "attn_q.weight"},       {"attn_k.weight", "attn_k.weight"},
                            {"attn_v.weight", "attn_v.weight"},       {"attn_o.weight", "attn_o.weight"},
                            {"attn_rms.weight", "attn_norm.weight"},  {"cross_q.weight", "cross_attn_q.weight"},
                            {"cross_k.weight", "cross_attn_k.weight"}, {"cross_v.weight", "cross_attn_v.weight"},
                            {"cross_o.weight", "cross_attn_o.weight"}, {"cross_rms.weight", "cross_attn_norm.weight"},
                            {"ffn_gate.weight", "ffn_gate.weight"},   {"ffn_up.weight", "ffn_up.weight"},
                            {"ffn_down.weight", "ffn_down.weight"},   {"ffn_rms.weight", "ffn_norm.weight"}};

ggml_tensor* either(const t5_translate_context& c, const char* a, const char* b) {
  ggml_tensor* t = core_gguf::try_get(c.weights.tensors, a);
  return t != nullptr ? t : core_gguf::try_get(c.weights.tensors, b);
}

ggml_tensor* layer_tensor(const t5_translate_context& c, const char* stack, uint32_t i, const Names& n) {
  char a[128], b[128];
  std::snprintf(a, sizeof(a), "%s.blk.%d.%s", stack, static_cast<int>(i), n.first);
  std::snprintf(b, sizeof(b), "%s.blk.%d.%s", stack, static_cast<int>(i), n.alternate);
  return either(c, a, b);
}

bool read_metadata(t5_translate_context& c, const gguf_context* g) {
  Hparams& h = c.hp;
  struct Row {
    const char* key;
    uint32_t* v;
  };
  const Row rows[] = {{"t5.vocab_size", &h.vocab_size},
                      {"t5.d_model", &h.d_model},
                      {"t5.d_kv", &h.d_kv},
                      {"t5.d_ff", &h.d_ff},
                      {"t5.n_heads", &h.n_heads},
                      {"t5.encoder.n_layers", &h.enc_layers},
                      {"t5.decoder.n_layers", &h.dec_layers},
                      {"t5.relative_attention_num_buckets", &h.rel_buckets},
                      {"t5.relative_attention_max_distance", &h.rel_max_distance},
                      {"t5.tie_word_embeddings", &h.tie_word_embeddings},
                      {"t5.eos_token_id", &h.eos},
                      {"t5.pad_token_id", &h.pad},
                      {"t5.decoder_start_token_id", &h.decoder_start}};
  for (const Row& r : rows) {
    const int64_t id = gguf_find_key(g, r.key);
    if (id < 0) continue;
    // Exact types: reading another type through the typed accessor would
    // abort inside the GGUF reader.
    const gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_UINT32) {
      *r.v = gguf_get_val_u32(g, id);
    } else if (t == GGUF_TYPE_BOOL && std::strcmp(r.key, "t5.tie_word_embeddings") == 0) {
      *r.v = gguf_get_val_bool(g, id) ? 1 : 0;
    } else {
      std::fprintf(stderr, "t5: %s is stored as %s, expected uint32\n", r.key, gguf_type_name(t));
      return false;
    }
  }
  const int64_t ff = gguf_find_key(g, "t5.feed_forward_proj");
  if (ff >= 0) {
    if (gguf_get_kv_type(g, ff) != GGUF_TYPE_STRING) {
      std::fprintf(stderr, "t5: t5.feed_forward_proj must be a string\n");
      return false;
    }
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
  // The layer counts size the binding loops: a file's value alone must not
  // make the load run for hours.
  if (!core_gguf::check_range("t5", "t5.encoder.n_layers", h.enc_layers, 0, 1024) ||
      !core_gguf::check_range("t5", "t5.decoder.n_layers", h.dec_layers, 0, 1024)) {
    return false;
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  for (size_t i = 0; i < c.tokens.size(); ++i) c.token_index[c.tokens[i]] = static_cast<int32_t>(i);
  c.scores = core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
  c.eos_id = static_cast<int32_t>(h.eos);
  const auto unk = c.token_index.find("<unk>");
  c.unk_id = unk != c.token_index.end() ? unk->second : 2;
  return true;
}

bool load(t5_translate_context& c, const char* path) {
  {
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
  c.cpu.reset(ggml_backend_cpu_init());
  if (!c.cpu) {
    std::fprintf(stderr, "t5: failed to init CPU backend\n");
    return false;
  }
  c.main = c.cpu.get();
  c.gpu.reset(core_translation_gpu::choose("t5", "ORVIKASR_T5_GPU", c.params.use_gpu, c.params.verbosity));
  if (c.gpu) c.main = c.gpu.get();
  if (!core_gguf::load_weights(path, c.main, "t5", c.weights)) return false;
  c.embed = either(c, "shared.embed.weight", "token_embd.weight");
  if (c.embed == nullptr) {
    std::fprintf(stderr, "t5: required tensor 'shared.embed.weight' / 'token_embd.weight' not found\n");
    return false;
  }
  if (h.tie_word_embeddings == 0) {
    c.output = either(c, "lm_head.weight", "output.weight");
    if (c.output == nullptr) {
      std::fprintf(stderr, "t5: required tensor 'lm_head.weight' / 'output.weight' not found\n");
      return false;
    }
  }
  c.enc_final = either(c, "enc.final_rms.weight", "enc.output_norm.weight");
  c.dec_final = either(c, "dec.final_rms.weight", "dec.output_norm.weight");
  c.enc_rel_bias = core_gguf::try_get(c.weights.tensors, "enc.rel_bias.weight");
  c.dec_rel_bias = core_gguf::try_get(c.weights.tensors, "dec.rel_bias.weight");
  c.enc.assign(h.enc_layers, {});
  for (uint32_t i = 0; i < h.enc_layers; ++i) {
    for (size_t k = 0; k < 9; ++k) c.enc[i][k] = layer_tensor(c, "enc", i, kEnc[k]);
    if (i == 0 && c.enc_rel_bias == nullptr) {
      c.enc_rel_bias = core_gguf::try_get(c.weights.tensors, "enc.blk.0.attn_rel_b.weight");
    }
  }
  if (c.enc_final == nullptr) {
    std::fprintf(stderr, "t5: enc.final_rms / enc.output_norm not found\n");
    return false;
  }
  c.dec.assign(h.dec_layers, {});
  for (uint32_t i = 0; i < h.dec_layers; ++i) {
    for (size_t k = 0; k < 14; ++k) c.dec[i][k] = layer_tensor(c, "dec", i, kDec[k]);
    if (i == 0 && c.dec_rel_bias == nullptr) {
      c.dec_rel_bias = core_gguf::try_get(c.weights.tensors, "dec.blk.0.attn_rel_b.weight");
    }
  }
  ggml_backend_t list[2] = {c.main, c.cpu.get()};
  c.sched.reset(ggml_backend_sched_new(list, nullptr, c.main == c.cpu.get() ? 1 : 2, kNodes, false, false));
  c.compute_meta.assign(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false), 0);
  return true;
}

}  // namespace

}  // namespace orvikasr::t5_translate

extern "C" {

t5_translate_context_params t5_translate_context_default_params(void) { return t5_translate_context_params{4, 1, true}; }

t5_translate_context* t5_translate_init_from_file(const char* path, t5_translate_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) t5_translate_context();
  if (c == nullptr) return nullptr;
  c->params = params;
  bool ok = false;
  try {
    ok = orvikasr::t5_translate::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "t5: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    t5_translate_free(c);
    return nullptr;
  }
  return c;
}

void t5_translate_free(t5_translate_context* ctx) {
  if (ctx == nullptr) return;
  ctx->sched.reset();
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->gpu.reset();
  ctx->cpu.reset();
  delete ctx;
}

}  // extern "C"
