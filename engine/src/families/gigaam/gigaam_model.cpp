// GigaAM model file: hyperparameters, head and tokenizer kinds, vocabulary,
// weights, the checks that keep every graph inside its tensors and the
// pointwise repack.
#include <cstdio>
#include <memory>
#include <new>

#include "core/blocks/fastconformer_model.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/context_params.h"
#include "families/gigaam/gigaam_impl.h"
#include "gguf.h"

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

// Turns a model file into a context that is ready to run. Keys are read and checked first, because
// they size the layer list and give the shapes that tensors must have. Weights are then loaded,
// bound by name and compared with those shapes, and only a model that passes has its projections
// and stem repacked. The first failing stage makes the load return false.
constexpr const char* kGmTag = "gigaam";

// Every layer tensor is required; no relative-position or batch-norm
// tensors; the convolution's layer norm follows the depthwise convolution.
const std::vector<fc_role>& gm_roles() {
  static const std::vector<fc_role> kRoles = [] {
    std::vector<fc_role> r;
    for (const fc_role& x : fc_default_roles()) {
      const std::string s = x.suffix;
      // rfind with position 0 matches only at the start, so this is a prefix test:
      // "conv.bn.weight" is dropped, "conv.ln.weight" would not be.
      if (s.rfind("conv.bn.", 0) == 0 || s.rfind("attn.pos", 0) == 0) continue;
      r.push_back({x.member, x.suffix, true});
    }
    r.push_back({&fc_layer::conv_norm_weight, "conv.ln.weight", true});
    r.push_back({&fc_layer::conv_norm_bias, "conv.ln.bias", true});
    return r;
  }();
  return kRoles;
}

// A 1-D convolution kernel [K, in, out].
bool gm_kernel(const ggml_tensor* t, int64_t K, int64_t in, int64_t out) {
  if (!core_gguf::check_tensor_type(t, TensorUse::kConvKernel, kGmTag)) return false;
  // ggml lists the fastest dimension first, so taps come before channels. With the default sizes
  // the first kernel must be 5, 64, 768, 1 and the second 5, 768, 768, 1.
  if (t->ne[0] != K || t->ne[1] != in || t->ne[2] != out || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: tensor '%s' is not a %lld-tap convolution from %lld to %lld channels\n", kGmTag,
                 ggml_get_name(t), static_cast<long long>(K), static_cast<long long>(in), static_cast<long long>(out));
    return false;
  }
  return true;
}

// One table serves both the reading in gm_load and the range checks in gm_check_keys, so a key
// added here gets both. The blank id is kept out because its default depends on another key's
// value.
const std::vector<core_keys::Key<gigaam_context>>& gm_keys() {
  using C = gigaam_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("gigaam.");
    core_keys::narrow(k, "gigaam.n_layers", ints<C>(1, 1024));
    core_keys::narrow(k, "gigaam.head_dim", ints<C>(2, 16384));
    fc_unchecked(k, "gigaam.subsampling_factor");
    k.push_back({"gigaam.subs_kernel", &C::subs_kernel, ints<C>(1, 63)});
    k.push_back({"gigaam.rope_base", &C::rope_base, core_keys::floats<C>(0.0f, false, 1e12f)});
    k.push_back({"gigaam.num_classes", &C::num_classes, ints<C>(1, 1u << 20)});
    k.push_back({"gigaam.vocab_size", &C::vocab_size});
    k.push_back({"gigaam.frame_dur_cs", &C::frame_dur_cs, ints<C>(1, 10000)});
    k.push_back({"gigaam.pred_hidden", &C::pred_hidden, ints<C>(1, 16384)});
    k.push_back({"gigaam.joint_hidden", &C::joint_hidden, ints<C>(1, 16384)});
    return k;
  }();
  return kKeys;
}

// Holds the parity rules that a range cannot express. Rotary positions turn values in pairs, so a
// head of 48 values makes 24 pairs and an odd size would leave one over. The comma expression
// prints its message and then yields false.
bool gm_check_keys(const gigaam_context& c) {
  return core_keys::check(gm_keys(), c, kGmTag) && fc_check_odd(kGmTag, "gigaam.subs_kernel", c.subs_kernel) &&
         fc_check_odd(kGmTag, "gigaam.conv_kernel", c.conv_kernel) &&
         ((c.head_dim % 2) == 0 ||
          (std::fprintf(stderr, "%s: gigaam.head_dim %u is not even\n", kGmTag, c.head_dim), false));
}

