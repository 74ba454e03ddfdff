// Canary model file: hyperparameters, vocabulary with its case-folded id
// table, weights, the checks that keep every graph inside its tensors and the
// weight preparation.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <thread>

#include "core/files/host_weights.h"
#include "core/runtime/gpu_backend.h"
#include "families/canary/canary_impl.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

constexpr const char* kCnTag = "canary";

bool cn_check_keys(const canary_context& c) {
  const bool pow2 = c.n_fft >= 2 && (c.n_fft & (c.n_fft - 1)) == 0;
  if (!pow2) {
    std::fprintf(stderr, "%s: canary.n_fft %u is not a power of two\n", kCnTag, c.n_fft);
    return false;
  }
  if ((c.conv_kernel % 2) != 1) {
    std::fprintf(stderr, "%s: canary.conv_kernel %u is not odd\n", kCnTag, c.conv_kernel);
    return false;
  }
  return core_gguf::check_range(kCnTag, "canary.sample_rate", c.sample_rate, 1000, 192000) &&
         core_gguf::check_range(kCnTag, "canary.n_fft", c.n_fft, 2, 1u << 16) &&
         core_gguf::check_range(kCnTag, "canary.win_length", c.win_length, 1, c.n_fft) &&
         core_gguf::check_range(kCnTag, "canary.hop_length", c.hop_length, 1, 1u << 16) &&
         core_gguf::check_range(kCnTag, "canary.n_mels", c.n_mels, 1, 4096) &&
         core_gguf::check_range(kCnTag, "canary.d_model", c.d_model, 2, 16384) &&
         core_gguf::check_range(kCnTag, "canary.enc_n_layers", c.enc_n_layers, 0, 1024) &&
         core_gguf::check_range(kCnTag, "canary.dec_n_layers", c.dec_n_layers, 0, 1024) &&
         core_gguf::check_range(kCnTag, "canary.n_heads", c.n_heads, 1, 1024) &&
         core_gguf::check_range(kCnTag, "canary.head_dim", c.head_dim, 1, 16384) &&
         core_gguf::check_range(kCnTag, "canary.subsampling_factor", c.subsampling_factor, 1, 64) &&
         core_gguf::check_range(kCnTag, "canary.subsampling_channels", c.subsampling_channels, 1, 16384) &&
         core_gguf::check_range(kCnTag, "canary.conv_kernel", c.conv_kernel, 1, 255) &&
         core_gguf::check_range(kCnTag, "canary.max_dec_ctx", c.max_dec_ctx, 16, 1u << 16) &&
         core_gguf::check_range(kCnTag, "canary.frame_dur_cs", c.frame_dur_cs, 1, 10000);
}

