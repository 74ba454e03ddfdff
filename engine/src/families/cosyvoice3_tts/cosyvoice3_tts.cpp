// The CosyVoice3 speech language model and voices loader: keys in their
// exact types with ranges, the padded vocabulary with its special tokens,
// the model bound by name, a host copy of the speech-token embedding whose
// size and type are checked first, and the voices file read into host lists
// under size and element-type rules.
#include <cstdio>
#include <cstring>

#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/cosyvoice3_tts/cosyvoice3_tts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::cosyvoice3 {

namespace {

constexpr const char* kTag = "cosyvoice3_tts";
// Upper bounds for the keys below. With d_model at most 2^16 and speech_vocab_size at most 2^24,
// their product can reach 2^40, which is why copy_speech_embedding multiplies in 64 bits.
constexpr double kDim = 1 << 16;
constexpr double kCount = 1024;
constexpr double kVocab = 1 << 24;
using core_frame::table_words::kExact, core_frame::table_words::KeyTyping, core_frame::table_words::range;
using Map = std::map<std::string, ggml_tensor*>;

// The order fixes the ids: entry i gets kFirstSpecial + i, so the four take 151643 to 151646.
// Reordering the list would renumber the tokens.
const char* const kSpecial[4] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|endofprompt|>"};
constexpr int32_t kFirstSpecial = 151643;

}  // namespace

bool read_hparams(const gguf_context* g, Hparams& hp) {
  using H = Hparams;
  const KeyTyping x = kExact;
  // Of the integer keys only n_layers may be 0. bind then requires no layer tensors and leaves the
  // layer list empty.
  const std::vector<core_frame::KeyRow<H>> rows = {
      {"cosyvoice3.llm.n_layers", &H::n_layers, range(0, kCount), x},
      {"cosyvoice3.llm.d_model", &H::d_model, range(1, kDim), x},
      {"cosyvoice3.llm.n_heads", &H::n_heads, range(1, kCount), x},
      {"cosyvoice3.llm.n_kv_heads", &H::n_kv_heads, range(1, kCount), x},
      {"cosyvoice3.llm.head_dim", &H::head_dim, range(1, 4096), x},
      {"cosyvoice3.llm.ff_dim", &H::ff_dim, range(1, 1 << 20), x},
      {"cosyvoice3.llm.rope_theta", &H::rope_theta, range(1e-3, 1e12), x},
      {"cosyvoice3.llm.rms_norm_eps", &H::rms_norm_eps, range(0, 1), x},
      {"cosyvoice3.llm.vocab_size", &H::vocab_size, range(1, kVocab), x},
      {"cosyvoice3.llm.max_pos", &H::max_pos, range(1, kVocab), x},
      {"cosyvoice3.llm.speech_vocab_size", &H::speech_vocab_size, range(1, kVocab), x},
      {"cosyvoice3.llm.speech_token_codebook", &H::speech_token_codebook, range(1, kVocab), x},
  };
  return core_frame::read_keys(g, rows, hp, kTag);
}

void build_vocab(std::vector<std::string> tokens, std::vector<std::string>& vocab,
                 std::unordered_map<std::string, int32_t>& ids) {
  vocab = std::move(tokens);
  // The map is built before the padding, so the empty strings that resize appends do not become
  // entries in it.
  ids = core_frame::first_wins(vocab);
  // This only ever grows the list. The writes below index up to 151646 without a check, so
  // kVocabFloor must stay at 151647 or more.
  if (vocab.size() < static_cast<size_t>(kVocabFloor)) vocab.resize(kVocabFloor);
  for (int32_t i = 0; i < 4; ++i) {
    const size_t at = static_cast<size_t>(kFirstSpecial + i);
    vocab[at] = kSpecial[i];
    // Assigned rather than inserted, so the special id replaces whatever id the file's own list
    // gave to the same text. For i = 1, <|im_start|> maps to 151644.
    ids[kSpecial[i]] = static_cast<int32_t>(at);
  }
}

