// The Dia loader: typed keys, bindings by parsing tensor names, a host
// cache sized by the keys (checked before allocation), the GPU policy, and
// the DAC codec, taken at most once and marked present only when its
// tensors bind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/files/frame_store.h"
#include "core/files/gguf_loader.h"
#include "core/runtime/env.h"
#include "families/dia_tts/dia_tts_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::dia_tts {

// Loads a Dia model and its DAC codec into one context. load reads the keys first, because they
// size the layer and codebook lists that bind_name then fills from the tensor names; backends,
// weights, an optional embedded codec and the host cache follow in that order. A codec comes
// either from the model's own audio_encoder tensors or later through set_codec, and codec_present
// makes sure that only the first one is taken. The tensor slots are plain pointers into the weight
// sets held by the context.
const char* const kEncoderParts[kEncParts] = {"q_proj",       "k_proj", "v_proj", "o_proj", "pre_sa_norm",
                                              "post_sa_norm", "gate",   "up",     "wo"};
// The position in this list is the slot in DecLayer::t, so reordering the names moves tensors to
// other slots. For example cross_q_proj is slot 5.
const char* const kDecoderParts[kDecParts] = {
    "self_q_proj",  "self_k_proj",  "self_v_proj", "self_o_proj", "pre_sa_norm", "cross_q_proj", "cross_k_proj",
    "cross_v_proj", "cross_o_proj", "pre_ca_norm", "gate",        "up",          "wo",           "pre_mlp_norm"};

namespace {
constexpr const char* kTag = "dia_tts";
constexpr const char* kDacTag = "dia_dac";
using namespace core_frame::table_words;

// The ranges bound the numbers before any size is computed from them: head_size and dec_heads at
// their limits give 2 x 4096 x 1024 = 8388608 values per cache position, which fits easily in 64
// bits. An encoder may have zero layers, a decoder needs at least one.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  static const std::vector<KeyRow<H>> rows = {
      {"dia.attn_head_size", &H::head_size, range(1, 4096), kExact},
      {"dia.eos_token_id", &H::eos, {}, kExact},
      {"dia.bos_token_id", &H::bos, {}, kExact},
      {"dia.pad_token_id", &H::pad, {}, kExact},
      {"dia.max_delay", &H::max_delay, range(0, 1 << 16), kExact},
      {"dia.rope_theta", &H::rope_theta, range(1e-3, 1e12), kExact},
      {"dia.rms_norm_eps", &H::rms_norm_eps, range(1e-12, 1.0), kExact},
      {"dia.encoder.max_context_length", &H::enc_max_ctx, range(1, core_frame::kMaxKvContext), kExact},
      {"dia.encoder.attn_heads", &H::enc_heads, range(1, 1024), kExact},
      {"dia.encoder.layers", &H::enc_layers, range(0, 1024), kExact},
      {"dia.decoder.hidden_size", &H::dec_hidden, range(1, 1 << 16), kExact},
      {"dia.decoder.layers", &H::dec_layers, range(1, 1024), kExact},
      {"dia.decoder.output_heads", &H::n_codebooks, range(1, 64), kExact},
      {"dia.decoder.attn_heads", &H::dec_heads, range(1, 1024), kExact},
      {"dia.decoder.query_heads", &H::dec_kv_heads, range(1, 1024), kExact},
      {"dia.decoder.output_vocab_size", &H::out_vocab, range(1, 1 << 24), kExact},
      {"dia.decoder.audio_vocab_size", &H::audio_vocab, range(1, 1 << 24), kExact},
      {"dia.decoder.max_generation_size", &H::max_gen, range(1, core_frame::kMaxKvContext), kExact},
  };
  return rows;
}

// Empty components are dropped, so "a..b." gives just "a" and "b". The loop ends because start
// moves one past the end of the name after the last component.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    if (end > start) out.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A decimal index, or -1 when the component is not one.
int64_t index_of(const std::string& s) {
  // Nine digits at most keep the value below 2^31, so strtoll cannot overflow and the later casts
  // to int keep the number.
  if (s.empty() || s.size() > 9) return -1;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return -1;
  }
  return std::strtoll(s.c_str(), nullptr, 10);
}

