// TabCNN loader: hyper-parameters, tuning, backend, the ten tensors, the
// head check and the constant-Q kernel bank.
#include "families/tabcnn/tabcnn.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/tabcnn/tabcnn_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::tabcnn {

namespace {

constexpr const char* kTensors[10] = {"conv0.weight",  "conv0.bias",  "conv1.weight", "conv1.bias", "conv2.weight",
                                      "conv2.bias",    "dense0.weight", "dense0.bias", "head.weight", "head.bias"};

bool load(tabcnn_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "tabcnn: cannot open %s\n", path);
      return false;
    }
    Hparams& h = c.hp;
    using core_gguf::kv_f32;
    using core_gguf::kv_u32;
    h.sample_rate = kv_u32(g.get(), "tabcnn.sample_rate", h.sample_rate);
    h.hop_length = kv_u32(g.get(), "tabcnn.hop_length", h.hop_length);
    h.n_bins = kv_u32(g.get(), "tabcnn.n_bins", h.n_bins);
    h.bins_per_octave = kv_u32(g.get(), "tabcnn.bins_per_octave", h.bins_per_octave);
    h.frame_width = kv_u32(g.get(), "tabcnn.frame_width", h.frame_width);
    h.fmin_hz = kv_f32(g.get(), "tabcnn.fmin_hz", h.fmin_hz);
    h.db_floor = kv_f32(g.get(), "tabcnn.db_floor", h.db_floor);
    h.num_strings = kv_u32(g.get(), "tabcnn.num_strings", h.num_strings);
    h.num_classes = kv_u32(g.get(), "tabcnn.num_classes", h.num_classes);
    h.silent_class = kv_u32(g.get(), "tabcnn.silent_class", h.num_classes - 1);
    c.tuning = parse_tuning(core_gguf::kv_str_array(g.get(), "tabcnn.tuning"), h.num_strings);
  }
  if (orvikasr_env::value("ORVIKASR_TABCNN_NO_GPU") == nullptr) c.backend.reset(orvikasr_init_gpu_backend());
  if (!c.backend) c.backend.reset(ggml_backend_cpu_init());
  if (!c.backend) return false;
  if (ggml_backend_is_cpu(c.backend.get())) ggml_backend_cpu_set_n_threads(c.backend.get(), c.n_threads);
  if (!core_gguf::load_weights(path, c.backend.get(), "tabcnn", c.weights)) return false;
  bool all = true;
  for (size_t k = 0; k < 10; ++k) {
    c.tensors[k] = core_gguf::require(c.weights.tensors, kTensors[k], "tabcnn");
    all = all && c.tensors[k] != nullptr;
  }
  if (!all) {
    std::fprintf(stderr, "tabcnn: model is missing required tensors\n");
    return false;
  }
  const Hparams& h = c.hp;
  const int64_t head = c.tensors[8]->ne[1];
  if (head != static_cast<int64_t>(h.num_strings) * h.num_classes) {
    std::fprintf(stderr, "tabcnn: head emits %lld but metadata says %d strings x %d classes\n",
                 static_cast<long long>(head), static_cast<int>(h.num_strings), static_cast<int>(h.num_classes));
    return false;
  }
  core_cqt::Params p;
  p.sample_rate = static_cast<int32_t>(h.sample_rate);
  p.fmin = h.fmin_hz;
  p.n_bins = static_cast<int32_t>(h.n_bins);
  p.bins_per_octave = static_cast<int32_t>(h.bins_per_octave);
  p.hop_length = static_cast<int32_t>(h.hop_length);
  p.filter_scale = 1.0f;
  p.pad_fft = true;
  p.normalize = true;
  c.kernels = core_cqt::build_kernels(p);
  if (c.debug) {
    std::fprintf(stderr, "tabcnn: sr=%d hop=%d bins=%d bpo=%d fmin=%.3f width=%d strings=%d classes=%d silent=%d\n",
                 static_cast<int>(h.sample_rate), static_cast<int>(h.hop_length), static_cast<int>(h.n_bins),
                 static_cast<int>(h.bins_per_octave), static_cast<double>(h.fmin_hz), static_cast<int>(h.frame_width),
                 static_cast<int>(h.num_strings), static_cast<int>(h.num_classes), static_cast<int>(h.silent_class));
  }
  return true;
}

}  // namespace

int32_t parse_pitch(const std::string& name) {
  if (name.empty()) return -1;
  static const int32_t kSemitone[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  const int ch = std::toupper(static_cast<unsigned char>(name[0]));
  if (ch < 'A' || ch > 'G') return -1;
  int32_t semitone = kSemitone[ch - 'A'];
  size_t i = 1;
  for (; i < name.size(); ++i) {
    if (name[i] == '#') {
      ++semitone;
    } else if (name[i] == 'b') {
      --semitone;
    } else {
      break;
    }
  }
  if (i >= name.size()) return -1;
  const long octave = std::strtol(name.c_str() + i, nullptr, 10);
  // An octave number far outside any instrument would overflow the note.
  if (octave < -1000 || octave > 1000) return -1;
  return semitone + 12 * static_cast<int32_t>(octave) + 12;
}

std::vector<int32_t> parse_tuning(const std::vector<std::string>& names, uint32_t num_strings) {
  std::vector<int32_t> out(num_strings, -1);
  for (size_t i = 0; i < names.size() && i < num_strings; ++i) out[i] = parse_pitch(names[i]);
  return out;
}

}  // namespace orvikasr::tabcnn

extern "C" {

tabcnn_context* tabcnn_init(const char* path, int32_t n_threads) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) tabcnn_context();
  if (c == nullptr) return nullptr;
  c->n_threads = n_threads < 1 ? 4 : n_threads;
  c->debug = orvikasr::orvikasr_env::value("ORVIKASR_TABCNN_DEBUG") != nullptr;
  bool ok = false;
  try {
    ok = orvikasr::tabcnn::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tabcnn: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    tabcnn_free(c);
    return nullptr;
  }
  return c;
}

void tabcnn_free(tabcnn_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