// Needs every tensor bound, since it reads their shapes directly. It also sets n_out from the head
// itself, and the blank id is held to that width and not to num_classes.
bool gm_check_model(gigaam_context& c) {
  const int64_t d = c.d_model, K = c.subs_kernel;
  if (!fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kGmTag)) return false;
  if (!gm_kernel(c.conv0_w, K, c.n_mels, d) || !fc_check_vector(c.conv0_b, d, kGmTag) ||
      !gm_kernel(c.conv2_w, K, d, d) || !fc_check_vector(c.conv2_b, d, kGmTag)) {
    return false;
  }
  const fc_dims dims = fc_encoder_dims(c, c.ff_dim);
  for (uint32_t i = 0; i < c.layers.size(); ++i) {
    if (!fc_check_layer(c.layers[i], i, dims, kGmTag)) return false;
  }
  if (c.is_rnnt) {
    // The prediction network runs on the host.
    fc_transducer_dims heads;
    heads.d_model = d;
    heads.pred_hidden = c.pred_hidden;
    heads.joint_hidden = c.joint_hidden;
    heads.embed_use = TensorUse::kHostFloats;
    heads.lstm_use = TensorUse::kHostFloats;
    c.n_out = static_cast<int32_t>(fc_check_transducer(c.pred_w, c.joint_w, heads, kGmTag));
    // Zero outputs is the failure value here, so n_out - 1 below is never taken from it.
    if (c.n_out == 0) return false;
  } else {
    // The bias is checked with no expected length (-1). Its own element count becomes n_out, which
    // the weight must then match.
    if (!fc_check_vector(c.ctc_b, -1, kGmTag)) return false;
    c.n_out = static_cast<int32_t>(ggml_nelements(c.ctc_b));
    const ggml_tensor* w = c.ctc_w;
    // A one-tap kernel of 1, 768, 1025 holds the same values in the same order as a 768 by 1025
    // matrix, so either layout is accepted.
    const bool conv_form = w->ne[0] == 1 && w->ne[1] == d && w->ne[2] == c.n_out && w->ne[3] == 1;
    const bool matrix_form = w->ne[0] == d && w->ne[1] == c.n_out && w->ne[2] == 1 && w->ne[3] == 1;
    if (!core_gguf::check_tensor_type(w, TensorUse::kHostFloats, kGmTag)) return false;
    if (!conv_form && !matrix_form) {
      std::fprintf(stderr, "%s: tensor 'head.ctc.weight' is not %lld outputs of %lld values\n", kGmTag,
                   static_cast<long long>(c.n_out), static_cast<long long>(d));
      return false;
    }
  }
  if (!core_gguf::check_range(kGmTag, "gigaam.blank_id", c.blank_id, 0, static_cast<uint64_t>(c.n_out - 1))) {
    return false;
  }
  return true;
}

// The subsampler's two convolutions over time on 8-bit products, as the
// layers' own products are where their matrices are Q8_0: each kernel [K,
// C_in, C_out] packed as the convolution [K, 1, C_in, C_out] of a
// channel-fastest image of one band (its values rounded to Q8_0 once). A
// model stored in F32 or F16 keeps its stem in F32.
void gm_prepare_stem(gigaam_context& c) {
  // Cleared first, so that an early return or a failed pack leaves no packs behind.
  c.prepared.stem_packs.reset();
  // The first layer's first feed-forward matrix decides for the whole stem.
  if (c.layers.empty() || c.layers[0].ff1_l1_w == nullptr || c.layers[0].ff1_l1_w->type != GGML_TYPE_Q8_0) return;
  auto packs = std::make_unique<core_gemm_q8::Packs>();
  bool both = true;
  for (const ggml_tensor* w : {c.conv0_w, c.conv2_w}) {
    // Copies only the tensor header, so the data stays shared and the file's tensor keeps its
    // shape. For an F16 kernel of 5, 64, 768 the copy becomes 5, 1, 64, 768 with strides nb[1] =
    // nb[2] = 10 bytes and nb[3] = 640.
    ggml_tensor kernel = *w;  // the same values, one band high
    kernel.ne[1] = 1;
    kernel.ne[2] = w->ne[1];
    kernel.ne[3] = w->ne[2];
    kernel.nb[2] = kernel.nb[1];
    kernel.nb[3] = kernel.nb[2] * kernel.ne[2];
    both = packs->add_conv(&kernel) && both;
  }
  // Both kernels or neither: one packed convolution alone is discarded.
  if (both) c.prepared.stem_packs = std::move(packs);
}

