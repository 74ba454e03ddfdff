// Basic Pitch loader: hyper-parameters and harmonic shifts, a CPU backend,
// host copies of the front end and the six layers, and their size checks.
#include "families/basic_pitch/basic_pitch.h"

#include <cmath>
#include <cstdio>

#include "core/files/loader_frame.h"
#include "families/basic_pitch/basic_pitch_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::basic_pitch {

namespace {

// Fills a basic_pitch_context from a GGUF file and hands it out through a C interface. The init
// function sets the parameters, which load needs for its thread count and verbosity. load then
// reads the hyper-parameters through key_table, settles the harmonic shifts, opens a backend and
// loads the weights. host_copy turns the needed tensors into float vectors, whose lengths are
// checked before load reports success. The hyper-parameters must come first, because the harmonic
// and filter counts decide what those checks expect.
constexpr const char* kTag = "basic-pitch";

// F32 copied, F16 converted; any other type is refused with a line (the
// size checks then fail).
std::vector<float> host_copy(const ggml_tensor* t) {
  const int64_t n = ggml_nelements(t);
  std::vector<float> out;
  if (t->type == GGML_TYPE_F32) {
    out.resize(static_cast<size_t>(n));
    // Read through the backend call, not through the tensor's data pointer, so the copy does not
    // rely on the buffer being host memory.
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  } else if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    out.resize(h.size());
    for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    std::fprintf(stderr, "basic-pitch: unsupported tensor type %d for '%s'\n", static_cast<int>(t->type), t->name);
  }
  return out;
}

bool load(basic_pitch_context& c, const char* path) {
  {
    // The block ends the metadata's life before load_weights is given the same path for the tensor
    // data.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, kTag)) return false;
    // An empty list yields the eight built-in shifts, so it passes the next check only when
    // n_harmonics is 8.
    c.shifts = harmonic_shifts(core_gguf::kv_f32_array(g.get(), "basic_pitch.harmonic_shifts"));
  }
  if (c.shifts.size() != c.hp.n_harmonics) {
    std::fprintf(stderr, "basic-pitch: %zu harmonic shifts but n_harmonics=%u\n", c.shifts.size(), c.hp.n_harmonics);
    return false;
  }
  c.backend.reset(core_frame::one_backend(false, c.params.n_threads < 2 ? 1 : c.params.n_threads));
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), kTag, c.weights)) return false;
  const auto& map = c.weights.tensors;
  const char* front[4] = {"basic_pitch.cqt.kernel_real", "basic_pitch.cqt.kernel_imag", "basic_pitch.cqt.lowpass",
                          "basic_pitch.cqt.sqrt_lengths"};
  std::vector<float>* into[4] = {&c.kernel_real, &c.kernel_imag, &c.lowpass, &c.sqrt_lengths};
  // A missing table is noted and the loop goes on, so one run looks up all four names before the
  // load fails.
  bool all = true;
  for (int k = 0; k < 4; ++k) {
    const ggml_tensor* t = core_gguf::require(map, front[k], kTag);
    if (t == nullptr) {
      all = false;
      continue;
    }
    *into[k] = host_copy(t);
  }
  if (!all) return false;
  // Two layers take the harmonic stack as input, contour_conv and onset_conv, so their input width
  // follows the file; the other widths are fixed by the table.
  const int32_t nh = static_cast<int32_t>(c.hp.n_harmonics);
  const struct {
    const char* name;
    int32_t out, in, kh, kw;
  } table[6] = {{"basic_pitch.contour_conv", 8, nh, 3, 39}, {"basic_pitch.contour_out", 1, 8, 5, 5},
                {"basic_pitch.note_conv", 32, 1, 7, 7},     {"basic_pitch.note_out", 1, 32, 7, 3},
                {"basic_pitch.onset_conv", 32, nh, 5, 5},   {"basic_pitch.onset_out", 1, 33, 3, 3}};
  for (size_t i = 0; i < 6; ++i) {
    const std::string n = table[i].name;
    const ggml_tensor* w = core_gguf::require(map, (n + ".weight").c_str(), kTag);
    const ggml_tensor* b = core_gguf::require(map, (n + ".bias").c_str(), kTag);
    // Both lookups are made before this test, so a layer lacking weight and bias has both asked
    // for; later layers are not reached.
    if (w == nullptr || b == nullptr) return false;
    ConvLayer& l = c.layers[i];
    l.weight = host_copy(w);
    l.bias = host_copy(b);
    l.out = table[i].out;
    l.in = table[i].in;
    l.kh = table[i].kh;
    l.kw = table[i].kw;
    // The cast widens the product before the first multiplication. With 8 harmonics contour_conv
    // needs 8 * 8 * 3 * 39 = 7488 weights and 8 biases.
    const size_t expected = static_cast<size_t>(l.out) * l.in * l.kh * l.kw;
    if (l.weight.size() != expected || l.bias.size() != static_cast<size_t>(l.out)) {
      std::fprintf(stderr, "basic-pitch: '%s' has %zu weights / %zu biases, expected %zu / %d\n", n.c_str(),
                   l.weight.size(), l.bias.size(), expected, l.out);
      return false;
    }
  }
  // The real and imaginary kernels each hold one row of cqt_n_fft values per filter: the default
  // sizes need 36 * 256 = 9216. sqrt_lengths needs one value per CQT bin, while lowpass may have
  // any length but zero.
  const size_t kernel = static_cast<size_t>(c.hp.cqt_n_filters) * c.hp.cqt_n_fft;
  if (c.kernel_real.size() != kernel || c.kernel_imag.size() != kernel || c.sqrt_lengths.size() != c.hp.cqt_n_bins ||
      c.lowpass.empty()) {
    std::fprintf(stderr, "basic-pitch: CQT front-end tensors have unexpected sizes\n");
    return false;
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "basic-pitch: loaded %s (sr=%u, window=%u, %u CQT bins, %u harmonics)\n", path,
                 c.hp.sample_rate, c.hp.audio_n_samples, c.hp.cqt_n_bins, c.hp.n_harmonics);
  }
  return true;
}

}  // namespace

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid. The upper bounds also keep the later arithmetic small: 4096 filters of 65536 points
// give 268435456 kernel values, and at most 64 harmonics fit the int32 cast in load.
const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"basic_pitch.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"basic_pitch.fft_hop", &H::fft_hop, range(1, 65536)},
      {"basic_pitch.audio_n_samples", &H::audio_n_samples, range(1, uint32_t{1} << 24)},
      {"basic_pitch.annot_n_frames", &H::annot_n_frames, range(1, uint32_t{1} << 20)},
      {"basic_pitch.annotations_fps", &H::annotations_fps, range(1, 10000)},
      {"basic_pitch.overlapping_frames", &H::overlapping_frames, range(0, uint32_t{1} << 20)},
      {"basic_pitch.midi_offset", &H::midi_offset, range(0, 127)},
      {"basic_pitch.n_freq_bins_notes", &H::n_freq_bins_notes, range(1, 4096)},
      {"basic_pitch.n_freq_bins_contours", &H::n_freq_bins_contours, range(1, 16384)},
      {"basic_pitch.contours_bins_per_semitone", &H::contours_bins_per_semitone, range(1, 64)},
      {"basic_pitch.cqt.n_bins", &H::cqt_n_bins, range(1, 4096)},
      {"basic_pitch.cqt.bins_per_octave", &H::cqt_bins_per_octave, range(1, 384)},
      {"basic_pitch.cqt.n_octaves", &H::cqt_n_octaves, range(1, 16)},
      {"basic_pitch.cqt.n_filters", &H::cqt_n_filters, range(1, 4096)},
      {"basic_pitch.cqt.n_fft", &H::cqt_n_fft, range(1, 65536)},
      {"basic_pitch.cqt.hop", &H::cqt_hop, range(1, 65536)},
      {"basic_pitch.cqt.fmin", &H::cqt_fmin, range(0, 100000)},
      {"basic_pitch.cqt.bn_scale", &H::cqt_bn_scale, range(-1e9, 1e9)},
      {"basic_pitch.cqt.bn_shift", &H::cqt_bn_shift, range(-1e9, 1e9)},
      {"basic_pitch.norm_log_eps", &H::norm_log_eps, range(0, 1)},
      {"basic_pitch.n_harmonics", &H::n_harmonics, range(1, 64)},
  };
  return kRows;
}

