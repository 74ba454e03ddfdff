// LFM2 audio model file: hyperparameters, layer types, vocabulary, weights,
// the checks that keep every graph inside its tensors (the prompt ids among
// them), the encoder's weight rewrites and the language model's caches.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/blocks/audio_llm.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/env.h"
#include "families/lfm2_audio/lfm2_audio_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

// Opens a model in a single pass: la_load picks the backends, reads keys and vocabulary from the
// metadata, loads and binds the weights by name, checks them, then rewrites the encoder weights
// and creates the language model's state. The steps fill one lfm2_audio_context and lean on those
// before them: divisions need range-checked keys, shape tests need bound tensors, and the rewrites
// need tensors whose shapes have passed. A step that fails returns false, and the half-filled
// context is destroyed by the unique_ptr that owns it until the load has succeeded.
constexpr const char* kLaTag = "lfm2-audio";
// This table takes part in the embedding-row check; the decode loop in lfm2_audio_transcribe
// compares against the literals 2 and 7, so a change has to be made in both places.
constexpr int32_t kStopIds[] = {2, 7};

// The NeMo layer names without batch norm: the convolution module runs
// GLU, depthwise convolution with its bias, SiLU and the second pointwise
// convolution.
const std::vector<fc_role>& la_roles() {
  static const std::vector<fc_role> kRoles = [] {
    std::vector<fc_role> r;
    for (const fc_role& x : fc_default_roles()) {
      // rfind with start position 0 can match at the front alone, which makes this a prefix test.
      // Leaving these roles out goes with fold_batch_norm = false in la_load: no batch norm is
      // bound, so there is none to fold.
      if (std::string(x.suffix).rfind("conv.bn.", 0) == 0) continue;
      r.push_back(x);
    }
    return r;
  }();
  return kRoles;
}

// The test is on the total number of values and not on the shape, so [n] and [1, n] both pass. The
// type is checked first, and a failure there returns before the count is read.
bool la_vector(const ggml_tensor* t, int64_t n) {
  if (!core_gguf::check_tensor_type(t, TensorUse::kElementwise, kLaTag)) return false;
  if (ggml_nelements(t) != n) {
    std::fprintf(stderr, "%s: tensor '%s' holds %lld values, expected %lld\n", kLaTag, ggml_get_name(t),
                 static_cast<long long>(ggml_nelements(t)), static_cast<long long>(n));
    return false;
  }
  return true;
}

// A [cols, rows] matrix; rows 0 takes any count.
bool la_matrix(const ggml_tensor* t, int64_t cols, int64_t rows) {
  if (!core_gguf::check_tensor_type(t, TensorUse::kMatrix, kLaTag)) return false;
  // ggml puts the row length in ne[0] and the number of rows in ne[1]. The adapter's first matrix
  // is checked with rows 0 because its inner width is whatever the file chose; the message then
  // prints an expected row count of 0 if the columns are wrong.
  if (t->ne[0] != cols || (rows > 0 && t->ne[1] != rows) || t->ne[2] != 1 || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: tensor '%s' is %lldx%lld, expected %lldx%lld\n", kLaTag, ggml_get_name(t),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(cols),
                 static_cast<long long>(rows));
    return false;
  }
  return true;
}

// Declared ahead because la_check_keys needs the table, which is defined further down beside the
// loader that reads with it.
const std::vector<core_keys::Key<lfm2_audio_context>>& la_key_rows();

