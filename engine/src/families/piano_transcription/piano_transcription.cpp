// Piano transcription loader: hyper-parameters, a CPU backend, the optional
// tensors, the filterbank and the window.
#include "families/piano_transcription/piano_transcription.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "core/audio/mel.h"
#include "core/files/loader_frame.h"
#include "families/piano_transcription/piano_transcription_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::piano_transcription {

namespace {

void bn(std::vector<std::string>& out, const std::string& b) {
  for (const char* s : {".weight", ".bias", ".running_mean", ".running_var"}) out.push_back(b + s);
}

void gru(std::vector<std::string>& out, const std::string& g, int layer) {
  const std::string l = std::to_string(layer);
  for (const char* rev : {"", "_reverse"}) {
    for (const char* s : {".weight_ih_l", ".weight_hh_l", ".bias_ih_l", ".bias_hh_l"}) out.push_back(g + s + l + rev);
  }
}

void acoustic(std::vector<std::string>& out, const std::string& a) {
  for (int k = 1; k <= 4; ++k) {
    const std::string b = a + ".conv_block" + std::to_string(k);
    out.push_back(b + ".conv1.weight");
    bn(out, b + ".bn1");
    out.push_back(b + ".conv2.weight");
    bn(out, b + ".bn2");
  }
  out.push_back(a + ".fc5.weight");
  bn(out, a + ".bn5");
  gru(out, a + ".gru", 0);
  gru(out, a + ".gru", 1);
  out.push_back(a + ".fc.weight");
  out.push_back(a + ".fc.bias");
}

bool load(piano_transcription_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    Hparams& h = c.hp;
    struct Row {
      const char* key;
      uint32_t* v;
    };
    const Row rows[] = {{"piano.sample_rate", &h.sample_rate},
                        {"piano.n_fft", &h.n_fft},
                        {"piano.hop_size", &h.hop_size},
                        {"piano.n_mels", &h.n_mels},
                        {"piano.fmin", &h.fmin},
                        {"piano.fmax", &h.fmax},
                        {"piano.frames_per_second", &h.frames_per_second},
                        {"piano.classes_num", &h.classes_num},
                        {"piano.begin_note", &h.begin_note},
                        {"piano.gru_hidden", &h.gru_hidden},
                        {"piano.fc5_out", &h.fc5_out},
                        {"piano.midfeat", &h.midfeat}};
    for (const Row& r : rows) *r.v = core_gguf::kv_u32(g.get(), r.key, *r.v);
  }
  c.backend.reset(ggml_backend_cpu_init());
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), "piano", c.weights)) return false;
  c.names = tensor_names();
  ggml_tensor* mel_w = nullptr;
  for (const std::string& n : c.names) {
    c.tensors.push_back(core_gguf::try_get(c.weights.tensors, n.c_str()));
    if (n == "piano.note.logmel.melW") mel_w = c.tensors.back();
  }
  const int64_t n_freq = static_cast<int64_t>(c.hp.n_fft) / 2 + 1;
  const int64_t n_mels = c.hp.n_mels;
  std::vector<float> stored;
  // The stored bank is used only when it holds exactly (n_fft/2 + 1) x n_mels
  // values (read through its type's to-float routine); otherwise the
  // engine's HTK bank stands in for it.
  if (mel_w != nullptr) {
    if (ggml_nelements(mel_w) != n_freq * n_mels) {
      std::fprintf(stderr, "piano: piano.note.logmel.melW holds %lld values, expected %lld; using the HTK filterbank\n",
                   static_cast<long long>(ggml_nelements(mel_w)), static_cast<long long>(n_freq * n_mels));
    } else if (!core_frame::read_floats(mel_w, stored, "piano")) {
      stored.clear();
    }
  }
  if (!stored.empty()) {
    c.stored_filterbank = true;
    c.filterbank.assign(static_cast<size_t>(n_mels * n_freq), 0.0f);
    for (int64_t m = 0; m < n_mels; ++m) {
      for (int64_t k = 0; k < n_freq; ++k) c.filterbank[m * n_freq + k] = stored[k * n_mels + m];
    }
  } else {
    c.filterbank = core_mel::build_htk_fb(static_cast<int>(c.hp.sample_rate), static_cast<int>(c.hp.n_fft),
                                          static_cast<int>(c.hp.n_mels), static_cast<float>(c.hp.fmin),
                                          static_cast<float>(c.hp.fmax), core_mel::FbLayout::MelsFreqs);
  }
  c.window.resize(c.hp.n_fft);
  for (uint32_t i = 0; i < c.hp.n_fft; ++i) {
    c.window[i] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * i / static_cast<double>(c.hp.n_fft))) * 0.5);
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "piano: loaded model (%u mels, %u classes, %u fps)\n", c.hp.n_mels, c.hp.classes_num,
                 c.hp.frames_per_second);
  }
  c.weights.tensors.clear();
  return true;
}

}  // namespace

std::vector<std::string> tensor_names() {
  std::vector<std::string> out;
  bn(out, "piano.note.bn0");
  out.emplace_back("piano.note.logmel.melW");
  for (const char* a : {"piano.note.frame", "piano.note.onset", "piano.note.offset", "piano.note.velocity"}) {
    acoustic(out, a);
  }
  gru(out, "piano.note.onset_refine_gru", 0);
  out.emplace_back("piano.note.onset_refine_fc.weight");
  out.emplace_back("piano.note.onset_refine_fc.bias");
  gru(out, "piano.note.frame_refine_gru", 0);
  out.emplace_back("piano.note.frame_refine_fc.weight");
  out.emplace_back("piano.note.frame_refine_fc.bias");
  bn(out, "piano.pedal.bn0");
  for (const char* a : {"piano.pedal.onset", "piano.pedal.offset", "piano.pedal.frame"}) acoustic(out, a);
  return out;
}

}  // namespace orvikasr::piano_transcription

extern "C" {

piano_transcription_params piano_transcription_default_params(void) {
  return piano_transcription_params{4, 1, false, 0.3f, 0.3f, 0.1f, 0.2f};
}

piano_transcription_context* piano_transcription_init_from_file(const char* path,
                                                                const piano_transcription_params* params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) piano_transcription_context();
  if (c == nullptr) return nullptr;
  c->params = params != nullptr ? *params : piano_transcription_default_params();
  bool ok = false;
  try {
    ok = orvikasr::piano_transcription::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "piano: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    piano_transcription_free(c);
    return nullptr;
  }
  return c;
}

void piano_transcription_free(piano_transcription_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
