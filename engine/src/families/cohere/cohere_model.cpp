// Cohere model file: keys, languages, vocabulary, weights with the checks
// that keep every graph inside its tensors, the batch norm folded into the
// depthwise convolutions, the self-attention caches and the setters.
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/blocks/fastconformer_model.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/imatrix.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/cohere/cohere_impl.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr {
namespace {

// Turns a model file into a ready context. cohere_init_from_file hands co_load to the shared init
// helper; co_load picks the backends, reads keys, languages and vocabulary from the metadata, and
// has co_check_keys judge them before any weight is loaded. co_bind then resolves the tensors by
// name and holds them against the keys, after which the encoder weights are prepared and the cache
// and scheduler are created. That order matters, because each stage sizes or indexes things by
// what the one before it accepted. The language functions and the setters work on their own and do
// not reload anything.
constexpr const char* kCoTag = "cohere";
// Sizes both the scheduler and the graph_meta buffer in co_load, so the two limits move together
// when this changes.
constexpr int kCoNodes = 16384;
// The prompt takes up to ten positions and four stay free after the budget;
// a context shorter than that leaves no room for a single token.
constexpr uint32_t kCoMinCtx = 10 + 4 + 1;

using core_gguf::TensorUse;

// The names are suffixes: co_bind joins them to the layer's prefix, so "attn.q.weight" in layer 3
// is looked up as "enc.blk.3.attn.q.weight". The table is built on the first call and shared
// afterwards.
const std::vector<fc_role>& co_encoder_roles() {
  static const std::vector<fc_role> kRoles = {
      {&fc_layer::norm_ff1_w, "ff1.norm.weight", true},   {&fc_layer::norm_ff1_b, "ff1.norm.bias", true},
      {&fc_layer::ff1_l1_w, "ff1.up.weight", true},       {&fc_layer::ff1_l1_b, "ff1.up.bias", true},
      {&fc_layer::ff1_l2_w, "ff1.down.weight", true},     {&fc_layer::ff1_l2_b, "ff1.down.bias", true},
      {&fc_layer::norm_attn_w, "attn.norm.weight", true}, {&fc_layer::norm_attn_b, "attn.norm.bias", true},
      {&fc_layer::q_w, "attn.q.weight", true},            {&fc_layer::q_b, "attn.q.bias", true},
      {&fc_layer::k_w, "attn.k.weight", true},            {&fc_layer::k_b, "attn.k.bias", true},
      {&fc_layer::v_w, "attn.v.weight", true},            {&fc_layer::v_b, "attn.v.bias", true},
      {&fc_layer::out_w, "attn.out.weight", true},        {&fc_layer::out_b, "attn.out.bias", true},
      {&fc_layer::pos_w, "attn.pos.weight", true},        {&fc_layer::pos_bias_u, "attn.pos_bias_u", true},
      {&fc_layer::pos_bias_v, "attn.pos_bias_v", true},   {&fc_layer::norm_conv_w, "conv.norm.weight", true},
      {&fc_layer::norm_conv_b, "conv.norm.bias", true},   {&fc_layer::pw1_w, "conv.pw1.weight", true},
      {&fc_layer::pw1_b, "conv.pw1.bias", true},          {&fc_layer::dw_w, "conv.dw.weight", true},
      {&fc_layer::dw_b, "conv.dw.bias", true},            {&fc_layer::bn_w, "conv.bn.weight", true},
      {&fc_layer::bn_b, "conv.bn.bias", true},            {&fc_layer::bn_mean, "conv.bn.mean", true},
      {&fc_layer::bn_var, "conv.bn.var", true},           {&fc_layer::pw2_w, "conv.pw2.weight", true},
      {&fc_layer::pw2_b, "conv.pw2.bias", true},          {&fc_layer::norm_ff2_w, "ff2.norm.weight", true},
      {&fc_layer::norm_ff2_b, "ff2.norm.bias", true},     {&fc_layer::ff2_l1_w, "ff2.up.weight", true},
      {&fc_layer::ff2_l1_b, "ff2.up.bias", true},         {&fc_layer::ff2_l2_w, "ff2.down.weight", true},
      {&fc_layer::ff2_l2_b, "ff2.down.bias", true},       {&fc_layer::norm_out_w, "out_norm.weight", true},
      {&fc_layer::norm_out_b, "out_norm.bias", true},
  };
  return kRoles;
}

// Ties a key's name to the context member it fills. co_load and co_check_keys walk the same table,
// so a new structural key needs one row and one member. While loading only hi is enforced; lo is
// applied later, which lets a missing key arrive as 0 and be named as missing.
struct co_key {
  const char* name;
  uint32_t cohere_context::*member;
  uint32_t lo;
  uint32_t hi;
};

// Every structural key, with the range a graph can run; 0 (a missing key)
// is outside every range.
const co_key kCoKeys[] = {
    {"cohere_transcribe.vocab_size", &cohere_context::vocab_size, 1, 1u << 22},
    {"cohere_transcribe.encoder.n_layers", &cohere_context::enc_n_layers, 1, 1024},
    {"cohere_transcribe.encoder.d_model", &cohere_context::enc_d_model, 2, 16384},
    {"cohere_transcribe.encoder.n_heads", &cohere_context::enc_n_heads, 1, 1024},
    {"cohere_transcribe.encoder.head_dim", &cohere_context::enc_head_dim, 1, 16384},
    {"cohere_transcribe.encoder.ffn_dim", &cohere_context::enc_ffn_dim, 1, 1u << 18},
    {"cohere_transcribe.encoder.conv_kernel", &cohere_context::conv_kernel, 1, 255},
    {"cohere_transcribe.decoder.n_layers", &cohere_context::dec_n_layers, 1, 1024},
    {"cohere_transcribe.decoder.d_model", &cohere_context::dec_d_model, 1, 16384},
    {"cohere_transcribe.decoder.n_heads", &cohere_context::dec_n_heads, 1, 1024},
    {"cohere_transcribe.decoder.head_dim", &cohere_context::dec_head_dim, 1, 16384},
    {"cohere_transcribe.decoder.ffn_dim", &cohere_context::dec_ffn_dim, 1, 1u << 18},
    {"cohere_transcribe.decoder.max_ctx", &cohere_context::max_ctx, kCoMinCtx, 1u << 16},
    {"cohere_transcribe.audio.n_mels", &cohere_context::n_mels, 1, 4096},
    {"cohere_transcribe.audio.n_fft", &cohere_context::n_fft, 2, 1u << 16},
    {"cohere_transcribe.audio.hop_length", &cohere_context::hop_length, 1, 1u << 16},
    {"cohere_transcribe.audio.win_length", &cohere_context::win_length, 1, 1u << 16},
};

// Checks each key alone first and the relations between keys afterwards, so the relations can rely
// on values that are nonzero and in range. It stops at the first failure, after printing the
// reason.
bool co_check_keys(const cohere_context& c) {
  for (const co_key& k : kCoKeys) {
    const uint32_t v = c.*(k.member);
    if (v == 0) {
      std::fprintf(stderr, "%s: key '%s' is missing or 0; not a usable model\n", kCoTag, k.name);
      return false;
    }
    // The range check would refuse a short context too, as its lower bound is the same; this
    // branch only gives a clearer reason. The printed prompt length is 15 - 5 = 10: the minimum
    // without the four spare positions and the one generated token.
    if (k.member == &cohere_context::max_ctx && v < kCoMinCtx) {
      std::fprintf(stderr, "%s: key '%s' is %u, too short for the %u-token prompt and one token\n", kCoTag, k.name,
                   v, kCoMinCtx - 5);
      return false;
    }
    if (!core_gguf::check_range(kCoTag, k.name, v, k.lo, k.hi)) return false;
  }
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 512 & 511 is 0,
  // while 400 & 399 is 384 and is refused. Zero would pass this test but has been turned away
  // above.
  if ((c.n_fft & (c.n_fft - 1)) != 0) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.audio.n_fft' %u is not a power of two\n", kCoTag, c.n_fft);
    return false;
  }
  if (c.win_length > c.n_fft) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.audio.win_length' %u exceeds n_fft %u\n", kCoTag, c.win_length,
                 c.n_fft);
    return false;
  }
  // An odd kernel has a middle tap, so equal padding on both sides keeps the number of frames: a
  // kernel of 9 takes 4 and 4.
  if ((c.conv_kernel % 2) != 1) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.encoder.conv_kernel' %u is not odd\n", kCoTag, c.conv_kernel);
    return false;
  }
  // The heads must divide the width with nothing left over, as 8 heads of 160 do for 1280. The
  // product is taken in 64 bits, so a wrapped result cannot match by accident.
  if (static_cast<uint64_t>(c.enc_n_heads) * c.enc_head_dim != c.enc_d_model) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.encoder.d_model' %u is not %u heads of %u\n", kCoTag,
                 c.enc_d_model, c.enc_n_heads, c.enc_head_dim);
    return false;
  }
  if ((c.enc_d_model % 2) != 0) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.encoder.d_model' %u is odd\n", kCoTag, c.enc_d_model);
    return false;
  }
  if (static_cast<uint64_t>(c.dec_n_heads) * c.dec_head_dim != c.dec_d_model) {
    std::fprintf(stderr, "%s: key 'cohere_transcribe.decoder.d_model' %u is not %u heads of %u\n", kCoTag,
                 c.dec_d_model, c.dec_n_heads, c.dec_head_dim);
    return false;
  }
  return true;
}