bool la_check_keys(const lfm2_audio_context& c) {
  auto fail = [](const char* what, uint32_t a, uint32_t b) {
    std::fprintf(stderr, "%s: %s (%u, %u)\n", kLaTag, what, a, b);
    return false;
  };
  // The range check has to come first: it holds the head counts at 1 or more, and the remainders
  // below divide by them.
  if (!core_keys::check(la_key_rows(), c, kLaTag, false)) return false;
  // With the defaults, 512 values over 8 heads give 64 per head, which is even. Ten heads would
  // leave a remainder of 2 and be refused.
  if (c.enc_d_model % c.enc_n_heads != 0 || (c.enc_d_model / c.enc_n_heads) % 2 != 0) {
    return fail("lfm2audio.enc_d_model does not split into even heads of lfm2audio.enc_n_heads", c.enc_d_model,
                c.enc_n_heads);
  }
  if (c.enc_d_model % 2 != 0) return fail("lfm2audio.enc_d_model is not even", c.enc_d_model, 2);
  // An odd kernel has a centre tap, so equal padding on both sides can keep the number of frames:
  // 9 taps take 4 on either side.
  if (c.enc_conv_kernel % 2 != 1) return fail("lfm2audio.enc_conv_kernel is not odd", c.enc_conv_kernel, 2);
  // In grouped-query attention a key/value head serves a whole group of query heads: 32 over 8
  // gives groups of 4, and a remainder would leave a group short.
  if (c.lfm_n_heads % c.lfm_n_kv_heads != 0) {
    return fail("lfm2audio.lfm_n_heads is not a multiple of lfm2audio.lfm_n_kv_heads", c.lfm_n_heads, c.lfm_n_kv_heads);
  }
  return true;
}

// Every id the prompt feeds and every stop id must be a row of the
// embedding table (which is also the output head).
bool la_check_prompt_ids(const lfm2_audio_context& c) {
  // The ids are non-negative, so comparing the largest one with the row count covers the rest. In
  // the present tables that is 48103 from the English prefix, so a file needs at least 48104 rows.
  const int64_t rows = c.lm.token_embd->ne[1];
  int32_t top = 0;
  // Both prefixes are tested, because the prompt is chosen per call, long after the file has been
  // accepted.
  for (const auto* table : {&lfm2_audio_default_prefix(), &lfm2_audio_english_prefix(), &lfm2_audio_suffix()}) {
    for (int32_t id : *table) top = std::max(top, id);
  }
  for (int32_t id : kStopIds) top = std::max(top, id);
  if (top >= rows) {
    std::fprintf(stderr, "%s: prompt token %d lies outside the %lld rows of 'lfm.embed_tokens.weight'\n", kLaTag, top,
                 static_cast<long long>(rows));
    return false;
  }
  return true;
}

// Expects bound tensors, with the convolution kernels already replaced by la_prepare_conv. The
// hybrid model check then sees the kernels that the steps will read.
bool la_check_model(lfm2_audio_context& c) {
  const int64_t d = c.enc_d_model, h = c.lfm_hidden_size;
  // One row of n_fft / 2 + 1 bins per mel band: 128 x 257 = 32896 values with the defaults. The
  // mel code is handed the raw pointer with these dimensions, so another size would be read
  // wrongly or past its end.
  if (!c.fb.empty() && c.fb.size() != static_cast<size_t>(c.n_mels) * (c.n_fft / 2 + 1)) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.fb' holds %zu values, expected lfm2audio.n_mels %u x %u\n", kLaTag,
                 c.fb.size(), c.n_mels, c.n_fft / 2 + 1);
    return false;
  }
  // A longer window is accepted, since lfm2_audio_compute_mel passes win_length as the length to
  // use; a shorter one would be read past its end.
  if (!c.window.empty() && c.window.size() < c.win_length) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.window' holds %zu values, expected at least %u\n", kLaTag,
                 c.window.size(), c.win_length);
    return false;
  }
  // Both may be absent. Such a file still opens and can encode features that the caller supplies,
  // but lfm2_audio_compute_mel returns nothing, so a transcription gives null.
  if (c.fb.empty() != c.window.empty()) {
    std::fprintf(stderr, "%s: 'preprocessor.fb' and 'preprocessor.window' must come together\n", kLaTag);
    return false;
  }
  if (!fc_check_subsampler(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.enc_subsampling_channels),
                           static_cast<int32_t>(d), kLaTag, false)) {
    return false;
  }
  fc_dims dims{static_cast<int32_t>(d), static_cast<int32_t>(c.enc_n_heads),
               static_cast<int32_t>(c.enc_d_model / c.enc_n_heads), static_cast<int32_t>(c.enc_conv_kernel), 0};
  for (uint32_t i = 0; i < c.layers.size(); ++i) {
    if (!fc_check_layer(c.layers[i], i, dims, kLaTag)) return false;
  }
  const lfm2_audio_adapter& a = c.adapter;
  // The order matters: l0_w must be known to be a matrix before its row count serves as the length
  // of its bias and as the input width of l1_w. The second matrix has to end at the language
  // model's hidden width, because its rows are fed there as embeddings.
  if (!la_vector(a.norm_w, d) || !la_vector(a.norm_b, d) || !la_matrix(a.l0_w, d, 0) ||
      !la_vector(a.l0_b, a.l0_w->ne[1]) || !la_matrix(a.l1_w, a.l0_w->ne[1], h) || !la_vector(a.l1_b, h)) {
    return false;
  }
  if (!core_hybrid_lm::check_model(c.lm, kLaTag)) return false;
  return la_check_prompt_ids(c);
}

