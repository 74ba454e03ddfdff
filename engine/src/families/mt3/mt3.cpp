// MT3 loader: architecture and variant refusals, the event codec, one or
// two backends, the tensors, the scheduler and the spectrogram front end.
#include "families/mt3/mt3.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>

#include "core/files/gguf_arrays.h"
#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "families/mt3/mt3_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::mt3 {

namespace {

// Loads an MT3 GGUF file into an mt3_context and builds the tables its spectrogram front end
// needs. load works in a fixed order: metadata checks, backends, weights, tensor bindings,
// scheduler, front-end tables, then environment overrides. Each step relies on the ones before it,
// for example the transform plan on the power-of-two check. build_codec, make_fft_plan,
// make_mel_bank and fft work only on their arguments, so they can be used without a context.
// mt3_init_from_file passes load and mt3_free to the shared opening routine.
constexpr int32_t kNodeBudget = 2048;

// The position of a suffix is the index of its tensor in EncoderLayer::t, so reordering this list
// changes what every t[k] means. The count of 9 has to match that array and the binding loop.
constexpr const char* kEncSuffix[9] = {"attn_rms.weight", "attn_q.weight",   "attn_k.weight",
                                       "attn_v.weight",   "attn_o.weight",   "ffn_rms.weight",
                                       "ffn_gate.weight", "ffn_up.weight",   "ffn_down.weight"};
// Same rule for DecoderLayer::t: 0 to 4 are self-attention, 5 to 9 cross-attention and 10 to 13
// the feed-forward part. Indices differ from the encoder's, so ffn_rms is 10 here but 5 there.
constexpr const char* kDecSuffix[14] = {"attn_rms.weight",  "attn_q.weight",  "attn_k.weight",   "attn_v.weight",
                                        "attn_o.weight",    "cross_rms.weight", "cross_q.weight", "cross_k.weight",
                                        "cross_v.weight",   "cross_o.weight", "ffn_rms.weight",  "ffn_gate.weight",
                                        "ffn_up.weight",    "ffn_down.weight"};

// A power of two has one bit set, which n & (n - 1) clears: 2048 & 2047 is 0, while 1536 & 1535
// leaves 1024. The n >= 2 test is needed because 0 and 1 would pass the bit test as well.
bool is_pow2(uint32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

// Hertz to mel with the natural-log form of the HTK scale: 0 Hz maps to 0 and 1000 Hz to about
// 1000. The bank's bins and edges must both go through it to be comparable.
double mel_of(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// A required tensor, looked up by name and checked for the element types
// its use takes; null after the line naming it.
ggml_tensor* bind_tensor(const mt3_context& c, const std::string& name, core_gguf::TensorUse use) {
  ggml_tensor* t = core_gguf::try_get(c.frame.weights.tensors, name.c_str());
  if (t == nullptr) {
    std::fprintf(stderr, "mt3: required tensor '%s' not found\n", name.c_str());
    return nullptr;
  }
  // A wrong element type also yields null, so callers have a single condition to test for both
  // failures.
  return core_gguf::check_tensor_type(t, use, "mt3") ? t : nullptr;
}

// What each layer tensor's graph does with it: the norms are multiplied in
// element by element, everything else is a matrix product.
core_gguf::TensorUse use_of(const char* suffix) {
  return std::strstr(suffix, "_rms.") != nullptr ? core_gguf::TensorUse::kElementwise : core_gguf::TensorUse::kMatrix;
}

// Steps that only read the metadata: false after the refusal's line.
bool read_metadata(mt3_context& c, const char* path) {
  gguf_context_ptr g = core_gguf::open_metadata(path);
  if (!g) return false;
  const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
  if (arch != "mt3") {
    std::fprintf(stderr, "mt3: '%s' has architecture '%s', expected 'mt3'\n", path, arch.c_str());
    return false;
  }
  Hparams& h = c.hp;
  if (!core_frame::read_keys(g.get(), key_table(), h, "mt3")) return false;
  // The Hparams default does not satisfy this test, so the metadata has to state the sinusoidal
  // form explicitly.
  if (h.pos_embed != "sinusoidal") {
    std::fprintf(stderr,
                 "mt3: mt3.pos_embed = '%s' but this runtime implements only the fixed sinusoidal (FixedEmbed) path. "
                 "Refusing to load.\n",
                 h.pos_embed.c_str());
    return false;
  }
  // Hparams starts this flag at 1, so a model passes only when its metadata sets it to 0.
  if (h.use_relative_attention_bias != 0) {
    std::fprintf(stderr,
                 "mt3: mt3.use_relative_attention_bias = %d. This runtime has no relative-attention-bias path; a "
                 "silent fallback would be wrong at every position > 0. Refusing to load.\n",
                 static_cast<int>(h.use_relative_attention_bias));
    return false;
  }
  // Written as a negated comparison so that NaN is refused too; the default of 0 fails it as well.
  if (!(h.attn_logit_scale > 0.0f)) {
    std::fprintf(stderr, "mt3: mt3.attn_logit_scale missing or non-positive (%g); refusing to guess.\n",
                 static_cast<double>(h.attn_logit_scale));
    return false;
  }
  // The front end's transform is radix-2: another size would be silently wrong.
  if (!is_pow2(h.n_fft)) {
    std::fprintf(stderr, "mt3: mt3.spectrogram.n_fft = %u is not a power of two; refusing to load.\n", h.n_fft);
    return false;
  }
  // The front end's tables are sized by the keys alone: the file's data must justify them.
  const uint64_t data_bytes = core_frame::tensor_data_bytes(g.get());
  if (!core_frame::justified("mt3",
                             "mt3.spectrogram.n_fft = " + std::to_string(h.n_fft) +
                                 " with mt3.spectrogram.num_mel_bins = " + std::to_string(h.num_mel_bins),
                             front_end_bytes(h), data_bytes)) {
    return false;
  }
  const std::vector<std::string> names = core_gguf::kv_str_array(g.get(), "mt3.codec.event_types");
  std::vector<int32_t> lo, hi;
  if (!core_gguf_arrays::read_i32_array(g.get(), "mt3.codec.event_min_values", "mt3", lo) ||
      !core_gguf_arrays::read_i32_array(g.get(), "mt3.codec.event_max_values", "mt3", hi)) {
    return false;
  }
  // An absent key must not supply bounds. Emptying both lists when either key is missing makes
  // build_codec refuse them through its length check, with the message that names all three
  // arrays.
  if (gguf_find_key(g.get(), "mt3.codec.event_min_values") < 0 ||
      gguf_find_key(g.get(), "mt3.codec.event_max_values") < 0) {
    lo.clear();
    hi.clear();
  }
  if (!build_codec(names, lo, hi, c.codec, c.n_classes)) return false;
  // Seeded with the computed sum, so the comparison below passes when no metadata value replaces
  // it. A value that is present has to agree with the ranges, since token ids are laid out from
  // them.
  int64_t meta = c.n_classes;
  if (!core_gguf::kv_ranged(g.get(), "mt3.codec.num_classes", 1, INT32_MAX, meta, "mt3")) return false;
  if (meta != c.n_classes) {
    std::fprintf(stderr, "mt3: codec num_classes mismatch: metadata %d, ranges sum to %d\n", static_cast<int>(meta),
                 c.n_classes);
    return false;
  }
  return true;
}

// Fills the context step by step and returns false at the first step that fails. A partly filled
// context is then left to the caller to release. The metadata comes first so that an unsupported
// model is refused before any backend is opened or weights are read.
bool load(mt3_context& c, const char* path) {
  if (!read_metadata(c, path)) return false;
  const Hparams& h = c.hp;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "mt3: d=%d d_kv=%d enc=%dL dec=%dL heads=%d ff=%d vocab=%d pos=%s scale=%.3f\n",
                 static_cast<int>(h.d_model), static_cast<int>(h.d_kv), static_cast<int>(h.n_enc_layers),
                 static_cast<int>(h.n_dec_layers), static_cast<int>(h.n_heads), static_cast<int>(h.d_ff),
                 static_cast<int>(h.vocab_size), h.pos_embed.c_str(), static_cast<double>(h.attn_logit_scale));
    // The cast makes the product a double, so hop times length cannot wrap in 32 bits. The
    // defaults give 128 * 256 / 16000 = 2.048 seconds.
    const double seconds = h.sample_rate > 0 ? static_cast<double>(h.hop_width) * h.inputs_length / h.sample_rate : 0.0;
    std::fprintf(stderr, "mt3: mel %d bins %d..%.0f Hz n_fft=%d hop=%d, %d-frame segments (%.3f s), codec %d classes\n",
                 static_cast<int>(h.num_mel_bins), static_cast<int>(h.mel_lo_hz), static_cast<double>(h.mel_hi_hz),
                 static_cast<int>(h.n_fft), static_cast<int>(h.hop_width), static_cast<int>(h.inputs_length), seconds,
                 c.n_classes);
  }

  // When set, the variable overrides the caller in both directions: 0 turns the GPU off even if
  // params.use_gpu is true, and 1 turns it on even if it is false.
  const char* gpu_switch = orvikasr_env::get("ORVIKASR_MT3_GPU", nullptr);
  const bool want_gpu = gpu_switch != nullptr ? orvikasr_env::leading_int(gpu_switch) != 0 : c.params.use_gpu;
  core_frame::FrameSetup setup;
  setup.tag = "mt3";
  setup.node_budget = kNodeBudget;
  setup.main_policy = core_frame::is_cpu_name;  // a CPU device offered as the GPU stays unused
  if (!c.frame.open_backends(setup, c.params.n_threads, want_gpu)) return false;
  if (c.params.verbosity > 0 && c.frame.gpu) {
    std::fprintf(stderr, "mt3: GPU backend enabled (%s)\n", ggml_backend_name(c.frame.main));
  }
  // The weights stay owned by the frame. The tensor pointers bound below are borrowed from its
  // name map and are valid only as long as the frame is.
  if (!c.frame.load(setup, path)) return false;

  // The metadata has already declared that there is no relative bias, so a tensor of that kind
  // means the two disagree. Running without it would give wrong attention, so the names are
  // searched before anything is bound.
  for (const auto& [name, t] : c.frame.weights.tensors) {
    if (name.find("rel_bias") != std::string::npos || name.find("attn_rel_b") != std::string::npos) {
      std::fprintf(stderr,
                   "mt3: tensor '%s' present but mt3.use_relative_attention_bias = 0. The model and the metadata "
                   "disagree; refusing to load.\n",
                   name.c_str());
      return false;
    }
  }
  using core_gguf::TensorUse;
  // All six lookups run before their results are tested, so one failed load reports every one of
  // them that is missing or has the wrong type.
  c.pos_embd = bind_tensor(c, "pos_embd.weight", TensorUse::kHostFloats);
  c.token_embd = bind_tensor(c, "token_embd.weight", TensorUse::kMatrix);
  c.lm_head = bind_tensor(c, "lm_head.weight", TensorUse::kMatrix);
  c.inp_proj = bind_tensor(c, "enc.inp_proj.weight", TensorUse::kMatrix);
  c.enc_final_rms = bind_tensor(c, "enc.final_rms.weight", TensorUse::kElementwise);
  c.dec_final_rms = bind_tensor(c, "dec.final_rms.weight", TensorUse::kElementwise);
  if (!c.pos_embd || !c.token_embd || !c.lm_head || !c.inp_proj || !c.enc_final_rms || !c.dec_final_rms) return false;
  // The input projection takes one spectrogram frame: the mel bins the
  // front end is sized by are the file's own.
  if (!core_gguf::check_tensor_shape(c.inp_proj, {h.num_mel_bins, h.d_model}, "mt3")) return false;
  // In ggml ne[0] is the length of a row, here one position's vector, which has to match the model
  // width.
  if (c.pos_embd->ne[0] != static_cast<int64_t>(h.d_model)) {
    std::fprintf(stderr, "mt3: pos_embd.weight has ne[0]=%lld, expected d_model=%d\n",
                 static_cast<long long>(c.pos_embd->ne[0]), static_cast<int>(h.d_model));
    return false;
  }
  if (c.pos_embd->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "mt3: pos_embd.weight must be F32 (the FixedEmbed table is not quantisable)\n");
    return false;
  }
  c.enc.assign(h.n_enc_layers, EncoderLayer{});
  for (uint32_t i = 0; i < h.n_enc_layers; ++i) {
    bool ok = true;
    for (size_t k = 0; k < 9; ++k) {
      // The lookup runs before ok is consulted, so all nine tensors of a layer are tried and each
      // bad one is reported; the load stops only after the whole layer.
      c.enc[i].t[k] = bind_tensor(c, "enc.blk." + std::to_string(i) + "." + kEncSuffix[k], use_of(kEncSuffix[k]));
      ok = ok && c.enc[i].t[k] != nullptr;
    }
    if (!ok) return false;
  }
  c.dec.assign(h.n_dec_layers, DecoderLayer{});
  for (uint32_t i = 0; i < h.n_dec_layers; ++i) {
    bool ok = true;
    // Same scheme with the decoder's 14 slots, the extra five being cross-attention.
    for (size_t k = 0; k < 14; ++k) {
      c.dec[i].t[k] = bind_tensor(c, "dec.blk." + std::to_string(i) + "." + kDecSuffix[k], use_of(kDecSuffix[k]));
      ok = ok && c.dec[i].t[k] != nullptr;
    }
    if (!ok) return false;
  }
  if (!c.frame.make_scheduler(setup)) return false;

