// The MOSS TTS loader: the frame's steps over the tables below. Every tensor
// is required but none fails the load: a missing one is named and its slot
// stays empty, so nothing after binding may use a slot unchecked.
#include <cstdio>

#include "families/moss_tts/moss_tts_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::moss_tts {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "moss_tts";
}  // namespace

const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = [] {
    std::vector<KeyRow<Hparams>> r = core_audio_stream_lm::llm_keys<Hparams>("moss_tts");
    r.push_back({"moss.token.audio_delay_slot", &Hparams::tok_audio_delay_slot});
    for (KeyRow<Hparams>& k : core_audio_stream_lm::audio_token_keys<Hparams>()) r.push_back(std::move(k));
    return r;
  }();
  return rows;
}

const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = core_audio_stream_lm::llm_global_rows<Globals>();
  return rows;
}

namespace {

bool load_moss(moss_tts_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = 16384;
  if (!core_audio_stream_lm::open_and_load(c, path, setup, key_table())) return false;
  const auto& map = c.frame.weights.tensors;
  // Reported rows never fail on absence; a wrong element type still does.
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, core_audio_stream_lm::llm_layer_table(), c.hp.llm_layers, c.layers, kTag).ok ||
      !core_frame::bind_layers(map, core_audio_stream_lm::audio_stream_table(), c.hp.n_vq, c.streams, kTag).ok) {
    return false;
  }
  std::fprintf(stderr, "moss_tts: loaded %u LLM layers (d=%u), n_vq=%u, audio_vocab=%u, vocab=%u\n", c.hp.llm_layers,
               c.hp.llm_hidden, c.hp.n_vq, c.hp.audio_vocab, c.hp.llm_vocab);
  if (!c.frame.make_scheduler(setup)) return false;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "moss_tts: loaded %s (llm %u layers, vocab %zu)\n", path, c.hp.llm_layers, c.hp.tokens.size());
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::moss_tts

extern "C" {

moss_tts_context_params moss_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<moss_tts_context_params>(true);
  p.flash_attn = true;
  return p;
}

moss_tts_context* moss_tts_init_from_file(const char* path, moss_tts_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "moss_tts", params, orvikasr::moss_tts::load_moss, moss_tts_free);
}

int32_t moss_tts_set_codec_path(moss_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return 0;
  ctx->codec_path = path;
  ctx->codec.reset();
  ctx->codec.reset(
      orvikasr::moss_tts_codec::load(path, ctx->frame.main, ctx->frame.sched.get(), ctx->params.verbosity));
  ctx->codec_loaded = ctx->codec != nullptr;
  return ctx->codec_loaded ? 1 : 0;
}

void moss_tts_free(moss_tts_context* ctx) { delete ctx; }

}  // extern "C"