// The short convolutions' kernels as F32 [taps, width], the layout the
// language model step reads; kernels stored as [taps, 1, width] or in F16
// get a copy.
bool la_prepare_conv(lfm2_audio_context& c) {
  const int64_t K = c.lfm_conv_kernel, D = c.lfm_hidden_size;
  std::vector<core_hybrid_lm::Layer*> todo;
  for (core_hybrid_lm::Layer& l : c.lm.layers) {
    if (l.kind != core_hybrid_lm::LayerKind::kConv || l.conv == nullptr) continue;
    // Kernels already in the wanted layout keep pointing at the file's weights and cost no extra
    // memory.
    if (l.conv->type == GGML_TYPE_F32 && l.conv->ne[0] == K && l.conv->ne[1] == D && ggml_n_dims(l.conv) <= 2) continue;
    // With 3 taps and width 2048 a kernel must hold 6144 values with the taps along ne[0]: [3, 1,
    // 2048] passes, while [2048, 3] has the right count but is refused, since copying its values
    // in order would mix channels.
    if (ggml_nelements(l.conv) != K * D || l.conv->ne[0] != K) {
      std::fprintf(stderr, "%s: tensor '%s' is not %lld taps for %lld channels\n", kLaTag, ggml_get_name(l.conv),
                   static_cast<long long>(K), static_cast<long long>(D));
      return false;
    }
    if (!core_gguf::check_tensor_type(l.conv, TensorUse::kHostFloats, kLaTag)) return false;
    todo.push_back(&l);
  }
  if (todo.empty()) return true;
  // The context is created with no_alloc, so it holds tensor descriptions alone; their data lives
  // in conv_buf. Both are members of the model context because the layers keep pointing at these
  // tensors.
  ggml_init_params ip{ggml_tensor_overhead() * (todo.size() + 1), nullptr, true};
  c.conv_ctx.reset(ggml_init(ip));
  if (!c.conv_ctx) return false;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> copies;
  for (core_hybrid_lm::Layer* l : todo) {
    ggml_tensor* t = ggml_new_tensor_2d(c.conv_ctx.get(), GGML_TYPE_F32, K, D);
    // Keeping the file's name lets later checks report the tensor under the name a user can look
    // up.
    ggml_set_name(t, ggml_get_name(l->conv));
    // The values are read out before the layer is pointed at its new tensor, and they wait in host
    // memory because that tensor has no storage until the backend buffer is allocated below.
    copies.emplace_back(t, core_host_weights::tensor_floats(l->conv));
    l->conv = t;
  }
  c.conv_buf.reset(ggml_backend_alloc_ctx_tensors(c.conv_ctx.get(), c.backend));
  if (!c.conv_buf) {
    std::fprintf(stderr, "%s: cannot allocate the convolution kernels\n", kLaTag);
    return false;
  }
  for (auto& [t, v] : copies) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  return true;
}

