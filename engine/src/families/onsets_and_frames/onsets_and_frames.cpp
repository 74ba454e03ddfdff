// Onsets and Frames loader: hyper-parameters, the gate-order check, one
// backend (probed for the file's weight types), the tensors and the host
// copies.
#include "families/onsets_and_frames/onsets_and_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "core/runtime/backend_probe.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/onsets_and_frames/onsets_and_frames_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::onsets_and_frames {

namespace {

ggml_backend_t (*g_gpu_source)() = nullptr;

bool is_cpu_backend(ggml_backend_t b) {
  ggml_backend_dev_t dev = ggml_backend_get_device(b);
  return dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_tensor* need(const onsets_and_frames_context& c, const std::string& name) {
  return core_gguf::require(c.weights.tensors, name.c_str(), "oaf");
}

bool bind(onsets_and_frames_context& c) {
  static const char* const kStacks[4] = {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity"};
  for (size_t h = 0; h < 4; ++h) {
    Acoustic& a = c.acoustic[h];
    const std::string p = kStacks[h];
    for (int k = 0; k < 3; ++k) {
      a.t[2 * k] = need(c, p + ".conv" + std::to_string(k) + ".weight");
      if (a.t[2 * k] == nullptr) return false;
      a.t[2 * k + 1] = need(c, p + ".conv" + std::to_string(k) + ".bias");
      if (a.t[2 * k + 1] == nullptr) return false;
    }
    a.t[6] = need(c, p + ".fc.weight");
    a.t[7] = need(c, p + ".fc.bias");
    if (a.t[6] == nullptr || a.t[7] == nullptr) return false;
  }
  static const char* const kLstms[3] = {"oaf.onset", "oaf.offset", "oaf.frame"};
  for (size_t h = 0; h < 3; ++h) {
    Lstm& l = c.lstm[h];
    for (int d = 0; d < 2; ++d) {
      Direction& dir = d == 0 ? l.fwd : l.rev;
      const std::string p = std::string(kLstms[h]) + (d == 0 ? ".lstm.fwd" : ".lstm.rev");
      dir.W = need(c, p + ".W");
      dir.R = need(c, p + ".R");
      dir.b = need(c, p + ".b");
      if (dir.W == nullptr || dir.R == nullptr || dir.b == nullptr) return false;
      dir.R_host = host_copy(dir.R);
      dir.b_host = host_copy(dir.b);
    }
    l.input_width = static_cast<int32_t>(l.fwd.W->ne[0]);
  }
  static const char* const kHeads[5] = {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity", "oaf.frame"};
  for (size_t h = 0; h < 5; ++h) {
    c.heads[h].weight = need(c, std::string(kHeads[h]) + ".head.weight");
    c.heads[h].bias = need(c, std::string(kHeads[h]) + ".head.bias");
    if (c.heads[h].weight == nullptr || c.heads[h].bias == nullptr) return false;
  }
  return true;
}

bool load(onsets_and_frames_context& c, const char* path) {
  std::vector<ggml_type> types;
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    Hparams& h = c.hp;
    using core_gguf::kv_f32;
    using core_gguf::kv_u32;
    h.sample_rate = kv_u32(g.get(), "oaf.sample_rate", h.sample_rate);
    h.n_fft = kv_u32(g.get(), "oaf.n_fft", h.n_fft);
    h.hop_size = kv_u32(g.get(), "oaf.hop_size", h.hop_size);
    h.n_mels = kv_u32(g.get(), "oaf.n_mels", h.n_mels);
    h.fmin = kv_f32(g.get(), "oaf.fmin", h.fmin);
    h.fmax = kv_f32(g.get(), "oaf.fmax", h.fmax);
    h.classes_num = kv_u32(g.get(), "oaf.classes_num", h.classes_num);
    h.begin_note = kv_u32(g.get(), "oaf.begin_note", h.begin_note);
    h.lstm_hidden = kv_u32(g.get(), "oaf.lstm_hidden", h.lstm_hidden);
    h.fc_out = kv_u32(g.get(), "oaf.fc_out", h.fc_out);
    h.midfeat = kv_u32(g.get(), "oaf.midfeat", h.midfeat);
    h.lstm_gate_order = core_gguf::kv_str(g.get(), "oaf.lstm_gate_order", h.lstm_gate_order.c_str());
    for (int64_t i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
      const ggml_type t = gguf_get_tensor_type(g.get(), i);
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
  }
  if (c.hp.lstm_gate_order != "iofc") {
    std::fprintf(stderr, "oaf: GGUF declares LSTM gate order '%s'; this runtime implements 'iofc'\n",
                 c.hp.lstm_gate_order.c_str());
    return false;
  }
  bool no_gpu = orvikasr_env::value("ORVIKASR_OAF_NO_GPU") != nullptr;
  if (!no_gpu && orvikasr_env::value("OAF_NO_GPU") != nullptr) {
    orvikasr_env::warn_deprecated("OAF_NO_GPU", "ORVIKASR_OAF_NO_GPU");
    no_gpu = true;
  }
  if (!no_gpu && c.params.use_gpu) {
    c.backend.reset(g_gpu_source != nullptr ? g_gpu_source() : orvikasr_init_gpu_backend());
  }
  if (!c.backend) {
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend) {
      std::fprintf(stderr, "oaf: no ggml backend could be initialised\n");
      return false;
    }
  }
  if (!is_cpu_backend(c.backend.get()) &&
      !orvikasr_backend_supports_mul_mat(c.backend.get(), types.data(), types.size())) {
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend) return false;
  }
  c.on_gpu = !is_cpu_backend(c.backend.get());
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
  const int64_t expected = static_cast<int64_t>(c.hp.n_mels) * (c.hp.n_fft / 2 + 1);
  if (static_cast<int64_t>(c.mel_fb_host.size()) != expected) {
    std::fprintf(stderr, "oaf: mel_fb is %zu floats, expected %d\n", c.mel_fb_host.size(), static_cast<int>(expected));
    return false;
  }
  if (c.window_t != nullptr) {
    c.window = host_copy(c.window_t);
  } else {
    c.window.resize(c.hp.n_fft);
    for (uint32_t i = 0; i < c.hp.n_fft; ++i) {
      c.window[i] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / static_cast<float>(c.hp.n_fft));
    }
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "oaf: loaded model (%u mels, %u classes, hop %u, lstm %u)\n", c.hp.n_mels, c.hp.classes_num,
                 c.hp.hop_size, c.hp.lstm_hidden);
  }
  c.weights.tensors.clear();
  return true;
}

}  // namespace

