// Parakeet model file: hyperparameters, vocabulary, weights, the checks that
// keep every graph inside its tensors, the weight preparation and the
// decoder choice.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "core/blocks/fastconformer_model.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "families/parakeet/parakeet_impl.h"
#include "gguf.h"

namespace orvikasr {
namespace {

constexpr const char* kParakeetTag = "parakeet";

// Looks for UTF-8 lead bytes. 0xE4 to 0xE9 start U+4000 to U+9FFF, mostly Chinese characters, and
// 0xE3 followed by 0x81 to 0x83 gives U+3040 to U+30FF, the kana. Chinese text matches as well.
// Continuation bytes stay below 0xC0, so scanning byte by byte cannot mistake one for a lead.
bool pk_is_japanese_piece(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xE4 && c <= 0xE9) return true;
    if (c == 0xE3 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n == 0x81 || n == 0x82 || n == 0x83) return true;
    }
  }
  return false;
}

bool pk_special(const std::string& s) { return !s.empty() && s.front() == '<' && s.back() == '>'; }

// The checks of everything the graphs and host loops index with file values.
bool pk_check_model(parakeet_context& c) {
  const int64_t d = c.d_model;
  if (!fc_check_encoder(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels), c.layers,
                        fc_encoder_dims(c, c.ff_dim), kParakeetTag)) {
    return false;
  }
  fc_transducer_dims heads;
  heads.d_model = d;
  heads.pred_hidden = c.pred_hidden;
  heads.joint_hidden = c.joint_hidden;
  // The joint output must hold every label up to and including the blank, plus one slot per
  // duration: blank 1024 with 5 durations needs at least 1030 outputs. The embedding is indexed by
  // label alone and needs 1025 rows.
  heads.min_out = static_cast<int64_t>(c.blank_id) + 1 + c.n_tdt_durations;
  heads.embed_min_rows = static_cast<int64_t>(c.blank_id) + 1;
  if (fc_check_transducer(c.pred_w, c.joint_w, heads, kParakeetTag) == 0) return false;
  if (c.has_ctc) {
    // The matrix has to pass before its ne[1] is read, as that size then limits both the CTC
    // vocabulary and the bias length.
    if (!fc_check_matrix(c.ctc_w, d, 1, 0, kParakeetTag)) return false;
    if (!core_gguf::check_range(kParakeetTag, "parakeet.ctc_vocab_size", c.ctc_vocab_size, 1,
                                static_cast<uint64_t>(c.ctc_w->ne[1])) ||
        !fc_check_vector(c.ctc_b, c.ctc_w->ne[1], kParakeetTag)) {
      return false;
    }
  }
  return fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kParakeetTag);
}

// One table serves both reading and checking, so a key added here is read by pk_load and tested by
// pk_check_keys. It is built on first use and shared afterwards.
const std::vector<core_keys::Key<parakeet_context>>& pk_keys() {
  using C = parakeet_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("parakeet.");
    k.push_back({"parakeet.xscaling", &C::xscaling});
    k.push_back({"parakeet.pred_hidden", &C::pred_hidden, ints<C>(1, 16384)});
    k.push_back({"parakeet.pred_layers", &C::pred_layers, ints<C>(1, 2)});
    k.push_back({"parakeet.joint_hidden", &C::joint_hidden, ints<C>(1, 16384)});
    k.push_back({"parakeet.vocab_size", &C::vocab_size});
    k.push_back({"parakeet.blank_id", &C::blank_id, ints<C>(0, 1u << 20)});
    // Zero is a valid value and selects the RNNT decoders instead of TDT.
    k.push_back({"parakeet.n_tdt_durations", &C::n_tdt_durations, ints<C>(0, 5)});
    k.push_back({"parakeet.frame_dur_cs", &C::frame_dur_cs, ints<C>(1, 10000)});
    k.push_back({"parakeet.att_context_left", &C::att_context_left});
    k.push_back({"parakeet.att_context_right", &C::att_context_right});
    k.push_back({"parakeet.global_tokens", &C::global_tokens, ints<C>(0, 1u << 20)});
    return k;
  }();
  return kKeys;
}

// Runs on header values alone, before weights are loaded: n_fft must be a power of two, the
// convolution kernel odd, and the table's ranges must hold.
bool pk_check_keys(const parakeet_context& c) {
  return fc_check_pow2(kParakeetTag, "parakeet.n_fft", c.n_fft) && core_keys::check(pk_keys(), c, kParakeetTag) &&
         fc_check_odd(kParakeetTag, "parakeet.conv_kernel", c.conv_kernel);
}