bool cn_load(canary_context& c, const char* path) {
  if (c.params.use_gpu) {
    if (ggml_backend_t g = orvikasr_init_gpu_backend()) c.backend_own.reset(g);
  }
  if (!c.backend_own) c.backend_own.reset(ggml_backend_cpu_init());
  c.cpu_backend_own.reset(ggml_backend_cpu_init());
  if (!c.cpu_backend_own) return false;
  c.cpu_backend = c.cpu_backend_own.get();
  c.backend = c.backend_own ? c.backend_own.get() : c.cpu_backend;
  for (ggml_backend_t b : {c.backend, c.cpu_backend}) {
    if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, c.n_threads);
  }

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  auto u = [&](const char* key, uint32_t& v) { v = core_gguf::kv_u32(g, key, v); };
  u("canary.sample_rate", c.sample_rate);
  u("canary.n_mels", c.n_mels);
  u("canary.n_fft", c.n_fft);
  u("canary.win_length", c.win_length);
  u("canary.hop_length", c.hop_length);
  u("canary.d_model", c.d_model);
  u("canary.enc_n_layers", c.enc_n_layers);
  u("canary.dec_n_layers", c.dec_n_layers);
  u("canary.n_heads", c.n_heads);
  u("canary.head_dim", c.head_dim);
  u("canary.ff_dim", c.ff_dim);
  u("canary.subsampling_factor", c.subsampling_factor);
  u("canary.subsampling_channels", c.subsampling_channels);
  u("canary.conv_kernel", c.conv_kernel);
  u("canary.vocab_size", c.vocab_size);
  u("canary.max_dec_ctx", c.max_dec_ctx);
  u("canary.frame_dur_cs", c.frame_dur_cs);
  std::vector<std::string> pieces = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  if (!pieces.empty()) {
    c.vocab = std::move(pieces);
    std::unordered_map<std::string, int32_t> first_folded;
    c.folded_ids.resize(c.vocab.size());
    for (size_t i = 0; i < c.vocab.size(); ++i) {
      c.piece_ids[c.vocab[i]] = static_cast<int32_t>(i);
      std::string f = c.vocab[i];
      for (char& ch : f) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      auto it = first_folded.emplace(std::move(f), static_cast<int32_t>(i)).first;
      c.folded_ids[i] = it->second;
    }
  }
  meta.reset();
  if (!cn_check_keys(c)) return false;

  if (!core_gguf::load_weights(path, c.backend, kCnTag, c.weights)) return false;
  const auto& T = c.weights.tensors;
  if (const char* empty = core_host_weights::first_empty_tensor(T)) {
    std::fprintf(stderr, "%s: tensor '%s' holds no values\n", kCnTag, empty);
    return false;
  }
  fc_binder b{T, kCnTag};
  std::vector<std::string>& missing = b.missing;
  auto req = [&](const std::string& name) {
    ggml_tensor* t = core_gguf::try_get(T, name.c_str());
    if (t == nullptr) missing.push_back(name);
    return t;
  };
  if (!fc_bind_front_end(T, kCnTag, false, c.fb, c.window, c.pre, missing, c.n_mels, c.n_fft)) return false;
  // Every encoder tensor is required here, the biases included.
  std::vector<fc_role> roles = fc_default_roles();
  for (fc_role& r : roles) r.required = true;
  c.enc_layers.resize(c.enc_n_layers);
  for (uint32_t i = 0; i < c.enc_n_layers; ++i) {
    fc_bind_layer(T, "encoder.layers.%u.%s", i, roles, c.enc_layers[i], missing);
  }
  auto& d = c.dec;
  d.embed = req("decoder.embed.weight");
  d.positions = req("decoder.pos_enc");
  d.embed_ln_w = req("decoder.embed_ln.weight");
  d.embed_ln_b = req("decoder.embed_ln.bias");
  d.final_norm_w = req("decoder.final_norm.weight");
  d.final_norm_b = req("decoder.final_norm.bias");
  d.head_w = req("decoder.head.weight");
  d.head_b = req("decoder.head.bias");
  c.dec_layers.resize(c.dec_n_layers);
  static const std::pair<ggml_tensor * core_xdec::Layer::*, const char*> kDecRoles[] = {
      {&core_xdec::Layer::norm_sa_w, "norm_sa.weight"}, {&core_xdec::Layer::norm_sa_b, "norm_sa.bias"},
      {&core_xdec::Layer::sa_q_w, "sa_q.weight"},       {&core_xdec::Layer::sa_q_b, "sa_q.bias"},
      {&core_xdec::Layer::sa_k_w, "sa_k.weight"},       {&core_xdec::Layer::sa_k_b, "sa_k.bias"},
      {&core_xdec::Layer::sa_v_w, "sa_v.weight"},       {&core_xdec::Layer::sa_v_b, "sa_v.bias"},
      {&core_xdec::Layer::sa_out_w, "sa_out.weight"},   {&core_xdec::Layer::sa_out_b, "sa_out.bias"},
      {&core_xdec::Layer::norm_ca_w, "norm_ca.weight"}, {&core_xdec::Layer::norm_ca_b, "norm_ca.bias"},
      {&core_xdec::Layer::ca_q_w, "ca_q.weight"},       {&core_xdec::Layer::ca_q_b, "ca_q.bias"},
      {&core_xdec::Layer::ca_k_w, "ca_k.weight"},       {&core_xdec::Layer::ca_k_b, "ca_k.bias"},
      {&core_xdec::Layer::ca_v_w, "ca_v.weight"},       {&core_xdec::Layer::ca_v_b, "ca_v.bias"},
      {&core_xdec::Layer::ca_out_w, "ca_out.weight"},   {&core_xdec::Layer::ca_out_b, "ca_out.bias"},
      {&core_xdec::Layer::norm_ff_w, "norm_ff.weight"}, {&core_xdec::Layer::norm_ff_b, "norm_ff.bias"},
      {&core_xdec::Layer::ff_in_w, "ff_in.weight"},     {&core_xdec::Layer::ff_in_b, "ff_in.bias"},
      {&core_xdec::Layer::ff_out_w, "ff_out.weight"},   {&core_xdec::Layer::ff_out_b, "ff_out.bias"},
  };
  for (uint32_t i = 0; i < c.dec_n_layers; ++i) {
    for (const auto& role : kDecRoles) {
      c.dec_layers[i].*(role.first) = req("decoder.layers." + std::to_string(i) + "." + role.second);
    }
  }
  if (!b.complete()) return false;
  d.layers = c.dec_layers.data();
  d.n_layers = c.dec_layers.size();
  d.d_model = static_cast<int32_t>(c.d_model);
  d.n_heads = static_cast<int32_t>(c.n_heads);
  d.head_dim = static_cast<int32_t>(c.head_dim);
  d.eps = 1e-5f;
  d.act = core_xdec::Activation::kRelu;

  const fc_dims dims{static_cast<int32_t>(c.d_model), static_cast<int32_t>(c.n_heads), static_cast<int32_t>(c.head_dim),
                     static_cast<int32_t>(c.conv_kernel), 0};
  if (!fc_check_subsampler(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels),
                           static_cast<int32_t>(c.d_model), kCnTag)) {
    return false;
  }
  for (uint32_t i = 0; i < c.enc_layers.size(); ++i) {
    if (!fc_check_layer(c.enc_layers[i], i, dims, kCnTag)) return false;
  }
  if (!core_xdec::check_model(d, kCnTag, static_cast<int32_t>(c.max_dec_ctx))) return false;
  const size_t n_freq = c.n_fft / 2 + 1;
  if (!c.fb.empty() && c.fb.size() != static_cast<size_t>(c.n_mels) * n_freq) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.fb' holds %zu values, expected %u x %zu\n", kCnTag, c.fb.size(),
                 c.n_mels, n_freq);
    return false;
  }
  if (!c.window.empty() && c.window.size() != c.win_length) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.window' holds %zu values, expected %u\n", kCnTag, c.window.size(),
                 c.win_length);
    return false;
  }
  if (c.vocab.size() > static_cast<size_t>(core_xdec::n_vocab(d)) ||
      c.vocab.size() > static_cast<size_t>(d.embed->ne[1])) {
    std::fprintf(stderr, "%s: the vocabulary holds %zu pieces, more than the decoder's %d logits or %lld rows\n",
                 kCnTag, c.vocab.size(), core_xdec::n_vocab(d), static_cast<long long>(d.embed->ne[1]));
    return false;
  }
  std::fprintf(stderr, "canary: vocab=%u  d_model=%u  enc_layers=%u  dec_layers=%u  heads=%u  ff=%u  max_ctx=%u\n",
               c.vocab_size, c.d_model, c.enc_n_layers, c.dec_n_layers, c.n_heads, c.ff_dim, c.max_dec_ctx);
  fc_prepare_weights(c.enc_layers, dims, c.backend, kCnTag, c.prepared);
  return true;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