// The hyper-parameters the file may set, each into its member, with the
// values the graphs support; a missing key keeps the member's default.
const std::vector<core_keys::Key<lfm2_audio_context>>& la_key_rows() {
  using C = lfm2_audio_context;
  using core_keys::floats;
  using core_keys::ints;
  // One table serves both core_keys::read and la_check_keys, so a key's member and its range stay
  // together. win_length is bounded by the n_fft that was read, not by a constant: with 512 a
  // window of 400 passes. The rope base may be zero or negative, as la_load turns such values into
  // 0.
  static const std::vector<core_keys::Key<C>> keys = {
      {"lfm2audio.sample_rate", &C::sample_rate},
      {"lfm2audio.n_mels", &C::n_mels, ints<C>(1, 4096)},
      {"lfm2audio.n_fft", &C::n_fft, ints<C>(1, 1u << 16)},
      {"lfm2audio.win_length", &C::win_length, core_keys::up_to<C>(1, &C::n_fft)},
      {"lfm2audio.hop_length", &C::hop_length, ints<C>(1, 1u << 16)},
      {"lfm2audio.codebooks", &C::codebooks},
      {"lfm2audio.audio_vocab_size", &C::audio_vocab_size},
      {"lfm2audio.enc_n_layers", &C::enc_n_layers, ints<C>(1, 1024)},
      {"lfm2audio.enc_d_model", &C::enc_d_model, ints<C>(2, 16384)},
      {"lfm2audio.enc_n_heads", &C::enc_n_heads, ints<C>(1, 1024)},
      {"lfm2audio.enc_conv_kernel", &C::enc_conv_kernel, ints<C>(1, 255)},
      {"lfm2audio.enc_subsampling_factor", &C::enc_subsampling_factor},
      {"lfm2audio.enc_subsampling_channels", &C::enc_subsampling_channels, ints<C>(1, 4096)},
      {"lfm2audio.lfm_hidden_size", &C::lfm_hidden_size, ints<C>(1, 65536)},
      {"lfm2audio.lfm_n_layers", &C::lfm_n_layers, ints<C>(1, 1024)},
      {"lfm2audio.lfm_n_heads", &C::lfm_n_heads, ints<C>(1, 1024)},
      {"lfm2audio.lfm_n_kv_heads", &C::lfm_n_kv_heads, ints<C>(1, 1024)},
      {"lfm2audio.lfm_head_dim", &C::lfm_head_dim, ints<C>(2, 4096)},
      {"lfm2audio.lfm_ff_dim", &C::lfm_ff_dim},
      {"lfm2audio.lfm_conv_kernel", &C::lfm_conv_kernel, ints<C>(2, 16)},
      {"lfm2audio.lfm_rope_theta", &C::lfm_rope_theta, floats<C>(-1e30f, true, 1e30f)},
      {"lfm2audio.lfm_layer_types", &C::layer_types},
      {"lfm2audio.depth_n_layers", &C::depth_n_layers},
      {"lfm2audio.depth_dim", &C::depth_dim},
      {"lfm2audio.text_vocab_size", &C::text_vocab_size},
  };
  return keys;
}