// Works in an order that later steps rely on: backends, header values and their checks, weights,
// binding, shape checks, then weight preparation. Returning false at any point refuses the model.
bool pk_load(parakeet_context& c, const char* path) {
  if (!fc_open_backends(c.params.use_gpu, c.n_threads, false, c.backend_own, c.cpu_backend_own, c.backend,
                        c.cpu_backend)) {
    return false;
  }

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, pk_keys(), c);
  // Read after the file's keys so that it overrides them. Both numbers are required, as in
  // "70,10"; with just one, the file's values stand.
  if (const char* v = orvikasr_env::value("ORVIKASR_PARAKEET_ATT_CONTEXT")) {
    int l = 0, r = 0;
    if (std::sscanf(v, "%d,%d", &l, &r) == 2) {
      c.att_context_left = l;
      c.att_context_right = r;
    }
  }
  c.has_ctc = core_gguf::kv_bool(g, "parakeet.has_ctc", false);
  // At most the CTC head's rows, checked once the head is bound.
  if (c.has_ctc && !core_gguf::kv_ranged(g, "parakeet.ctc_vocab_size", 1, 1 << 24, c.ctc_vocab_size, kParakeetTag)) {
    return false;
  }
  std::vector<std::string> pieces = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  if (!pieces.empty()) {
    c.vocab = std::move(pieces);
    // The position in the list is the token id. If a piece occurs twice, the later id replaces the
    // earlier one in the lookup.
    for (size_t i = 0; i < c.vocab.size(); ++i) c.piece_ids[c.vocab[i]] = static_cast<int32_t>(i);
  }
  // Frees the header, so g must not be used below this point.
  meta.reset();
  if (!pk_check_keys(c)) return false;

  if (!fc_load_weights(path, c.backend, kParakeetTag, c.weights)) return false;
  const auto& T = c.weights.tensors;
  // Refuses the file when both the embedding and the first LSTM tensor are absent. If just one is
  // missing, the binder below reports it.
  if (core_gguf::try_get(T, "decoder.embed.weight") == nullptr &&
      core_gguf::try_get(T, "decoder.lstm.0.w_ih") == nullptr) {
    std::fprintf(stderr,
                 "parakeet: this GGUF has no RNN-T decoder/joint tensors — it is a pure CTC\n"
                 "parakeet: model (EncDecCTCModelBPE), not a transducer, so it cannot run on the\n"
                 "parakeet: parakeet (transducer) backend. Run it with the CTC backend instead:\n"
                 "parakeet: drop '--backend parakeet' to auto-detect, or pass '--backend fastconformer-ctc'.\n"
                 "parakeet: (If you converted it yourself, use\n"
                 "parakeet:  models/convert-stt-fastconformer-ctc-to-gguf, not convert-parakeet-to-gguf.)\n");
    return false;
  }

  // Bind; every missing required tensor is listed before the load is refused.
  fc_binder b{T, kParakeetTag};
  if (!b.encoder(false, c.fb, c.window, c.pre, c.n_layers, fc_default_roles(), c.layers, c.n_mels, c.n_fft))
    return false;
  b.transducer(c.pred_layers, c.pred_w, c.joint_w);
  if (!b.complete()) return false;
  // An incomplete CTC head is not fatal. The flag and both pointers are cleared together, so the
  // later checks and the decode dispatch treat the model as having no such head.
  if (c.has_ctc) {
    c.ctc_w = core_gguf::try_get(T, "ctc.weight");
    c.ctc_b = core_gguf::try_get(T, "ctc.bias");
    if (c.ctc_w != nullptr && c.ctc_b != nullptr) {
      std::fprintf(stderr, "parakeet: CTC head loaded (vocab=%u)\n", c.ctc_vocab_size);
    } else {
      std::fprintf(stderr, "parakeet: has_ctc=true but ctc tensors missing — falling back to TDT\n");
      c.has_ctc = false;
      c.ctc_w = c.ctc_b = nullptr;
    }
  }
  // Needs the bound tensors for their shapes, and must come before the weights are prepared for
  // the graphs.
  if (!pk_check_model(c)) return false;
  std::fprintf(stderr, "parakeet: vocab=%u  d_model=%u  n_layers=%u  n_heads=%u  ff=%u  pred=%u  joint=%u\n",
               c.vocab_size, c.d_model, c.n_layers, c.n_heads, c.ff_dim, c.pred_hidden, c.joint_hidden);
  const ggml_tensor* jo = c.joint_w.out_w;
  // This only warns, and loading goes on. It looks at the joint output weight alone and accepts
  // Q8_0 and unquantised types.
  if (parakeet_vocab_is_japanese(&c) && ggml_is_quantized(jo->type) && jo->type != GGML_TYPE_Q8_0) {
    std::fprintf(stderr,
                 "parakeet: WARNING: JA model with %s weights — TDT decode degrades to repetition loops at this "
                 "quantisation. Use %sthe q8_0/F16 file for reliable TDT output.\n",
                 ggml_type_name(jo->type), c.has_ctc ? "--parakeet-decoder ctc (clean at q4) or " : "");
  }
  fc_prepare_weights(c.layers, fc_encoder_dims(c, c.ff_dim), c.backend, kParakeetTag, c.prepared);
  fc_prepare_subsampler(c.pre, c.layers, c.prepared);
  // A predictor with a single layer next to a complete CTC head switches the default to CTC. This
  // has to follow the fallback above, which may have cleared has_ctc.
  if (c.pred_layers < 2 && c.has_ctc) {
    c.use_ctc = true;
    std::fprintf(stderr, "parakeet: single-LSTM predictor + CTC head detected → defaulting to CTC decode\n");
  }
  return true;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