// Returns 0 for "no override". A value outside 1 to 4096 is ignored and not clamped, so "5000"
// leaves the caller's parameter in force. The range is tested on the 64-bit number, before it is
// narrowed.
int32_t co_thread_override() {
  const char* v = orvikasr_env::get("ORVIKASR_COHERE_THREADS", "COHERE_THREADS");
  if (v == nullptr) return 0;
  const int64_t n = orvikasr_env::leading_int(v);
  return n >= 1 && n <= 4096 ? static_cast<int32_t>(n) : 0;
}

// The languages of the file, or of ORVIKASR_COHERE_LANGS when it lists any.
std::vector<std::string> co_languages(const gguf_context* g) {
  std::vector<std::string> list = core_gguf::kv_str_array(g, "cohere_transcribe.supported_languages");
  if (const char* env = orvikasr_env::get("ORVIKASR_COHERE_LANGS", "COHERE_LANGS")) {
    std::vector<std::string> items;
    std::string cur;
    // The loop has no end condition because the terminating zero must also be handled as a
    // separator; otherwise the last item would be lost. Empty items are dropped, so "en,,de" gives
    // "en" and "de".
    for (const char* p = env;; ++p) {
      if (*p == ',' || *p == '\0') {
        if (!cur.empty()) items.push_back(cur);
        cur.clear();
        if (*p == '\0') break;
      } else {
        cur.push_back(*p);
      }
    }
    // A value that is empty or holds only commas yields no items and leaves the file's own list in
    // place.
    if (!items.empty()) {
      list = std::move(items);
      std::fprintf(stderr, "cohere: supported languages overridden by ORVIKASR_COHERE_LANGS=%s\n", env);
    }
  }
  // Both sources are normalised here because cohere_resolve_language compares entries with a
  // normalised request by plain equality. An entry "pt-BR" is kept as "pt"; left as written it
  // could never match.
  std::vector<std::string> out;
  for (const std::string& s : list) out.push_back(cohere_normalise_language(s.c_str()));
  return out;
}

