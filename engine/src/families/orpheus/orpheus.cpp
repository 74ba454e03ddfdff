// The Orpheus loader: the frame's steps over the tables below.
#include <cstdio>
#include <new>

#include "core/files/key_checks.h"
#include "families/orpheus/orpheus_tables.h"

namespace orvikasr::orpheus {

using namespace core_frame::table_words;

namespace {
// Builds an orpheus_context from one model file: three tables say which key or tensor fills which
// field, and load applies them in order. The keys come first, because the layer count they give is
// needed for the layer split and the layer binding; then come the backends, the weights, the
// tensor binding, the token id check and the scheduler. A step that fails ends the load with
// false. The C functions at the end hand load a context whose params and seed are already set, and
// later change or release it.
constexpr const char* kTag = "orpheus";
constexpr double kMaxDim = 1 << 20;
constexpr double kMaxLayers = 4096;
}  // namespace

// The token id rows carry no range: load checks those ids later against the embedding tensor,
// which exists only once the weights are in. The static vector is built at the first call, so the
// returned reference stays valid until the program ends.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"orpheus.talker.n_layers", &Hparams::n_layers, range(1, kMaxLayers)},
      {"orpheus.talker.d_model", &Hparams::d_model, range(1, kMaxDim)},
      {"orpheus.talker.n_heads", &Hparams::n_heads, range(1, 4096)},
      {"orpheus.talker.n_kv_heads", &Hparams::n_kv_heads, range(1, 4096)},
      {"orpheus.talker.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"orpheus.talker.ff_dim", &Hparams::ff_dim, range(1, kMaxDim)},
      {"orpheus.talker.vocab_size", &Hparams::vocab_size, range(1, 1 << 24)},
      {"orpheus.talker.max_pos", &Hparams::max_pos, range(1, 1 << 24)},
      {"orpheus.talker.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"orpheus.talker.rms_norm_eps", &Hparams::rms_norm_eps, range(1e-12, 1.0)},
      {"orpheus.audio_start_token", &Hparams::audio_start_token},
      {"orpheus.audio_pre_end_token", &Hparams::audio_pre_end_token},
      {"orpheus.audio_end_a_token", &Hparams::audio_end_a_token},
      {"orpheus.audio_end_b_token", &Hparams::audio_end_b_token},
      {"orpheus.audio_end_token", &Hparams::audio_end_token},
      {"orpheus.custom_token_offset", &Hparams::custom_token_offset},
      {"orpheus.custom_token_count", &Hparams::custom_token_count, range(0, 1 << 24)},
      {"orpheus.snac.super_frame_slots", &Hparams::super_frame_slots, range(1, 64)},
      {"orpheus.snac.codebook_count", &Hparams::codebook_count, range(1, 64)},
      {"orpheus.snac.codebook_size", &Hparams::codebook_size, range(1, 1 << 20)},
      {"orpheus.tts_model_type", &Hparams::variant},
      {"orpheus.spk_names", &Hparams::speakers, range(0, 1 << 16)},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &Hparams::merges, range(0, 1 << 24)},
  };
  return rows;
}

// The output head is marked kOpt because load puts the token embedding in its place when the file
// has none.
const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"talker.token_embd.weight", &Globals::token_embd},
      {"talker.output_norm.weight", &Globals::output_norm, kFatal, 0, kVec},
      {"talker.output.weight", &Globals::output, kOpt},
  };
  return rows;
}

// The layer index replaces %u, so block 3 is looked up under "talker.blk.3.". The prefix has to
// agree with setup.layer_prefix in load.
const std::vector<TensorRow<Layer>>& layer_table() {
  static const std::vector<TensorRow<Layer>> rows = core_llm::layer_rows("talker.blk.%u.", core_llm::kLlamaNames, kFatal);
  return rows;
}

