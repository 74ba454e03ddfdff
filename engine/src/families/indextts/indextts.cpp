// The IndexTTS loader: the frame's steps over the tables below.
#include <cstdio>
#include <new>

#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "families/indextts/indextts_tables.h"
#include "gguf.h"

namespace orvikasr::indextts {

using core_frame::table_words::KeyRow, core_frame::table_words::kFatal, core_frame::table_words::kOpt,
    core_frame::table_words::kReported, core_frame::table_words::kVec, core_frame::table_words::range,
    core_frame::table_words::TensorKind, core_frame::table_words::TensorRow;

namespace {
// Builds an indextts_context from a GGUF file and attaches a vocoder to it on request. The load
// takes hyper-parameters and tokens from the metadata, opens the backends, loads the weights,
// binds them by name through the embedding, layer and head tables, and makes the scheduler last.
// Each step leans on earlier ones: the layer count comes from the keys, and the mel token ids are
// checked against the bound mel embedding. The first failing step ends the load.
constexpr const char* kTag = "indextts";
constexpr double kMaxDim = 1 << 20;
constexpr core_frame::BindWords kWords{"failed to bind model tensors", "missing tensors in GPT block"};
}  // namespace

// The start and stop mel tokens carry no range here, because their limit is the mel embedding
// itself; load checks them once that is bound. The conditioning and perceiver layer counts may be
// 0, and so may the token list, which selects the byte-level fallback.
const std::vector<KeyRow<Hparams>>& key_table() {
  // A GPT of 0 layers has no block 0 for the shape line: refused.
  static const std::vector<KeyRow<Hparams>> rows = {
      {"indextts.n_layers", &Hparams::n_layers, range(1, 4096)},
      {"indextts.d_model", &Hparams::d_model, range(1, kMaxDim)},
      {"indextts.n_heads", &Hparams::n_heads, range(1, 4096)},
      {"indextts.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"indextts.ff_dim", &Hparams::ff_dim, range(1, kMaxDim)},
      {"indextts.text_vocab_size", &Hparams::text_vocab_size, range(1, 1 << 24)},
      {"indextts.mel_vocab_size", &Hparams::mel_vocab_size, range(1, 1 << 24)},
      {"indextts.text_pos_size", &Hparams::text_pos_size, range(1, 1 << 24)},
      {"indextts.mel_pos_size", &Hparams::mel_pos_size, range(1, 1 << 24)},
      {"indextts.start_mel_token", &Hparams::start_mel_token},
      {"indextts.stop_mel_token", &Hparams::stop_mel_token},
      {"indextts.cond_d_model", &Hparams::cond_d_model, range(1, kMaxDim)},
      {"indextts.cond_n_layers", &Hparams::cond_n_layers, range(0, 4096)},
      {"indextts.cond_n_heads", &Hparams::cond_n_heads, range(1, 4096)},
      {"indextts.perceiver_n_layers", &Hparams::perceiver_n_layers, range(0, 4096)},
      {"indextts.perceiver_n_latents", &Hparams::perceiver_n_latents, range(1, 1 << 16)},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24)},
  };
  return rows;
}

// load reads the shape of text_embedding for its log line without a null test, so a row made
// optional here needs a test there.
const std::vector<TensorRow<Embeddings>>& embedding_table() {
  static const std::vector<TensorRow<Embeddings>> rows = {
      {"text_embedding.weight", &Embeddings::text_embedding},
      {"mel_embedding.weight", &Embeddings::mel_embedding},
      {"text_pos.weight", &Embeddings::text_pos},
      {"mel_pos.weight", &Embeddings::mel_pos},
  };
  return rows;
}