  // read_metadata has already refused sizes that are not powers of two, which the plan depends on.
  c.plan = make_fft_plan(static_cast<int32_t>(h.n_fft));
  // A real signal of n_fft points has n_fft / 2 + 1 distinct bins, 1025 for 2048. front_end_bytes
  // uses the same count, so the two have to change together.
  c.mel = make_mel_bank(static_cast<int32_t>(h.num_mel_bins), static_cast<int32_t>(h.n_fft / 2 + 1), h.sample_rate,
                        h.mel_lo_hz, h.mel_hi_hz);
  c.window.resize(h.n_fft);
  for (uint32_t j = 0; j < h.n_fft; ++j) {
    // A periodic Hann window: the divisor is n_fft, not n_fft - 1. For 2048 points it is 0 at j =
    // 0 and 1 at j = 1024, and the last point does not return to 0.
    c.window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * j / static_cast<double>(h.n_fft)));
  }

  c.diff = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_MT3_DIFF", nullptr), orvikasr_env::Rule::kStandard);
  // Applied after the caller's parameters are in place, so the variable wins. Values below 1 are
  // ignored and keep the caller's setting; 5000000000 is clamped to 2147483647 instead of wrapping
  // in the cast.
  if (const char* v = orvikasr_env::get("ORVIKASR_MT3_MAX_DECODE_STEPS", nullptr)) {
    const int64_t n = orvikasr_env::leading_int(v);
    if (n >= 1) c.params.max_decode_steps = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
  }
  // Same rule as the decode-step limit: at least 1, clamped to the int32 range, otherwise the
  // caller's value stands.
  if (const char* v = orvikasr_env::get("ORVIKASR_MT3_MAX_SEGMENTS", nullptr)) {
    const int64_t n = orvikasr_env::leading_int(v);
    if (n >= 1) c.params.max_segments = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
  }
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // Each row ties a metadata key to an Hparams member and, where given, the range it accepts. The
  // ranges also guard later arithmetic, such as the casts to int32_t in load. The three rows
  // without a range are checked in read_metadata, which has its own message for each.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"mt3.vocab_size", &H::vocab_size, range(1, 1 << 20)},
      {"mt3.d_model", &H::d_model, range(1, 16384)},
      {"mt3.d_kv", &H::d_kv, range(1, 4096)},
      {"mt3.d_ff", &H::d_ff, range(1, 65536)},
      {"mt3.n_heads", &H::n_heads, range(1, 256)},
      {"mt3.encoder.n_layers", &H::n_enc_layers, range(1, 256)},
      {"mt3.decoder.n_layers", &H::n_dec_layers, range(1, 256)},
      {"mt3.layer_norm_epsilon", &H::layer_norm_epsilon, range(0, 1)},
      {"mt3.pad_token_id", &H::pad_token_id, range(0, 1 << 20)},
      {"mt3.eos_token_id", &H::eos_token_id, range(0, 1 << 20)},
      {"mt3.decoder_start_token_id", &H::decoder_start_token_id, range(0, 1 << 20)},
      {"mt3.spectrogram.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"mt3.spectrogram.hop_width", &H::hop_width, range(1, 65536)},
      // The power-of-two rule follows the architecture checks.
      {"mt3.spectrogram.n_fft", &H::n_fft, range(0, 65536)},
      {"mt3.spectrogram.num_mel_bins", &H::num_mel_bins, range(1, 4096)},
      {"mt3.spectrogram.mel_lo_hz", &H::mel_lo_hz, range(0, 192000)},
      {"mt3.spectrogram.mel_hi_hz", &H::mel_hi_hz, range(0, 192000)},
      {"mt3.spectrogram.log_eps", &H::log_eps, range(0, 1)},
      {"mt3.inputs_length", &H::inputs_length, range(1, 65536)},
      {"mt3.targets_length", &H::targets_length, range(1, 65536)},
      {"mt3.codec.num_special_tokens", &H::num_special_tokens, range(0, 1 << 20)},
      {"mt3.codec.extra_ids", &H::extra_ids, range(0, 1 << 20)},
      {"mt3.pos_embed_max_length", &H::pos_embed_max_length, range(1, 1 << 20)},
      {"mt3.pos_embed", &H::pos_embed},
      {"mt3.use_relative_attention_bias", &H::use_relative_attention_bias},
      {"mt3.attn_logit_scale", &H::attn_logit_scale},
      {"mt3.codec.steps_per_second", &H::steps_per_second, range(1, 100000)},
      {"mt3.codec.num_velocity_bins", &H::num_velocity_bins, range(1, 1024)},
  };
  return kRows;
}

