// Qwen3-ASR decoder steps: tokenizer, token embedding, KV cache and one
// decoder run over input embeddings.
#include "qwen3_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/core_attention.h"
#include "core/core_audit.h"
#include "core/core_bpe.h"
#include "core/core_host_weights.h"
#include "core/core_kv_cache.h"
#include "core/core_matvec.h"
#include "core/orvikasr_env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "qwen3_asr_impl.h"

namespace orvikasr {

using namespace qwen3_asr_impl;

// ---------------------------------------------------------------------------
// Tokenizer.

namespace {

bool match_special(const qwen3_asr_context& c, const std::string& text, size_t p, int32_t& id, size_t& len) {
  size_t end = std::string::npos;
  if (p + 1 < text.size() && text[p + 1] == '|') {
    for (size_t q = p + 2; q + 1 < text.size(); ++q) {
      if (text[q] == '|' && text[q + 1] == '>') {
        end = q + 1;
        break;
      }
    }
  } else {
    const size_t q = text.find('>', p + 1);
    if (q != std::string::npos && q - p + 1 <= 24) end = q;
  }
  if (end == std::string::npos) return false;
  auto it = c.token_to_id.find(text.substr(p, end - p + 1));
  if (it == c.token_to_id.end()) return false;
  id = it->second;
  len = end - p + 1;
  return true;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

void encode_run(const qwen3_asr_context& c, const std::string& run, std::vector<int32_t>& ids) {
  const std::vector<int32_t>& enc = core_bpe::byte_encoder();
  size_t i = 0;
  while (i < run.size()) {
    size_t j = i;
    if (is_space(run[j])) ++j;
    while (j < run.size() && !is_space(run[j])) ++j;
    std::string word;
    for (size_t b = i; b < j; ++b) {
      core_bpe::append_utf8(word, static_cast<uint32_t>(enc[static_cast<unsigned char>(run[b])]));
    }
    core_bpe::encode_word(c.token_to_id, c.merges, word, ids);
    i = j;
  }
}

}  // namespace

extern "C" int32_t* qwen3_asr_tokenize(qwen3_asr_context* ctx, const char* text, int32_t* out_count) {
  if (ctx == nullptr || text == nullptr) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  const std::string s(text);
  std::vector<int32_t> ids;
  size_t pos = 0;
  while (pos < s.size()) {
    int32_t id = 0;
    size_t len = 0;
    if (s[pos] == '<' && match_special(*ctx, s, pos, id, len)) {
      ids.push_back(id);
      pos += len;
      continue;
    }
    size_t end = s[pos] == '<' ? pos + 1 : pos;
    while (end < s.size()) {
      if (s[end] == '<' && match_special(*ctx, s, end, id, len)) break;
      ++end;
    }
    encode_run(*ctx, s.substr(pos, end - pos), ids);
    pos = end;
  }
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

int32_t* qwen3_asr_detail::tokenize_plain(qwen3_asr_context* ctx, const char* text, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  std::vector<int32_t> ids;
  encode_run(*ctx, text, ids);
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

extern "C" const char* qwen3_asr_token_text(const qwen3_asr_context* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return "";
  return ctx->vocab[static_cast<size_t>(id)].c_str();
}

// ---------------------------------------------------------------------------
// Embedding, KV cache and the decoder step.

namespace {

bool embed_fast_enabled() {
  static const bool on = orvikasr_env::truth(orvikasr_env::value("ORVIKASR_QWEN3_ASR_EMBED_FAST"),
                                             orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

ggml_context* meta_context(std::vector<uint8_t>& meta) {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_init(ip);
}

}  // namespace

extern "C" float* qwen3_asr_embed_tokens(qwen3_asr_context* ctx, const int32_t* ids, int32_t count) {
  if (ctx == nullptr || ids == nullptr || count < 1) return nullptr;
  qwen3_asr_context& c = *ctx;
  ggml_tensor* emb = c.token_embd;
  const int64_t rows = emb->ne[1];
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= rows) {
      std::fprintf(stderr, "qwen3_asr: token id %d outside the %lld embedding rows\n", ids[i],
                   static_cast<long long>(rows));
      return nullptr;
    }
  }
  const int64_t d = c.l_d_model;
  if (count == 1 && embed_fast_enabled()) {
    auto* out = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(d)));
    if (out == nullptr) return nullptr;
    if (core_host_weights::row_floats(emb, ids[0], out)) return out;
    std::free(out);  // a type without a host conversion goes through the graph
  }
  const ggml_context_ptr graph_ctx(meta_context(c.compute_meta));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 64, false);
  ggml_tensor* in = ggml_new_tensor_1d(g, GGML_TYPE_I32, count);
  ggml_set_name(in, "input_ids");
  ggml_set_input(in);
  ggml_tensor* x = ggml_get_rows(g, emb, in);
  ggml_set_name(x, "embeds");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  ggml_backend_sched_reset(c.sched.get());
  if (!ggml_backend_sched_alloc_graph(c.sched.get(), gf)) {
    std::fprintf(stderr, "qwen3_asr: failed to alloc embed graph\n");
    return nullptr;
  }
  ggml_backend_tensor_set(in, ids, 0, sizeof(int32_t) * static_cast<size_t>(count));
  core_audit::quant_broadcast_report(gf, "qwen3-asr");
  if (ggml_backend_sched_graph_compute(c.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "qwen3_asr: embed graph compute failed\n");
    return nullptr;
  }
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(d);
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out != nullptr) ggml_backend_tensor_get(x, out, 0, n * sizeof(float));
  return out;
}