// Records a missing name and returns null instead of failing, so that one load attempt can report
// the whole list of absent tensors. The result must not be dereferenced until the caller has found
// `missing` empty.
ggml_tensor* co_req(const core_gguf::WeightLoad& w, const std::string& name, std::vector<std::string>& missing) {
  ggml_tensor* t = core_gguf::try_get(w.tensors, name.c_str());
  if (t == nullptr) missing.push_back(name);
  return t;
}

// Needs loaded weights and keys that passed co_check_keys. It collects the tensors first, refuses
// the model if one is missing, and only then reads types, shapes and values. The decoder
// description c.dec is filled in two parts: its tensors before that gate and its dimensions near
// the end.
bool co_bind(cohere_context& c) {
  const auto& W = c.weights;
  std::vector<std::string> missing;
  ggml_tensor* fb = co_req(W, "fe.mel_fb", missing);
  ggml_tensor* win = co_req(W, "fe.window", missing);
  fc_subsampler& s = c.pre;
  s.conv0_w = co_req(W, "enc.pre.conv.0.weight", missing);
  s.conv0_b = co_req(W, "enc.pre.conv.0.bias", missing);
  s.dw1_w = co_req(W, "enc.pre.conv.2.weight", missing);
  s.dw1_b = co_req(W, "enc.pre.conv.2.bias", missing);
  s.pw1_w = co_req(W, "enc.pre.conv.3.weight", missing);
  s.pw1_b = co_req(W, "enc.pre.conv.3.bias", missing);
  s.dw2_w = co_req(W, "enc.pre.conv.5.weight", missing);
  s.dw2_b = co_req(W, "enc.pre.conv.5.bias", missing);
  s.pw2_w = co_req(W, "enc.pre.conv.6.weight", missing);
  s.pw2_b = co_req(W, "enc.pre.conv.6.bias", missing);
  s.out_w = co_req(W, "enc.pre.out.weight", missing);
  s.out_b = co_req(W, "enc.pre.out.bias", missing);
  // The layer count comes from the file; the key check has already limited it to 1024, which
  // bounds this allocation.
  c.enc_layers.resize(c.enc_n_layers);
  for (uint32_t i = 0; i < c.enc_n_layers; ++i) {
    fc_bind_layer(W.tensors, "enc.blk.%u.%s", i, co_encoder_roles(), c.enc_layers[i], missing);
  }
  c.proj_w = co_req(W, "enc.proj.weight", missing);
  c.proj_b = co_req(W, "enc.proj.bias", missing);
  auto& d = c.dec;
  d.embed = co_req(W, "dec.emb.weight", missing);
  d.positions = co_req(W, "dec.pos.weight", missing);
  d.embed_ln_w = co_req(W, "dec.emb_ln.weight", missing);
  d.embed_ln_b = co_req(W, "dec.emb_ln.bias", missing);
  d.final_norm_w = co_req(W, "dec.out_ln.weight", missing);
  d.final_norm_b = co_req(W, "dec.out_ln.bias", missing);
  d.head_w = co_req(W, "dec.head.weight", missing);
  d.head_b = co_req(W, "dec.head.bias", missing);
  static const core_xdec::LayerRole kDecRoles[] = {
      {&core_xdec::Layer::norm_sa_w, "attn_ln.weight"},  {&core_xdec::Layer::norm_sa_b, "attn_ln.bias"},
      {&core_xdec::Layer::sa_q_w, "attn_q.weight"},      {&core_xdec::Layer::sa_q_b, "attn_q.bias"},
      {&core_xdec::Layer::sa_k_w, "attn_k.weight"},      {&core_xdec::Layer::sa_k_b, "attn_k.bias"},
      {&core_xdec::Layer::sa_v_w, "attn_v.weight"},      {&core_xdec::Layer::sa_v_b, "attn_v.bias"},
      {&core_xdec::Layer::sa_out_w, "attn_o.weight"},    {&core_xdec::Layer::sa_out_b, "attn_o.bias"},
      {&core_xdec::Layer::norm_ca_w, "cross_ln.weight"}, {&core_xdec::Layer::norm_ca_b, "cross_ln.bias"},
      {&core_xdec::Layer::ca_q_w, "cross_q.weight"},     {&core_xdec::Layer::ca_q_b, "cross_q.bias"},
      {&core_xdec::Layer::ca_k_w, "cross_k.weight"},     {&core_xdec::Layer::ca_k_b, "cross_k.bias"},
      {&core_xdec::Layer::ca_v_w, "cross_v.weight"},     {&core_xdec::Layer::ca_v_b, "cross_v.bias"},
      {&core_xdec::Layer::ca_out_w, "cross_o.weight"},   {&core_xdec::Layer::ca_out_b, "cross_o.bias"},
      {&core_xdec::Layer::norm_ff_w, "ffn_ln.weight"},   {&core_xdec::Layer::norm_ff_b, "ffn_ln.bias"},
      {&core_xdec::Layer::ff_in_w, "ffn_up.weight"},     {&core_xdec::Layer::ff_in_b, "ffn_up.bias"},
      {&core_xdec::Layer::ff_out_w, "ffn_down.weight"},  {&core_xdec::Layer::ff_out_b, "ffn_down.bias"},
  };
  // The callback ignores its second argument, so every decoder role counts as required and an
  // absent one lands in `missing`.
  core_xdec::bind_layers(c.dec_layers, c.dec_n_layers, "dec.blk.", kDecRoles,
                         [&](const std::string& name, bool) { return co_req(W, name, missing); });
  // This gate has to stay ahead of the checks below, which follow the tensor pointers.
  if (!missing.empty()) {
    for (const std::string& m : missing) std::fprintf(stderr, "cohere: tensor '%s' not found in GGUF\n", m.c_str());
    std::fprintf(stderr, "cohere: %zu tensor(s) the graphs use are missing; refusing the model\n", missing.size());
    return false;
  }
  // The types are checked before tensor_floats reads either tensor as floats.
  for (ggml_tensor* t : {fb, win}) {
    if (!core_gguf::check_tensor_type(t, TensorUse::kHostFloats, kCoTag)) return false;
  }
  // A real transform of n_fft points has n_fft / 2 + 1 distinct frequencies, so 512 points give
  // 257.
  const size_t n_freq = c.n_fft / 2 + 1;
  // One row of n_fft / 2 + 1 frequencies per mel band.
  if (!core_gguf::check_tensor_shape(fb, {static_cast<int64_t>(n_freq), static_cast<int64_t>(c.n_mels)}, kCoTag)) {
    return false;
  }
  c.mel_fb = core_host_weights::tensor_floats(fb);
  c.window = core_host_weights::tensor_floats(win);
  // Counts the values actually copied, since the filter bank is used as n_mels rows of n_freq: 128
  // bands of 257 frequencies need 32896 values.
  if (c.mel_fb.size() != static_cast<size_t>(c.n_mels) * n_freq) {
    std::fprintf(stderr, "cohere: tensor 'fe.mel_fb' holds %zu values, expected %u x %zu\n", c.mel_fb.size(), c.n_mels,
                 n_freq);
    return false;
  }
  // The window had no shape check above, so this count is what ties its length to the win_length
  // key.
  if (c.window.size() != c.win_length) {
    std::fprintf(stderr, "cohere: tensor 'fe.window' holds %zu values, expected %u\n", c.window.size(), c.win_length);
    return false;
  }
  // The stem's flatten takes 256 channels.
  if (!fc_check_subsampler(c.pre, static_cast<int32_t>(c.n_mels), 256, static_cast<int32_t>(c.enc_d_model), kCoTag)) {
    return false;
  }
  const fc_dims dims = fc_encoder_dims(c, c.enc_ffn_dim);
  for (uint32_t i = 0; i < c.enc_n_layers; ++i) {
    if (!fc_check_layer(c.enc_layers[i], i, dims, kCoTag)) return false;
  }
  if (!core_gguf::check_tensor_type(c.proj_w, TensorUse::kMatrix, kCoTag) ||
      !core_gguf::check_tensor_type(c.proj_b, TensorUse::kElementwise, kCoTag)) {
    return false;
  }
  // ggml puts the row length in ne[0], so a matrix's input width comes first and its output width
  // second. A projection from 1280 to 1024 values therefore has ne = {1280, 1024} and a bias of
  // 1024 values.
  if (c.proj_w->ne[0] != c.enc_d_model || c.proj_w->ne[1] != c.dec_d_model || ggml_n_dims(c.proj_w) != 2 ||
      ggml_nelements(c.proj_b) != c.dec_d_model) {
    std::fprintf(stderr, "cohere: tensor 'enc.proj.weight' must map %u to %u values\n", c.enc_d_model, c.dec_d_model);
    return false;
  }
  // This pointer borrows the storage of dec_layers. Resizing that vector after this line would
  // leave the decoder with a dangling pointer.
  d.layers = c.dec_layers.data();
  d.n_layers = c.dec_layers.size();
  d.d_model = static_cast<int32_t>(c.dec_d_model);
  d.n_heads = static_cast<int32_t>(c.dec_n_heads);
  d.head_dim = static_cast<int32_t>(c.dec_head_dim);
  // The cross-attention sees encoder frames after enc.proj, which are already as wide as the
  // decoder; hence dec_d_model here and not enc_d_model.
  d.enc_dim = static_cast<int32_t>(c.dec_d_model);
  d.eps = 1e-5f;
  d.act = core_xdec::Activation::kRelu;
  if (!core_xdec::check_model(d, kCoTag, static_cast<int32_t>(c.max_ctx))) return false;
  if (core_xdec::n_vocab(d) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "cohere: tensor 'dec.head.weight' has %d rows, key 'cohere_transcribe.vocab_size' says %u\n",
                 core_xdec::n_vocab(d), c.vocab_size);
    return false;
  }
  // Only a vocabulary larger than the logits is refused. A smaller or empty one passes, so a token
  // id below vocab_size does not by itself prove that vocab has a piece for it.
  if (c.vocab.size() > c.vocab_size) {
    std::fprintf(stderr, "cohere: the vocabulary holds %zu pieces, more than the %u logits\n", c.vocab.size(),
                 c.vocab_size);
    return false;
  }
  return true;
}

