// Piano transcription loader: hyper-parameters, a CPU backend, the optional
// tensors, the filterbank and the window.
#include "families/piano_transcription/piano_transcription.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/audio/mel.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "families/piano_transcription/piano_transcription_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::piano_transcription {

namespace {

// Builds a context from a model file in two passes: metadata first, so that sizes are checked
// before anything large is allocated, then the weights. The name list comes from small helpers
// that append to one vector, and load looks up each name in turn, so the context's names and
// tensors stay parallel. The filterbank and the window are computed last, from the checked keys
// and the mel tensor found during the lookup. The init function supplies a callback that puts the
// parameters in the context, where load reads the verbosity.
void bn(std::vector<std::string>& out, const std::string& b) {
  for (const char* s : {".weight", ".bias", ".running_mean", ".running_var"}) out.push_back(b + s);
}

// Appends eight names for one bidirectional layer, the four forward ones first. The direction
// suffix follows the layer number: layer 1 gives ".weight_ih_l1" and later
// ".weight_ih_l1_reverse".
void gru(std::vector<std::string>& out, const std::string& g, int layer) {
  const std::string l = std::to_string(layer);
  for (const char* rev : {"", "_reverse"}) {
    for (const char* s : {".weight_ih_l", ".weight_hh_l", ".bias_ih_l", ".bias_hh_l"}) out.push_back(g + s + l + rev);
  }
}

// Appends the 63 names of one sub-model: ten for each of the four convolution blocks, five for fc5
// with its normalisation, eight for each of the two GRU layers and two for the output layer. The
// convolutions and fc5 are listed without a bias.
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

// The output layers of the note and pedal sub-models.
constexpr const char* kOutputs[] = {"piano.note.frame.fc.weight",  "piano.note.onset.fc.weight",
                                    "piano.note.offset.fc.weight", "piano.note.velocity.fc.weight",
                                    "piano.pedal.onset.fc.weight", "piano.pedal.offset.fc.weight",
                                    "piano.pedal.frame.fc.weight"};

bool load(piano_transcription_context& c, const char* path) {
  {
    // The metadata handle lives only in this block, so it is released before the weights are
    // loaded.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    Hparams& h = c.hp;
    if (!core_frame::read_keys(g.get(), key_table(), h, "piano")) return false;
    // The filterbank and the window are sized by the keys alone: the
    // file's data must justify them.
    const uint64_t n_freq = h.n_fft / 2 + 1;
    // The sum covers two banks, because a stored bank and its transposed copy exist side by side
    // further down, plus the window. With the default keys that is 4 * (2 * 1025 * 229 + 2048) =
    // 1885992 bytes. n_freq is 64 bits wide, so the product is not cut to 32 bits.
    if (!core_frame::justified("piano",
                               "piano.n_fft = " + std::to_string(h.n_fft) + " with piano.n_mels = " +
                                   std::to_string(h.n_mels),
                               sizeof(float) * (2 * n_freq * h.n_mels + h.n_fft), core_frame::tensor_data_bytes(g.get()))) {
      return false;
    }
  }
  c.backend.reset(core_frame::one_backend(false, 0));
  if (!c.backend) return false;
  if (!core_gguf::load_weights(path, c.backend.get(), "piano", c.weights)) return false;
  c.names = tensor_names();
  ggml_tensor* mel_w = nullptr;
  for (const std::string& n : c.names) {
    // An absent tensor still takes a slot, as null; skipping it would shift the index of each
    // later name.
    c.tensors.push_back(core_gguf::try_get(c.weights.tensors, n.c_str()));
    if (n == "piano.note.logmel.melW") mel_w = c.tensors.back();
  }
  // Each sub-model may be absent, but a file without any output layer
  // transcribes nothing: it is no model of this family.
  bool any_output = false;
  for (const char* o : kOutputs) any_output = any_output || core_gguf::try_get(c.weights.tensors, o) != nullptr;
  if (!any_output) {
    std::fprintf(stderr, "piano: the file holds no output layer (%s, %s or another sub-model's fc.weight)\n",
                 kOutputs[0], kOutputs[1]);
    return false;
  }
  const int64_t n_freq = static_cast<int64_t>(c.hp.n_fft) / 2 + 1;
  const int64_t n_mels = c.hp.n_mels;
  std::vector<float> stored;
  // The stored bank is used only when it holds exactly (n_fft/2 + 1) x n_mels
  // values (read through its type's to-float routine); otherwise the
  // engine's HTK bank stands in for it.
  if (mel_w != nullptr) {
    // A wrong count or an unsupported type does not fail the load: the vector stays empty, and
    // that selects the HTK bank below.
    if (ggml_nelements(mel_w) != n_freq * n_mels) {
      std::fprintf(stderr, "piano: piano.note.logmel.melW holds %lld values, expected %lld; using the HTK filterbank\n",
                   static_cast<long long>(ggml_nelements(mel_w)), static_cast<long long>(n_freq * n_mels));
    } else if (!core_host_weights::converts_to_float(mel_w->type)) {
      std::fprintf(stderr, "piano: unsupported tensor type %d\n", static_cast<int>(mel_w->type));
    } else {
      stored = core_host_weights::tensor_floats(mel_w);
    }
  }
  if (!stored.empty()) {
    c.stored_filterbank = true;
    c.filterbank.assign(static_cast<size_t>(n_mels * n_freq), 0.0f);
    for (int64_t m = 0; m < n_mels; ++m) {
      // The file's values run over the mels first, the context's over the frequencies first, so
      // this transposes. With 229 mels and 1025 bins, mel 3 at bin 2 is read from 2 * 229 + 3 =
      // 461 and written to 3 * 1025 + 2 = 3077.
      for (int64_t k = 0; k < n_freq; ++k) c.filterbank[m * n_freq + k] = stored[k * n_mels + m];
    }
  } else {
    // The layout argument asks for the same mel-by-frequency order that the transposing loop
    // writes, so users of the filterbank need not know where it came from.
    c.filterbank = core_mel::build_htk_fb(static_cast<int>(c.hp.sample_rate), static_cast<int>(c.hp.n_fft),
                                          static_cast<int>(c.hp.n_mels), static_cast<float>(c.hp.fmin),
                                          static_cast<float>(c.hp.fmax), core_mel::FbLayout::MelsFreqs);
  }
  c.window.resize(c.hp.n_fft);
  for (uint32_t i = 0; i < c.hp.n_fft; ++i) {
    // A periodic Hann window: the divisor is n_fft, not n_fft - 1, so the last sample does not
    // return to zero. For n_fft = 4 the values are 0, 0.5, 1, 0.5.
    c.window[i] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * i / static_cast<double>(c.hp.n_fft))) * 0.5);
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "piano: loaded model (%u mels, %u classes, %u fps)\n", c.hp.n_mels, c.hp.classes_num,
                 c.hp.frames_per_second);
  }
  // Drops the name lookup only after the last use of it. The pointers gathered in the context's
  // tensors do not depend on the map.
  c.weights.tensors.clear();
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // The lower bounds matter to load: n_fft of at least 2 keeps the window's divisor above zero,
  // and n_mels of at least 1 keeps the filterbank from being empty.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"piano.sample_rate", &H::sample_rate, range(1000, 192000)},
      {"piano.n_fft", &H::n_fft, range(2, 65536)},
      {"piano.hop_size", &H::hop_size, range(1, 65536)},
      {"piano.n_mels", &H::n_mels, range(1, 1024)},
      {"piano.fmin", &H::fmin, range(0, 96000)},
      {"piano.fmax", &H::fmax, range(1, 96000)},
      {"piano.frames_per_second", &H::frames_per_second, range(1, 10000)},
      {"piano.classes_num", &H::classes_num, range(1, 1024)},
      {"piano.begin_note", &H::begin_note, range(0, 127)},
      {"piano.gru_hidden", &H::gru_hidden, range(1, 8192)},
      {"piano.fc5_out", &H::fc5_out, range(1, 65536)},
      {"piano.midfeat", &H::midfeat, range(1, 1 << 20)},
  };
  return kRows;
}

// The result holds 470 names: 252 for the four note sub-models, 189 for the three pedal ones, 20
// for the two refinement stages, 8 for the two input normalisations and the mel matrix. A name's
// position here is its tensor's index in the context.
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
  // The values are positional, so they must follow the field order of the struct in the header.
  return piano_transcription_params{4, 1, false, 0.3f, 0.3f, 0.1f, 0.2f};
}

piano_transcription_context* piano_transcription_init_from_file(const char* path,
                                                                const piano_transcription_params* params) {
  return orvikasr::core_frame::init_from_file<piano_transcription_context>(
      path, "piano",
      [&](piano_transcription_context& c) {
        // Null parameters mean the defaults. The struct is copied, so the caller's need not
        // outlive the call.
        c.params = params != nullptr ? *params : piano_transcription_default_params();
      },
      orvikasr::piano_transcription::load, piano_transcription_free);
}

void piano_transcription_free(piano_transcription_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