// The result doubles as the slot number in EncLayer::t or DecLayer::t; -1 means that no part has
// this exact name.
template <size_t N>
int32_t part_index(const char* const (&parts)[N], const std::string& s) {
  for (size_t i = 0; i < N; ++i) {
    if (s == parts[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

// Returns true when the name belongs to an embedded codec.
bool bind_name(dia_tts_context& c, const std::string& name, ggml_tensor* t) {
  // The lists in the context must already have their final sizes, since the indices are checked
  // against them. The return value speaks of the codec alone: false comes back for a bound tensor,
  // an unknown one and an ignored one alike, and none of these stops the load.
  const std::vector<std::string> p = split_dots(name);
  // Tested before the length and prefix checks, so that codec names do not draw their messages.
  if (!p.empty() && p[0] == "audio_encoder") return true;
  if (p.size() < 3) {
    std::fprintf(stderr, "dia: unknown tensor '%s'\n", name.c_str());
    return false;
  }
  if (p[0] != "dia") {
    std::fprintf(stderr, "dia: unknown tensor prefix '%s'\n", name.c_str());
    return false;
  }
  const bool encoder = p[1] == "encoder";
  if (!encoder && p[1] != "decoder") return false;
  if (p[2] == "embedding" && encoder) {
    c.enc_embedding = t;
  } else if (p[2] == "norm") {
    (encoder ? c.enc_norm : c.dec_norm) = t;
  } else if (!encoder && (p[2] == "embeddings" || p[2] == "heads") && p.size() >= 4) {
    const int64_t i = index_of(p[3]);
    std::vector<ggml_tensor*>& v = p[2] == "heads" ? c.dec_heads : c.dec_embeddings;
    // An index past the codebook count, or one that is not a number (-1), leaves the lists as they
    // are and prints nothing.
    if (i >= 0 && i < static_cast<int64_t>(v.size())) v[static_cast<size_t>(i)] = t;
  } else if (p[2] == "layers" && p.size() >= 5) {
    // "dia.decoder.layers.3.cross_q_proj.weight" splits so that p[3] = "3" and p[4] =
    // "cross_q_proj", which binds c.dec[3].t[5]. Components after p[4] are not looked at.
    const int64_t i = index_of(p[3]);
    const int64_t n = encoder ? c.hp.enc_layers : c.hp.dec_layers;
    // Also catches the -1 that index_of gives for a component that is not a number.
    if (i < 0 || i >= n) {
      std::fprintf(stderr, "dia: %s layer %d out of range\n", encoder ? "encoder" : "decoder", static_cast<int>(i));
      return false;
    }
    const int32_t part = encoder ? part_index(kEncoderParts, p[4]) : part_index(kDecoderParts, p[4]);
    if (part < 0) {
      std::fprintf(stderr, "dia: unknown %s layer part '%s'\n", encoder ? "encoder" : "decoder", p[4].c_str());
      return false;
    }
    if (encoder) {
      c.enc[static_cast<size_t>(i)].t[part] = t;
    } else {
      c.dec[static_cast<size_t>(i)].t[part] = t;
    }
  }
  return false;
}

// The host cache, sized by the keys: refused when the file's weights do not
// justify it (no synthesis graph here ties it to the attention's tensors).
bool make_cache(dia_tts_context& c, uint64_t data_bytes) {
  // Values per cache position. The defaults give 2 x 128 x 16 = 4096. The widening to 64 bits
  // comes before the products.
  const int64_t n = 2 * static_cast<int64_t>(c.hp.head_size) * c.hp.dec_heads;
  const uint64_t self = core_frame::kv_bytes(GGML_TYPE_F32, n, c.hp.max_gen, 1, c.hp.dec_layers);
  const uint64_t cross = core_frame::kv_bytes(GGML_TYPE_F16, n, c.hp.enc_max_ctx, 1, c.hp.dec_layers);
  // A size of zero counts as a refusal. Halving the limit for each part keeps self + cross within
  // kMaxKvBytes, so the sum and its double below cannot wrap.
  if (self == 0 || cross == 0 || self > core_frame::kMaxKvBytes / 2 || cross > core_frame::kMaxKvBytes / 2) {
    return false;
  }
  const std::string what = "a cache of dia.decoder.max_generation_size = " + std::to_string(c.hp.max_gen) +
                           " and dia.encoder.max_context_length = " + std::to_string(c.hp.enc_max_ctx) + " over " +
                           std::to_string(c.hp.dec_layers) + " layers of dia.attn_head_size = " +
                           std::to_string(c.hp.head_size) + " x dia.decoder.attn_heads = " +
                           std::to_string(c.hp.dec_heads);
  if (!core_frame::justified(kTag, what, 2 * (self + cross), data_bytes)) return false;
  const size_t layers = c.hp.dec_layers;
  // Room for the headers of four tensors per layer. The last field sets no_alloc, so this context
  // holds no tensor data; the backend buffer allocated below does.
  ggml_init_params ip{4 * layers * ggml_tensor_overhead(), nullptr, true};
  c.cache_ctx.reset(ggml_init(ip));
  if (!c.cache_ctx) return false;
  // Makes one flat tensor per decoder layer. With the defaults a self tensor holds 4096 x 3072 F32
  // values, 48 MiB, and a cross tensor 4096 x 1024 F16 values, 8 MiB. K and V over 18 layers then
  // take 2 x 18 x 56 = 2016 MiB.
  auto make = [&](std::vector<ggml_tensor*>& list, ggml_type type, int64_t len, const char* pattern) {
    list.resize(layers);
    for (size_t i = 0; i < layers; ++i) {
      list[i] = ggml_new_tensor_1d(c.cache_ctx.get(), type, n * len);
      ggml_format_name(list[i], pattern, static_cast<int>(i));
    }
  };
  make(c.cache_k, GGML_TYPE_F32, c.hp.max_gen, "cache_k_l%d");
  make(c.cache_v, GGML_TYPE_F32, c.hp.max_gen, "cache_v_l%d");
  make(c.cache_cross_k, GGML_TYPE_F16, c.hp.enc_max_ctx, "cache_cross_k_l%d");
  make(c.cache_cross_v, GGML_TYPE_F16, c.hp.enc_max_ctx, "cache_cross_v_l%d");
  // Host memory even when the weights sit on a GPU. The call covers the tensors created so far in
  // cache_ctx, so it has to come after all four lists.
  c.cache_buf.reset(ggml_backend_alloc_ctx_tensors_from_buft(c.cache_ctx.get(), ggml_backend_cpu_buffer_type()));
  if (!c.cache_buf) return false;
  // A new buffer has unspecified contents; zeroing gives the cache a defined start.
  ggml_backend_buffer_clear(c.cache_buf.get(), 0);
  return true;
}

// False at the first step that fails, with the context partly filled. Absent model tensors are
// tolerated and stay null, apart from what holds_model demands; an embedded codec that does not
// bind costs a message, not the load.
bool load(dia_tts_context& c, const char* path) {
  gguf_context_ptr meta = core_gguf::init_gguf(path, true, nullptr, "dia_tts");
  if (!meta) {
    std::fprintf(stderr, "dia_tts: failed to open GGUF '%s'\n", path);
    return false;
  }
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "dia_tts: encoder %u layers, %u heads, %u hidden\n", c.hp.enc_layers, c.hp.enc_heads,
                 kEncoderWidth);
    std::fprintf(stderr, "dia_tts: decoder %u layers, %u heads (%u kv), %u hidden\n", c.hp.dec_layers, c.hp.dec_heads,
                 c.hp.dec_kv_heads, c.hp.dec_hidden);
    std::fprintf(stderr, "dia_tts: %u codebooks, max_gen %u, max_delay %u\n", c.hp.n_codebooks, c.hp.max_gen,
                 c.hp.max_delay);
  }
  // These sizes must stand before bind_name runs: it writes into existing elements and never grows
  // a list.
  c.enc.assign(c.hp.enc_layers, {});
  c.dec.assign(c.hp.dec_layers, {});
  c.dec_embeddings.assign(c.hp.n_codebooks, nullptr);
  c.dec_heads.assign(c.hp.n_codebooks, nullptr);

  core_frame::FrameSetup setup;
  setup.tag = kTag;
  const GpuRule rule = gpu_rule(orvikasr_env::get("ORVIKASR_DIA_TTS_GPU", nullptr));
  // A GPU is opened just to be judged by keep_gpu below, because its name is known only once it
  // exists.
  const bool try_gpu = rule == GpuRule::kForced || (rule == GpuRule::kByParams && c.params.use_gpu);
  if (!c.frame.open_backends(setup, c.params.n_threads, try_gpu, core_frame::gpu_backend)) return false;
  if (c.frame.gpu) {
    if (keep_gpu(rule, ggml_backend_name(c.frame.gpu.get()))) {
      if (c.params.verbosity > 0) {
        std::fprintf(stderr, "dia_tts: GPU backend enabled (%s)\n", ggml_backend_name(c.frame.gpu.get()));
      }
    } else {
      c.frame.gpu.reset();
      // main must be pointed back at the CPU backend, since load_weights places the tensors on
      // main and the GPU backend has just been released.
      c.frame.main = c.frame.cpu.get();
      if (c.params.verbosity > 0) {
        std::fprintf(stderr,
                     "dia_tts: GPU default limited to Metal pending CUDA/Vulkan decode validation (\xc2\xa7"
                     "232); set DIA_TTS_GPU=1 to force\n");
      }
    }
  }
  if (!core_gguf::load_weights(path, c.frame.main, "dia", c.frame.weights)) {
    std::fprintf(stderr, "dia_tts: failed to load weights from '%s'\n", path);
    return false;
  }
  // Each tensor may be absent, but the model's begin with "dia." (an
  // embedded codec alone is no model).
  if (!core_frame::holds_model(c.frame.weights.tensors, {"dia."}, "dia.encoder.embedding", kTag)) return false;
  bool embedded_codec = false;
  // bind_name stands left of || so that it runs for every tensor; the other way round, the first
  // codec tensor would stop the binding of all that follow.
  for (const auto& [name, t] : c.frame.weights.tensors) embedded_codec = bind_name(c, name, t) || embedded_codec;
  if (embedded_codec) {
    // The codec counts as present only when the embedded tensors bind as one.
    Codec codec;
    // Binding goes into a local Codec, so a partial match leaves c.codec empty and codec_present
    // false, and set_codec can still bring a codec file.
    if (bind_codec(c.frame.weights.tensors, "audio_encoder.", codec)) {
      // These pointers refer to tensors in frame.weights. No prepared kernels are built on this
      // path, so up_prepared stays null in each block.
      c.codec = codec;
      c.codec_present = true;
    } else {
      std::fprintf(stderr,
                   "dia_tts: the model's audio_encoder tensors do not form a DAC codec; it needs a codec file\n");
    }
  }
  if (!make_cache(c, core_frame::tensor_data_bytes(meta.get()))) {
    std::fprintf(stderr, "dia_tts: failed to init KV cache\n");
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "dia_tts: model loaded from '%s'\n", path);
  return true;
}

}  // namespace

// Mirrors the names and order in bind_codec, so the two must change together. With U entries in
// kUnitParts the list has 9 x 3 + 2 + 4 x (3 + 3 x U) + 3 = 44 + 12 x U names.
std::vector<std::string> codec_names(const std::string& p) {
  std::vector<std::string> n;
  for (int i = 0; i < 9; ++i) {
    const std::string q = p + "quantizer.quantizers." + std::to_string(i) + ".";
    n.push_back(q + "codebook.weight");
    n.push_back(q + "out_proj.weight");
    n.push_back(q + "out_proj.bias");
  }
  n.push_back(p + "decoder.conv1.weight");
  n.push_back(p + "decoder.conv1.bias");
  for (int b = 0; b < 4; ++b) {
    const std::string blk = p + "decoder.block." + std::to_string(b) + ".";
    n.push_back(blk + "snake1.alpha");
    n.push_back(blk + "conv_t1.weight");
    n.push_back(blk + "conv_t1.bias");
    for (int r = 1; r <= 3; ++r) {
      const std::string u = blk + "res_unit" + std::to_string(r) + ".";
      for (const core_dac::UnitPart& part : core_dac::kUnitParts) n.push_back(u + part.name);
    }
  }
  n.push_back(p + "decoder.snake1.alpha");
  n.push_back(p + "decoder.conv2.weight");
  n.push_back(p + "decoder.conv2.bias");
  return n;
}

// Each stage runs only while ok holds, so the search ends after the first incomplete part. By then
// some slots of c may be filled and others null, which is why both callers bind into a local Codec
// and copy it on success.
bool bind_codec(const std::map<std::string, ggml_tensor*>& m, const std::string& p, Codec& c) {
  auto req = [&](const std::string& name, ggml_tensor*& slot) {
    slot = core_gguf::require(m, name.c_str(), kDacTag);
    return slot != nullptr;
  };
  bool ok = true;
  for (int i = 0; i < 9 && ok; ++i) {
    const std::string q = p + "quantizer.quantizers." + std::to_string(i) + ".";
    // Separate variables rather than one && chain, so that all three names are looked up even when
    // the first is absent.
    const bool a = req(q + "codebook.weight", c.q[i].codebook);
    const bool b = req(q + "out_proj.weight", c.q[i].out_w);
    const bool d = req(q + "out_proj.bias", c.q[i].out_b);
    if (!(a && b && d)) {
      std::fprintf(stderr, "dia_dac: missing quantizer %d weights\n", i);
      ok = false;
    }
  }
  if (ok) {
    const bool a = req(p + "decoder.conv1.weight", c.conv1_w);
    const bool b = req(p + "decoder.conv1.bias", c.conv1_b);
    ok = a && b;
  }
  for (int b = 0; b < 4 && ok; ++b) {
    DecBlock& blk = c.blocks[b];
    const std::string bp = p + "decoder.block." + std::to_string(b) + ".";
    const bool s = req(bp + "snake1.alpha", blk.snake);
    const bool w = req(bp + "conv_t1.weight", blk.up_w);
    const bool bb = req(bp + "conv_t1.bias", blk.up_b);
    ok = s && w && bb;
    for (int r = 1; r <= 3 && ok; ++r) {
      // Units count from 1 in the file and from 0 in the array.
      ResUnit& u = blk.units[r - 1];
      const std::string up = bp + "res_unit" + std::to_string(r) + ".";
      bool all = true;
      // req comes before && all, so a missing part does not keep the remaining parts from being
      // looked up.
      for (const core_dac::UnitPart& part : core_dac::kUnitParts) all = req(up + part.name, u.*part.member) && all;
      if (!all) {
        std::fprintf(stderr, "dia_dac: missing res_unit%d in block %d\n", r, b);
        ok = false;
      }
    }
  }
  if (ok) {
    const bool a = req(p + "decoder.snake1.alpha", c.snake);
    const bool b = req(p + "decoder.conv2.weight", c.conv2_w);
    const bool d = req(p + "decoder.conv2.bias", c.conv2_b);
    ok = a && b && d;
  }
  if (!ok) std::fprintf(stderr, "dia_tts: failed to map DAC codec tensors\n");
  return ok;
}

// An unset switch leaves the choice to use_gpu. A set one overrides it both ways: "1" forces the
// GPU even with use_gpu false, "0" forbids it even with use_gpu true.
GpuRule gpu_rule(const char* value) {
  if (value == nullptr) return GpuRule::kByParams;
  return orvikasr_env::leading_int(value) != 0 ? GpuRule::kForced : GpuRule::kForbidden;
}

// Under kByParams just a backend with "Metal" in its name is kept, and a null name counts as no
// match. kForbidden does not get this far from load, which opens no GPU in that case.
bool keep_gpu(GpuRule rule, const char* name) {
  return rule == GpuRule::kForced || (name != nullptr && std::strstr(name, "Metal") != nullptr);
}

namespace {

// The context changes only after the file has loaded and every tensor has bound, so a failed call
// leaves it ready for another try.
int32_t set_codec(dia_tts_context& c, const char* path) {
  if (c.codec_present) {
    std::fprintf(stderr, "dia_tts: DAC codec already loaded\n");
    return 0;
  }
  // Local on purpose: each early return below releases the weights along with it.
  core_gguf::WeightLoad wl;
  if (!core_gguf::load_weights(path, c.frame.main != nullptr ? c.frame.main : c.frame.cpu.get(), kDacTag, wl)) {
    std::fprintf(stderr, "dia_tts: failed to load DAC codec from '%s'\n", path);
    return -1;
  }
  Codec codec;
  if (!bind_codec(wl.tensors, "", codec)) return -1;  // the weight set goes with wl
  if (c.params.verbosity > 0) std::fprintf(stderr, "dia_dac: loaded %d codebooks, 4 decoder blocks\n", 9);
  // codec holds bare pointers into this weight set, so the set has to move into the context to
  // outlive the call.
  c.codec_weights = std::move(wl);
  c.codec = codec;
  c.codec_present = true;
  std::vector<const ggml_tensor*> ups;
  for (const DecBlock& b : c.codec.blocks) {
    // Only kernels whose fourth dimension is 1 qualify for a prepared copy.
    if (b.up_w->ne[3] == 1) ups.push_back(b.up_w);
  }
  // All four or none: copy b belongs to block b only when no kernel was skipped. Otherwise
  // up_prepared stays null, and the codec still counts as loaded.
  if (ups.size() == 4 && c.codec_prepared.build(ups, c.frame.main, kDacTag)) {
    for (int b = 0; b < 4; ++b) c.codec.blocks[b].up_prepared = c.codec_prepared.copies[static_cast<size_t>(b)];
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "dia_tts: DAC codec loaded from '%s'\n", path);
  return 0;
}

}  // namespace

}  // namespace orvikasr::dia_tts