void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

std::vector<float> host_copy(const ggml_tensor* t) {
  const int64_t n = ggml_nelements(t);
  std::vector<float> out(static_cast<size_t>(n), 0.0f);
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  if (t->type == GGML_TYPE_F32) {
    std::copy_n(reinterpret_cast<const float*>(raw.data()), n, out.data());
    return out;
  }
  const ggml_type_traits* tr = ggml_get_type_traits(t->type);
  if (tr == nullptr || tr->to_float == nullptr) {
    std::fprintf(stderr, "oaf: no dequantiser for tensor type %s\n", ggml_type_name(t->type));
    return out;
  }
  tr->to_float(raw.data(), out.data(), n);
  return out;
}

}  // namespace orvikasr::onsets_and_frames

extern "C" {

onsets_and_frames_params onsets_and_frames_default_params(void) {
  return onsets_and_frames_params{4, 1, false, 0.5f, 0.5f, 0};
}

onsets_and_frames_context* onsets_and_frames_init_from_file(const char* path, const onsets_and_frames_params* params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) onsets_and_frames_context();
  if (c == nullptr) return nullptr;
  c->params = params != nullptr ? *params : onsets_and_frames_default_params();
  bool ok = false;
  try {
    ok = orvikasr::onsets_and_frames::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "oaf: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    onsets_and_frames_free(c);
    return nullptr;
  }
  return c;
}

void onsets_and_frames_free(onsets_and_frames_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
