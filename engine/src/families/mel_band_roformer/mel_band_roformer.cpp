// Mel-Band RoFormer loader: architecture, hyper-parameters, gates, one
// backend, the weights and the band layout.
#include "families/mel_band_roformer/mel_band_roformer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/mel_band_roformer/mel_band_roformer_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::mel_band_roformer {

namespace {

// Loads a mel-band-roformer GGUF into a context that runs on a single backend. The architecture
// and keys are checked first, then the gates choose GPU or CPU, and the weights are loaded onto
// that choice. Three band-layout tensors are then read back as int32 and checked against each
// other, the band count and the STFT size. Only a layout that passes is used to derive the band
// widths, and the stem names come last.
ggml_backend_t (*g_gpu_source)() = nullptr;

// A band-layout tensor as int32: I32 as stored; I16 and I8 widened; F32 and
// F16 only when every value is a whole number that fits. False (after a
// line naming the tensor) otherwise.
bool read_layout(const ggml_tensor* t, std::vector<int32_t>& out) {
  const int64_t n = ggml_nelements(t);
  out.assign(static_cast<size_t>(n), 0);
  switch (t->type) {
    case GGML_TYPE_I32:
      // The weights may live in GPU memory, so the values are copied out through the backend and
      // not read from the tensor's data pointer.
      ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(int32_t));
      return true;
    case GGML_TYPE_I16: {
      std::vector<int16_t> v(static_cast<size_t>(n));
      ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int16_t));
      for (size_t i = 0; i < v.size(); ++i) out[i] = v[i];
      return true;
    }
    case GGML_TYPE_I8: {
      std::vector<int8_t> v(static_cast<size_t>(n));
      ggml_backend_tensor_get(t, v.data(), 0, v.size());
      for (size_t i = 0; i < v.size(); ++i) out[i] = v[i];
      return true;
    }
    case GGML_TYPE_F32:
    case GGML_TYPE_F16: {
      std::vector<float> v(static_cast<size_t>(n));
      if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
      } else {
        // Half floats are expanded to F32 first, so that the whole-number test below serves both
        // types.
        std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), v.data(), n);
      }
      for (size_t i = 0; i < v.size(); ++i) {
        // The bound is 2^31, the first float above the int32 range, where the cast would be
        // undefined. Writing the comparison negated also refuses NaN, for which it is false. 3.0
        // passes, while 2.5 fails the `floor` test.
        if (!(std::fabs(v[i]) < 2147483648.0f) || std::floor(v[i]) != v[i]) {
          std::fprintf(stderr, "mel_band_roformer: %s[%zu] = %g is not a band index or count\n", t->name, i,
                       static_cast<double>(v[i]));
          return false;
        }
        out[i] = static_cast<int32_t>(v[i]);
      }
      return true;
    }
    default:
      std::fprintf(stderr, "mel_band_roformer: %s has type %s; the band layout must be integers\n", t->name,
                   ggml_type_name(t->type));
      return false;
  }
}

// The layout's counts against each other and the STFT; false after a line.
bool layout_consistent(const mel_band_roformer_context& c) {
  // A real FFT of n points has n / 2 + 1 bins: 2048 gives 1025, numbered 0 to 1024.
  const int64_t n_bins = static_cast<int64_t>(c.hp.stft_n_fft) / 2 + 1;
  if (c.num_freqs_per_band.size() != c.hp.num_bands) {
    std::fprintf(stderr, "mel_band_roformer: aux.num_freqs_per_band has %zu bands but num_bands is %u\n",
                 c.num_freqs_per_band.size(), c.hp.num_bands);
    return false;
  }
  // Summed in 64 bits, so that large counts cannot wrap round to a matching total.
  int64_t total = 0;
  for (int32_t v : c.num_freqs_per_band) {
    // Refused before summing, because a negative count could cancel a surplus: 6 and -1 also add
    // up to 5.
    if (v < 0) {
      std::fprintf(stderr, "mel_band_roformer: aux.num_freqs_per_band holds a negative count\n");
      return false;
    }
    total += v;
  }
  // `freq_indices` has to hold as many entries as the bands count together: bands of 2 and 3 bins
  // need 5. The total is not held against the bin count, so bands may share bins.
  if (total != static_cast<int64_t>(c.freq_indices.size())) {
    std::fprintf(stderr, "mel_band_roformer: the bands cover %lld bins but aux.freq_indices holds %zu\n",
                 static_cast<long long>(total), c.freq_indices.size());
    return false;
  }
  for (int32_t v : c.freq_indices) {
    if (v < 0 || v >= n_bins) {
      std::fprintf(stderr, "mel_band_roformer: aux.freq_indices holds bin %d, outside [0, %lld)\n", v,
                   static_cast<long long>(n_bins));
      return false;
    }
  }
  if (static_cast<int64_t>(c.num_bands_per_freq.size()) != n_bins) {
    std::fprintf(stderr, "mel_band_roformer: aux.num_bands_per_freq has %zu entries, expected %lld\n",
                 c.num_bands_per_freq.size(), static_cast<long long>(n_bins));
    return false;
  }
  return true;
}