extern "C" {

dia_tts_context_params dia_tts_context_default_params(void) {
  // The shared defaults come first; the lines below replace just the sampling values.
  auto p = orvikasr::core_frame::frame_params<dia_tts_context_params>(false);
  p.temperature = 1.2f;
  p.cfg_scale = 3.0f;
  p.top_p = 0.95f;
  p.cfg_filter = 45;
  return p;
}

// Null params mean the defaults. The free function is handed over together with the load step, so
// the helper has the means to release a context whose load fails.
dia_tts_context* dia_tts_init_from_file(const char* path, const dia_tts_context_params* params) {
  const dia_tts_context_params p = params != nullptr ? *params : dia_tts_context_default_params();
  return orvikasr::core_frame::init_from_file<dia_tts_context>(
      path, "dia_tts",
      [&](dia_tts_context& c) {
        c.params = p;
        // The low 32 bits of the seed are used. A drawn seed is stored as well, so the run's seed
        // can be read from the context.
        c.rng_seed = p.seed != 0 ? static_cast<uint32_t>(p.seed) : std::random_device{}();
        c.rng.seed(c.rng_seed);
      },
      [](dia_tts_context& c, const char* pth) { return orvikasr::dia_tts::load(c, pth); }, dia_tts_free);
}

int32_t dia_tts_set_codec_path(dia_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // Running out of memory becomes -1 here, so that this exception does not cross the C interface.
  try {
    return orvikasr::dia_tts::set_codec(*ctx, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "dia_tts: out of memory while loading '%s'\n", path);
    return -1;
  }
}

void dia_tts_free(dia_tts_context* ctx) { delete ctx; }

}  // extern "C"