// Fills a context whose params are already set. On false the context may be partly built; the
// failure callback in cohere_init_from_file deletes it, so nothing is undone here.
bool co_load(cohere_context& c, const char* path) {
  const int32_t forced = co_thread_override();
  // The environment wins over the parameter, and a parameter below 1 becomes 4. With the switch at
  // 8 and the parameter at 2, the count is 8.
  c.n_threads = forced > 0 ? forced : (c.params.n_threads < 1 ? 4 : c.params.n_threads);
  c.legacy_sa = orvikasr_env::value("ORVIKASR_COHERE_LEGACY_SA") != nullptr;
  const int32_t verbosity = c.params.verbosity;
  const char* device = orvikasr_env::get("ORVIKASR_COHERE_DEVICE", "COHERE_DEVICE");
  // An empty value counts as unset. A device that cannot be opened only prints a warning, and the
  // choice then falls to use_gpu as if no device had been named.
  if (device != nullptr && device[0] != '\0') {
    c.backend_own.reset(ggml_backend_init_by_name(device, nullptr));
    if (!c.backend_own) std::fprintf(stderr, "cohere: WARNING: COHERE_DEVICE='%s' not available, falling back\n", device);
  }
  if (!c.backend_own) {
    if (c.params.use_gpu) {
      if (ggml_backend_t g = orvikasr_init_gpu_backend()) c.backend_own.reset(g);
    } else {
      c.backend_own.reset(ggml_backend_cpu_init());
    }
  }
  if (!c.backend_own) {
    std::fprintf(stderr, "cohere: failed to initialize any ggml backend\n");
    return false;
  }
  // A separate CPU backend is created even when the main one is already a CPU. Later steps can
  // then rely on cpu_backend being set, and the scheduler leaves it out where it would be a
  // duplicate.
  c.cpu_backend_own.reset(ggml_backend_cpu_init());
  if (!c.cpu_backend_own) {
    std::fprintf(stderr, "cohere: failed to initialize any ggml backend\n");
    return false;
  }
  // These plain pointers borrow from the two owners above and are valid only as long as those are
  // not reset.
  c.backend = c.backend_own.get();
  c.cpu_backend = c.cpu_backend_own.get();
  const bool main_is_cpu = ggml_backend_is_cpu(c.backend);
  if (verbosity >= 1) std::fprintf(stderr, "cohere: backend: %s%s\n", ggml_backend_name(c.backend), main_is_cpu ? " (CPU-only)" : "");
  if (forced > 0) {
    if (verbosity >= 1) std::fprintf(stderr, "cohere: applying n_threads=%d to CPU backend [COHERE_THREADS override]\n", forced);
  } else if (verbosity >= 1) {
    std::fprintf(stderr, "cohere: n_threads param=%d (use COHERE_THREADS=N to override)\n", c.n_threads);
  }
  // The count is set on whichever of the two backends are CPUs; a GPU backend has no such setting
  // and is skipped.
  for (ggml_backend_t b : {c.backend, c.cpu_backend}) {
    if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, c.n_threads);
  }
  c.busy = core_busy::pool_for(c.backend, c.n_threads);

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  // Each compared whole: 0 stays for a missing key, named by co_check_keys.
  bool keys_ok = true;
  for (const co_key& k : kCoKeys) {
    // Clearing the member first makes 0 mean "not in the file", whatever default the field had.
    c.*(k.member) = 0;
    // The read stands to the left of the && so that it runs even after an earlier key has failed;
    // swapping the operands would hide later bad keys.
    keys_ok = core_gguf::kv_ranged(g, k.name, 0, k.hi, c.*(k.member), kCoTag) && keys_ok;
  }
  // The clip limit is absent from kCoKeys, so the file may omit it and the context's default of 35
  // seconds stays. A stored 0 is out of range and refuses the model.
  keys_ok = core_gguf::kv_ranged(g, "cohere_transcribe.audio.max_clip_s", 1, 1 << 16, c.max_clip_s, kCoTag) && keys_ok;
  if (!keys_ok) return false;
  c.supported_languages = co_languages(g);
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  for (size_t i = 0; i < c.vocab.size(); ++i) c.token_to_id[c.vocab[i]] = static_cast<int32_t>(i);
  // `g` points into this metadata, so nothing may be read through it from here on. The languages
  // and pieces have already been copied into the context.
  meta.reset();
  if (c.vocab.empty()) {
    cohere_debug("cohere: WARNING: tokenizer.ggml.tokens not found in GGUF\n");
  } else {
    cohere_debug("cohere: loading %d tokens from GGUF\n", static_cast<int>(c.vocab.size()));
  }
  for (const char* piece : {"<|startoftranscript|>", "<|en|>", "<|endoftext|>"}) {
    const auto it = c.token_to_id.find(piece);
    cohere_debug("cohere: token '%s' -> ID %d\n", piece, it == c.token_to_id.end() ? -1 : it->second);
  }
  // Has to come before the weights are loaded: an unusable file is turned away early, and co_bind
  // sizes its layers and compares shapes by these keys.
  if (!co_check_keys(c)) return false;

  if (!core_gguf::load_weights(path, c.backend, kCoTag, c.weights)) return false;
  // The whole tensor map is passed in, so the search is not limited to the tensors co_bind asks
  // for.
  if (const char* empty = core_host_weights::first_empty_tensor(c.weights.tensors)) {
    std::fprintf(stderr, "cohere: tensor '%s' holds no values\n", empty);
    return false;
  }
  if (!co_bind(c)) return false;
  // Only the plain float types are printed, because the first bytes of a quantised tensor are part
  // of a block and not a value. The read goes through the backend call since the weights may lie
  // in device memory.
  if (cohere_debug_on() && (c.proj_w->type == GGML_TYPE_F16 || c.proj_w->type == GGML_TYPE_F32)) {
    float first = 0.0f;
    if (c.proj_w->type == GGML_TYPE_F16) {
      ggml_fp16_t h;
      ggml_backend_tensor_get(c.proj_w, &h, 0, sizeof(h));
      first = ggml_fp16_to_fp32(h);
    } else {
      ggml_backend_tensor_get(c.proj_w, &first, 0, sizeof(first));
    }
    cohere_debug("cohere: enc.proj.weight [0] (%s): %.4f\n", c.proj_w->type == GGML_TYPE_F16 ? "F16" : "F32",
                 static_cast<double>(first));
  }
  const fc_dims dims = fc_encoder_dims(c, c.enc_ffn_dim);
  fc_prepare_options prep;
  prep.announce_fold = verbosity >= 1;
  // Runs after co_bind because it works on the bound layer tensors. The derived weights belong to
  // c.prepared, which the subsampler step below shares, so it must live as long as the encoder
  // graphs are used.
  fc_prepare_weights(c.enc_layers, dims, c.backend, kCoTag, c.prepared, prep);
  fc_prepare_subsampler(c.pre, c.enc_layers, c.prepared);

  if (!core_kv_cache::init(c.self_cache, kCoTag, c.backend, c.cpu_backend, static_cast<int>(c.dec_head_dim),
                           static_cast<int>(c.max_ctx), static_cast<int>(c.dec_n_heads),
                           static_cast<int>(c.dec_n_layers))) {
    std::fprintf(stderr, "cohere: failed to allocate the key/value cache\n");
    return false;
  }
  if (verbosity >= 1) {
    const double mib = static_cast<double>(ggml_nbytes(c.self_cache.k) + ggml_nbytes(c.self_cache.v)) / (1024.0 * 1024.0);
    std::fprintf(stderr, "cohere: kv cache     = %.1f MiB  (dec_head_dim=%u max_ctx=%u n_heads=%u n_layers=%u)\n", mib,
                 c.dec_head_dim, c.max_ctx, c.dec_n_heads, c.dec_n_layers);
  }
  ggml_backend_t list[2] = {c.backend, c.cpu_backend};
  // ggml's scheduler expects the CPU backend last in the list. When the main backend is itself a
  // CPU, a count of 1 passes just that one and the second entry is not used.
  c.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, main_is_cpu ? 1 : 2, kCoNodes, kCoTag));
  if (!c.sched) {
    std::fprintf(stderr, "cohere: failed to create the scheduler\n");
    return false;
  }
  orvikasr_imatrix_install(c.sched.get());
  // Room for the headers of kCoNodes tensors, the graph structure and a little slack. Tensor data
  // is not counted in this size.
  c.graph_meta.assign(ggml_tensor_overhead() * kCoNodes + 1024 + ggml_graph_overhead_custom(kCoNodes, false), 0);
  if (verbosity >= 1) {
    size_t bytes = 0;
    if (c.weights.buf) bytes = ggml_backend_buffer_get_size(c.weights.buf.get());
    std::fprintf(stderr, "cohere: model weights = %.1f MiB\n", static_cast<double>(bytes) / (1024.0 * 1024.0));
    std::fprintf(stderr, "cohere: compute_meta  = %.1f KiB\n", static_cast<double>(c.graph_meta.size()) / 1024.0);
  }
  return true;
}

}  // namespace