parakeet_context_params parakeet_context_default_params(void) {
  parakeet_context_params p{};
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and that 0 is passed on.
  // Otherwise at most 4 threads are used, so 16 cores give 4 and 2 give 2.
  p.n_threads = hw == 0 ? 0 : static_cast<int32_t>(std::min(hw, 4u));
  p.flash_attn = false;
  p.verbosity = 1;
  p.use_gpu = true;
  return p;
}

// The shared initialiser is handed pk_load as the loader and the encoder warm-up as a further
// step.
parakeet_context* parakeet_init_from_file(const char* path, parakeet_context_params params) {
  return orvikasr::fc_init_from_file<parakeet_context>(path, params, "parakeet", "failed to load", orvikasr::pk_load,
                                                       orvikasr::parakeet_warm_encoder);
}

// Null is fine here, since deleting a null pointer does nothing.
void parakeet_free(parakeet_context* ctx) { delete ctx; }

// Overwrites what the file or the environment variable set at load time; the values are not
// checked here.
void parakeet_set_att_context(parakeet_context* ctx, int left, int right) {
  if (ctx == nullptr) return;
  ctx->att_context_left = left;
  ctx->att_context_right = right;
}

// Reports 1 when more than half of the ordinary pieces look Japanese; empty and <...> pieces are
// not counted. With 10 pieces, 6 matches are enough and 5 are not. The answer selects the shorter
// default chunk for streaming and the quantisation warning at load. Each call scans the whole
// vocabulary.
int parakeet_vocab_is_japanese(const parakeet_context* ctx) {
  if (ctx == nullptr) return 0;
  int64_t n = 0, j = 0;
  for (const std::string& p : ctx->vocab) {
    if (p.empty() || orvikasr::pk_special(p)) continue;
    ++n;
    if (orvikasr::pk_is_japanese_piece(p)) ++j;
  }
  return n > 0 && n < 2 * j ? 1 : 0;
}

int parakeet_n_heads(const parakeet_context* ctx) { return ctx == nullptr ? 0 : static_cast<int>(ctx->n_heads); }

// Estimates the encoder's output length without running it, rounding down at both divisions:
// 480000 samples with hop 160 and subsampling 8 give 375. The stand-by values for zero fields
// prevent a division by zero. The route choice feeds the result into its memory estimate.
int parakeet_est_enc_frames(const parakeet_context* ctx, int n_samples) {
  if (ctx == nullptr || n_samples <= 0) return 0;
  const int hop = ctx->hop_length == 0 ? 160 : static_cast<int>(ctx->hop_length);
  const int sub = ctx->subsampling_factor == 0 ? 8 : static_cast<int>(ctx->subsampling_factor);
  return n_samples / hop / sub;
}

// Tells the long-form code whether decoding would share the backend with the encoder, in which
// case the two must not run on separate threads.
int parakeet_decode_uses_backend(const parakeet_context* ctx) {
  if (ctx == nullptr) return 0;
  return orvikasr::parakeet_step_graphs_wanted(ctx) ? 1 : 0;
}

}  // extern "C"