bool la_load(lfm2_audio_context& c, const char* path) {
  // The environment switch overrides use_gpu: a value whose first character is not '0' keeps the
  // model on the CPU.
  const bool gpu =
      c.params.use_gpu && !orvikasr_env::flag("ORVIKASR_LFM2_AUDIO_CPU", orvikasr_env::Rule::kFirstCharNotZero);
  // The backends must exist before the weights, which are loaded straight onto c.backend.
  if (!fc_open_backends(gpu, c.n_threads, false, c.backend_own, c.cpu_backend_own, c.backend, c.cpu_backend)) {
    return false;
  }

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, la_key_rows(), c);
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  // A merge's rank is its position in the file's list. emplace does not overwrite, so a repeated
  // merge keeps its first, lower rank.
  for (size_t i = 0; i < merges.size(); ++i) c.merges.emplace(merges[i], static_cast<int32_t>(i));
  meta.reset();
  // Checked before the weights are loaded and before lfm_n_layers sizes the layer list, so an
  // absurd count is refused without allocating for it.
  if (!la_check_keys(c)) return false;
  if (c.verbosity > 0) {
    std::fprintf(
        stderr, "lfm2-audio: enc=%uL\xC3\x97%u, lfm=%uL\xC3\x97%u (%s), depth=%uL\xC3\x97%u, codebooks=%u, vocab=%zu\n",
        c.enc_n_layers, c.enc_d_model, c.lfm_n_layers, c.lfm_hidden_size, c.layer_types.c_str(), c.depth_n_layers,
        c.depth_dim, c.codebooks, c.vocab.size());
  }

  if (!fc_load_weights(path, c.backend, kLaTag, c.weights)) return false;
  fc_binder b{c.weights.tensors, kLaTag};
  if (!b.encoder(false, c.fb, c.window, c.pre, c.enc_n_layers, la_roles(), c.layers, c.n_mels, c.n_fft)) return false;
  c.adapter.norm_w = b.req("adapter.norm.weight");
  c.adapter.norm_b = b.req("adapter.norm.bias");
  c.adapter.l0_w = b.req("adapter.linear0.weight");
  c.adapter.l0_b = b.req("adapter.linear0.bias");
  c.adapter.l1_w = b.req("adapter.linear1.weight");
  c.adapter.l1_b = b.req("adapter.linear1.bias");
  c.lm.token_embd = b.req("lfm.embed_tokens.weight");
  // The output head is the embedding table itself, so a row that can be fed as a token is also one
  // that can be predicted.
  c.lm.output = c.lm.token_embd;
  c.lm.output_norm = b.req("lfm.embedding_norm.weight");
  c.lm.alloc_failed = "backbone gallocr alloc failed";
  c.lm.compute_failed = "backbone graph compute failed";
  c.lm.layers.resize(c.lfm_n_layers);
  for (uint32_t i = 0; i < c.lfm_n_layers; ++i) {
    core_hybrid_lm::Layer& l = c.lm.layers[i];
    const std::string p = "lfm.layers." + std::to_string(i) + ".";
    // Character i names layer i: 'a' is attention, while another letter, or a string too short to
    // reach i, gives a convolution. The default string makes layers 2, 5, 8, 10, 12 and 14
    // attention and the other ten convolutions.
    l.kind = i < c.layer_types.size() && c.layer_types[i] == 'a' ? core_hybrid_lm::LayerKind::kAttention
                                                                 : core_hybrid_lm::LayerKind::kConv;
    l.op_norm = b.req(p + "operator_norm.weight");
    l.ffn_norm = b.req(p + "ffn_norm.weight");
    l.gate = b.req(p + "ff.w1.weight");
    // The file's numbering does not follow the data: w2 is the projection back down and w3 the one
    // up beside the gate w1. Swapping them would bind the wrong matrices.
    l.down = b.req(p + "ff.w2.weight");
    l.up = b.req(p + "ff.w3.weight");
    // The tensors of the chosen kind are requested and the other kind's pointers are left as they
    // were, so code that walks the layers must look at kind first, as la_prepare_conv does.
    if (l.kind == core_hybrid_lm::LayerKind::kAttention) {
      l.q = b.req(p + "attn.q_proj.weight");
      l.k = b.req(p + "attn.k_proj.weight");
      l.v = b.req(p + "attn.v_proj.weight");
      l.out = b.req(p + "attn.out_proj.weight");
      l.q_norm = b.req(p + "attn.q_layernorm.weight");
      l.k_norm = b.req(p + "attn.k_layernorm.weight");
    } else {
      l.conv = b.req(p + "conv.conv.weight");
      l.conv_in = b.req(p + "conv.in_proj.weight");
      l.conv_out = b.req(p + "conv.out_proj.weight");
    }
  }
  // Names are gathered first and judged together here, before anything below dereferences the
  // bound pointers.
  if (!b.complete()) return false;
  core_hybrid_lm::Shape& sh = c.lm.shape;
  sh.d_model = static_cast<int32_t>(c.lfm_hidden_size);
  sh.n_heads = static_cast<int32_t>(c.lfm_n_heads);
  sh.n_kv_heads = static_cast<int32_t>(c.lfm_n_kv_heads);
  sh.head_dim = static_cast<int32_t>(c.lfm_head_dim);
  sh.conv_len = static_cast<int32_t>(c.lfm_conv_kernel);
  // The same capacity sizes the state below and limits lfm2_audio_budget; the three have to agree.
  sh.max_pos = kLfm2AudioCapacity;
  sh.rope_theta = c.lfm_rope_theta > 0.0f ? c.lfm_rope_theta : 0.0f;
  sh.rms_eps = 1e-5f;
  // The kernels are converted before the model check so that it judges the [taps, width] copies
  // and not the layouts the file may use.
  if (!la_prepare_conv(c)) return false;
  if (!la_check_model(c)) return false;

  fc_dims dims{static_cast<int32_t>(c.enc_d_model), static_cast<int32_t>(c.enc_n_heads),
               static_cast<int32_t>(c.enc_d_model / c.enc_n_heads), static_cast<int32_t>(c.enc_conv_kernel), 0};
  fc_prepare_options opts;
  opts.fold_batch_norm = false;
  // The rewrites come after the checks because they work from the tensor shapes and dims. The
  // subsampler follows the layers and adds to the same c.prepared.
  fc_prepare_weights(c.layers, dims, c.backend, "lfm2_audio", c.prepared, opts);
  fc_prepare_subsampler(c.pre, c.layers, c.prepared);

  if (!core_hybrid_lm::init_state(c.state, c.lm, c.backend, kLfm2AudioCapacity, kLaTag)) return false;
  lfm2_audio_reset(&c);
  c.graph_meta.assign(16u << 20, 0);
  // The graph size of 65536 is the one la_runner passes along with this arena; raising it there
  // without raising it here would leave the arena too small.
  c.lm_meta.assign(ggml_tensor_overhead() * 2048 + ggml_graph_overhead_custom(65536, false), 0);
  return true;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