bool load(mel_band_roformer_context& c, const char* path) {
  {
    // The scope closes the metadata handle before the backend is chosen and the weights are
    // loaded.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "mel_band_roformer: cannot open GGUF '%s'\n", path);
      return false;
    }
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    if (arch != "mel-band-roformer") {
      std::fprintf(stderr, "mel_band_roformer: GGUF arch is '%s', expected 'mel-band-roformer'\n", arch.c_str());
      return false;
    }
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "mel_band_roformer")) return false;
  }
  // The caller's wish and the three environment values are gathered in one record, so that
  // `gate_gpu` and `resolve_gates` decide from the same inputs.
  core_gates::GateInputs in;
  in.use_gpu = c.params.use_gpu;
  in.env_gpu = orvikasr_env::value("ORVIKASR_MELBAND_GPU");
  in.env_fused = orvikasr_env::value("ORVIKASR_MELBAND_FUSED");
  in.env_ggml = orvikasr_env::value("ORVIKASR_MELBAND_GGML");
  // The GPU backend is requested before the gates are resolved, because they need to know whether
  // one was really obtained. Until it is moved into the context, this local owns it and frees it
  // on return.
  ggml_backend_ptr gpu(core_gates::gate_gpu(in, g_gpu_source));
  const bool real_gpu = gpu != nullptr;
  const core_gates::Gates gates = core_gates::resolve_gates(in, real_gpu);
  c.graph = gates.graph;
  c.fused = gates.fused;
  // The GPU is kept only when both the graph and the GPU gate are on; in every other case the CPU
  // backend is used.
  if (gates.graph && gates.gpu) {
    c.backend = std::move(gpu);
  } else {
    // Releases a GPU backend that was obtained but not chosen, so it does not hold its resources
    // while the CPU backend is in use.
    gpu.reset();
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend && gates.graph) c.backend.reset(ggml_backend_cpu_init());
  }
  if (!c.backend) {
    std::fprintf(stderr, "mel_band_roformer: backend init failed\n");
    return false;
  }
  // Asked of the backend actually in use and not copied from the GPU gate, so the flag describes
  // where the weights go.
  c.on_gpu = !core_gates::is_cpu_backend(c.backend.get());
  std::fprintf(stderr, "mel_band_roformer: gates graph=%d fused=%d gpu=%d (real_gpu_present=%d)\n", gates.graph ? 1 : 0,
               gates.fused ? 1 : 0, gates.gpu ? 1 : 0, real_gpu ? 1 : 0);
  std::fprintf(stderr, "mel_band_roformer: backend = %s\n", ggml_backend_name(c.backend.get()));
  if (!core_gguf::load_weights(path, c.backend.get(), "mel_band_roformer", c.weights)) {
    std::fprintf(stderr, "mel_band_roformer: failed to load weights from '%s'\n", path);
    return false;
  }
  // The two arrays are paired by index: the tensor in `names[k]` fills the vector in `into[k]`. An
  // entry added or moved in one must be added or moved in the other.
  const char* names[3] = {"aux.freq_indices", "aux.num_bands_per_freq", "aux.num_freqs_per_band"};
  std::vector<int32_t>* into[3] = {&c.freq_indices, &c.num_bands_per_freq, &c.num_freqs_per_band};
  for (int k = 0; k < 3; ++k) {
    const ggml_tensor* t = core_gguf::try_get(c.weights.tensors, names[k]);
    if (t == nullptr) {
      std::fprintf(stderr, "mel_band_roformer: GGUF missing baked aux.* band-layout arrays\n");
      return false;
    }
    if (!read_layout(t, *into[k])) return false;
  }
  // Has to come before the widths, which rely on counts that are not negative.
  if (!layout_consistent(c)) return false;
  for (int32_t n : c.num_freqs_per_band) {
    // A band of 10 bins with 2 audio channels gets a width of 10 * 2 * 2 = 40. The product is
    // formed in 64 bits, which also keeps the signed count from being converted to unsigned.
    c.band_widths.push_back(static_cast<int32_t>(static_cast<int64_t>(n) * c.hp.audio_channels * 2));
  }
  c.stems = stem_names(static_cast<int32_t>(c.hp.num_stems));
  // The pointers lead into the strings held by `c.stems`, so they are taken only when that list is
  // complete. Changing the list afterwards would leave them dangling.
  for (const std::string& s : c.stems) c.stem_ptrs.push_back(s.c_str());
  return true;
}

}  // namespace

