// TabCNN loader: hyper-parameters, tuning, backend, the ten tensors, the
// head check and the constant-Q kernel bank.
#include "families/tabcnn/tabcnn.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime/env.h"
#include "families/tabcnn/tabcnn_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::tabcnn {

namespace {

// The order carries meaning: even slots are weights and odd ones biases, slots below 6 are
// convolutions, and slot 8 is the head weight that load() measures. The type check works from
// these positions, not from the names.
constexpr const char* kTensors[10] = {"conv0.weight",  "conv0.bias",  "conv1.weight", "conv1.bias", "conv2.weight",
                                      "conv2.bias",    "dense0.weight", "dense0.bias", "head.weight", "head.bias"};

// Used for both the size estimate and the build, so the bank that was judged is the bank that gets
// made.
core_cqt::Params cqt_params(const Hparams& h) {
  core_cqt::Params p;
  p.sample_rate = static_cast<int32_t>(h.sample_rate);
  p.fmin = h.fmin_hz;
  p.n_bins = static_cast<int32_t>(h.n_bins);
  p.bins_per_octave = static_cast<int32_t>(h.bins_per_octave);
  p.hop_length = static_cast<int32_t>(h.hop_length);
  p.filter_scale = 1.0f;
  p.pad_fft = true;
  p.normalize = true;
  return p;
}

// Checks everything the metadata can settle before opening a backend, then binds and checks the
// tensors, and builds the kernels last.
bool load(tabcnn_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "tabcnn: cannot open %s\n", path);
      return false;
    }
    Hparams& h = c.hp;
    h.silent_class = 0;  // unset: the last class
    if (!core_frame::read_keys(g.get(), key_table(), h, "tabcnn")) return false;
    // Presence of the key decides, not the value, so an explicit class 0 is kept. This must follow
    // read_keys, which sets num_classes; its lower limit of 1 keeps the subtraction from wrapping.
    // With 21 classes the default is 20.
    if (gguf_find_key(g.get(), "tabcnn.silent_class") < 0) h.silent_class = h.num_classes - 1;
    c.tuning = parse_tuning(core_gguf::kv_str_array(g.get(), "tabcnn.tuning"), h.num_strings);
    // The kernel bank is sized by the keys alone: the file's data must justify it.
    if (!core_frame::justified("tabcnn",
                               "the constant-Q kernels of tabcnn.sample_rate = " + std::to_string(h.sample_rate) +
                                   ", tabcnn.fmin_hz = " + std::to_string(h.fmin_hz) +
                                   ", tabcnn.n_bins = " + std::to_string(h.n_bins),
                               core_cqt::bank_bytes(cqt_params(h)), core_frame::tensor_data_bytes(g.get()))) {
      return false;
    }
  }
  core_frame::FrameSetup setup;
  setup.tag = "tabcnn";
  // The GPU is allowed only while the variable is unset; its text is not looked at.
  if (!c.frame.open_backends(setup, c.n_threads, orvikasr_env::value("ORVIKASR_TABCNN_NO_GPU") == nullptr)) return false;
  if (!c.frame.load(setup, path)) return false;
  bool all = true;
  // Does not stop at the first missing tensor, so one run looks up all ten names.
  for (size_t k = 0; k < 10; ++k) {
    c.tensors[k] = core_gguf::require(c.frame.weights.tensors, kTensors[k], "tabcnn");
    all = all && c.tensors[k] != nullptr;
  }
  if (!all) {
    std::fprintf(stderr, "tabcnn: model is missing required tensors\n");
    return false;
  }
  // A separate pass, entered only when no entry is null.
  for (size_t k = 0; k < 10; ++k) {
    // conv0..2 are convolution kernels, dense0 and the head matrices, the biases added in.
    const auto use = k % 2 != 0 ? core_gguf::TensorUse::kElementwise
                     : k < 6    ? core_gguf::TensorUse::kConvKernel
                                : core_gguf::TensorUse::kMatrix;
    if (!core_gguf::check_tensor_type(c.tensors[k], use, "tabcnn")) return false;
  }
  const Hparams& h = c.hp;
  // In ggml a matrix has its input width in ne[0] and its output width in ne[1]. Six strings with
  // 21 classes need 6 x 21 = 126 outputs. The product is taken in 64 bits.
  const int64_t head = c.tensors[8]->ne[1];
  if (head != static_cast<int64_t>(h.num_strings) * h.num_classes) {
    std::fprintf(stderr, "tabcnn: head emits %lld but metadata says %d strings x %d classes\n",
                 static_cast<long long>(head), static_cast<int>(h.num_strings), static_cast<int>(h.num_classes));
    return false;
  }
  // Left until the checks have passed, so a refused file costs no kernel work.
  c.kernels = core_cqt::build_kernels(cqt_params(h));
  if (c.debug) {
    std::fprintf(stderr, "tabcnn: sr=%d hop=%d bins=%d bpo=%d fmin=%.3f width=%d strings=%d classes=%d silent=%d\n",
                 static_cast<int>(h.sample_rate), static_cast<int>(h.hop_length), static_cast<int>(h.n_bins),
                 static_cast<int>(h.bins_per_octave), static_cast<double>(h.fmin_hz), static_cast<int>(h.frame_width),
                 static_cast<int>(h.num_strings), static_cast<int>(h.num_classes), static_cast<int>(h.silent_class));
  }
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // Built on the first call and shared afterwards, which is why a reference can be returned. The
  // silent_class limit of 1023 is the last index of the largest head allowed, 1024 classes.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"tabcnn.sample_rate", &H::sample_rate, range(1000, 192000)},
      {"tabcnn.hop_length", &H::hop_length, range(1, 65536)},
      {"tabcnn.n_bins", &H::n_bins, range(1, 1024)},
      {"tabcnn.bins_per_octave", &H::bins_per_octave, range(1, 96)},
      {"tabcnn.frame_width", &H::frame_width, range(1, 1024)},
      {"tabcnn.fmin_hz", &H::fmin_hz, range(1, 20000)},
      {"tabcnn.db_floor", &H::db_floor, range(0, 1000)},
      {"tabcnn.num_strings", &H::num_strings, range(1, 16)},
      {"tabcnn.num_classes", &H::num_classes, range(1, 1024)},
      {"tabcnn.silent_class", &H::silent_class, range(0, 1023)},
  };
  return kRows;
}