bool cohere_debug_on() {
  // The function-local static is initialised once, so changing the variable later in the process
  // has no effect.
  static const bool on = orvikasr_env::get("ORVIKASR_COHERE_DEBUG", "COHERE_DEBUG") != nullptr;
  return on;
}

void cohere_debug(const char* format, ...) {
  if (!cohere_debug_on()) return;
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  // Flushing after each line keeps the log complete up to the last message if the process then
  // crashes.
  std::fflush(stderr);
}

bool cohere_dump_floats(const char* path, const std::vector<int32_t>& header, const float* values, size_t n) {
  std::FILE* f = core_dev_dump::open(path, core_dev_dump::Mode::kTruncate);
  if (f == nullptr) {
    std::fprintf(stderr, "cohere: cannot open the dump file '%s'\n", path);
    return false;
  }
  bool ok = std::fwrite(header.data(), sizeof(int32_t), header.size(), f) == header.size();
  // With n of 0 the write is skipped, so `values` may be null for a dump that is only a header.
  ok = ok && (n == 0 || std::fwrite(values, sizeof(float), n, f) == n);
  // fclose stands first so that the file is closed even after a failed write. Its result counts as
  // well, because buffered data may reach the disk only now and fail there.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "cohere: cannot write the dump file '%s'\n", path);
  return ok;
}