lfm2_audio_context_params lfm2_audio_context_default_params(void) {
  return orvikasr::core_audio_llm::default_params<lfm2_audio_context_params>();
}

lfm2_audio_context* lfm2_audio_init_from_file(const char* path, lfm2_audio_context_params params) {
  using namespace orvikasr;
  // The lambda captures nothing, which is what lets the unary plus turn it into the plain function
  // pointer handed to open.
  const auto init = [](const char* p, lfm2_audio_context_params prm) -> lfm2_audio_context* {
    return core_audio_llm::open_or_null(p, kLaTag, [&]() -> lfm2_audio_context* {
      auto c = std::make_unique<lfm2_audio_context>();
      c->params = prm;
      // The effective thread count is kept beside params, which retains the caller's raw value: 0
      // or -1 gives 4 here.
      c->n_threads = prm.n_threads < 1 ? 4 : prm.n_threads;
      c->verbosity = prm.verbosity;
      // Ownership leaves the unique_ptr on success alone; otherwise the partly loaded context is
      // destroyed on return.
      return la_load(*c, p) ? c.release() : nullptr;
    });
  };
  return core_audio_llm::open<lfm2_audio_context>(path, params, +init, kLaTag, true);
}

// Deleting null does nothing. The release order comes from the member order in lfm2_audio_context,
// so moving a member there changes what is freed first.
void lfm2_audio_free(lfm2_audio_context* ctx) { delete ctx; }

}  // extern "C"
