// The OuteTTS loader: the frame's steps over the tables below.
#include <cstdio>
#include <new>

#include "core/files/key_checks.h"
#include "families/outetts/outetts_tables.h"

namespace orvikasr::outetts {

using namespace core_frame::table_words;

namespace {
// Builds an outetts_context from one model file: the tables pair keys and tensor names with
// fields, and load applies them, keys first, then backends, weights, bindings, the token id check
// and the scheduler. Later steps depend on earlier ones: the layer binding needs the layer count
// from the keys, and the id check needs the bound embedding. The C functions at the end set params
// and seed before load runs, and later store a codec path or release the context.
constexpr const char* kTag = "outetts";
constexpr double kMaxDim = 1 << 20;
}  // namespace

// Rows without a range, the token ids among them, take their bounds from elsewhere or have none:
// load tests the seven special ids against the embedding tensor. The vector is built at the first
// call and lives until the program ends.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"outetts.talker.n_layers", &Hparams::n_layers, range(1, 4096)},
      {"outetts.talker.d_model", &Hparams::d_model, range(1, kMaxDim)},
      {"outetts.talker.n_heads", &Hparams::n_heads, range(1, 4096)},
      {"outetts.talker.n_kv_heads", &Hparams::n_kv_heads, range(1, 4096)},
      {"outetts.talker.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"outetts.talker.ff_dim", &Hparams::ff_dim, range(1, kMaxDim)},
      {"outetts.talker.vocab_size", &Hparams::vocab_size, range(1, 1 << 24)},
      {"outetts.talker.max_pos", &Hparams::max_pos, range(1, 1 << 24)},
      {"outetts.talker.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"outetts.talker.rms_norm_eps", &Hparams::rms_norm_eps, range(1e-12, 1.0)},
      {"outetts.im_start_token", &Hparams::im_start_token},
      {"outetts.im_end_token", &Hparams::im_end_token},
      {"outetts.text_start_token", &Hparams::text_start_token},
      {"outetts.text_end_token", &Hparams::text_end_token},
      {"outetts.audio_start_token", &Hparams::audio_start_token},
      {"outetts.audio_end_token", &Hparams::audio_end_token},
      {"outetts.space_token", &Hparams::space_token},
      {"outetts.audio_token_offset", &Hparams::audio_token_offset},
      {"outetts.audio_token_count", &Hparams::audio_token_count, range(0, 1 << 24)},
      {"outetts.wavtok.codebook_size", &Hparams::codebook_size, range(1, 1 << 20)},
      {"outetts.wavtok.sample_rate", &Hparams::sample_rate, range(1000, 384000)},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &Hparams::merges, range(0, 1 << 24)},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"talker.token_embd.weight", &Globals::token_embd},
      {"talker.output_norm.weight", &Globals::output_norm, kOpt, 0, kVec},
      {"talker.output.weight", &Globals::output, kOpt},
  };
  return rows;
}

const std::vector<TensorRow<Layer>>& layer_table() {
  // The llama-style names without the two pre-norms.
  static constexpr core_llm::LayerNames kNames = [] {
    // Works on a copy, so the shared name set keeps its norms. With both names null, the two norms
    // are not bound even if the file holds them, and their fields in Layer must not be relied on.
    core_llm::LayerNames n = core_llm::kLlamaNames;
    n.attn_norm = nullptr;
    n.ffn_norm = nullptr;
    return n;
  }();
  static const std::vector<TensorRow<Layer>> rows = core_llm::layer_rows("talker.blk.%u.", kNames, kFatal);
  return rows;
}

namespace {

bool load(outetts_context& c, const char* path) {
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  // The metadata is released before the weights are read; c.hp keeps what the later steps need.
  meta.reset();
  // An empty token list leaves token_ids as the empty map it was built as.
  if (!c.hp.tokens.empty()) c.token_ids = core_frame::last_wins(c.hp.tokens);
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  if (c.params.verbosity > 0) {
    std::fprintf(stderr,
                 "outetts: talker=%uL d=%u h=%u/%u hd=%u ff=%u vocab=%u\n"
                 "outetts: rope_theta=%.0f  audio_offset=%u count=%u\n",
                 c.hp.n_layers, c.hp.d_model, c.hp.n_heads, c.hp.n_kv_heads, c.hp.head_dim, c.hp.ff_dim,
                 c.hp.vocab_size, static_cast<double>(c.hp.rope_theta), c.hp.audio_token_offset,
                 c.hp.audio_token_count);
  }
  // Only the tag is set, so load mode, layer prefix and layer count keep the frame's own defaults.
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  if (!c.frame.load(setup, path)) return false;
  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  // From here on output is not null: a file without a head uses the embedding tensor for both
  // jobs, with no copy, and the frame's weights own it.
  if (c.g.output == nullptr) c.g.output = c.g.token_embd;
  const Hparams& h = c.hp;
  // The ids are tested against the embedding tensor itself and not against the vocab_size key, so
  // this can run only after bind_globals has set token_embd.
  if (!core_gguf::check_token_ids(c.g.token_embd, kTag,
                                  {{"outetts.im_start_token", h.im_start_token},
                                   {"outetts.im_end_token", h.im_end_token},
                                   {"outetts.text_start_token", h.text_start_token},
                                   {"outetts.text_end_token", h.text_end_token},
                                   {"outetts.audio_start_token", h.audio_start_token},
                                   {"outetts.audio_end_token", h.audio_end_token},
                                   {"outetts.space_token", h.space_token}})) {
    return false;
  }
  if (!core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag).ok) return false;
  // Comes last, so a file that fails one of the checks above never gets a scheduler.
  c.frame.make_scheduler(setup);  // the family uses the scheduler as created
  return true;
}

}  // namespace

}  // namespace orvikasr::outetts

extern "C" {

outetts_context_params outetts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<outetts_context_params>(false);
  p.temperature = 0.4f;
  p.flash_attn = true;
  return p;
}

// The first callable must store params before the second one runs, since load reads verbosity,
// n_threads and use_gpu from the context.
outetts_context* outetts_init_from_file(const char* path, outetts_context_params params) {
  return orvikasr::core_frame::init_from_file<outetts_context>(
      path, "outetts",
      [&](outetts_context& c) {
        c.params = params;
        // Seed 0 stands for the built-in seed; any other value, negative ones included, is kept as
        // given.
        c.seed = params.seed == 0 ? orvikasr::outetts::kBuiltinSeed : params.seed;
      },
      [](outetts_context& c, const char* p) { return orvikasr::outetts::load(c, p); }, outetts_free);
}

int32_t outetts_set_codec_path(outetts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // Copied into a std::string, so the caller's buffer need not outlive the call. The path is not
  // opened here, so a wrong one still gives 0.
  ctx->codec_path = path;
  if (ctx->params.verbosity > 0) std::fprintf(stderr, "outetts: codec path set to '%s'\n", path);
  return 0;
}

// Null is accepted, as delete ignores it. Reverse order of declaration releases the decoder handle
// first, then the second scheduler, and the frame after both.
void outetts_free(outetts_context* ctx) { delete ctx; }

void wavtok_decoder_free(wavtok_decoder* dec) { delete dec; }

}  // extern "C"