// Looks up the full name first. If that is unset and the name is the canonical prefix plus
// something more, the rest of the name is tried alone, and a hit there is reported as deprecated.
// A full name that is set, even to 0, therefore hides the bare one.
bool env_switch(const char* name) {
  const char* v = orvikasr_env::value(name);
  if (v == nullptr && std::strncmp(name, orvikasr_env::kCanonicalPrefix, orvikasr_env::kCanonicalPrefixLen) == 0 &&
      name[orvikasr_env::kCanonicalPrefixLen] != '\0') {
    const char* bare = name + orvikasr_env::kCanonicalPrefixLen;
    v = orvikasr_env::value(bare);
    if (v != nullptr) orvikasr_env::warn_deprecated(bare, name);
  }
  // Only the first character counts: "1" and "10" switch it on, while "true", "0" and an empty
  // value leave it off.
  return v != nullptr && v[0] == '1';
}

namespace {

// A substring match, because ggml puts a device number in the name, as in Vulkan0.
bool is_vulkan(ggml_backend_t b) { return b != nullptr && std::strstr(ggml_backend_name(b), "Vulkan") != nullptr; }

// Fails only when the CPU backend cannot be created; a missing GPU falls back to it. The CPU
// backend is kept even when a GPU is the main one, since the scheduler and the hybrid allocator
// use it too. c.main merely borrows from c.cpu or c.gpu, so it has to be set again whenever the
// backend it points to is released.
bool open_backends(cosyvoice3_tts_context& c) {
  const int32_t verbosity = c.params.verbosity;
  c.cpu.reset(ggml_backend_cpu_init());
  if (!c.cpu) {
    std::fprintf(stderr, "cosyvoice3_tts: failed to init CPU backend\n");
    return false;
  }
  ggml_backend_cpu_set_n_threads(c.cpu.get(), c.n_threads);
  c.main = c.cpu.get();
  if (c.params.use_gpu) {
    c.gpu.reset(orvikasr_init_gpu_backend());
    if (!c.gpu) {
      if (verbosity >= 1) std::fprintf(stderr, "cosyvoice3_tts: GPU backend unavailable, falling back to CPU\n");
    } else if (ggml_backend_is_cpu(c.gpu.get())) {
      c.gpu.reset();  // the engine's choice was the CPU: keep one CPU backend
    } else {
      c.main = c.gpu.get();
    }
  }
  // Vulkan is given up unless the override begins with 1. This is settled before load places the
  // weights, because they go to whichever backend c.main names by then.
  if (c.main != c.cpu.get() && is_vulkan(c.main)) {
    const char* native = orvikasr_env::get("ORVIKASR_COSYVOICE3_VULKAN_NATIVE", "COSYVOICE3_VULKAN_NATIVE");
    if (native == nullptr || native[0] != '1') {
      if (verbosity >= 1) {
        std::fprintf(stderr,
                     "cosyvoice3_tts: Vulkan backend detected — running on CPU (#304 Vulkan miscompute; set "
                     "ORVIKASR_COSYVOICE3_VULKAN_NATIVE=1 to override)\n");
      }
      c.gpu.reset();
      // c.main still pointed at the backend just released, so it must move back to the CPU before
      // the message below reads its name.
      c.main = c.cpu.get();
    }
  }
  if (verbosity >= 1) {
    std::fprintf(stderr, "cosyvoice3_tts: using %s backend: %s\n", ggml_backend_is_cpu(c.main) ? "CPU" : "GPU",
                 ggml_backend_name(c.main));
  }
  return true;
}

// Fills the context with pointers into the tensor map of c.weights, so they are usable only as
// long as those weights are held.
bool bind(cosyvoice3_tts_context& c) {
  const Map& m = c.weights.tensors;
  c.token_embd = core_gguf::require(m, "token_embd.weight", kTag);
  c.output_norm = core_gguf::require(m, "output_norm.weight", kTag);
  // The one optional tensor: it is left null when the file has none, and the check below does not
  // include it.
  c.output = core_gguf::try_get(m, "output.weight");
  c.speech_embd = core_gguf::require(m, "cosyvoice3.speech_embd.weight", kTag);
  c.speech_head = core_gguf::require(m, "cosyvoice3.speech_lm_head.weight", kTag);
  if (c.token_embd == nullptr || c.output_norm == nullptr || c.speech_embd == nullptr || c.speech_head == nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts: missing core LLM tensors\n");
    return false;
  }
  // The position in this list is the slot in LlmLayer::t, so code reading a layer depends on the
  // order. Layer 3, slot 9 is blk.3.ffn_gate.weight. Only the q, k and v projections have a bias.
  static const char* const kEnd[12] = {".attn_norm.weight", ".attn_q.weight",   ".attn_q.bias",   ".attn_k.weight",
                                       ".attn_k.bias",      ".attn_v.weight",   ".attn_v.bias",   ".attn_output.weight",
                                       ".ffn_norm.weight",  ".ffn_gate.weight", ".ffn_up.weight", ".ffn_down.weight"};
  c.layers.assign(c.hp.n_layers, LlmLayer{});
  for (uint32_t i = 0; i < c.hp.n_layers; ++i) {
    const std::string p = "blk." + std::to_string(i);
    bool ok = true;
    for (int k = 0; k < 12; ++k) {
      c.layers[i].t[k] = core_gguf::require(m, (p + kEnd[k]).c_str(), kTag);
      // The loop goes on after a miss, so all twelve names of the layer are looked up before the
      // file is refused.
      ok = ok && c.layers[i].t[k] != nullptr;
    }
    if (!ok) {
      std::fprintf(stderr, "cosyvoice3_tts: missing tensors in %s.*\n", p.c_str());
      return false;
    }
  }
  return true;
}

// Leaves both allocators null in the ordinary case. A Vulkan main backend gets this far only if
// open_backends saw the override; it then receives its own graph allocator, plus a CPU one unless
// the HiFT variable begins with 1.
void make_allocators(cosyvoice3_tts_context& c) {
  const int32_t verbosity = c.params.verbosity;
  if (c.main != c.cpu.get() && is_vulkan(c.main)) {
    c.gallocr_main.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.main)));
    const char* on_gpu = orvikasr_env::get("ORVIKASR_COSYVOICE3_HIFT_ON_GPU", nullptr);
    if (c.gallocr_main && c.cpu && (on_gpu == nullptr || on_gpu[0] != '1')) {
      c.gallocr_cpu.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.cpu.get())));
    }
    if (verbosity >= 1) {
      std::fprintf(stderr, "cosyvoice3_tts: native Vulkan — LM+flow via single-backend gallocr%s (#304)\n",
                   c.gallocr_cpu ? ", HiFT on CPU (hybrid)" : "");
    }
  }
  // The forced allocator is made only where the Vulkan branch made none. It is built for c.main,
  // so it also works when that is the CPU.
  if (!c.gallocr_main && env_switch("ORVIKASR_COSYVOICE3_FORCE_GALLOCR")) {
    c.gallocr_main.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.main)));
    if (verbosity >= 1) {
      std::fprintf(stderr, "cosyvoice3_tts: FORCE_GALLOCR — dispatching all graphs via gallocr on %s\n",
                   ggml_backend_name(c.main));
    }
  }
}

