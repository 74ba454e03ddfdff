// The FastPitch loader: the metadata first (keys, the ';'-split
// vocabulary, the vocoder lists checked for type and count), then the
// backends, the weights, the scheduler and the upsampling matrices; the
// symbol embedding's rows give the vocabulary size.
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "families/fastpitch_tts/fastpitch_tts_tables.h"
#include "gguf.h"

namespace orvikasr::fastpitch_tts {

void split_vocabulary(const std::string& text, Vocabulary& v) {
  // An empty text leaves v as it was: a new Vocabulary keeps size 0, pad 0, blank -1 and space 0.
  if (text.empty()) return;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(';', start);
    const std::string symbol = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The id is the symbol's position. A repeated symbol takes a new position and the map keeps
    // the last one: "a;b;a" gives three symbols and id 2 for "a".
    v.ids[symbol] = static_cast<int32_t>(v.symbols.size());
    v.symbols.push_back(symbol);
    if (end == std::string::npos) break;
    // "a;;b;" yields "a", "" and "b": after the last separator start equals the text's length, and
    // the loop ends without a fourth symbol.
    start = end + 1;
  }
  v.size = static_cast<int32_t>(v.symbols.size());
  // A special symbol that the text lacks leaves its slot untouched.
  auto id = [&](const char* s, int32_t& slot) {
    auto it = v.ids.find(s);
    if (it != v.ids.end()) slot = it->second;
  };
  id("<pad>", v.pad);
  id("<blank>", v.blank);
  id(" ", v.space);
}

namespace {

constexpr const char* kTag = "fastpitch";

bool is_cpu_backend(const char* name) { return core_frame::is_cpu_name(name); }

// Fills c.hp, c.vocab and c.voc from the metadata alone. load calls it before a backend or a
// weight exists, so a bad list is refused before the costly steps.
bool read_metadata(const gguf_context* g, fastpitch_tts_context& c) {
  Hparams& h = c.hp;
  // Keys stored with another integer width are converted.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"fastpitch.n_mel_channels", &Hparams::n_mel_channels},
      {"fastpitch.n_speakers", &Hparams::n_speakers},
      {"fastpitch.symbols_embedding_dim", &Hparams::symbols_embedding_dim},
      {"fastpitch.max_token_duration", &Hparams::max_token_duration},
      {"fastpitch.enc_n_layers", &Hparams::enc_n_layers},
      {"fastpitch.enc_n_heads", &Hparams::enc_n_heads},
      {"fastpitch.enc_d_head", &Hparams::enc_d_head},
      {"fastpitch.enc_d_inner", &Hparams::enc_d_inner},
      {"fastpitch.dec_n_layers", &Hparams::dec_n_layers},
      {"fastpitch.dec_n_heads", &Hparams::dec_n_heads},
      {"fastpitch.dec_d_head", &Hparams::dec_d_head},
      {"fastpitch.dec_d_inner", &Hparams::dec_d_inner},
      {"fastpitch.dur_n_layers", &Hparams::dur_n_layers},
      {"fastpitch.dur_filter_size", &Hparams::dur_filter_size},
      {"fastpitch.dur_kernel_size", &Hparams::dur_kernel_size},
      {"fastpitch.pitch_n_layers", &Hparams::pitch_n_layers},
      {"fastpitch.pitch_filter_size", &Hparams::pitch_filter_size},
      {"fastpitch.pitch_kernel_size", &Hparams::pitch_kernel_size},
      {"fastpitch.pitch_embedding_kernel_size", &Hparams::pitch_embedding_kernel_size},
      {"fastpitch.sample_rate", &Hparams::sample_rate},
      {"fastpitch.voc_model_in_dim", &Hparams::voc_model_in_dim},
      {"fastpitch.voc_upsample_initial_ch", &Hparams::voc_upsample_initial_ch},
      {"fastpitch.voc_n_dilations", &Hparams::voc_n_dilations},
      {"fastpitch.pitch_mean", &Hparams::pitch_mean},
      {"fastpitch.pitch_std", &Hparams::pitch_std},
  };
  core_keys::read(g, keys, h);
  h.tokenizer_vocab = core_gguf::kv_str(g, "fastpitch.tokenizer_vocab", "");
  split_vocabulary(h.tokenizer_vocab, c.vocab);
  c.voc.mel_channels = static_cast<int32_t>(h.voc_model_in_dim);
  c.voc.initial_channels = static_cast<int32_t>(h.voc_upsample_initial_ch);
  c.voc.leaky_relu_slope = 0.1f;
  c.voc.flag = false;
  const core_hifigan::Config def;
  // One row ties a metadata key to the list it fills and to the default list that stands in when
  // the key gives none.
  struct L {
    const char* key;
    std::vector<int32_t>* list;
    const std::vector<int32_t>* fallback;
  };
  const L lists[] = {{"fastpitch.voc_upsample_rates", &c.voc.upsample_rates, &def.upsample_rates},
                     {"fastpitch.voc_upsample_kernel_sizes", &c.voc.upsample_kernels, &def.upsample_kernels},
                     {"fastpitch.voc_resblock_kernel_sizes", &c.voc.resblock_kernels, &def.resblock_kernels}};
  bool present = false;
  for (const L& l : lists) {
    if (!core_hifigan::read_list(g, l.key, kTag, *l.list, present)) return false;
    // The resblock list must be settled here, since its length is an argument of the dilation
    // split below.
    if (l.list->empty()) *l.list = *l.fallback;
  }
  std::vector<int32_t> flat;
  if (!core_hifigan::read_list(g, "fastpitch.voc_resblock_dilations", kTag, flat, present)) return false;
  // An oversized count is refused before it reaches split_dilations.
  if (h.voc_n_dilations > core_hifigan::kMaxListEntries) {
    std::fprintf(stderr, "fastpitch: fastpitch.voc_n_dilations = %u is more than %zu\n", h.voc_n_dilations,
                 core_hifigan::kMaxListEntries);
    return false;
  }
  // Without a flat list, or with a count of 0, the dilations that c.voc was constructed with stay
  // in force.
  if (!flat.empty() && h.voc_n_dilations >= 1) {
    c.voc.resblock_dilations =
        core_hifigan::split_dilations(flat, c.voc.resblock_kernels.size(), h.voc_n_dilations, false);
  }
  return true;
}