// Gives one output per stored value, in the same order, so load can compare the count with
// n_harmonics. 18.5 becomes 19 and -18.5 becomes -19; 5e7 is clamped to 1000000, while NaN and
// both infinities become 0.
std::vector<int32_t> harmonic_shifts(const std::vector<float>& stored) {
  // At 36 bins per octave these are 36 * log2(h), rounded, for h = 0.5 and 1 to 7: h = 3 gives
  // 57.06, so 57.
  if (stored.empty()) return {-36, 0, 36, 57, 72, 84, 93, 101};
  std::vector<int32_t> out;
  for (float v : stored) {
    // Beyond any bin count: kept finite so that the conversion is defined.
    const float clamped = std::isfinite(v) ? std::fmax(-1e6f, std::fmin(1e6f, v)) : 0.0f;
    out.push_back(static_cast<int32_t>(std::lround(clamped)));
  }
  return out;
}

}  // namespace orvikasr::basic_pitch

extern "C" {

basic_pitch_params basic_pitch_default_params(void) {
  // The values are positional, so they must keep the field order of the struct; moving a field
  // there means moving its value here.
  return basic_pitch_params{4, 1, false, 0.5f, 0.3f, 127.7f, 0.0f, 0.0f, true, true};
}

// Null params select the defaults. Otherwise the struct is copied into the context, so the caller
// need not keep it alive after the call.
basic_pitch_context* basic_pitch_init_from_file(const char* path, const basic_pitch_params* params) {
  return orvikasr::core_frame::init_from_file<basic_pitch_context>(
      path, "basic-pitch",
      [&](basic_pitch_context& c) { c.params = params != nullptr ? *params : basic_pitch_default_params(); },
      orvikasr::basic_pitch::load, basic_pitch_free);
}

void basic_pitch_free(basic_pitch_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