// Letter, then accidentals, then octave. "Bb2" starts at 11 for B, drops to 10 for the flat, and
// gives 10 + 24 + 12 = 46.
int32_t parse_pitch(const std::string& name) {
  if (name.empty()) return -1;
  // Semitones above C, not above A, because octave numbers change at C: A and B belong to the
  // octave of the C below them.
  static const int32_t kSemitone[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  // The cast matters: toupper is undefined for negative char values. Only the letter ignores case;
  // a flat must be a lower-case b, so "bb2" reads as B flat.
  const int ch = std::toupper(static_cast<unsigned char>(name[0]));
  if (ch < 'A' || ch > 'G') return -1;
  int32_t semitone = kSemitone[ch - 'A'];
  size_t i = 1;
  // Accidentals add up and may leave the 0 to 11 range: "Cb4" gives -1 + 48 + 12 = 59, the same
  // note as "B3".
  for (; i < name.size(); ++i) {
    if (name[i] == '#') {
      ++semitone;
    } else if (name[i] == 'b') {
      --semitone;
    } else {
      break;
    }
  }
  // A name that ends before its octave, such as "E" or "F#", is no pitch.
  if (i >= name.size()) return -1;
  const long octave = std::strtol(name.c_str() + i, nullptr, 10);
  // An octave number far outside any instrument would overflow the note.
  if (octave < -1000 || octave > 1000) return -1;
  // The extra 12 shifts the scale so that C-1 is MIDI note 0; "E2" gives 4 + 24 + 12 = 40.
  return semitone + 12 * static_cast<int32_t>(octave) + 12;
}

std::vector<int32_t> parse_tuning(const std::vector<std::string>& names, uint32_t num_strings) {
  std::vector<int32_t> out(num_strings, -1);
  // Surplus names are ignored. A name that does not parse leaves -1, just as a string without a
  // name does.
  for (size_t i = 0; i < names.size() && i < num_strings; ++i) out[i] = parse_pitch(names[i]);
  return out;
}

}  // namespace orvikasr::tabcnn

extern "C" {

tabcnn_context* tabcnn_init(const char* path, int32_t n_threads) {
  return orvikasr::core_frame::init_from_file<tabcnn_context>(
      path, "tabcnn",
      [&](tabcnn_context& c) {
        // Stored ahead of load(), which passes the count on when it opens the backends.
        c.n_threads = n_threads < 1 ? 4 : n_threads;
        c.debug = orvikasr::orvikasr_env::value("ORVIKASR_TABCNN_DEBUG") != nullptr;
      },
      orvikasr::tabcnn::load, tabcnn_free);
}

void tabcnn_free(tabcnn_context* ctx) { delete ctx; }

}  // extern "C"
