// The MOSS-TTS local loader: the frame's steps over the tables below. Every
// tensor is required but none fails the load: a missing one is named and
// its slot stays empty, so nothing after binding may use a slot unchecked.
#include <cstdio>
#include <new>

#include "core/runtime/compute_alloc.h"
#include "families/moss_tts_local/moss_tts_local_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::moss_tts_local {

using namespace core_frame::table_words;

namespace {
// Loads the two-transformer model and attaches its codec. load_moss_local() reads the
// hyperparameters through key_table() first, because they give the layer and codebook counts for
// the binding tables, then binds tensors and builds the scheduler and compute memory. The tables
// are function-local statics, built on first use and shared by later loads. The codec is a
// separate step on a loaded context: it borrows the frame's main backend and scheduler, so both
// must exist before moss_tts_local_set_codec_path() is called.
constexpr const char* kTag = "moss_tts_local";
constexpr double kMaxDim = 1 << 20;
}  // namespace

// The shared language model keys come first, then the local transformer's, then the audio token
// keys. The bounds let the layer count be 0 but hold widths and head counts to at least 1, and
// they keep the rope base and the norm epsilon above zero.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = [] {
    std::vector<KeyRow<Hparams>> r = core_audio_stream_lm::llm_keys<Hparams>("moss_tts_local");
    const std::vector<KeyRow<Hparams>> local = {
        {"moss_tts_local.local.num_layers", &Hparams::local_layers, range(0, 4096)},
        {"moss_tts_local.local.hidden_size", &Hparams::local_hidden, range(1, kMaxDim)},
        {"moss_tts_local.local.num_heads", &Hparams::local_heads, range(1, 4096)},
        {"moss_tts_local.local.intermediate_size", &Hparams::local_ffn, range(1, kMaxDim)},
        {"moss_tts_local.local.rope_base", &Hparams::local_rope_base, range(1e-3, 1e12)},
        {"moss_tts_local.local.layer_norm_eps", &Hparams::local_ln_eps, range(1e-12, 1.0)},
    };
    r.insert(r.end(), local.begin(), local.end());
    for (KeyRow<Hparams>& k : core_audio_stream_lm::audio_token_keys<Hparams>()) r.push_back(std::move(k));
    return r;
  }();
  return rows;
}

const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = core_audio_stream_lm::llm_global_rows<Globals>();
  return rows;
}

// Separate from global_table() although both fill the same Globals: the loader binds these after
// the local layers, so missing names are reported in that order.
const std::vector<TensorRow<Globals>>& local_tail_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"local.final_norm.weight", &Globals::local_final_norm_w, kReported, 0, kVec},
      {"local.final_norm.bias", &Globals::local_final_norm_b, kReported, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& text_head_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"moss.local_text_head.weight", &Globals::local_text_head, kReported},
  };
  return rows;
}

// The %u in the prefix stands for the layer index, so the first layer's tensors are looked up
// under "local.blk.0.". The six names are matched by position to core_gpt2::LayerNames.
const std::vector<TensorRow<LocalLayer>>& local_layer_table() {
  static constexpr core_gpt2::LayerNames kNames = {"attn_norm", "attn.qkv", "attn.o", "ffn_norm", "ffn.in", "ffn.out"};
  static const std::vector<TensorRow<LocalLayer>> rows =
      core_gpt2::layer_rows("local.blk.%u.", kNames, {kReported, kReported});
  return rows;
}

namespace {

// Each step relies on the one before, and the first failure returns false. Absent tensors are not
// failures here, so a true result does not mean that every slot is filled.
bool load_moss_local(moss_tts_local_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = 16384;  // the compute meta; the scheduler is made for 262144 below
  if (!core_audio_stream_lm::open_and_load(c, path, setup, key_table())) return false;
  // Three of the bind calls below write to the same c.g, each with its own table, and the || chain
  // stops at the first table that fails.
  const auto& map = c.frame.weights.tensors;
  // Reported rows never fail on absence; a wrong element type still does.
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, llm_layer_table(), c.hp.llm_layers, c.llm, kTag).ok ||
      !core_frame::bind_layers(map, local_layer_table(), c.hp.local_layers, c.local, kTag).ok ||
      !core_frame::bind_globals(map, local_tail_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, codebook_table(), c.hp.n_vq, c.codebooks, kTag).ok ||
      !core_frame::bind_globals(map, text_head_table(), c.g, kTag).ok) {
    return false;
  }
  // The main backend comes first, as ggml's scheduler favours earlier entries and expects the CPU
  // last. When the main backend is the CPU itself, the count of 1 keeps it from being listed
  // twice.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 262144, kTag));
  if (!c.frame.sched) return false;
  // Graphs built in this memory are limited to 16384 nodes, however many the scheduler could take.
  // The figure repeats node_budget above, so change the two together.
  c.frame.compute_meta.assign(ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), 0);
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "moss_tts_local: loaded %s (llm %u layers d=%u, local %u layer, n_vq=%u)\n", path,
                 c.hp.llm_layers, c.hp.llm_hidden, c.hp.local_layers, c.hp.n_vq);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::moss_tts_local

extern "C" {

moss_tts_local_context_params moss_tts_local_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<moss_tts_local_context_params>(true);
  p.flash_attn = true;
  return p;
}

moss_tts_local_context* moss_tts_local_init_from_file(const char* path, moss_tts_local_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "moss_tts_local", params,
                                                orvikasr::moss_tts_local::load_moss_local, moss_tts_local_free);
}

// Releasing the old codec before loading means the two never occupy memory together. The price is
// that a failed load leaves the context with no codec, while codec_path already names the new
// file. The context must come from a successful init, since its frame supplies the backend and
// scheduler.
int32_t moss_tts_local_set_codec_path(moss_tts_local_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return 0;
  ctx->codec_path = path;
  ctx->codec.reset();
  ctx->codec.reset(
      orvikasr::moss_tts_local_codec::load(path, ctx->frame.main, ctx->frame.sched.get(), ctx->params.verbosity));
  ctx->codec_loaded = ctx->codec != nullptr;
  return ctx->codec_loaded ? 1 : 0;
}

// Null is accepted, as delete ignores it.
void moss_tts_local_free(moss_tts_local_context* ctx) { delete ctx; }

}  // extern "C"