// Each row pairs a key with a member pointer instead of an address, so one table serves every
// Hparams object. It is built on the first call and lives until the program ends, which keeps the
// returned reference valid.
const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"mel-band-roformer.dim", &H::dim, range(1, 65536)},
      {"mel-band-roformer.depth", &H::depth, range(0, 1024)},
      {"mel-band-roformer.heads", &H::heads, range(1, 1024)},
      {"mel-band-roformer.dim_head", &H::dim_head, range(1, 65536)},
      {"mel-band-roformer.num_bands", &H::num_bands, range(1, 65536)},
      {"mel-band-roformer.num_stems", &H::num_stems, range(0, 64)},
      {"mel-band-roformer.time_transformer_depth", &H::time_transformer_depth, range(0, 1024)},
      {"mel-band-roformer.freq_transformer_depth", &H::freq_transformer_depth, range(0, 1024)},
      {"mel-band-roformer.mask_estimator_depth", &H::mask_estimator_depth, range(0, 1024)},
      {"mel-band-roformer.stereo", &H::stereo},
      {"mel-band-roformer.audio_channels", &H::audio_channels, range(1, 16)},
      {"mel-band-roformer.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"mel-band-roformer.chunk_size", &H::chunk_size, range(0, uint32_t{1} << 30)},
      {"mel-band-roformer.stft_n_fft", &H::stft_n_fft, range(2, 65536)},
      {"mel-band-roformer.stft_hop_length", &H::stft_hop_length, range(1, 65536)},
      {"mel-band-roformer.stft_win_length", &H::stft_win_length, range(1, 65536)},
      {"mel-band-roformer.stft_normalized", &H::stft_normalized},
  };
  return kRows;
}

std::vector<std::string> stem_names(int64_t num_stems) {
  // A single stem yields two names, one more than the count, so loops over the names must use the
  // list's own size. Otherwise 3 gives stem0, stem1 and stem2, and 0 gives an empty list.
  if (num_stems == 1) return {"vocals", "other"};
  std::vector<std::string> out;
  for (int64_t i = 0; i < num_stems; ++i) out.push_back("stem" + std::to_string(i));
  return out;
}

// The source is shared by the whole process and read during each load, so a call affects the loads
// that follow and not contexts that already exist.
void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

}  // namespace orvikasr::mel_band_roformer

extern "C" {

mel_band_roformer_params mel_band_roformer_default_params(void) { return mel_band_roformer_params{0, false}; }

mel_band_roformer_context* mel_band_roformer_init_from_file(const char* path, const mel_band_roformer_params* params) {
  return orvikasr::core_frame::init_from_file<mel_band_roformer_context>(
      path, "mel_band_roformer",
      [&](mel_band_roformer_context& c) {
        // Null parameters are allowed and leave the context's initial values in place. Others are
        // copied, so the caller's record need not outlive the call.
        if (params != nullptr) c.params = *params;
      },
      orvikasr::mel_band_roformer::load, mel_band_roformer_free);
}

void mel_band_roformer_free(mel_band_roformer_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

// Frees a result from the inside out: the stem buffers, their array, the extra block and then the
// record. All of them must come from the malloc family. Nothing here reads the context, so a
// result can be freed without it.
void mel_band_roformer_result_free(mel_band_roformer_result* result) {
  if (result == nullptr) return;
  // Guards the loop, which would otherwise index a null array whenever `n_stems` is above zero.
  // Single null buffers need no test, as `free` ignores them.
  if (result->stems != nullptr) {
    for (int32_t i = 0; i < result->n_stems; ++i) std::free(result->stems[i]);
    std::free(result->stems);
  }
  std::free(result->extra);
  std::free(result);
}

}  // extern "C"