// The %d takes the block index, so block 3 asks for gpt.h.3.ln_1.weight, and the member pointers
// let one table fill each Layer. Norms and biases are marked kVec, the matrices are not.
const std::vector<TensorRow<Layer>>& layer_table() {
  // Every name is looked up as required; an absent bias is named but does
  // not make the block incomplete.
  constexpr TensorKind kBias = kReported;
  static const std::vector<TensorRow<Layer>> rows = {
      {"gpt.h.%d.ln_1.weight", &Layer::ln_1_w, kFatal, 0, kVec},
      {"gpt.h.%d.ln_1.bias", &Layer::ln_1_b, kBias, 0, kVec},
      {"gpt.h.%d.attn.c_attn.weight", &Layer::c_attn_w},
      {"gpt.h.%d.attn.c_attn.bias", &Layer::c_attn_b, kBias, 0, kVec},
      {"gpt.h.%d.attn.c_proj.weight", &Layer::c_proj_w},
      {"gpt.h.%d.attn.c_proj.bias", &Layer::c_proj_b, kBias, 0, kVec},
      {"gpt.h.%d.ln_2.weight", &Layer::ln_2_w, kFatal, 0, kVec},
      {"gpt.h.%d.ln_2.bias", &Layer::ln_2_b, kBias, 0, kVec},
      {"gpt.h.%d.mlp.c_fc.weight", &Layer::fc_w},
      {"gpt.h.%d.mlp.c_fc.bias", &Layer::fc_b, kBias, 0, kVec},
      {"gpt.h.%d.mlp.c_proj.weight", &Layer::mlp_proj_w},
      {"gpt.h.%d.mlp.c_proj.bias", &Layer::mlp_proj_b, kBias, 0, kVec},
  };
  return rows;
}

// Code that uses the head must test ln_f_w, ln_f_b and mel_head_b for null; the final_norm pair is
// fatal when absent.
const std::vector<TensorRow<Head>>& head_table() {
  static const std::vector<TensorRow<Head>> rows = {
      {"gpt.ln_f.weight", &Head::ln_f_w, kOpt, 0, kVec},
      {"gpt.ln_f.bias", &Head::ln_f_b, kOpt, 0, kVec},
      {"final_norm.weight", &Head::final_norm_w, kFatal, 0, kVec},
      {"final_norm.bias", &Head::final_norm_b, kFatal, 0, kVec},
      {"mel_head.weight", &Head::mel_head_w},
      {"mel_head.bias", &Head::mel_head_b, kOpt, 0, kVec},
  };
  return rows;
}

namespace {

// The scores must be one 32-bit float per token: another element type or
// count is refused instead of being read at an assumed width.
bool read_scores(const gguf_context* g, indextts_context& c) {
  const int64_t id = gguf_find_key(g, "tokenizer.ggml.scores");
  // Scores are optional: without the key c.scores stays empty and the load goes on.
  if (id < 0) return true;
  // The order of the tests counts: gguf gives an element type for arrays only, so the kind of the
  // value is asked first.
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_FLOAT32) {
    std::fprintf(stderr, "indextts: tokenizer.ggml.scores is not an array of f32\n");
    return false;
  }
  const size_t n = gguf_get_arr_n(g, id);
  // Scores are matched to tokens by position: 12001 tokens with 12000 scores would leave the last
  // id without one.
  if (n != c.hp.tokens.size()) {
    std::fprintf(stderr, "indextts: tokenizer.ggml.scores holds %zu values for %zu tokens\n", n, c.hp.tokens.size());
    return false;
  }
  const auto* data = static_cast<const float*>(gguf_get_arr_data(g, id));
  // Copied, because the array belongs to the metadata context, which load releases soon after.
  c.scores.assign(data, data + n);
  return true;
}

// The cast makes the value fit %lld on platforms where int64_t is a plain long.
long long ne(const ggml_tensor* t, int d) { return static_cast<long long>(t->ne[d]); }