// The host copy of the speech-token embedding: the tensor must hold the
// table's d_model x speech_vocab_size values in a float-convertible type.
bool copy_speech_embedding(cosyvoice3_tts_context& c) {
  const ggml_tensor* t = c.speech_embd;
  const int64_t want = static_cast<int64_t>(c.hp.d_model) * c.hp.speech_vocab_size;
  // Rows must be exactly d_model wide, but there may be more of them than the vocabulary needs.
  // With d_model 4 and a speech vocabulary of 3, want is 12: a 4 x 5 tensor passes, a 4 x 2 one is
  // refused.
  if (t->ne[0] != c.hp.d_model || ggml_nelements(t) < want) {
    std::fprintf(stderr,
                 "cosyvoice3_tts: cosyvoice3.speech_embd.weight holds %lld values in rows of %lld, expected %lld in "
                 "rows of %u\n",
                 static_cast<long long>(ggml_nelements(t)), static_cast<long long>(t->ne[0]),
                 static_cast<long long>(want), c.hp.d_model);
    return false;
  }
  if (!core_host_weights::converts_to_float(t->type)) {
    std::fprintf(stderr,
                 "cosyvoice3_tts: cosyvoice3.speech_embd.weight is stored as %s, which has no float "
                 "conversion\n",
                 ggml_type_name(t->type));
    return false;
  }
  std::vector<float> all = core_host_weights::tensor_floats(t);
  // Drops the surplus rows at the end, so the host table holds exactly speech_vocab_size rows. In
  // the 4 x 5 case, 20 values become the first 12.
  all.resize(static_cast<size_t>(want));
  c.speech_embd_host = std::move(all);
  return true;
}

