// The SpeechT5 loader: two backends (the main one and a separate CPU
// backend), the scheduler first, the keys and the vocabulary, the weights,
// the upsampling kernels re-laid out and the vocoder's F16 convolution
// kernels copied to F32.
#include <algorithm>
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/speecht5_tts/speecht5_tts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::speecht5_tts {

namespace {

// Turns a SpeechT5 GGUF file into a filled context. speecht5_tts_init gives a shared helper two
// callbacks: one copies the caller's parameters into the context, the other runs load, which fills
// the rest. The order inside load matters: the backends come first because the scheduler is built
// over them, the metadata then gives the hyperparameters and vocabulary, and the upsampling and
// convolution kernels are derived last from weights the frame already holds. Everything hangs off
// that one context, which speecht5_tts_free releases.
constexpr const char* kTag = "speecht5";

// The key table holds just names and member pointers, no context state, so one static copy serves
// every call. Each string's position in the vocabulary array later becomes its token id in load.
void read_hparams(const gguf_context* g, speecht5_tts_context& c) {
  Hparams& h = c.hp;
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"speecht5.hidden_size", &Hparams::hidden_size},
      {"speecht5.num_mel_bins", &Hparams::num_mel_bins},
      {"speecht5.encoder_layers", &Hparams::encoder_layers},
      {"speecht5.decoder_layers", &Hparams::decoder_layers},
      {"speecht5.encoder_attention_heads", &Hparams::encoder_attention_heads},
      {"speecht5.decoder_attention_heads", &Hparams::decoder_attention_heads},
      {"speecht5.encoder_ffn_dim", &Hparams::encoder_ffn_dim},
      {"speecht5.decoder_ffn_dim", &Hparams::decoder_ffn_dim},
      {"speecht5.vocab_size", &Hparams::vocab_size},
      {"speecht5.reduction_factor", &Hparams::reduction_factor},
      {"speecht5.speech_decoder_prenet_layers", &Hparams::prenet_layers},
      {"speecht5.speech_decoder_prenet_units", &Hparams::prenet_units},
      {"speecht5.speech_decoder_postnet_layers", &Hparams::postnet_layers},
      {"speecht5.speech_decoder_postnet_units", &Hparams::postnet_units},
      {"speecht5.speech_decoder_postnet_kernel", &Hparams::postnet_kernel},
      {"speecht5.speaker_embedding_dim", &Hparams::speaker_embedding_dim},
      {"speecht5.max_text_positions", &Hparams::max_text_positions},
      {"speecht5.max_speech_positions", &Hparams::max_speech_positions},
      {"speecht5.encoder_max_relative_position", &Hparams::encoder_max_relative_position},
      {"speecht5.layer_norm_eps", &Hparams::layer_norm_eps},
      {"speecht5.vocoder.model_in_dim", &Hparams::voc_model_in_dim},
      {"speecht5.vocoder.upsample_initial_channel", &Hparams::voc_upsample_initial_channel},
      {"speecht5.vocoder.leaky_relu_slope", &Hparams::voc_leaky_relu_slope},
      {"speecht5.vocoder.normalize_before", &Hparams::voc_normalize_before},
  };
  core_keys::read(g, keys, h);
  c.vocab = core_gguf::kv_str_array(g, "speecht5.vocab");
}

