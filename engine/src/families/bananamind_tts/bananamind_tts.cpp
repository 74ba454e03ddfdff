// The BananaMind loader: the CPU backend first, the keys and lists (each
// list checked for its type and count), the required token list, the
// weights, the scheduler, then (unless the legacy switch is on) the
// vocoder's upsampling matrices and F32 kernel copies.
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/bananamind_tts/bananamind_tts_tables.h"
#include "gguf.h"

namespace orvikasr::bananamind_tts {

// Returned by reference so that legacy_on can store its answer here and a caller can put -1 back.
int32_t& legacy_state() {
  static int32_t state = -1;
  return state;
}

namespace {

constexpr const char* kTag = "bananamind_tts";

bool is_cpu_backend(const char* name) { return core_frame::is_cpu_name(name); }

// Fills the hyperparameters, the vocoder's configuration and the tokenizer from the file's
// metadata. It gives false when a list read fails, when voc_n_dilations is too large or when the
// vocabulary is empty. The scalar keys come first because the vocoder's settings and the dilation
// split are taken from them.
bool read_metadata(const gguf_context* g, bananamind_tts_context& c) {
  Hparams& h = c.hp;
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"bananamind_tts.hidden_size", &Hparams::hidden_size},
      {"bananamind_tts.decoder_dim", &Hparams::decoder_dim},
      {"bananamind_tts.attention_dim", &Hparams::attention_dim},
      {"bananamind_tts.n_mels", &Hparams::n_mels},
      {"bananamind_tts.reduction_factor", &Hparams::reduction_factor},
      {"bananamind_tts.encoder_conv_layers", &Hparams::encoder_conv_layers},
      {"bananamind_tts.location_channels", &Hparams::location_channels},
      {"bananamind_tts.location_kernel_size", &Hparams::location_kernel_size},
      {"bananamind_tts.postnet_channels", &Hparams::postnet_channels},
      {"bananamind_tts.postnet_layers", &Hparams::postnet_layers},
      {"bananamind_tts.sample_rate", &Hparams::sample_rate},
      {"bananamind_tts.max_decoder_steps", &Hparams::max_decoder_steps},
      {"bananamind_tts.stop_threshold", &Hparams::stop_threshold},
      {"bananamind_tts.attention_window", &Hparams::attention_window},
      {"bananamind_tts.vocab_size", &Hparams::vocab_size},
      {"bananamind_tts.mel_mean", &Hparams::mel_mean},
      {"bananamind_tts.mel_std", &Hparams::mel_std},
      {"bananamind_tts.mel_min", &Hparams::mel_min},
      {"bananamind_tts.mel_max", &Hparams::mel_max},
      {"bananamind_tts.voc_initial_channels", &Hparams::voc_initial_channels},
      {"bananamind_tts.voc_leaky_relu_slope", &Hparams::voc_leaky_relu_slope},
      {"bananamind_tts.voc_n_dilations", &Hparams::voc_n_dilations},
  };
  core_keys::read(g, keys, h);
  // A deviation of exactly 1.0, the default, counts as no normalisation whatever the mean is, and
  // so does one of 0.01 or less. For example 2.5 gives true, while 1.0 and 0.005 give false.
  c.mel_norm = h.mel_std != 1.0f && h.mel_std > 0.01f;
  h.ampersand_replacement = core_gguf::kv_str(g, "bananamind_tts.ampersand_replacement", " and ");
  c.voc.mel_channels = static_cast<int32_t>(h.n_mels);
  c.voc.initial_channels = static_cast<int32_t>(h.voc_initial_channels);
  c.voc.leaky_relu_slope = h.voc_leaky_relu_slope;
  c.voc.flag = false;
  // Only the value left by the dilation read further down is looked at; the three reads sharing it
  // here matter through their return values alone.
  bool present = false;
  if (!core_hifigan::read_list(g, "bananamind_tts.voc_upsample_rates", kTag, c.voc.upsample_rates, present) ||
      !core_hifigan::read_list(g, "bananamind_tts.voc_upsample_kernel_sizes", kTag, c.voc.upsample_kernels, present) ||
      !core_hifigan::read_list(g, "bananamind_tts.voc_resblock_kernel_sizes", kTag, c.voc.resblock_kernels, present)) {
    return false;
  }
  std::vector<int32_t> flat;
  if (!core_hifigan::read_list(g, "bananamind_tts.voc_resblock_dilations", kTag, flat, present)) return false;
  // Without a dilation list in the file, voc.resblock_dilations keeps whatever the configuration
  // started with.
  if (present) {
    // The count comes straight from the file, so it is bounded before it is used to cut up the
    // list.
    if (h.voc_n_dilations > core_hifigan::kMaxListEntries) {
      std::fprintf(stderr, "bananamind_tts: bananamind_tts.voc_n_dilations = %u is more than %zu\n", h.voc_n_dilations,
                   core_hifigan::kMaxListEntries);
      return false;
    }
    // The dilations of the residual blocks arrive as one flat list and are divided per kernel, so
    // resblock_kernels must have been read already. With 3 kernels and voc_n_dilations 3, nine
    // values make three groups of three.
    c.voc.resblock_dilations =
        core_hifigan::split_dilations(flat, c.voc.resblock_kernels.size(), h.voc_n_dilations, true);
  }
  const std::vector<std::string> tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // A missing list and an empty one both end here, and the file is refused.
  if (tokens.empty()) {
    std::fprintf(stderr, "bananamind_tts: no tokenizer vocabulary found in GGUF\n");
    return false;
  }
  c.tok.tokens = tokens;
  c.tok.ampersand_replacement = h.ampersand_replacement;
  // A token's id is its position in the list. When a text occurs twice the later position wins: in
  // {"<pad>", "a", "a"} the id of "a" is 2. A special token that is not listed keeps its default
  // id from Tokenizer (0 to 3).
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int32_t id = static_cast<int32_t>(i);
    c.tok.ids[tokens[i]] = id;
    if (tokens[i] == "<pad>") c.tok.pad = id;
    if (tokens[i] == "<unk>") c.tok.unk = id;
    if (tokens[i] == "<bos>") c.tok.bos = id;
    if (tokens[i] == "<eos>") c.tok.eos = id;
  }
  // The length of the actual list replaces the vocab_size key, so the count can never disagree
  // with the tokens held.
  h.vocab_size = static_cast<uint32_t>(tokens.size());
  return true;
}

