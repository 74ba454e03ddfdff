// Onsets and Frames loader: hyper-parameters, the gate-order check, one
// backend (probed for the file's weight types), the tensors and the host
// copies.
#include "families/onsets_and_frames/onsets_and_frames.h"

#include <algorithm>
#include <cstdio>

#include "core/audio/mel.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/runtime/backend_probe.h"
#include "core/runtime/separation_gates.h"
#include "families/onsets_and_frames/onsets_and_frames_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::onsets_and_frames {

namespace {

// Opens a GGUF file in two passes and leaves a context with bound tensors and host copies. The
// first pass reads only metadata, because the weight types found there take part in choosing the
// backend; the second loads the weights onto that backend. Binding by name follows, then the
// filterbank and window, and any step that fails ends the load with false. The pointer here is
// shared by the whole process and read during a load, so it has to be set before init is called.
ggml_backend_t (*g_gpu_source)() = nullptr;

using core_gguf::TensorUse;

// Null means the lookup failed, and callers must test it before using the tensor.
ggml_tensor* need(const onsets_and_frames_context& c, const std::string& name, TensorUse use) {
  return core_frame::require_typed(c.weights.tensors, name, use, "oaf");
}

bool bind(onsets_and_frames_context& c) {
  // The order fixes the index in c.acoustic. It differs from the LSTM order below: index 2 is
  // activation here and frame there.
  static const char* const kStacks[4] = {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity"};
  for (size_t h = 0; h < 4; ++h) {
    Acoustic& a = c.acoustic[h];
    const std::string p = kStacks[h];
    // Pair by pair: both halves of a convolution are looked up (and named
    // when missing) before the stack stops at it.
    for (int k = 0; k < 3; ++k) {
      // Convolution k takes slots 2k and 2k + 1, so k = 2 fills 4 and 5 and leaves 6 and 7 for the
      // fully connected layer.
      a.t[2 * k] = need(c, p + ".conv" + std::to_string(k) + ".weight", TensorUse::kConvKernel);
      a.t[2 * k + 1] = need(c, p + ".conv" + std::to_string(k) + ".bias", TensorUse::kElementwise);
      if (a.t[2 * k] == nullptr || a.t[2 * k + 1] == nullptr) return false;
    }
    a.t[6] = need(c, p + ".fc.weight", TensorUse::kMatrix);
    a.t[7] = need(c, p + ".fc.bias", TensorUse::kElementwise);
    if (a.t[6] == nullptr || a.t[7] == nullptr) return false;
  }
  static const char* const kLstms[3] = {"oaf.onset", "oaf.offset", "oaf.frame"};
  for (size_t h = 0; h < 3; ++h) {
    Lstm& l = c.lstm[h];
    for (int d = 0; d < 2; ++d) {
      Direction& dir = d == 0 ? l.fwd : l.rev;
      const std::string p = std::string(kLstms[h]) + (d == 0 ? ".lstm.fwd" : ".lstm.rev");
      dir.W = need(c, p + ".W", TensorUse::kMatrix);
      // R and b are requested as host floats because both are copied out below, while W is used
      // only as a tensor.
      dir.R = need(c, p + ".R", TensorUse::kHostFloats);
      dir.b = need(c, p + ".b", TensorUse::kHostFloats);
      if (dir.W == nullptr || dir.R == nullptr || dir.b == nullptr) return false;
      dir.R_host = host_copy(dir.R);
      dir.b_host = host_copy(dir.b);
    }
    // In ggml ne[0] is the innermost dimension, which for a weight matrix is the length of the
    // input vector, so the width comes from the stored tensor and not from a key.
    l.input_width = static_cast<int32_t>(l.fwd.W->ne[0]);
  }
  static const char* const kHeads[5] = {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity", "oaf.frame"};
  for (size_t h = 0; h < 5; ++h) {
    c.heads[h].weight = need(c, std::string(kHeads[h]) + ".head.weight", TensorUse::kMatrix);
    c.heads[h].bias = need(c, std::string(kHeads[h]) + ".head.bias", TensorUse::kElementwise);
    if (c.heads[h].weight == nullptr || c.heads[h].bias == nullptr) return false;
  }
  return true;
}

bool load(onsets_and_frames_context& c, const char* path) {
  // Declared outside the block because the backend probe needs the types after the metadata is
  // closed.
  std::vector<ggml_type> types;
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "oaf")) return false;
    types = core_probe::file_types(g.get());
  }
  // Gate order does not show in tensor shapes: a file with another order would bind without
  // complaint and then have its gates mixed up.
  if (c.hp.lstm_gate_order != "iofc") {
    std::fprintf(stderr, "oaf: GGUF declares LSTM gate order '%s'; this runtime implements 'iofc'\n",
                 c.hp.lstm_gate_order.c_str());
    return false;
  }
  c.backend.reset(core_probe::probed_backend(c.params.use_gpu, "ORVIKASR_OAF_NO_GPU", "OAF_NO_GPU", types,
                                             g_gpu_source, "oaf"));
  if (!c.backend) return false;
  // Taken from the backend actually obtained, since use_gpu is only a request.
  c.on_gpu = !core_gates::is_cpu_backend(c.backend.get());
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "oaf: backend = %s (%s)\n", ggml_backend_name(c.backend.get()), c.on_gpu ? "GPU" : "CPU");
  }
  if (!core_gguf::load_weights(path, c.backend.get(), "oaf", c.weights)) return false;
  if (!bind(c)) return false;
  c.mel_fb = core_gguf::try_get(c.weights.tensors, "oaf.mel_fb");
  c.window_t = core_gguf::try_get(c.weights.tensors, "oaf.window");
  if (c.mel_fb == nullptr) {
    std::fprintf(stderr, "oaf: GGUF has no oaf.mel_fb — reconvert with models/convert-onsets-and-frames-to-gguf\n");
    return false;
  }
  c.mel_fb_host = host_copy(c.mel_fb);
  // A real FFT of n_fft points has n_fft / 2 + 1 bins. With the defaults that is 1025 bins times
  // 229 mels, or 234725 floats.
  const int64_t expected = static_cast<int64_t>(c.hp.n_mels) * (c.hp.n_fft / 2 + 1);
  if (static_cast<int64_t>(c.mel_fb_host.size()) != expected) {
    std::fprintf(stderr, "oaf: mel_fb is %zu floats, expected %d\n", c.mel_fb_host.size(), static_cast<int>(expected));
    return false;
  }
  // The window is optional, unlike the filterbank: without a stored one, a Hann window of n_fft
  // points is computed.
  if (c.window_t != nullptr) {
    c.window = host_copy(c.window_t);
  } else {
    c.window = core_mel::periodic_hann(c.hp.n_fft);
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "oaf: loaded model (%u mels, %u classes, hop %u, lstm %u)\n", c.hp.n_mels, c.hp.classes_num,
                 c.hp.hop_size, c.hp.lstm_hidden);
  }
  // Drops only the name lookup; the bound pointers stay usable because the tensors belong to the
  // loaded weights. Anything fetched by name must come before this.
  c.weights.tensors.clear();
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // Built once, on the first call. The gate order has no range here because load compares it
  // itself.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"oaf.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"oaf.n_fft", &H::n_fft, range(2, 65536)},
      {"oaf.hop_size", &H::hop_size, range(1, 65536)},
      {"oaf.n_mels", &H::n_mels, range(1, 4096)},
      {"oaf.fmin", &H::fmin, range(0, 192000)},
      {"oaf.fmax", &H::fmax, range(0, 192000)},
      {"oaf.classes_num", &H::classes_num, range(1, 1024)},
      {"oaf.begin_note", &H::begin_note, range(0, 127)},
      {"oaf.lstm_hidden", &H::lstm_hidden, range(1, 65536)},
      {"oaf.fc_out", &H::fc_out, range(1, 65536)},
      {"oaf.midfeat", &H::midfeat, range(1, uint32_t{1} << 24)},
      {"oaf.lstm_gate_order", &H::lstm_gate_order},
  };
  return kRows;
}

// Affects later loads only; an open context keeps its backend.
void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

std::vector<float> host_copy(const ggml_tensor* t) { return core_host_weights::floats_or_zeros(t, "oaf"); }

}  // namespace orvikasr::onsets_and_frames

extern "C" {

onsets_and_frames_params onsets_and_frames_default_params(void) {
  // The values are positional, so they must follow the field order of the struct.
  return onsets_and_frames_params{4, 1, false, 0.5f, 0.5f, 0};
}

onsets_and_frames_context* onsets_and_frames_init_from_file(const char* path, const onsets_and_frames_params* params) {
  // A given struct is copied whole into the context before load reads it, so the caller need not
  // keep it; zero fields are not replaced by defaults.
  return orvikasr::core_frame::init_from_file<onsets_and_frames_context>(
      path, "oaf",
      [&](onsets_and_frames_context& c) { c.params = params != nullptr ? *params : onsets_and_frames_default_params(); },
      orvikasr::onsets_and_frames::load, onsets_and_frames_free);
}

void onsets_and_frames_free(onsets_and_frames_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