std::string cohere_normalise_language(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127; hence the unsigned copy.
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isspace(ch)) continue;
    // Stops at the region part, so " pt-BR" and "PT_br" both become "pt". Text that starts with a
    // separator gives an empty code.
    if (ch == '-' || ch == '_') break;
    out.push_back(static_cast<char>(std::tolower(ch)));
  }
  return out;
}

cohere_language cohere_resolve_language(const std::vector<std::string>& supported, const char* requested) {
  const std::string want = cohere_normalise_language(requested);
  const bool fits = want.size() <= kCohereMaxLanguage;
  bool listed = false;
  for (const std::string& s : supported) listed = listed || s == want;
  // A file that lists no languages accepts any code that fits, without a note. Otherwise the code
  // must be nonempty and listed.
  if (fits && (supported.empty() || (!want.empty() && listed))) return {want, {}};
  // Starting from true for an empty list keeps supported.front() below from being called on an
  // empty vector. That case is reached when the list is empty and the code is longer than 27
  // characters.
  bool has_en = supported.empty();
  for (const std::string& s : supported) has_en = has_en || s == "en";
  // English is preferred wherever it stands in the list: {"de", "en"} falls back to "en", while
  // {"de", "fr"} falls back to "de".
  const std::string fallback = has_en ? "en" : supported.front();
  std::string joined;
  for (const std::string& s : supported) joined += (joined.empty() ? "" : ", ") + s;
  cohere_language r;
  r.language = fallback;
  // Only the wording differs here; the fallback is already fixed. "auto" gets this far unless the
  // model itself lists it.
  if (want.empty() || want == "auto") {
    r.note = "no language was resolved; this model does not detect one. Using '" + fallback + "'. Supported: " + joined;
  } else {
    r.note = "language '" + want + "' is not supported by this model — using '" + fallback + "' instead. Supported: " +
             joined;
  }
  return r;
}

}  // namespace orvikasr