namespace {

bool load(orpheus_context& c, const char* path) {
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  // The metadata is released before the weights are read; later steps use the values in c.hp.
  meta.reset();
  // Without a token list in the file, token_ids stays the empty map it was built as.
  if (!c.hp.tokens.empty()) c.token_ids = core_frame::last_wins(c.hp.tokens);
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  if (c.params.verbosity > 0) {
    std::fprintf(stderr,
                 "orpheus: variant=%s  talker=%uL d=%u h=%u/%u hd=%u ff=%u vocab=%u\n"
                 "orpheus: rope_theta=%.0f  custom_token_offset=%u count=%u  speakers=%zu\n",
                 c.hp.variant.c_str(), c.hp.n_layers, c.hp.d_model, c.hp.n_heads, c.hp.n_kv_heads, c.hp.head_dim,
                 c.hp.ff_dim, c.hp.vocab_size, static_cast<double>(c.hp.rope_theta), c.hp.custom_token_offset,
                 c.hp.custom_token_count, c.hp.speakers.size());
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.load = core_frame::LoadMode::kLayerSplit;
  // The split is given the blocks' name prefix and their count, so read_keys has to run before the
  // weights are loaded.
  setup.layer_prefix = "talker.blk.";
  setup.n_layers = c.hp.n_layers;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  if (!c.frame.load(setup, path)) return false;
  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  // A file without its own head shares the embedding: both pointers then name one tensor, which
  // the frame's weights own, so nothing is copied.
  if (c.g.output == nullptr) c.g.output = c.g.token_embd;
  const Hparams& h = c.hp;
  // Has to follow bind_globals, which sets token_embd. The last entry tests the highest custom id,
  // not the first: with the defaults 128266 + 28672 - 1 = 156937, the last id of a vocabulary of
  // 156938. The int64_t keeps the sum from wrapping at 32 bits.
  if (!core_gguf::check_token_ids(
          c.g.token_embd, kTag,
          {{"orpheus.audio_start_token", h.audio_start_token},
           {"orpheus.audio_pre_end_token", h.audio_pre_end_token},
           {"orpheus.audio_end_a_token", h.audio_end_a_token},
           {"orpheus.audio_end_b_token", h.audio_end_b_token},
           {"orpheus.audio_end_token", h.audio_end_token},
           // the last of the custom (audio) tokens
           {"orpheus.custom_token_offset", int64_t{h.custom_token_offset} + h.custom_token_count - 1}})) {
    return false;
  }
  if (!core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag).ok) return false;
  c.frame.make_scheduler(setup);  // the family uses the scheduler as created
  // Both conditions must hold, or default_speaker stays -1; index 0 exists only when the speaker
  // list is not empty.
  if (c.hp.variant == "fixed_speaker" && !c.hp.speakers.empty()) c.default_speaker = 0;
  return true;
}

}  // namespace

}  // namespace orvikasr::orpheus

extern "C" {

orpheus_context_params orpheus_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<orpheus_context_params>(false);
  p.temperature = 0.6f;
  p.flash_attn = true;
  return p;
}

// The params are stored before load runs, since load reads the verbosity, thread count and GPU
// choice from c.params.
orpheus_context* orpheus_init_from_file(const char* path, orpheus_context_params params) {
  return orvikasr::core_frame::init_from_file<orpheus_context>(
      path, "orpheus",
      [&](orpheus_context& c) {
        c.params = params;
        // Seed 0 selects the built-in seed, so 0 itself cannot be asked for; a seed of 7 stays 7.
        c.seed = params.seed == 0 ? orvikasr::orpheus::kBuiltinSeed : params.seed;
      },
      [](orpheus_context& c, const char* p) { return orvikasr::orpheus::load(c, p); }, orpheus_free);
}

void orpheus_set_n_threads(orpheus_context* ctx, int32_t n_threads) {
  if (ctx == nullptr) return;
  ctx->frame.set_threads(n_threads <= 1 ? 1 : n_threads);
}

int32_t orpheus_set_codec_path(orpheus_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // The text is copied into a std::string, so the caller may release its buffer afterwards; a
  // second call replaces the first path.
  ctx->codec_path = path;
  if (ctx->params.verbosity > 0) {
    std::fprintf(stderr, "orpheus: codec path set to '%s' (the SNAC decoder arrives in a later build)\n", path);
  }
  return 0;
}

// Null is accepted, as delete ignores it. Members go in reverse order of declaration, so the SNAC
// handle is released before the frame.
void orpheus_free(orpheus_context* ctx) { delete ctx; }

void snac_decoder_free(snac_decoder* dec) { delete dec; }

}  // extern "C"