uint64_t front_end_bytes(const Hparams& h) {
  // The transform plan and the window (16 bytes a point), the bank's
  // frequency grid and its filter weights (each bin in at most two
  // filters), and the bank's per-filter records and edges.
  const uint64_t n_freqs = h.n_fft / 2 + 1;
  // The 16 bytes a point are 4 for bitrev, 8 for the two half-length double tables and 4 for the
  // window. With n_fft 2048 and 512 mel bins the sum is 32768 + 24600 + 16448 = 73816 bytes. The
  // products are 64-bit, so large keys cannot wrap to a small total.
  return 16 * uint64_t{h.n_fft} + 24 * n_freqs + 32 * (uint64_t{h.num_mel_bins} + 2);
}

// The index found is returned as the kind, so kNames has to keep the order of RangeKind. The match
// is exact and case-sensitive; an unknown name becomes kOther and is still a valid range.
int32_t range_kind(const std::string& name) {
  static const char* const kNames[6] = {"shift", "pitch", "velocity", "tie", "program", "drum"};
  for (int32_t k = 0; k < 6; ++k) {
    if (name == kNames[k]) return k;
  }
  return kOther;
}

// Lays the ranges end to end in one id space, both bounds included. With shift 0..1000 and pitch
// 0..127, shift takes ids 0 to 1000, pitch starts at first_id 1001 and n_classes is 1129. On
// failure out is left empty and n_classes 0, because the count is stored only at the end.
bool build_codec(const std::vector<std::string>& names, const std::vector<int32_t>& lo,
                 const std::vector<int32_t>& hi, std::vector<CodecRange>& out, int32_t& n_classes) {
  out.clear();
  n_classes = 0;
  if (names.empty() || names.size() != lo.size() || names.size() != hi.size()) {
    std::fprintf(stderr, "mt3: mt3.codec.event_{types,min_values,max_values} missing or inconsistent\n");
    return false;
  }
  int64_t sum = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // A range whose bounds are reversed, or whose ids overflow, has no ids.
    const int64_t size = static_cast<int64_t>(hi[i]) - lo[i] + 1;
    // size and sum are 64-bit, so even bounds at the two ends of int32 are measured without
    // overflow. The limit keeps each first_id and the total within int32_t.
    if (size < 1 || sum + size > std::numeric_limits<int32_t>::max()) {
      std::fprintf(stderr, "mt3: codec range '%s' has bounds %d..%d\n", names[i].c_str(), lo[i], hi[i]);
      out.clear();
      return false;
    }
    out.push_back({names[i], range_kind(names[i]), lo[i], hi[i], static_cast<int32_t>(sum)});
    sum += size;
  }
  // out[0] exists here because empty lists were refused above. Its first_id is 0 by construction,
  // so checking the kind is enough to put shift at id 0.
  if (out[0].kind != kShift) {
    std::fprintf(stderr, "mt3: codec range 0 must be 'shift' at codec id 0 (event_codec:57-59)\n");
    out.clear();
    return false;
  }
  n_classes = static_cast<int32_t>(sum);
  return true;
}

