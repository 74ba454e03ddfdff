// The Zonos loader: exact-typed keys, silent bindings, host copies of the
// codebook embeddings (refused when shorter than the keys say), the speaker
// embedding from a file or a seeded draw, the Vulkan rule and a path-only
// codec setter.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/frame_store.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/runtime/env.h"
#include "families/zonos_tts/zonos_tts_tables.h"

namespace orvikasr::zonos_tts {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "zonos_tts";
}  // namespace

// Each row ties a file key to an Hparams field and, where given, the range it must lie in. The
// bounds protect later arithmetic: codebook_size stops at 1 << 20 = 1048576, so adding 2 for the
// embedding rows cannot wrap a 32-bit value. The table is built on the first call and lives until
// the program ends, so the returned reference stays valid.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  static const std::vector<KeyRow<H>> rows = {
      {"zonos.d_model", &H::d_model, range(1, 1 << 16), kExact},
      {"zonos.n_layer", &H::n_layer, range(0, 1024), kExact},
      {"zonos.n_heads", &H::n_heads, range(1, 1024), kExact},
      {"zonos.n_kv_heads", &H::n_kv_heads, range(1, 1024), kExact},
      {"zonos.head_dim", &H::head_dim, range(1, 4096), kExact},
      {"zonos.ff_dim", &H::ff_dim, range(1, 1 << 18), kExact},
      {"zonos.norm_eps", &H::norm_eps, range(1e-12, 1.0), kExact},
      {"zonos.rope_theta", &H::rope_theta, range(1e-3, 1e12), kExact},
      {"zonos.rope_dim", &H::rope_dim, range(0, 4096), kExact},
      {"zonos.eos_token_id", &H::eos_token, {}, kExact},
      {"zonos.masked_token_id", &H::masked_token, {}, kExact},
      {"zonos.n_codebooks", &H::n_codebooks, range(1, 64), kExact},
      {"zonos.codebook_size", &H::codebook_size, range(1, 1 << 20), kExact},
      {"zonos.sample_rate", &H::sample_rate, range(1, 1 << 20), kExact},
      {"zonos.n_conditioners", &H::n_conditioners, range(0, 64), kExact},
      {"zonos.phoneme_vocab_size", &H::phoneme_vocab, range(0, 1 << 20), kExact},
      {"zonos.n_languages", &H::n_languages, range(0, 1 << 16), kExact},
      {"zonos.language_codes", &H::language_codes, {}, kExact},
  };
  return rows;
}