bool load(indextts_context& c, const char* path) {
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  if (!c.hp.tokens.empty()) {
    c.token_ids = core_frame::last_wins(c.hp.tokens);
    if (!read_scores(meta.get(), c)) return false;
    // Set once the scores have passed; a file without tokens leaves it false and still loads.
    c.tokenizer_loaded = true;
  }
  // From here on only c.hp and the tokenizer members carry metadata; load_weights is given the
  // path, not this context.
  meta.reset();
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "indextts: GPT-2 %uL d=%u h=%u hd=%u ff=%u text_vocab=%u mel_vocab=%u\n", c.hp.n_layers,
                 c.hp.d_model, c.hp.n_heads, c.hp.head_dim, c.hp.ff_dim, c.hp.text_vocab_size, c.hp.mel_vocab_size);
    std::fprintf(stderr, "indextts: tokenizer %s (%zu tokens)\n",
                 c.tokenizer_loaded ? "loaded from GGUF" : "fallback (byte-level)", c.hp.tokens.size());
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // The thread count is stored; the CPU backend keeps ggml's own count.
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  // A missing GPU is no error: main is then the CPU backend and the load continues on it.
  if (c.params.use_gpu && c.frame.main == c.frame.cpu.get() && c.params.verbosity > 0) {
    std::fprintf(stderr, "indextts: GPU backend unavailable, falling back to CPU\n");
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, embedding_table(), c.emb, kTag, kWords).ok) return false;
  // An id past the embedding would read outside its rows during generation. With the default
  // mel_vocab_size of 8194, the default ids 8192 and 8193 are the last two rows.
  if (!core_gguf::check_token_ids(
          c.emb.mel_embedding, kTag,
          {{"indextts.start_mel_token", c.hp.start_mel_token}, {"indextts.stop_mel_token", c.hp.stop_mel_token}})) {
    return false;
  }
  if (!core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag, kWords).ok) return false;
  if (!core_frame::bind_globals(map, head_table(), c.head, kTag, kWords).ok) return false;
  // Index 0 exists because the key table refuses n_layers below 1. The line is printed at any
  // verbosity.
  std::fprintf(stderr, "indextts: c_attn.w ne=(%lld,%lld) text_emb ne=(%lld,%lld) mel_head ne=(%lld,%lld)\n",
               ne(c.layers[0].c_attn_w, 0), ne(c.layers[0].c_attn_w, 1), ne(c.emb.text_embedding, 0),
               ne(c.emb.text_embedding, 1), ne(c.head.mel_head_w, 0), ne(c.head.mel_head_w, 1));
  return c.frame.make_scheduler(setup);
}

}  // namespace

}  // namespace orvikasr::indextts

extern "C" {

indextts_context_params indextts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<indextts_context_params>(false);
  p.value2 = 0.8f;
  p.value3 = 30;
  p.value4 = 10.0f;
  p.value5 = 600;
  return p;
}

indextts_context* indextts_init_from_file(const char* path, const indextts_context_params* params) {
  return orvikasr::core_frame::init_from_file<indextts_context>(
      path, "indextts",
      [&](indextts_context& c) {
        // Stored before the load, which reads verbosity, n_threads and use_gpu from this copy.
        c.params = params != nullptr ? *params : indextts_context_default_params();
        // Seed 0 stands for the built-in one, so 0 itself can't be requested. c.seed holds the
        // value in use, while c.params.seed keeps what the caller gave.
        c.seed = c.params.seed != 0 ? c.params.seed : orvikasr::indextts::kBuiltinSeed;
      },
      [](indextts_context& c, const char* p) { return orvikasr::indextts::load(c, p); }, indextts_free);
}

// A null argument returns before anything changes. Otherwise the path is recorded even when the
// vocoder then fails to load.
int32_t indextts_set_vocoder_path(indextts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->vocoder_path = path;
  // Released before the new one is opened, so that two vocoders are not held at once; a failed
  // load therefore leaves none.
  ctx->vocoder.reset();
  // Passes on the caller's GPU wish, not the backend the GPT ended up on; the vocoder applies its
  // own switches to it.
  ctx->vocoder.reset(indextts_voc_init(path, ctx->frame.n_threads, ctx->params.use_gpu));
  if (!ctx->vocoder) {
    std::fprintf(stderr, "indextts: failed to load BigVGAN vocoder from '%s'\n", path);
    return -1;
  }
  if (ctx->params.verbosity > 0) std::fprintf(stderr, "indextts: BigVGAN vocoder loaded from '%s'\n", path);
  return 0;
}

void indextts_free(indextts_context* ctx) { delete ctx; }

}  // extern "C"