FftPlan make_fft_plan(int32_t n) {
  FftPlan p;
  p.n = n;
  p.bitrev.assign(n, 0);
  int32_t bits = 0;
  while ((1 << bits) < n) ++bits;
  // Builds each reversal from that of i >> 1: shift it down and put the low bit of i on top. For n
  // = 8 there are 3 bits; bitrev[1] is 4, so bitrev[3] is (4 >> 1) | 4 = 6, that is 011 becoming
  // 110. Entry 0 is already right, so the loop starts at 1.
  for (int32_t i = 1; i < n; ++i) p.bitrev[i] = (p.bitrev[i >> 1] >> 1) | ((i & 1) << (bits - 1));
  p.cos_table.resize(n / 2);
  p.sin_table.resize(n / 2);
  // Half a turn of factors serves all stages, because shorter stages read the same tables with a
  // larger stride.
  for (int32_t k = 0; k < n / 2; ++k) {
    p.cos_table[k] = std::cos(-2.0 * M_PI * k / n);
    p.sin_table[k] = std::sin(-2.0 * M_PI * k / n);
  }
  return p;
}

// Iterative radix-2 transform: reorder the input by bit reversal, then combine blocks of 2, 4, 8
// and so on up to n. re and im must each hold plan.n values. The output is not scaled.
void fft(const FftPlan& plan, std::vector<double>& re, std::vector<double>& im) {
  const int32_t n = plan.n;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = plan.bitrev[i];
    // Bit reversal pairs indices up, so swapping only when j > i handles each pair once; without
    // the test the second visit would undo the swap.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int32_t len = 2; len <= n; len <<= 1) {
    const int32_t half = len / 2;
    // Stride into the factor tables for this block length. For n = 8 and len = 4 it is 2, so k = 0
    // and 1 read entries 0 and 2, the angles 0 and -pi/2.
    const int32_t step = n / len;
    for (int32_t s = 0; s < n; s += len) {
      for (int32_t k = 0; k < half; ++k) {
        const double wr = plan.cos_table[k * step];
        const double wi = plan.sin_table[k * step];
        const double xr = re[s + k + half] * wr - im[s + k + half] * wi;
        const double xi = re[s + k + half] * wi + im[s + k + half] * wr;
        // The upper half is written first because it needs the old value at s + k, which the
        // additions below overwrite.
        re[s + k + half] = re[s + k] - xr;
        im[s + k + half] = im[s + k] - xi;
        re[s + k] += xr;
        im[s + k] += xi;
      }
    }
  }
}