// Every row is kOpt, so a file lacking some of these tensors still binds. Code that reads a
// Globals field must allow for it being null after a successful load.
const std::vector<TensorRow<Globals>>& global_table() {
  using G = Globals;
  static const std::vector<TensorRow<G>> rows = {
      {"backbone.output_norm.weight", &G::out_norm_w, kOpt, 0, kVec},
      {"backbone.output_norm.bias", &G::out_norm_b, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.0.phoneme_embedder.weight", &G::phoneme, kOpt},
      {"prefix_conditioner.conditioners.1.project.weight", &G::c1_w, kOpt},
      {"prefix_conditioner.conditioners.1.project.bias", &G::c1_b, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.1.uncond_vector", &G::c1_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.2.weight", &G::c2_w, kOpt},
      {"prefix_conditioner.conditioners.2.uncond_vector", &G::c2_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.3.weight", &G::c3_w, kOpt},
      {"prefix_conditioner.conditioners.3.uncond_vector", &G::c3_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.4.weight", &G::c4_w, kOpt},
      {"prefix_conditioner.conditioners.4.uncond_vector", &G::c4_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.5.weight", &G::c5_w, kOpt},
      {"prefix_conditioner.conditioners.5.uncond_vector", &G::c5_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.conditioners.6.int_embedder.weight", &G::c6_w, kOpt},
      {"prefix_conditioner.conditioners.6.uncond_vector", &G::c6_uncond, kOpt, 0, kVec},
      {"prefix_conditioner.norm.weight", &G::norm_w, kOpt, 0, kVec},
      {"prefix_conditioner.norm.bias", &G::norm_b, kOpt, 0, kVec},
      {"prefix_conditioner.project.weight", &G::proj_w, kOpt},
      {"prefix_conditioner.project.bias", &G::proj_b, kOpt, 0, kVec},
  };
  return rows;
}

// The %u stands for the layer index, and load binds n_layer sets of these rows. They are optional
// too, so a gap in a layer does not by itself refuse the file.
const std::vector<TensorRow<Layer>>& layer_table() {
  static const std::vector<TensorRow<Layer>> rows = {
      {"backbone.blk.%u.attn_norm.weight", &Layer::attn_norm_w, kOpt, 0, kVec},
      {"backbone.blk.%u.attn_norm.bias", &Layer::attn_norm_b, kOpt, 0, kVec},
      {"backbone.blk.%u.attn_qkv.weight", &Layer::qkv, kOpt},
      {"backbone.blk.%u.attn_output.weight", &Layer::out, kOpt},
      {"backbone.blk.%u.ffn_norm.weight", &Layer::ffn_norm_w, kOpt, 0, kVec},
      {"backbone.blk.%u.ffn_norm.bias", &Layer::ffn_norm_b, kOpt, 0, kVec},
      {"backbone.blk.%u.ffn_gate_up.weight", &Layer::gate_up, kOpt},
      {"backbone.blk.%u.ffn_down.weight", &Layer::down, kOpt},
  };
  return rows;
}

// Bound once per codebook, with %u as its index. The embedding row is marked kHost because load
// reads its values back into c.embeddings; the head has no such copy.
const std::vector<TensorRow<Codebook>>& codebook_table() {
  static const std::vector<TensorRow<Codebook>> rows = {
      {"embeddings.%u.weight", &Codebook::embedding, kOpt, 0, kHost},
      {"heads.%u.weight", &Codebook::head, kOpt},
  };
  return rows;
}

// Splits on newlines and drops empty pieces, so an index in the result counts non-empty lines
// only: "de\n\nen-us\n" gives de at 0 and en-us at 1. An empty string gives an empty list.
std::vector<std::string> split_languages(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: once no newline is left, end becomes size() and
  // start moves to size() + 1.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Fills the embedding with normally distributed values, using an xorshift64* generator and the
// Box-Muller transform. The result depends on the seed alone, so one seed gives one speaker on
// every run.
std::vector<float> draw_speaker(uint64_t seed) {
  uint64_t x = seed;
  auto next = [&x] {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Keeps the top 53 bits of the product and scales them by 2^-53, which puts the draw between 0
    // and 1.
    return static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53f;
  };
  std::vector<float> out(kSpeakerDim);
  for (float& v : out) {
    // Two draws go into each value, in separate statements so that their order is fixed. Swapping
    // them would change the speaker a seed stands for.
    const float u1 = next();
    const float u2 = next();
    // The floor of 1e-7 keeps log away from zero, where it would give minus infinity. It also caps
    // the magnitude at sqrt(-2 ln 1e-7), about 5.68.
    v = std::sqrt(-2.0f * std::log(std::max(u1, 1e-7f))) * std::cos(6.2831853071795864769f * u2);
  }
  return out;
}

namespace {

// Chooses the speaker embedding: the file named by the environment variable if it opens, otherwise
// a draw from c.seed. It returns nothing because neither path can fail the load.
void load_speaker(zonos_tts_context& c) {
  // Sizes the buffer that fread fills below. A file whose count is not kSpeakerDim is rejected
  // before any float is read, so the speaker then stays all zeros.
  c.speaker.assign(kSpeakerDim, 0.0f);
  const char* path = orvikasr_env::get("ORVIKASR_ZONOS_SPEAKER_EMB_PATH", nullptr);
  // Opened as model files are: a FIFO or a device in its place is refused at once.
  std::FILE* f = path != nullptr ? core_gguf::open_regular(path, "zonos_tts") : nullptr;
  if (f == nullptr) {
    c.speaker = draw_speaker(c.seed);
    return;
  }
  int32_t count = 0;
  // The layout is one int32 count followed by that many raw floats in the machine's byte order.
  // The && chain checks the count before the values are read.
  const bool whole = std::fread(&count, sizeof count, 1, f) == 1 && count == kSpeakerDim &&
                     std::fread(c.speaker.data(), sizeof(float), kSpeakerDim, f) == static_cast<size_t>(kSpeakerDim);
  std::fclose(f);
  if (!whole) return;
  if (c.params.verbosity > 0) std::fprintf(stderr, "zonos_tts: loaded speaker embedding from %s\n", path);
}

// Runs the open in dependent steps: keys, backend choice, weights, tensor binding, speaker,
// scheduler, host copies. Any false return abandons the open.
bool load(zonos_tts_context& c, const char* path) {
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "zonos_tts: failed to load %s\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  }
  // The embedding has one row more than the head has outputs: a codebook_size of 1000 gives 1002
  // and 1001.
  c.embed_vocab = c.hp.codebook_size + 2;
  c.head_vocab = c.hp.codebook_size + 1;
  c.languages = split_languages(c.hp.language_codes);
  // Takes the first "en-us" as the default language. When the list has none, c.language keeps the
  // value it was constructed with.
  for (size_t i = 0; i < c.languages.size(); ++i) {
    if (c.languages[i] == "en-us") {
      c.language = static_cast<int32_t>(i);
      break;
    }
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "zonos_tts: d_model=%u n_layer=%u n_heads=%u n_kv=%u\n", c.hp.d_model, c.hp.n_layer,
                 c.hp.n_heads, c.hp.n_kv_heads);
    std::fprintf(stderr, "zonos_tts: ff_dim=%u head_dim=%u n_codebooks=%u\n", c.hp.ff_dim, c.hp.head_dim,
                 c.hp.n_codebooks);
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = 4096;
  if (!c.frame.open_backends(setup, c.n_threads, c.params.use_gpu, core_frame::gpu_backend)) return false;
  // This has to come before the weights are loaded, since they are placed on c.frame.main. Only
  // the first character of the variable counts, so "1" keeps the GPU and "true" does not.
  if (c.frame.gpu && std::strstr(ggml_backend_name(c.frame.main), "Vulkan") != nullptr) {
    const char* native = orvikasr_env::get("ORVIKASR_ZONOS_VULKAN_NATIVE", nullptr);
    if (native == nullptr || native[0] != '1') {
      if (c.params.verbosity > 0) {
        std::fprintf(stderr,
                     "zonos_tts: Vulkan backend detected \xe2\x80\x94 running on CPU (#304 Vulkan hang; set "
                     "ORVIKASR_ZONOS_VULKAN_NATIVE=1 to override)\n");
      }
      c.frame.gpu.reset();
      // main is a plain pointer to the backend in use, so it is pointed at the CPU one as soon as
      // the GPU backend is released.
      c.frame.main = c.frame.cpu.get();
    }
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) {
    std::fprintf(stderr, "zonos_tts: failed to load weights from '%s'\n", path);
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, layer_table(), c.hp.n_layer, c.layers, kTag).ok ||
      !core_frame::bind_layers(map, codebook_table(), c.hp.n_codebooks, c.codebooks, kTag).ok) {
    return false;
  }
  // Every other table may be absent, but the codes enter the backbone
  // through the first codebook's embedding: a file without it is no model
  // of this family.
  if (c.hp.n_codebooks > 0 && core_gguf::require(map, "embeddings.0.weight", kTag) == nullptr) {
    std::fprintf(stderr, "%s: tensor binding failed\n", kTag);
    return false;
  }
  // A seed of 0 means "not given" and keeps the context's own. It must be settled before
  // load_speaker, which may draw from it.
  if (c.params.seed != 0) c.seed = static_cast<uint64_t>(c.params.seed);
  load_speaker(c);
  if (c.params.verbosity > 0) std::fprintf(stderr, "zonos_tts: loaded %zu tensors from %s\n", map.size(), path);
  if (!c.frame.make_scheduler(setup)) return false;
  // Host copies sized by the keys: a table shorter than that is refused
  // (a missing one leaves its copy empty).
  const size_t want = static_cast<size_t>(c.hp.d_model) * c.embed_vocab;
  // One slot per codebook, so indices match c.codebooks even where a table is absent.
  c.embeddings.assign(c.hp.n_codebooks, {});
  for (uint32_t i = 0; i < c.hp.n_codebooks; ++i) {
    const ggml_tensor* e = c.codebooks[i].embedding;
    if (e == nullptr) continue;
    // With d_model 8 and codebook_size 4, want is 8 x 6 = 48: a tensor of 40 values is refused,
    // one of 64 passes and is trimmed below.
    if (static_cast<size_t>(ggml_nelements(e)) < want) {
      std::fprintf(stderr, "zonos_tts: %s holds %lld values, fewer than the %zu of d_model x (codebook_size + 2)\n",
                   e->name, static_cast<long long>(ggml_nelements(e)), want);
      return false;
    }
    if (!core_frame::read_floats(e, c.embeddings[i], kTag)) return false;
    // Drops values past the rows the keys describe, so each copy present holds exactly want
    // floats.
    c.embeddings[i].resize(want);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::zonos_tts

extern "C" {

// The shared frame fields are filled first, then the two sampling values this family sets itself.
zonos_tts_params zonos_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<zonos_tts_params>(false);
  p.temperature = 1.0f;
  p.cfg_scale = 2.0f;
  return p;
}

// Null params means the defaults. The struct is copied before loading, so the caller's need not
// outlive the call. The resolved thread count goes to c.n_threads, while c.params keeps the number
// as passed.
zonos_tts_context* zonos_tts_init_from_file(const char* path, const zonos_tts_params* params) {
  const zonos_tts_params p = params != nullptr ? *params : zonos_tts_default_params();
  return orvikasr::core_frame::init_from_file<zonos_tts_context>(
      path, "zonos_tts",
      [&](zonos_tts_context& c) {
        c.params = p;
        c.n_threads = orvikasr::core_frame::frame_threads(p.n_threads);
      },
      [](zonos_tts_context& c, const char* pth) { return orvikasr::zonos_tts::load(c, pth); }, zonos_tts_free);
}

// Only records the path; nothing is opened here, so 0 does not mean the codec file exists. A null
// context or path gives -1 and leaves the earlier path in place.
int32_t zonos_tts_set_codec_path(zonos_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->codec_path = path;
  return 0;
}

// Null is accepted, as delete on a null pointer does nothing.
void zonos_tts_free(zonos_tts_context* ctx) { delete ctx; }

}  // extern "C"