bool gm_load(gigaam_context& c, const char* path) {
  if (!fc_open_backends(c.params.use_gpu, c.n_threads, false, c.backend_own, c.cpu_backend_own, c.backend,
                        c.cpu_backend)) {
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "gigaam: backend = %s\n", ggml_backend_name(c.backend));
  c.graph_meta.assign(16u << 20, 0);

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, gm_keys(), c);
  // The default blank is the last class, 1024 of 1025. This must follow the key reading, which may
  // change num_classes, and precede the lookup, which may override it.
  c.blank_id = c.num_classes - 1;
  // Below the head's width, checked once the head is bound.
  if (!core_gguf::kv_ranged(g, "gigaam.blank_id", 0, (1 << 20) - 1, c.blank_id, kGmTag)) return false;
  // A missing key means the transducer, and any other string selects CTC, whose two head tensors
  // then become required.
  c.is_rnnt = core_gguf::kv_str(g, "gigaam.head_type", "rnnt") == "rnnt";
  c.is_spm = core_gguf::kv_str(g, "gigaam.tokenizer_type", "spm") == "spm";
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // g points into this metadata, so no key can be read after this line; the vocabulary has already
  // been copied out.
  meta.reset();
  // Must come before the layer list is resized, as it limits n_layers to 1024.
  if (!gm_check_keys(c)) return false;

  if (!fc_load_weights(path, c.backend, kGmTag, c.weights)) return false;
  const auto& T = c.weights.tensors;
  // Binding carries on past an absent tensor and the binder keeps the record. The pointers may be
  // dereferenced only after b.complete() has succeeded.
  fc_binder b{T, kGmTag};
  ggml_tensor* fb = b.req("preprocessor.fb");
  ggml_tensor* win = b.req("preprocessor.window");
  c.conv0_w = b.req("encoder.pre.conv.0.weight");
  c.conv0_b = b.req("encoder.pre.conv.0.bias");
  c.conv2_w = b.req("encoder.pre.conv.2.weight");
  c.conv2_b = b.req("encoder.pre.conv.2.bias");
  c.layers.resize(c.n_layers);
  for (uint32_t i = 0; i < c.n_layers; ++i) {
    fc_bind_layer(T, "encoder.layers.%u.%s", i, gm_roles(), c.layers[i], b.missing);
  }
  if (c.is_rnnt) {
    // One LSTM layer.
    b.transducer(1, c.pred_w, c.joint_w);
  } else {
    c.ctc_w = b.req("head.ctc.weight");
    c.ctc_b = b.req("head.ctc.bias");
  }
  if (!b.complete()) return false;
  // The types are checked before tensor_floats reads the data as floats.
  for (ggml_tensor* t : {fb, win}) {
    if (!core_gguf::check_tensor_type(t, TensorUse::kHostFloats, kGmTag)) return false;
  }
  // One row of n_fft / 2 + 1 frequencies per mel band.
  if (!core_gguf::check_tensor_shape(fb, {static_cast<int64_t>(c.n_fft / 2 + 1), static_cast<int64_t>(c.n_mels)},
                                     kGmTag)) {
    return false;
  }
  // gm_check_model tests these host copies, so they must be filled before it runs.
  c.fb = core_host_weights::tensor_floats(fb);
  c.window = core_host_weights::tensor_floats(win);
  if (!gm_check_model(c)) return false;
  std::fprintf(stderr, "gigaam: d_model=%u layers=%u heads=%u ff=%u head=%s tokenizer=%s classes=%u vocab=%zu\n",
               c.d_model, c.n_layers, c.n_heads, c.ff_dim, c.is_rnnt ? "rnnt" : "ctc", c.is_spm ? "spm" : "charwise",
               c.num_classes, c.vocab.size());
  fc_prepare_options opts;
  // The roles bind no batch-norm tensors, so there is nothing to fold.
  opts.fold_batch_norm = false;
  // The rotary form's values see the unrotated input.
  opts.fused = c.rope_base > 0.0f ? fc_fused_projections::kQueriesKeys : fc_fused_projections::kNone;
  fc_prepare_weights(c.layers, fc_encoder_dims(c, c.ff_dim), c.backend, kGmTag, c.prepared, opts);
  gm_prepare_stem(c);
  return true;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

gigaam_context_params gigaam_context_default_params(void) {
  return orvikasr::core_params::context_defaults<gigaam_context_params>(false, false);
}

gigaam_context* gigaam_init_from_file(const char* path, gigaam_context_params params) {
  // Loading comes before warming, which builds its encoding from the bound layers.
  return orvikasr::fc_init_from_file<gigaam_context>(path, params, "gigaam", "failed to load model from",
                                                     orvikasr::gm_load, orvikasr::gigaam_warm_encoder);
}

// Deleting null does nothing. Teardown rests on the order of the members in gigaam_context, so
// moving a field there changes what is released first.
void gigaam_free(gigaam_context* ctx) { delete ctx; }

void gigaam_set_max_symbols(gigaam_context* ctx, int32_t n) {
  if (ctx == nullptr) return;
  ctx->max_symbols = n <= 0 ? 10 : n;
}

}  // extern "C"