// Builds triangular filters whose edges are evenly spaced in mel and stores only the span of each
// that is not zero. Filter i covers bins first[i] to first[i] + count[i] - 1, with its weights
// starting at weights[offset[i]].
MelBank make_mel_bank(int32_t n_mels, int32_t n_freqs, double sample_rate, double lo_hz, double hi_hz) {
  MelBank b;
  b.n_freqs = n_freqs;
  b.n_mels = n_mels;
  b.first.assign(n_mels, 0);
  b.count.assign(n_mels, 0);
  b.offset.assign(n_mels, 0);
  // The bin spacing below divides by n_freqs - 1. This early return gives filters with a count of
  // 0 and no weights.
  if (n_freqs < 2) return b;
  std::vector<double> m(n_freqs, 0.0);
  // Bin j lies at j * (sample_rate / 2) / (n_freqs - 1) Hz, 7.8125 Hz apart for 16000 Hz and 1025
  // bins. Bin 0 is left out here and in the filter loop, so DC never contributes.
  for (int32_t j = 1; j < n_freqs; ++j) m[j] = mel_of(j * (sample_rate / 2.0) / (n_freqs - 1));
  const double m_lo = mel_of(lo_hz);
  const double m_hi = mel_of(hi_hz);
  // Neighbouring filters share edges: filter i rises from e[i] to e[i + 1] and falls to e[i + 2],
  // so n_mels filters need n_mels + 2 edges.
  std::vector<double> e(n_mels + 2);
  for (int32_t k = 0; k <= n_mels + 1; ++k) e[k] = m_lo + (m_hi - m_lo) * k / (n_mels + 1);
  // Sets the top edge exactly, so rounding in the interpolation cannot move it.
  e[n_mels + 1] = m_hi;
  std::vector<float> row(n_freqs);
  for (int32_t i = 0; i < n_mels; ++i) {
    int32_t first = -1, last = -1;
    for (int32_t j = 1; j < n_freqs; ++j) {
      const double up = (m[j] - e[i]) / (e[i + 1] - e[i]);
      const double down = (e[i + 2] - m[j]) / (e[i + 2] - e[i + 1]);
      // The smaller of the two slopes forms the triangle and the clamp cuts it off outside: 1 at
      // e[i + 1], 0.5 halfway up either side in mel, 0 beyond the edges. Filters are not
      // normalised by their width.
      row[j] = static_cast<float>(std::max(0.0, std::min(down, up)));
      if (row[j] != 0.0f) {
        if (first < 0) first = j;
        last = j;
      }
    }
    b.offset[i] = static_cast<int32_t>(b.weights.size());
    // A narrow low filter can fall between two bins. It keeps a count of 0 and a valid offset, so
    // a reader that goes by count simply sums nothing.
    if (first < 0) continue;
    b.first[i] = first;
    b.count[i] = last - first + 1;
    b.weights.insert(b.weights.end(), row.begin() + first, row.begin() + last + 1);
  }
  return b;
}

}  // namespace orvikasr::mt3

extern "C" {

mt3_params mt3_default_params(void) { return mt3_params{4, 1, false, 0, 0}; }

// load reads c.params for verbosity, threads and the GPU choice, so the callback fills them in on
// the context; null params selects the defaults.
mt3_context* mt3_init_from_file(const char* path, const mt3_params* params) {
  return orvikasr::core_frame::init_from_file<mt3_context>(
      path, "mt3", [&](mt3_context& c) { c.params = params != nullptr ? *params : mt3_default_params(); },
      orvikasr::mt3::load, mt3_free);
}

// Deleting null does nothing; otherwise the context's members release what they own.
void mt3_free(mt3_context* ctx) { delete ctx; }

}  // extern "C"