bool legacy_on() {
  int32_t& s = legacy_state();
  // Because s is a reference, the assignment stores the answer in the process-wide state. Later
  // calls skip the environment, and every context loaded afterwards takes the same vocoder path.
  if (s < 0) {
    s = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_BANANAMIND_VOC_LEGACY", nullptr),
                            orvikasr_env::Rule::kFirstCharNotZero)
            ? 1
            : 0;
  }
  return s == 1;
}

// The order matters: the weights are loaded onto the backend opened first, the metadata is checked
// before the weights are read so that a bad file is refused early, and the vocoder preparation
// needs both the lists and the tensors.
bool load(bananamind_tts_context& c, const char* path, const bananamind_tts_params& p) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.main_policy = is_cpu_backend;
  if (!c.frame.open_backends(setup, p.n_threads, p.use_gpu)) return false;
  c.frame.set_threads(p.n_threads);
  // A main backend other than the frame's own CPU backend means that a GPU was chosen.
  if (c.verbosity > 0 && c.frame.main != c.frame.cpu.get()) {
    std::fprintf(stderr, "bananamind_tts: using GPU backend: %s\n", ggml_backend_name(c.frame.main));
  }
  {
    // The inner block ends the life of the metadata context before the weights are loaded;
    // read_metadata has copied out what is needed by then.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_metadata(g.get(), c)) return false;
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  const auto& m = c.frame.weights.tensors;
  if (c.verbosity > 0) {
    const Hparams& h = c.hp;
    std::fprintf(stderr, "bananamind_tts: loaded %zu tensors\n", m.size());
    std::fprintf(stderr, "  hidden=%d decoder=%d attn=%d mels=%d rf=%d vocab=%d sr=%d\n",
                 static_cast<int>(h.hidden_size), static_cast<int>(h.decoder_dim), static_cast<int>(h.attention_dim),
                 static_cast<int>(h.n_mels), static_cast<int>(h.reduction_factor), static_cast<int>(h.vocab_size),
                 static_cast<int>(h.sample_rate));
    if (c.mel_norm) {
      std::fprintf(stderr, "  mel_norm: mean=%.4f std=%.4f min=%.1f max=%.1f\n", static_cast<double>(h.mel_mean),
                   static_cast<double>(h.mel_std), static_cast<double>(h.mel_min), static_cast<double>(h.mel_max));
    }
  }
  // When the main backend is the CPU, both entries are the same backend, so the count passed is 1
  // and the second is ignored. Otherwise the CPU stands last, where the ggml scheduler expects its
  // fallback.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 32768, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "bananamind_tts: failed to create backend scheduler\n");
    return false;
  }
  // The legacy path is a successful load that stops here: ups and shadow are left unbuilt and
  // fastconv_entries stays 0, so code using them has to cope with that state.
  if (legacy_on()) {
    if (c.verbosity > 0) {
      std::fprintf(stderr, "bananamind_tts: ORVIKASR_BANANAMIND_VOC_LEGACY=1 — legacy vocoder path\n");
    }
    return true;
  }
  // A slot is pushed for each stage whatever the lookup gives, which keeps slot d matched to
  // upsampling stage d. With four rates the names run from voc.ups.0.weight to voc.ups.3.weight.
  std::vector<const ggml_tensor*> slots;
  for (size_t d = 0; d < c.voc.upsample_rates.size(); ++d) {
    slots.push_back(core_gguf::try_get(m, ("voc.ups." + std::to_string(d) + ".weight").c_str()));
  }
  c.ups.build_slots(slots, c.frame.main, kTag);
  // The copies are on by default, and only a value starting with '0' turns them off: "0" disables
  // them, while "off" leaves them on.
  const char* fc = orvikasr_env::get("ORVIKASR_BANANAMIND_FASTCONV", nullptr);
  const bool fast = fc == nullptr || fc[0] != '0';
  const std::vector<ggml_tensor*> convs = core_weights::hifigan_conv_list(
      m, "voc", c.voc.upsample_rates.size(), c.voc.resblock_kernels.size(), c.voc.resblock_dilations);
  // This counts the convolutions found, not the kernels copied, so it is filled in even when the
  // copies are switched off.
  c.fastconv_entries = convs.size();
  c.shadow.build(c.frame.main, convs, fast);
  // Setting the variable to anything, even "0", prints this line, and verbosity has no say in it.
  if (orvikasr_env::get("ORVIKASR_BANANAMIND_FASTCONV_DEBUG", nullptr) != nullptr) {
    std::fprintf(stderr, "bananamind_tts: FASTCONV %s — baked %zu F32 kernels from %zu voc convs\n",
                 c.shadow.enabled ? "ON" : "OFF", c.shadow.map.size(), convs.size());
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::bananamind_tts

extern "C" {

bananamind_tts_params bananamind_tts_default_params(void) {
  return orvikasr::core_frame::frame_params<bananamind_tts_params>(false);
}

// The first callback stores the settings and the second loads, since load reads c.verbosity. The
// thread count is passed on as given, without replacing values below 1. Both lambdas capture
// params by reference, which holds because they are used within this call.
bananamind_tts_context* bananamind_tts_init_from_file(const char* path, bananamind_tts_params params) {
  return orvikasr::core_frame::init_from_file<bananamind_tts_context>(
      path, "bananamind_tts",
      [&](bananamind_tts_context& c) {
        c.n_threads = params.n_threads;
        c.verbosity = params.verbosity;
      },
      [&](bananamind_tts_context& c, const char* p) { return orvikasr::bananamind_tts::load(c, p, params); },
      bananamind_tts_free);
}

// Null is accepted. Members are destroyed in reverse order of declaration, so shadow and ups,
// which were built on the frame's backend, go before the frame itself.
void bananamind_tts_free(bananamind_tts_context* ctx) { delete ctx; }

}  // extern "C"