// The order matters: the hyperparameters give bind its layer count, the backends must exist before
// weights are loaded onto one, and the allocators depend on the final choice of c.main. A false
// return can leave the context partly filled.
bool load(cosyvoice3_tts_context& c, const char* path) {
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "cosyvoice3_tts: failed to read GGUF '%s'\n", path);
      return false;
    }
    if (!read_hparams(meta.get(), c.hp)) return false;
    build_vocab(core_gguf::kv_str_array(meta.get(), "tokenizer.ggml.tokens"), c.vocab, c.token_ids);
    c.merge_ranks = core_frame::first_wins(core_gguf::kv_str_array(meta.get(), "tokenizer.ggml.merges"));
  }
  if (!open_backends(c)) return false;
  if (!core_gguf::load_weights(path, c.main, kTag, c.weights)) {
    std::fprintf(stderr, "cosyvoice3_tts: failed to load weights from '%s'\n", path);
    return false;
  }
  if (!bind(c)) return false;
  ggml_backend_t list[2] = {c.main, c.cpu.get()};
  // The main backend comes first because ggml's scheduler prefers earlier entries, and the CPU
  // comes last, as it requires. When both are the same backend the count is 1, so it is not listed
  // twice.
  c.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, c.main == c.cpu.get() ? 1 : 2, 16384, kTag));
  if (!c.sched) {
    std::fprintf(stderr, "cosyvoice3_tts: failed to create the scheduler\n");
    return false;
  }
  // Room for the headers of 16384 tensors and one graph of that size without gradients. The figure
  // matches the scheduler's graph size above, so the two should change together.
  c.compute_meta.assign(ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), 0);
  make_allocators(c);
  const Hparams& h = c.hp;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr,
                 "cosyvoice3_tts: loaded %zu tensors  llm=%uL d=%u h=%u/kv=%u hd=%u ff=%u text_vocab=%u "
                 "speech_vocab=%u (codebook=%u)\n",
                 c.weights.tensors.size(), h.n_layers, h.d_model, h.n_heads, h.n_kv_heads, h.head_dim, h.ff_dim,
                 h.vocab_size, h.speech_vocab_size, h.speech_token_codebook);
  }
  // The embedding is checked last, so the summary line above may already be printed when a load is
  // refused here.
  return copy_speech_embedding(c);
}

// A voice tensor copied raw: it must exist, be of the element type the
// voice table stores (I32 token ids, F32 values) and be contiguous.
template <typename T>
bool copy_voice_tensor(const Map& m, const std::string& name, ggml_type type, std::vector<T>& out) {
  const ggml_tensor* t = core_gguf::try_get(m, name.c_str());
  // The byte count must equal the element count times sizeof(T), because the read below copies
  // ggml_nbytes into a vector sized by elements. A mismatch between T and the type would otherwise
  // overrun it.
  if (t == nullptr || t->type != type || !ggml_is_contiguous(t) ||
      static_cast<size_t>(ggml_nelements(t)) * sizeof(T) != ggml_nbytes(t)) {
    return false;
  }
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  if (!out.empty()) ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return true;
}