extern "C" int qwen3_asr_kv_init(qwen3_asr_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return 0;
  qwen3_asr_context& c = *ctx;
  if (c.kv.k != nullptr && c.kv.max_ctx >= max_ctx) return 1;
  if (!core_kv_cache::init(c.kv, kTag, c.backend.get(), c.backend_cpu.get(), static_cast<int>(c.l_head_dim), max_ctx,
                           static_cast<int>(c.l_n_kv_heads), static_cast<int>(c.l_n_layers))) {
    std::fprintf(stderr, "qwen3_asr: failed to allocate kv buffer\n");
    return 0;
  }
  if (c.params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v);
    std::fprintf(stderr, "qwen3_asr: kv cache %d MiB (head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)\n",
                 static_cast<int>(bytes >> 20), static_cast<int>(c.l_head_dim), max_ctx,
                 static_cast<int>(c.l_n_kv_heads), static_cast<int>(c.l_n_layers));
  }
  return 1;
}

extern "C" void qwen3_asr_kv_reset(qwen3_asr_context* ctx) {
  if (ctx != nullptr) ctx->kv.n_past = 0;
}

extern "C" float* qwen3_asr_run_llm_kv(qwen3_asr_context* ctx, const float* embeddings, int32_t n_tokens,
                                       int32_t n_past, int32_t* out_n_rows, int32_t* out_n_vocab) {
  if (ctx == nullptr || embeddings == nullptr || n_tokens < 1) return nullptr;
  qwen3_asr_context& c = *ctx;
  if (c.kv.k == nullptr || c.kv.v == nullptr) {
    std::fprintf(stderr, "qwen3_asr: kv cache not initialized — call qwen3_asr_kv_init first\n");
    return nullptr;
  }
  if (n_past < 0) {
    std::fprintf(stderr, "qwen3_asr: negative n_past %d\n", n_past);
    return nullptr;
  }
  if (static_cast<int64_t>(n_past) + n_tokens > c.kv.max_ctx) {
    std::fprintf(stderr, "qwen3_asr: kv overflow (n_past=%d + n_tokens=%d > max_ctx=%d)\n", n_past, n_tokens,
                 c.kv.max_ctx);
    return nullptr;
  }
  const int32_t Lk = n_past + n_tokens;
  std::vector<int32_t> positions(static_cast<size_t>(n_tokens));
  std::iota(positions.begin(), positions.end(), n_past);
  std::vector<ggml_fp16_t> mask;
  if (n_tokens > 1) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
    mask.assign(static_cast<size_t>(Lk) * n_tokens, ninf);
    for (int32_t i = 0; i < n_tokens; ++i) {
      for (int32_t j = 0; j <= n_past + i; ++j) mask[static_cast<size_t>(i) * Lk + j] = zero;
    }
  }

  const ggml_context_ptr graph_ctx(meta_context(c.compute_meta));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kGraphNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, c.l_d_model, n_tokens);
  ggml_set_name(in, "inputs_embeds");
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tokens);
  ggml_set_name(pos, "positions");
  ggml_set_input(pos);
  ggml_tensor* in_mask = nullptr;
  if (n_tokens >= 2) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, Lk, n_tokens);
    ggml_set_name(in_mask, "causal_mask");
    ggml_set_input(in_mask);
  }

  core_attention::KvAttnParams ap;
  ap.n_heads = static_cast<int32_t>(c.l_n_heads);
  ap.n_kv_heads = static_cast<int32_t>(c.l_n_kv_heads);
  ap.head_dim = static_cast<int32_t>(c.l_head_dim);
  ap.n_kv_groups = ap.n_heads / ap.n_kv_heads;
  ap.n_ctx_orig = static_cast<int32_t>(c.max_pos);
  ap.rope_theta = c.rope_theta;
  ap.rope_beta_fast = 32.0f;
  ap.rope_beta_slow = 1.0f;
  ap.attn_scale = 1.0f / std::sqrt(static_cast<float>(c.l_head_dim));
  ap.norm_eps = c.rms_norm_eps;
  // The attention operation pairs each query head with its key/value head
  // itself: the cached K and V are read once instead of being repeated to
  // every query head on each step, and the logits are the same bit for bit.
  ap.gqa_mode = 2;
  ap.rope_mode = GGML_ROPE_TYPE_NEOX;
  ap.n_rot = static_cast<int32_t>(c.l_head_dim);
  ap.v_norm = false;
  ap.rope_freq_factors = nullptr;
  ap.kv_read_f32 = false;
  ap.eager_default = false;

  ggml_tensor* x = in;
  for (size_t il = 0; il < c.layers.size(); ++il) {
    const LlmLayer& l = c.layers[il];
    ggml_tensor* h = ggml_mul(g, ggml_rms_norm(g, x, c.rms_norm_eps), l.attn_norm);
    // Each layer has a cache of its own, passed as layer 0 of it.
    ggml_tensor* attn =
        core_attention::kv_self_attn(g, gf, h, l.q, l.k, l.v, l.out, pos, in_mask, c.kv.k, c.kv.v, static_cast<int>(il),
                                     n_past, ap, l.qkv, Lk, nullptr, l.q_norm, l.k_norm);
    x = ggml_add(g, x, attn);
    h = ggml_mul(g, ggml_rms_norm(g, x, c.rms_norm_eps), l.ffn_norm);
    h = ggml_mul(g, ggml_silu(g, core_matvec::mul_mat(g, l.gate, h)), core_matvec::mul_mat(g, l.up, h));
    x = ggml_add(g, x, core_matvec::mul_mat(g, l.down, h));
  }
  x = ggml_mul(g, ggml_rms_norm(g, x, c.rms_norm_eps), c.output_norm);
  if (n_tokens > 1) x = ggml_view_2d(g, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
  ggml_tensor* logits = core_matvec::mul_mat(g, c.output, x);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);

  ggml_backend_sched_reset(c.sched.get());
  if (!ggml_backend_sched_alloc_graph(c.sched.get(), gf)) {
    std::fprintf(stderr, "qwen3_asr: failed to alloc llm_kv graph\n");
    return nullptr;
  }
  ggml_backend_tensor_set(in, embeddings, 0, sizeof(float) * c.l_d_model * static_cast<size_t>(n_tokens));
  ggml_backend_tensor_set(pos, positions.data(), 0, sizeof(int32_t) * positions.size());
  if (in_mask != nullptr) ggml_backend_tensor_set(in_mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
  core_audit::quant_broadcast_report(gf, "qwen3-asr");
  if (ggml_backend_sched_graph_compute(c.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "qwen3_asr: llm_kv graph compute failed\n");
    return nullptr;
  }
  ggml_tensor* out_t = ggml_graph_get_tensor(gf, "logits");
  if (out_t == nullptr) {
    return nullptr;
  }
  c.kv.n_past = Lk;
  const auto nv = static_cast<size_t>(out_t->ne[0]);
  auto* out = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (out != nullptr) {
    ggml_backend_tensor_get(out_t, out, 0, nv * sizeof(float));
    if (c.raon && c.raon_audio_output_pad_id < nv) out[c.raon_audio_output_pad_id] = -INFINITY;
    if (out_n_rows != nullptr) *out_n_rows = 1;
    if (out_n_vocab != nullptr) *out_n_vocab = static_cast<int32_t>(nv);
  }
  return out;
}

}  // namespace orvikasr