bool load(speecht5_tts_context& c, const char* path, const speecht5_tts_params& p) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // The main backend is always one more backend object: the GPU one, or a
  // CPU backend of its own beside the separate CPU backend.
  if (!c.frame.open_backends(setup, p.n_threads, true, p.use_gpu ? core_frame::gpu_or_new_cpu_backend : core_frame::new_cpu_backend) ||
      c.frame.main == c.frame.cpu.get()) {
    std::fprintf(stderr, "speecht5: failed to init any backend\n");
    return false;
  }
  c.frame.set_threads(p.n_threads);
  if (ggml_backend_is_cpu(c.frame.main)) ggml_backend_cpu_set_n_threads(c.frame.main, p.n_threads);
  // ggml's scheduler favours backends earlier in the list and expects a CPU backend last, so the
  // main backend must stay ahead of the CPU one.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, 2, 65536, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "speecht5: failed to create backend scheduler\n");
    return false;
  }
  {
    // The inner scope frees the metadata before the weights are read; by then read_hparams has
    // copied what is needed into the context.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "speecht5: failed to open GGUF '%s'\n", path);
      return false;
    }
    read_hparams(g.get(), c);
  }
  if (!c.vocab.empty()) {
    // A repeated string keeps its last index: {"a", "b", "a"} maps a to 2 and b to 1, while the
    // vocab array still has all three.
    for (size_t i = 0; i < c.vocab.size(); ++i) c.token_ids[c.vocab[i]] = static_cast<int32_t>(i);
    if (c.verbosity > 0) std::fprintf(stderr, "speecht5: loaded vocab with %d tokens\n", static_cast<int>(c.vocab.size()));
  }
  if (!c.frame.load(setup, path)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // Each tensor may be absent, but the file carries its vocoder under
  // "voc.": a file with none there is no model of this family.
  if (!core_frame::holds_model(c.frame.weights.tensors, {"voc."}, "voc.ups.0.weight", kTag)) return false;
  const auto& m = c.frame.weights.tensors;
  std::vector<const ggml_tensor*> slots;
  for (size_t s = 0; s < c.upsample_rates.size(); ++s) {
    // Absent stages are pushed too, so slot s always belongs to upsample_rates[s].
    slots.push_back(core_gguf::try_get(m, ("voc.ups." + std::to_string(s) + ".weight").c_str()));
  }
  c.ups.build_slots(slots, c.frame.main, kTag);
  const char* fc = orvikasr_env::value("ORVIKASR_SPEECHT5_FASTCONV");
  // On unless the value starts with 0: "1" and "off" both leave it on, "0" turns it off.
  const bool fast = fc == nullptr || fc[0] != '0';
  const std::vector<ggml_tensor*> convs = core_weights::hifigan_conv_list(
      m, "voc", c.upsample_rates.size(), c.resblock_kernels.size(), c.resblock_dilations);
  c.fastconv_entries = convs.size();
  c.shadow.build(c.frame.main, convs, fast);
  if (orvikasr_env::value("ORVIKASR_SPEECHT5_FASTCONV_DEBUG") != nullptr) {
    std::fprintf(stderr, "speecht5: FASTCONV %s — baked %zu F32 kernels from %zu voc convs\n", fast ? "ON" : "OFF",
                 c.shadow.map.size(), convs.size());
  }
  if (c.verbosity > 0) {
    const Hparams& h = c.hp;
    std::fprintf(stderr, "speecht5: backend=%s\n", ggml_backend_name(c.frame.main));
    std::fprintf(stderr, "speecht5: loaded model — hidden=%d mel=%d enc=%d dec=%d vocab=%d\n",
                 static_cast<int>(h.hidden_size), static_cast<int>(h.num_mel_bins), static_cast<int>(h.encoder_layers),
                 static_cast<int>(h.decoder_layers), static_cast<int>(h.vocab_size));
    // Indexes four rates and three kernels directly, so the fixed layout in the context must keep
    // at least these lengths.
    std::fprintf(stderr, "speecht5: vocoder — init_ch=%d rates=[%d,%d,%d,%d] kernels=[%d,%d,%d]\n",
                 static_cast<int>(h.voc_upsample_initial_channel), c.upsample_rates[0], c.upsample_rates[1],
                 c.upsample_rates[2], c.upsample_rates[3], c.resblock_kernels[0], c.resblock_kernels[1],
                 c.resblock_kernels[2]);
  }
  // A positive caller limit stands; zero or less is replaced by one derived from the file, which
  // is why this follows read_hparams. With 4000 positions and a factor of 2 the result is 2000. A
  // zero factor gives 0 instead of a division by zero, and the clamp keeps a huge quotient from
  // turning negative in the cast.
  if (c.max_len < 1) {
    c.max_len = c.hp.reduction_factor == 0
                    ? 0
                    : static_cast<int32_t>(std::min<uint32_t>(c.hp.max_speech_positions / c.hp.reduction_factor,
                                                              INT32_MAX));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::speecht5_tts

extern "C" {

speecht5_tts_params speecht5_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<speecht5_tts_params>(true);
  p.param_f32_0 = 0.5f;
  return p;
}

// The callbacks borrow params by reference, which holds only while this call runs. use_gpu is not
// stored in the context; load reads it straight from params.
speecht5_tts_context* speecht5_tts_init(const char* path, speecht5_tts_params params) {
  return orvikasr::core_frame::init_from_file<speecht5_tts_context>(
      path, "speecht5",
      [&](speecht5_tts_context& c) {
        c.n_threads = params.n_threads;
        c.verbosity = params.verbosity;
        c.param_f32_0 = params.param_f32_0;
        c.max_len = params.max_len;
      },
      [&](speecht5_tts_context& c, const char* p) { return orvikasr::speecht5_tts::load(c, p, params); },
      speecht5_tts_free);
}

// Members die in reverse order of declaration, so shadow and ups go before the frame whose backend
// they were built on.
void speecht5_tts_free(speecht5_tts_context* ctx) { delete ctx; }

}  // extern "C"