extern "C" {

cohere_context_params cohere_context_default_params(void) {
  cohere_context_params p{};
  p.n_threads = 4;
  p.flash_attn = false;
  p.use_gpu = true;
  p.no_punctuation = false;
  p.diarize = false;
  p.verbosity = 1;
  p.reserved = 0;
  return p;
}

cohere_context* cohere_init_from_file(const char* path, cohere_context_params params) {
  return orvikasr::core_frame::init_from_file<cohere_context>(
      path, "cohere",
      [&](cohere_context& c) {
        // The parameters are stored before co_load runs, since it takes the thread count, GPU
        // choice and verbosity from them.
        c.params = params;
        c.params.reserved = 0;
      },
      orvikasr::co_load,
      [&](cohere_context* c) {
        std::fprintf(stderr, "cohere: failed to load '%s'\n", path);
        delete c;
      });
}

void cohere_free(cohere_context* ctx) { delete ctx; }

void cohere_set_max_new_tokens(cohere_context* ctx, int32_t n) {
  if (ctx != nullptr) ctx->max_new_tokens = n < 0 ? 0 : n;
}

void cohere_set_frequency_penalty(cohere_context* ctx, float penalty) {
  // NaN needs its own test because NaN < 0 is false and the value would otherwise be stored.
  if (ctx != nullptr) ctx->frequency_penalty = std::isnan(penalty) || penalty < 0.0f ? 0.0f : penalty;
}

void cohere_set_beam_size(cohere_context* ctx, int32_t n) {
  // The stored size is at least 1, the value for greedy decoding, so 0 and negative numbers also
  // select greedy.
  if (ctx != nullptr) ctx->beam_size = n >= 2 ? n : 1;
}

}  // extern "C"