canary_context_params canary_context_default_params(void) {
  canary_context_params p{};
  const unsigned hw = std::thread::hardware_concurrency();
  p.n_threads = static_cast<int32_t>(std::min(hw == 0 ? 4u : hw, 4u));
  p.flash_attn = false;
  p.verbosity = 1;
  p.use_gpu = true;
  return p;
}

canary_context* canary_init_from_file(const char* path, canary_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) canary_context();
  if (c == nullptr) return nullptr;
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  bool ok = false;
  try {
    ok = orvikasr::cn_load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "canary: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    std::fprintf(stderr, "canary: failed to load '%s'\n", path);
    delete c;
    return nullptr;
  }
  return c;
}

void canary_free(canary_context* ctx) { delete ctx; }

void canary_set_beam_size(canary_context* ctx, int32_t n) {
  if (ctx != nullptr) ctx->beam_size = n < 2 ? 1 : n;
}

void canary_set_max_new_tokens(canary_context* ctx, int32_t n) {
  if (ctx != nullptr && n > 0) ctx->max_new_tokens = n;
}

int32_t canary_str_to_token(const canary_context* ctx, const char* piece) {
  if (ctx == nullptr || piece == nullptr) return -1;
  auto it = ctx->piece_ids.find(piece);
  return it == ctx->piece_ids.end() ? -1 : it->second;
}

}  // extern "C"