// The steps depend on each other: the weights need an open backend, the scheduler needs the
// backends, and the upsampling slots need the stage count from the metadata as well as the
// weights. A false return leaves c partly filled.
bool load(fastpitch_tts_context& c, const char* path) {
  {
    // The metadata handle lives in this scope alone and is released before the weights are loaded
    // from the same path.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "fastpitch: failed to open GGUF: %s\n", path);
      return false;
    }
    if (!read_metadata(g.get(), c)) return false;
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.main_policy = is_cpu_backend;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  c.frame.set_threads(c.params.n_threads);
  if (c.params.verbosity > 0 && c.frame.main != c.frame.cpu.get()) {
    std::fprintf(stderr, "fastpitch: using GPU backend: %s\n", ggml_backend_name(c.frame.main));
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // Each tensor may be absent, but a file of this family holds its encoder
  // ("enc.") or its vocoder ("voc.").
  if (!core_frame::holds_model(c.frame.weights.tensors, {"enc.", "voc."}, "voc.ups.0.weight", kTag)) return false;
  // The CPU stands last, as the fallback for operations that the main backend lacks. When main is
  // the CPU itself both entries are the same backend, and a count of 1 keeps it from being used
  // twice.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 16384, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "fastpitch: failed to create backend scheduler\n");
    return false;
  }
  const auto& m = c.frame.weights.tensors;
  std::vector<const ggml_tensor*> slots;
  // Slot d belongs to stage d. A missing weight still takes its slot as null, so later stages keep
  // their index.
  for (size_t d = 0; d < c.voc.upsample_rates.size(); ++d) {
    slots.push_back(core_gguf::try_get(m, ("voc.ups." + std::to_string(d) + ".weight").c_str()));
  }
  c.ups.build_slots(slots, c.frame.main, kTag);
  // The embedding's row count outranks the number of split symbols. With 148 rows and 140 symbols
  // the size becomes 148; without the tensor the split's count stays.
  if (const ggml_tensor* emb = core_gguf::try_get(m, "enc.emb.weight")) {
    c.vocab.size = static_cast<int32_t>(std::min<int64_t>(emb->ne[1], INT32_MAX));
  }
  if (c.params.verbosity > 0) {
    const Hparams& h = c.hp;
    std::fprintf(stderr,
                 "fastpitch: loaded %d tensors, %d vocab, %d speakers, d_model=%d, enc=%d layers, dec=%d layers, "
                 "mel=%d, sr=%d\n",
                 static_cast<int>(m.size()), c.vocab.size, static_cast<int>(h.n_speakers),
                 static_cast<int>(h.symbols_embedding_dim), static_cast<int>(h.enc_n_layers),
                 static_cast<int>(h.dec_n_layers), static_cast<int>(h.n_mel_channels), static_cast<int>(h.sample_rate));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::fastpitch_tts

extern "C" {

fastpitch_tts_params fastpitch_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<fastpitch_tts_params>(false);
  p.param_f32_0 = 1.0f;
  return p;
}

// Hands over both load and the free function, so that the shared helper can fill a context and
// also dispose of it.
fastpitch_tts_context* fastpitch_tts_init_from_file(const char* path, fastpitch_tts_params params) {
  return orvikasr::core_frame::init_with_params(path, "fastpitch", params, orvikasr::fastpitch_tts::load,
                                                fastpitch_tts_free);
}

// Deleting null does nothing; the context's members release what they own.
void fastpitch_tts_free(fastpitch_tts_context* ctx) { delete ctx; }

}  // extern "C"