// Appends to the caller's lists as it goes, and one bad voice refuses the whole file, so on false
// they may hold the voices read before it. The caller should pass lists it can throw away.
bool read_voices(const char* path, std::vector<Voice>& voices, std::unordered_map<std::string, size_t>& index) {
  std::vector<std::string> names;
  std::vector<std::string> texts;
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) return false;
    names = core_gguf::kv_str_array(meta.get(), "voice.names");
    for (const std::string& n : names) {
      // Collected for every name, so texts[i] stays paired with names[i]. A voice without this key
      // gets an empty prompt text and is still accepted.
      texts.push_back(core_gguf::kv_str(meta.get(), ("voice." + n + ".prompt_text").c_str(), ""));
    }
  }
  if (names.empty()) return false;
  // Declared before the weights so that it is destroyed after them, since they are loaded onto
  // this backend. Both go at return; the voices keep their own copies.
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (!cpu) return false;
  core_gguf::WeightLoad wl;
  if (!core_gguf::load_weights(path, cpu.get(), "cosyvoice3_tts:voices", wl)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    Voice v;
    v.name = names[i];
    v.prompt_text = texts[i];
    const std::string p = "voice." + names[i];
    // The speaker embedding must have 192 values and the mel a multiple of 80. The number of
    // prompt tokens is not restricted, and an empty mel passes with 0 rows.
    if (!copy_voice_tensor(wl.tensors, p + ".prompt_speech_tokens", GGML_TYPE_I32, v.prompt_tokens) ||
        !copy_voice_tensor(wl.tensors, p + ".spk_emb", GGML_TYPE_F32, v.spk_emb) ||
        !copy_voice_tensor(wl.tensors, p + ".ref_mel", GGML_TYPE_F32, v.ref_mel) || v.spk_emb.size() != 192 ||
        v.ref_mel.size() % 80 != 0) {
      return false;
    }
    // For example, 24000 values give 300 rows of 80.
    v.ref_mel_rows = static_cast<int32_t>(v.ref_mel.size() / 80);
    // The size before the push is the position this voice will take, so the third voice is indexed
    // as 2. emplace keeps the first entry for a repeated name; the later voice is still stored but
    // is not reachable by name.
    index.emplace(v.name, voices.size());
    voices.push_back(std::move(v));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::cosyvoice3

extern "C" {

cosyvoice3_tts_context_params cosyvoice3_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<cosyvoice3_tts_context_params>(true);
  p.top_k = 25;
  p.top_p = 0.8f;
  p.sampling_window = 10;
  p.sampling_ratio = 0.1f;
  return p;
}

cosyvoice3_tts_context* cosyvoice3_tts_init_from_file(const char* path, cosyvoice3_tts_context_params params) {
  return orvikasr::core_frame::init_from_file<cosyvoice3_tts_context>(
      path, "cosyvoice3_tts",
      [&](cosyvoice3_tts_context& c) {
        c.params = params;
        c.n_threads = orvikasr::core_frame::frame_threads(params.n_threads);
        // A seed of 0 becomes 42, so leaving it at 0 still starts the generator from a fixed state
        // rather than a random one.
        c.seed = params.seed == 0 ? 42 : params.seed;
        c.rng.seed(c.seed);
      },
      [](cosyvoice3_tts_context& c, const char* p) { return orvikasr::cosyvoice3::load(c, p); }, cosyvoice3_tts_free);
}

int32_t cosyvoice3_tts_init_voices_from_file(cosyvoice3_tts_context* ctx, const char* path) {
  using namespace orvikasr::cosyvoice3;
  if (ctx == nullptr || path == nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts: init_voices: bad args\n");
    return -1;
  }
  // Reading goes into local lists, so a failed call leaves the voices the context already had
  // untouched.
  std::vector<Voice> voices;
  std::unordered_map<std::string, size_t> index;
  bool ok = false;
  try {
    ok = read_voices(path, voices, index);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "cosyvoice3_tts: init_voices: failed to load GGUF '%s'\n", path);
    return -1;
  }
  // Replaces the earlier voices rather than adding to them. The index holds positions in this
  // vector, so the two must be moved together.
  ctx->voices = std::move(voices);
  ctx->voice_index = std::move(index);
  ctx->voices_loaded = true;
  if (ctx->params.verbosity >= 1) {
    std::string line = "cosyvoice3_tts:voices loaded " + std::to_string(ctx->voices.size()) + " voice(s):";
    for (const Voice& v : ctx->voices) {
      line += " " + v.name + "(T_tok=" + std::to_string(v.prompt_tokens.size()) +
              ",T_mel=" + std::to_string(v.ref_mel_rows) + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return 0;
}

// Null is accepted, since deleting a null pointer does nothing. Otherwise the members release what
// they own, in reverse order of declaration.
void cosyvoice3_tts_free(cosyvoice3_tts_context* ctx) { delete ctx; }

}  // extern "C"
