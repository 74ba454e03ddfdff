// MiMo recogniser: loading and its checks, the vocabulary and special
// tokens, the prompt's stream matrix, the input embedding (code embeddings,
// input local transformer, group projection), the LLM on the shared decoder
// step, greedy decoding and the clean-up of the text.
#include "families/mimo_asr/mimo_asr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/files/joined_weights.h"
#include "core/files/key_table.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "core/text/bpe.h"
#include "core/transcript/token_result.h"
#include "families/mimo_asr/mimo_tokenizer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::mimo_asr_impl {

constexpr const char* kTag = "mimo_asr";
// Node budget of the embedding graph and of the scheduler, which must be able to hold that graph.
constexpr size_t kNodes = 16384;
// Head width of the language model, which no metadata key supplies. With the default 32 heads and
// 8 key/value heads the queries take 4096 rows and the keys and values 1024 each.
constexpr int32_t kHeadDim = 128;
// Filler of the text row in the columns after a group's first. `embed_groups` reads the first
// column alone, so this value is not looked up in the embedding table.
constexpr int32_t kIgnore = -100;
// Also the stride of the tokenizer's code array. The key table accepts exactly this channel count,
// which keeps `kEmptyCodes` and that stride valid.
constexpr int kMaxChannels = 8;
// Per channel, the code that stands for no audio. It is still gathered from the table before its
// mask zeroes it, so the table of channel 0 needs at least 1025 rows.
constexpr int32_t kEmptyCodes[kMaxChannels] = {1024, 1024, 128, 128, 128, 128, 128, 128};
constexpr const char* kDefaultAsk = "Please transcribe this audio file";

// One layer of the input local transformer. The tensors belong to the loaded weights, and `bind`
// refuses the model if one of them is absent.
struct Block {
  ggml_tensor *attn_norm = nullptr, *q = nullptr, *q_b = nullptr, *k = nullptr, *k_b = nullptr, *v = nullptr,
              *v_b = nullptr, *o = nullptr, *ffn_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct Specials {
  // Fallback ids, each replaced by `read_keys` when the vocabulary holds the matching piece.
  int32_t empty = 151667, im_start = 151644, im_end = 151645, eos = 151643, sosp = 151651, eosp = 151652, eot = 151653,
          eostm = 151654;
};

}  // namespace orvikasr::mimo_asr_impl

// Must be released through `mimo_asr_free`: the tokenizer is a raw pointer that the destructor
// does not free.
struct mimo_asr_context {
  mimo_asr_context_params params{};
  int32_t n_threads = 4;
  uint32_t hidden = 4096, n_layers = 36, n_heads = 32, n_kv_heads = 8, inter = 11008, vocab_size = 151680,
           max_pos = 8192;
  float rope_theta = 640000.0f, rms_eps = 1e-6f;
  uint32_t channels = 8, group_size = 4, in_layers = 6, in_dim = 1024, in_heads = 64, in_head_dim = 16, in_inter = 4096;

  // The backends (a GPU main one keeps the CPU one beside it), weights,
  // scheduler, cache, vocabulary and the language model.
  orvikasr::core_audio_llm::Core core;
  // These references point into this object's own `core`. A copied context would need them bound
  // anew, which is one reason copying is deleted.
  std::vector<std::string>& vocab = core.vocab;
  orvikasr::core_bpe::Vocab& token_to_id = core.map;
  orvikasr::core_bpe::Merges& merges = core.merges;
  orvikasr::mimo_asr_impl::Specials sp;

  std::string tokenizer_path;
  // Stays null until the first transcription loads it, then serves the later ones.
  mimo_tokenizer_context* tokenizer = nullptr;
  std::string ask;
  // Counts the token chosen from the prefill too, so a limit of 1 runs no decode step.
  int32_t max_new_tokens = 256;

  std::vector<orvikasr::mimo_asr_impl::Block> audio_blocks;
  std::vector<ggml_tensor*> audio_emb;
  ggml_tensor *audio_norm = nullptr, *group_proj = nullptr;

  // Views of the decoder layers' joined query, key and value weights and
  // biases, where the file stores them joined.
  ggml_context_ptr qkv_views;

  // Set when the weights were split between a GPU and the CPU. It selects the backend of the cache
  // and the way each generated token is embedded and stepped.
  bool decode_via_prefill = false;
  // The cached single-row step graphs, released before the core.
  orvikasr::core_llm::StepGraphs steps;

  mimo_asr_context() = default;
  mimo_asr_context(const mimo_asr_context&) = delete;
  mimo_asr_context& operator=(const mimo_asr_context&) = delete;

  ggml_backend_t main() const { return core.main.get(); }
  ggml_backend_t cpu() const { return core.cpu_or_main(); }
  orvikasr::core_llm::Model llm() const { return core.model(); }
  orvikasr::core_llm::Runner runner() { return core.runner(); }
};

namespace orvikasr::mimo_asr_impl {
namespace {

using Ctx = mimo_asr_context;

struct CtxFree {
  // Sends an early return of the loader through `mimo_asr_free`, so a half-built context is
  // released the same way as a finished one.
  void operator()(Ctx* c) const { mimo_asr_free(c); }
};

bool bench_on() {
  // Evaluated once per process, so a later change of the environment has no effect here. The bare
  // name counts only while the prefixed one is unset.
  static const bool on = [] {
    const char* v = orvikasr_env::value("ORVIKASR_MIMO_ASR_BENCH");
    if (v == nullptr && (v = orvikasr_env::value("MIMO_ASR_BENCH")) != nullptr) {
      orvikasr_env::warn_deprecated("MIMO_ASR_BENCH", "ORVIKASR_MIMO_ASR_BENCH");
    }
    return orvikasr_env::truth(v, orvikasr_env::Rule::kFirstCharNotZero);
  }();
  return on;
}

// Times the scope it lives in and reports from its destructor, so early returns are timed as well.
// `name` is not copied and must outlive the span.
struct Span {
  const char* name;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double ms() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); }
  ~Span() {
    if (bench_on()) std::fprintf(stderr, "  mimo_asr_bench: %-22s %.2f ms\n", name, ms());
  }
};

using core_keys::floats;
using core_keys::ints;
using core_keys::up_to;

// The language model's and the audio input's keys, with the ranges the
// graphs support.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  // Ranges given by `up_to` depend on another field of the same context: 8 key/value heads pass
  // with 32 heads, 64 do not. The channel row has equal bounds and so admits the value 8 alone.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"mimo_asr.llm.hidden_size", &Ctx::hidden, ints<Ctx>(1, 65536)},
      {"mimo_asr.llm.num_layers", &Ctx::n_layers, ints<Ctx>(1, 1024)},
      {"mimo_asr.llm.num_heads", &Ctx::n_heads, ints<Ctx>(1, 1024)},
      {"mimo_asr.llm.num_kv_heads", &Ctx::n_kv_heads, up_to<Ctx>(1, &Ctx::n_heads)},
      {"mimo_asr.llm.intermediate_size", &Ctx::inter},
      {"mimo_asr.llm.vocab_size", &Ctx::vocab_size, ints<Ctx>(1, 16u << 20)},
      {"mimo_asr.llm.max_position_embeddings", &Ctx::max_pos, ints<Ctx>(1, 1u << 24)},
      {"mimo_asr.llm.rope_theta", &Ctx::rope_theta, floats<Ctx>(0.0f, false, 1e12f)},
      {"mimo_asr.llm.rms_norm_eps", &Ctx::rms_eps, floats<Ctx>(0.0f, false, 1.0f)},
      {"mimo_asr.audio.channels", &Ctx::channels, ints<Ctx>(kMaxChannels, kMaxChannels)},
      {"mimo_asr.audio.group_size", &Ctx::group_size, ints<Ctx>(1, 64)},
      {"mimo_asr.audio.input_layers", &Ctx::in_layers, ints<Ctx>(0, 256)},
      {"mimo_asr.audio.input_dim", &Ctx::in_dim, ints<Ctx>(1, 65536)},
      {"mimo_asr.audio.input_heads", &Ctx::in_heads, up_to<Ctx>(1, &Ctx::in_dim)},
      {"mimo_asr.audio.input_head_dim", &Ctx::in_head_dim, up_to<Ctx>(2, &Ctx::in_dim)},
      {"mimo_asr.audio.input_intermediate", &Ctx::in_inter},
  };
  return keys;
}

void read_keys(Ctx& c, const gguf_context* g) {
  // The vocabulary must be in place before the lookups below, which search `token_to_id`.
  core_keys::read(g, key_table(), c);
  // Of equal pieces and merges the first keeps its id.
  core_audio_llm::read_bpe(g, c.vocab, c.token_to_id, c.merges, true);
  const auto lookup = [&](const char* text, int32_t& id) {
    const auto it = c.token_to_id.find(text);
    // A piece the vocabulary lacks leaves the default id standing; `bind` later tests the ids the
    // prompt and the stop rule use against the model's size.
    if (it != c.token_to_id.end()) id = it->second;
  };
  lookup("<|empty|>", c.sp.empty);
  lookup("<|im_start|>", c.sp.im_start);
  lookup("<|im_end|>", c.sp.im_end);
  lookup("<|endoftext|>", c.sp.eos);
  lookup("<|sosp|>", c.sp.sosp);
  lookup("<|eosp|>", c.sp.eosp);
  lookup("<|eot|>", c.sp.eot);
  lookup("<|eostm|>", c.sp.eostm);
}

// Runs on the metadata before weights are loaded, so an unsupported value costs no large
// allocation and `bind` can size its arrays from the fields.
bool check_keys(const Ctx& c) { return core_keys::check(key_table(), c, kTag, false); }

// Connects the context to the loaded tensors: audio blocks, code tables, then the language model.
// It needs `core.wl` filled, and the pointers it stores borrow from there. On false the context is
// not usable and the loader drops it.
bool bind(Ctx& c) {
  const auto& t = c.core.wl.tensors;
  using core_gguf::TensorUse;
  // `need` records a failure here and goes on, so one pass can report several bad tensors of a
  // layer before the layer is refused.
  bool ok = true;
  const auto need = [&](const std::string& name, std::initializer_list<int64_t> ne, TensorUse use) -> ggml_tensor* {
    ggml_tensor* x = core_gguf::require_shape(t, name.c_str(), ne, kTag);
    if (x == nullptr || !core_gguf::check_tensor_type(x, use, kTag)) {
      ok = false;
      return nullptr;
    }
    return x;
  };
  // The attention width is heads times head width and need not equal the model width. The defaults
  // give 64 * 16 = 1024, the same as `in_dim`.
  const int64_t A = c.in_dim, AQ = static_cast<int64_t>(c.in_heads) * c.in_head_dim;
  // Rotary positions turn pairs of values, so an odd head width has no valid layout.
  if (c.in_head_dim % 2 != 0) {
    std::fprintf(stderr, "mimo_asr: mimo_asr.audio.input_head_dim = %u must be even for the rotary positions\n",
                 c.in_head_dim);
    return false;
  }
  c.audio_blocks.assign(c.in_layers, {});
  for (uint32_t i = 0; i < c.in_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("audio.blk.%u", static_cast<int32_t>(i));
    Block& b = c.audio_blocks[i];
    b.attn_norm = need(p + ".attn_norm.weight", {A}, TensorUse::kElementwise);
    b.q = need(p + ".attn.q.weight", {A, AQ}, TensorUse::kMatrix);
    b.q_b = need(p + ".attn.q.bias", {AQ}, TensorUse::kElementwise);
    b.k = need(p + ".attn.k.weight", {A, AQ}, TensorUse::kMatrix);
    b.k_b = need(p + ".attn.k.bias", {AQ}, TensorUse::kElementwise);
    b.v = need(p + ".attn.v.weight", {A, AQ}, TensorUse::kMatrix);
    b.v_b = need(p + ".attn.v.bias", {AQ}, TensorUse::kElementwise);
    b.o = need(p + ".attn.o.weight", {AQ, A}, TensorUse::kMatrix);
    b.ffn_norm = need(p + ".ffn_norm.weight", {A}, TensorUse::kElementwise);
    b.gate = core_gguf::require(t, (p + ".ffn.gate.weight").c_str(), kTag);
    // The feed-forward width comes from the gate tensor itself, not from the metadata key; `up`
    // and `down` must then agree with it. A missing gate gives 0 and fails the layer below.
    const int64_t F = b.gate != nullptr ? b.gate->ne[1] : 0;
    if (b.gate == nullptr || !core_gguf::check_tensor_shape(b.gate, {A, F}, kTag) ||
        !core_gguf::check_tensor_type(b.gate, TensorUse::kMatrix, kTag)) {
      ok = false;
    }
    b.up = need(p + ".ffn.up.weight", {A, F}, TensorUse::kMatrix);
    b.down = need(p + ".ffn.down.weight", {F, A}, TensorUse::kMatrix);
    if (!ok) {
      std::fprintf(stderr, "mimo_asr: missing tensors in %s.*\n", p.c_str());
      return false;
    }
  }
  c.audio_norm = need("audio.norm.weight", {A}, TensorUse::kElementwise);
  // The projection takes the frames of one group laid end to end: with the defaults 4 * 1024 =
  // 4096 values in and one hidden vector out.
  c.group_proj = need("audio.group_proj.weight", {A * c.group_size, c.hidden}, TensorUse::kMatrix);
  c.audio_emb.assign(c.channels, nullptr);
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    const std::string name = core_gguf::format_layer_name("audio.emb.%u.weight", static_cast<int32_t>(ch));
    ggml_tensor* e = core_gguf::try_get(t, name.c_str());
    if (e == nullptr) {
      std::fprintf(stderr, "mimo_asr: missing %s\n", name.c_str());
      return false;
    }
    // Every stream's empty code is gathered before it is masked: the table needs its row.
    if (e->ne[0] != A || ggml_n_dims(e) > 2 || e->ne[1] <= kEmptyCodes[ch]) {
      std::fprintf(stderr,
                   "mimo_asr: tensor '%s' has shape [%lld, %lld]; it needs %lld values per row and at least %d rows "
                   "(the stream's empty code %d)\n",
                   name.c_str(), static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                   static_cast<long long>(A), kEmptyCodes[ch] + 1, kEmptyCodes[ch]);
      return false;
    }
    if (!core_gguf::check_tensor_type(e, TensorUse::kMatrix, kTag)) return false;
    c.audio_emb[ch] = e;
  }
  core_audio_llm::Core& k = c.core;
  k.embd = core_gguf::require(t, "llm.embed.weight", kTag);
  k.final_norm = core_gguf::require(t, "llm.final_norm.weight", kTag);
  k.output = core_gguf::require(t, "llm.lm_head.weight", kTag);
  if (k.embd == nullptr || k.final_norm == nullptr || k.output == nullptr) return false;
  ggml_init_params vp{};
  // Room for six views per layer, the weight and bias of query, key and value, plus one spare: 217
  // tensor headers for 36 layers.
  vp.mem_size = ggml_tensor_overhead() * (6 * static_cast<size_t>(c.n_layers) + 1);
  // The context holds headers only; the views share the data of the joined tensors, so the weights
  // must outlive them.
  vp.no_alloc = true;
  c.qkv_views.reset(ggml_init(vp));
  if (c.qkv_views == nullptr) return false;
  // Row counts of the parts, in the joined order query, key, value. The defaults are 4096, 1024
  // and 1024, so a joined weight has 6144 rows.
  const int64_t QR = static_cast<int64_t>(c.n_heads) * kHeadDim, KR = static_cast<int64_t>(c.n_kv_heads) * kHeadDim;
  k.layers.assign(c.n_layers, {});
  for (uint32_t i = 0; i < c.n_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("model.layers.%u", static_cast<int32_t>(i));
    core_llm::Layer& l = k.layers[i];
    // Absence is not reported here, because several of these names are optional alternatives. The
    // test after the lookups covers what the layer really needs.
    const auto get = [&](const char* suffix) { return core_gguf::try_get(t, (p + suffix).c_str()); };
    l.attn_norm = get(".attn_norm.weight");
    // The joined projection and its bias when the file has them; the
    // separate ones are read only without the joined weight.
    if (ggml_tensor* qkv = get(".attn.qkv.weight")) {
      ggml_tensor* qkv_b = get(".attn.qkv.bias");
      std::vector<ggml_tensor*> w, b;
      // A joined weight without its bias skips the split and leaves `w` empty. The six pointers
      // then stay null and the layer is refused below as incomplete.
      if (qkv_b != nullptr && (!core_joined::split_rows(c.qkv_views.get(), qkv, {QR, KR, KR}, w) ||
                               !core_joined::split_rows(c.qkv_views.get(), qkv_b, {QR, KR, KR}, b))) {
        std::fprintf(stderr,
                     "mimo_asr: tensors '%s.attn.qkv.*' hold %lld rows and %lld values; the joined queries, keys "
                     "and values need %lld each\n",
                     p.c_str(), static_cast<long long>(ggml_n_dims(qkv) == 2 ? qkv->ne[1] : -1),
                     static_cast<long long>(ggml_n_dims(qkv_b) == 1 ? qkv_b->ne[0] : -1),
                     static_cast<long long>(QR + 2 * KR));
        return false;
      }
      if (!w.empty()) {
        l.q = w[0];
        l.k = w[1];
        l.v = w[2];
        l.q_bias = b[0];
        l.k_bias = b[1];
        l.v_bias = b[2];
      }
    } else {
      l.q = get(".attn.q.weight");
      l.q_bias = get(".attn.q.bias");
      l.k = get(".attn.k.weight");
      l.k_bias = get(".attn.k.bias");
      l.v = get(".attn.v.weight");
      l.v_bias = get(".attn.v.bias");
    }
    l.out = get(".attn.o.weight");
    l.ffn_norm = get(".ffn_norm.weight");
    l.gate = get(".ffn.gate.weight");
    l.up = get(".ffn.up.weight");
    l.down = get(".ffn.down.weight");
    if (l.attn_norm == nullptr || l.q == nullptr || l.q_bias == nullptr || l.k == nullptr || l.k_bias == nullptr ||
        l.v == nullptr || l.v_bias == nullptr || l.out == nullptr || l.ffn_norm == nullptr || l.gate == nullptr ||
        l.up == nullptr || l.down == nullptr) {
      std::fprintf(stderr, "mimo_asr: missing tensors in %s.*\n", p.c_str());
      return false;
    }
  }
  // Catches a bad `audio.norm` or `audio.group_proj`, which set the flag after the last test
  // inside the block loop.
  if (!ok) return false;
  // The shape completes the core after its tensors and layers, so it has to be set before `llm()`
  // builds the model that is checked next.
  k.shape = core_llm::shape_of(c.hidden, c.n_heads, c.n_kv_heads, kHeadDim, c.max_pos, c.rope_theta, c.rms_eps);
  const core_llm::Model m = c.llm();
  if (!core_llm::check_model(m, kTag)) return false;
  // The logits have one entry per row of the output matrix, so that count has to match the size
  // the metadata declares.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "mimo_asr: mimo_asr.llm.vocab_size = %u but llm.lm_head.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  // The prompt's fixed ids and the stop ids must lie inside the vocabulary.
  const struct {
    const char* text;
    int32_t id;
  } ids[] = {{"<|empty|>", c.sp.empty},   {"<|im_start|>", c.sp.im_start}, {"<|im_end|>", c.sp.im_end},
             {"<|endoftext|>", c.sp.eos}, {"<|sosp|>", c.sp.sosp},         {"<|eosp|>", c.sp.eosp}};
  for (const auto& s : ids) {
    if (!core_llm::check_id(m, kTag, s.text, s.id)) return false;
  }
  return true;
}

// There is no fixed list of markers: a marker counts as special when the vocabulary has exactly
// that text as a piece.
bool is_special(const Ctx& c, const std::string& s) { return c.token_to_id.count(s) != 0; }

void append_plain(const Ctx& c, const std::string& text, std::vector<int32_t>& out) {
  // Pieces: a run of other characters with the one whitespace before it; a
  // whitespace followed by whitespace or the end is a piece of its own.
  const auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t j = i;
    // For the text "a b  c", with two spaces before the c, the pieces are "a", " b", " " and " c":
    // the first of the two spaces stands alone and the second joins the word.
    if (ws(text[j])) {
      ++j;
      if (j >= n || ws(text[j])) {
        // lone whitespace
      } else {
        while (j < n && !ws(text[j])) ++j;
      }
    } else {
      while (j < n && !ws(text[j])) ++j;
    }
    std::string piece;
    const auto& enc = core_bpe::byte_encoder();
    // The mapping goes byte by byte, not character by character, so a two-byte UTF-8 letter
    // becomes two symbols. The cast to `uint8_t` keeps bytes above 127 from becoming negative
    // indices.
    for (size_t k = i; k < j; ++k)
      core_bpe::append_utf8(piece, static_cast<uint32_t>(enc[static_cast<uint8_t>(text[k])]));
    core_bpe::encode_word(c.token_to_id, c.merges, piece, out);
    i = j;
  }
}

// Splits the text at special markers and gives the stretches between them to `append_plain`. For
// "<|im_start|>user" followed by a line feed, the marker gives one id and "user" and the line feed
// are encoded as plain pieces.
std::vector<int32_t> tokenize(const Ctx& c, const std::string& text) {
  std::vector<int32_t> out;
  size_t i = 0, plain = 0;
  // Encodes the pending plain text up to `end`; nothing is added when a marker directly follows
  // another or starts the text.
  const auto flush = [&](size_t end) {
    if (end > plain) append_plain(c, text.substr(plain, end - plain), out);
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "<|") == 0) {
      const size_t close = text.find("|>", i + 2);
      if (close != std::string::npos) {
        const std::string cand = text.substr(i, close + 2 - i);
        // An unknown candidate is left as plain text and the scan moves on by one character, so a
        // known marker nested in it is still found: "<|x <|eot|>" fails as a whole but matches at
        // its inner marker.
        if (is_special(c, cand)) {
          flush(i);
          out.push_back(c.token_to_id.at(cand));
          i = close + 2;
          // `plain` moves with `i`, or the marker's characters would be encoded a second time as
          // plain text.
          plain = i;
          continue;
        }
      }
    }
    ++i;
  }
  flush(text.size());
  return out;
}

// Appends a segment to the 9-row matrix (rows kept separately while building).
struct Streams {
  // Row 0 holds text ids and row `ch + 1` the codes of channel `ch`. The rows must end up equally
  // long, since `flat` takes the column count from row 0.
  std::vector<std::vector<int32_t>> rows;
  explicit Streams(uint32_t channels) : rows(channels + 1) {}
  // Spreads each id over one group of columns. With a group size of 4, id 7 adds 7, -100, -100,
  // -100 to the text row and four empty codes to each code row.
  void text(const Ctx& c, const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
      rows[0].push_back(id);
      for (uint32_t g = 1; g < c.group_size; ++g) rows[0].push_back(kIgnore);
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        for (uint32_t g = 0; g < c.group_size; ++g) rows[ch + 1].push_back(kEmptyCodes[ch]);
      }
    }
  }
  // Adds the audio between its start and end markers. `frames` must be a multiple of the group
  // size, or the code rows grow longer than the text row; `transcribe` trims it beforehand. With
  // groups of 4, 8 frames make 4 text groups, or 16 columns, and 4 + 8 + 4 = 16 codes per channel.
  void audio(const Ctx& c, const int32_t* codes, int frames) {
    const auto group = [&](int32_t id) {
      rows[0].push_back(id);
      for (uint32_t g = 1; g < c.group_size; ++g) rows[0].push_back(kIgnore);
    };
    group(c.sp.sosp);
    for (int f = 0; f < frames / static_cast<int>(c.group_size); ++f) group(c.sp.empty);
    group(c.sp.eosp);
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      auto& r = rows[ch + 1];
      // One group of empty codes lies under the start marker, and another under the end marker, to
      // keep the codes aligned with their placeholders.
      for (uint32_t g = 0; g < c.group_size; ++g) r.push_back(kEmptyCodes[ch]);
      // The codes come frame by frame: channel 3 of frame 2 is at 2 * 8 + 3 = 19.
      for (int f = 0; f < frames; ++f) r.push_back(codes[static_cast<size_t>(f) * kMaxChannels + ch]);
      for (uint32_t g = 0; g < c.group_size; ++g) r.push_back(kEmptyCodes[ch]);
    }
  }
  std::vector<int32_t> flat(int& columns) const {
    columns = static_cast<int>(rows[0].size());
    std::vector<int32_t> out;
    out.reserve(rows.size() * rows[0].size());
    // Rows follow one another, so the value of row r and column c lies at r * columns + c, the
    // layout `embed_groups` slices.
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

ggml_tensor* rms(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps) {
  // Scales by the root mean square without subtracting a mean, and has a weight but no bias.
  return ggml_mul(g, ggml_rms_norm(g, x, eps), w);
}

// Named values of a graph for the stage statistics.
using StageTaps = std::vector<std::pair<std::string, std::vector<float>>>;

// The LLM input vectors [hidden, T] of T groups; with `taps`, also the audio
// features and the text embeddings they are the sum of.
std::vector<float> embed_groups(Ctx& c, const std::vector<int32_t>& streams, int columns, StageTaps* taps = nullptr) {
  // One language-model position covers G columns, so 16 columns with groups of 4 make T = 4.
  const int64_t G = c.group_size, T = columns / G, A = c.in_dim, H = c.hidden;
  const int64_t NH = c.in_heads, HD = c.in_head_dim;
  const ggml_context_ptr gctx(core_graph_ops::meta_ctx(c.core.meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);

  std::vector<int32_t> text(static_cast<size_t>(T));
  // The first column of a group carries its id; the fillers after it are passed over.
  for (int64_t t = 0; t < T; ++t) text[static_cast<size_t>(t)] = streams[static_cast<size_t>(t * G)];
  std::vector<float> text_mask(static_cast<size_t>(H * T)), speech_mask(static_cast<size_t>(H * T));
  for (int64_t t = 0; t < T; ++t) {
    // The two masks are complements. A placeholder group keeps its audio vector and any other
    // group its text vector, so the final sum selects one of the two instead of mixing them.
    const bool speech = text[static_cast<size_t>(t)] == c.sp.empty;
    std::fill_n(text_mask.begin() + t * H, H, speech ? 0.0f : 1.0f);
    std::fill_n(speech_mask.begin() + t * H, H, speech ? 1.0f : 0.0f);
  }
  struct Upload {
    ggml_tensor* t;
    const void* data;
    size_t bytes;
  };
  // Data can be copied into the input tensors only once the graph is allocated. The vectors behind
  // these pointers must therefore stay alive and keep their size until the upload loop.
  std::vector<Upload> uploads;
  std::vector<std::vector<int32_t>> codes(c.channels);
  std::vector<std::vector<float>> masks(c.channels);
  const auto input = [&](ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    ggml_tensor* x = ne.size() == 1 ? ggml_new_tensor_1d(g, type, *ne.begin())
                                    : ggml_new_tensor_2d(g, type, *ne.begin(), *(ne.begin() + 1));
    ggml_set_name(x, name);
    ggml_set_input(x);
    return x;
  };
  ggml_tensor* audio = nullptr;
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    auto& cc = codes[ch];
    auto& mm = masks[ch];
    // Skips the text row: with 16 columns, channel 0 occupies entries 16 to 31.
    cc.assign(streams.begin() + (ch + 1) * columns, streams.begin() + (ch + 2) * columns);
    mm.assign(static_cast<size_t>(A * columns), 0.0f);
    for (int64_t col = 0; col < columns; ++col) {
      int32_t& code = cc[static_cast<size_t>(col)];
      // A code outside the table is read as the empty code and masked.
      if (code < 0 || code >= c.audio_emb[ch]->ne[1]) code = kEmptyCodes[ch];
      // A code counts only inside a placeholder group and when it is not the empty one. This also
      // silences the columns under the text and the audio markers.
      const bool on = code != kEmptyCodes[ch] && text[static_cast<size_t>(col / G)] == c.sp.empty;
      if (on) std::fill_n(mm.begin() + col * A, A, 1.0f);
    }
    const std::string cn = "speech_codes_" + std::to_string(ch), mn = "combined_mask_" + std::to_string(ch);
    ggml_tensor* ids = input(GGML_TYPE_I32, {columns}, cn.c_str());
    ggml_tensor* mask = input(GGML_TYPE_F32, {A, columns}, mn.c_str());
    uploads.push_back({ids, cc.data(), cc.size() * sizeof(int32_t)});
    uploads.push_back({mask, mm.data(), mm.size() * sizeof(float)});
    // The mask zeroes the gathered rows that carry no audio, so they add nothing to the sum over
    // the channels.
    ggml_tensor* e = ggml_mul(g, ggml_get_rows(g, c.audio_emb[ch], ids), mask);
    audio = audio == nullptr ? e : ggml_add(g, audio, e);
  }
  std::vector<int32_t> ilt_pos(static_cast<size_t>(G));
  // Positions restart at 0 in each group, as the groups form the batch dimension of the local
  // transformer.
  for (int64_t i = 0; i < G; ++i) ilt_pos[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  ggml_tensor* pos = input(GGML_TYPE_I32, {G}, "ilt_positions");
  uploads.push_back({pos, ilt_pos.data(), ilt_pos.size() * sizeof(int32_t)});

  // Input local transformer: each group of G frames attends within itself.
  ggml_tensor* x = ggml_reshape_3d(g, audio, A, G, T);
  // The usual attention scaling by the head width: 16 gives 1 / 4 = 0.25.
  const float scale = 1.0f / std::sqrt(static_cast<float>(HD));
  for (const Block& b : c.audio_blocks) {
    ggml_tensor* h = rms(g, x, b.attn_norm, c.rms_eps);
    // Reads `h` by reference, which at this point is the normalised input of the attention; the
    // feed-forward part reassigns it later.
    const auto proj = [&](ggml_tensor* w, ggml_tensor* bias) {
      ggml_tensor* y = ggml_add(g, ggml_mul_mat(g, w, h), bias);
      // The rotary step expects the positions in the third dimension, so heads and frames are
      // swapped after it and not here.
      y = ggml_reshape_4d(g, y, HD, NH, G, T);
      return y;
    };
    ggml_tensor* q = ggml_rope_ext(g, proj(b.q, b.q_b), pos, nullptr, static_cast<int>(HD), GGML_ROPE_TYPE_NEOX,
                                   static_cast<int>(c.max_pos), c.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_tensor* k = ggml_rope_ext(g, proj(b.k, b.k_b), pos, nullptr, static_cast<int>(HD), GGML_ROPE_TYPE_NEOX,
                                   static_cast<int>(c.max_pos), c.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_tensor* v = proj(b.v, b.v_b);
    q = ggml_permute(g, q, 0, 2, 1, 3);  // [HD, G, NH, T]
    k = ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3));
    // The values are transposed because `ggml_mul_mat` sums over the first dimension, which has to
    // be the key frames to match the attention weights.
    ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));                       // [G, HD, NH, T]
    // The null mask lets each frame see the whole group, later frames included.
    ggml_tensor* kq = ggml_soft_max_ext(g, ggml_mul_mat(g, k, q), nullptr, scale, 0.0f);  // [Gk, Gq, NH, T]
    ggml_tensor* o = ggml_mul_mat(g, vt, kq);                                             // [HD, Gq, NH, T]
    o = ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3));                                     // [HD, NH, G, T]
    o = ggml_reshape_3d(g, o, HD * NH, G, T);
    x = ggml_add(g, x, ggml_mul_mat(g, b.o, o));
    h = rms(g, x, b.ffn_norm, c.rms_eps);
    // The feed-forward part is gated: the SiLU of one projection multiplies the other before
    // `down` returns to the model width.
    ggml_tensor* f = ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, b.gate, h)), ggml_mul_mat(g, b.up, h));
    x = ggml_add(g, x, ggml_mul_mat(g, b.down, f));
  }
  x = rms(g, x, c.audio_norm, c.rms_eps);
  // Lays the G frame vectors of a group end to end in frame order, the input width `group_proj`
  // was checked for.
  x = ggml_reshape_2d(g, ggml_cont(g, x), A * G, T);
  ggml_tensor* sm = input(GGML_TYPE_F32, {H, T}, "speech_active_mask");
  uploads.push_back({sm, speech_mask.data(), speech_mask.size() * sizeof(float)});
  // Text groups also pass through the transformer and the projection, and their result is zeroed
  // here.
  x = ggml_mul(g, ggml_mul_mat(g, c.group_proj, x), sm);
  ggml_set_name(x, "prefill_audio_features");

  ggml_tensor* tid = input(GGML_TYPE_I32, {T}, "text_input_ids");
  ggml_tensor* tm = input(GGML_TYPE_F32, {H, T}, "text_zero_mask");
  std::vector<int32_t> text_rows = text;
  for (int32_t& id : text_rows) {
    // The row lookup must stay inside the table. The masks were built from `text` before this
    // replacement, so they do not change with it.
    if (id < 0 || id >= c.core.embd->ne[1]) id = c.sp.empty;  // masked out below when it is the placeholder
  }
  uploads.push_back({tid, text_rows.data(), text_rows.size() * sizeof(int32_t)});
  uploads.push_back({tm, text_mask.data(), text_mask.size() * sizeof(float)});
  ggml_tensor* te = ggml_mul(g, ggml_get_rows(g, c.core.embd, tid), tm);
  ggml_set_name(te, "prefill_text_embeds");
  ggml_tensor* y = ggml_add(g, x, te);
  ggml_set_name(y, "prefill_inputs_embeds");
  ggml_set_output(y);
  if (taps != nullptr) {
    // Marked as outputs so that the allocator does not reuse their memory before they are read
    // back below.
    for (ggml_tensor* t : {x, te}) ggml_set_output(t);
  }
  ggml_build_forward_expand(gf, y);
  ggml_backend_sched_t sched = c.core.sched.get();
  // Releases the allocation of the graph that ran before on this shared scheduler.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) return {};
  for (const Upload& u : uploads) {
    // With no input layers, for instance, the positions never enter the graph and get no buffer.
    if (u.t->buffer != nullptr) ggml_backend_tensor_set(u.t, u.data, 0, u.bytes);  // unused inputs have none
  }
  // The inputs have to be written between allocation and compute: before it they have no memory,
  // after it they would come too late.
  if (!c.core.compute_allocated(gf)) return {};
  std::vector<float> out(static_cast<size_t>(H * T));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  if (taps != nullptr) {
    for (ggml_tensor* t : {x, te}) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
      taps->emplace_back(ggml_get_name(t), std::move(v));
    }
    taps->emplace_back("prefill_inputs_embeds", out);
  }
  return out;
}

// ORVIKASR_MIMO_ASR_DUMP_STAGES (any value; the bare name with the
// deprecation warning), read at each prefill.
bool dump_stages_on() { return orvikasr_env::get("ORVIKASR_MIMO_ASR_DUMP_STAGES", nullptr) != nullptr; }

// Diagnostics: ORVIKASR_MIMO_ASR_DIAG or the stage dump (any value, each
// with its bare name), read at each prefill. The prefill then also keeps
// its last hidden state.
bool diag_on(bool dumping) {
  const bool diag = orvikasr_env::get("ORVIKASR_MIMO_ASR_DIAG", nullptr) != nullptr;
  return diag || dumping;
}

// The prefill pass's last hidden state: the final norm's output at its last
// position, the row the vocabulary projection reads.
void take_last_hidden(ggml_cgraph* gf, int32_t n_tokens, int32_t, void* arg) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, "llm_pre_lmhead");
  // Leaves silently without a usable tensor; the stage is then listed as not found by
  // `dump_stages`.
  if (t == nullptr || t->type != GGML_TYPE_F32 || n_tokens < 1) return;
  std::vector<float> row(static_cast<size_t>(t->ne[0]));
  // `nb[1]` is the byte distance between positions, so the offset skips the first n_tokens - 1
  // rows and reads the last one.
  ggml_backend_tensor_get(t, row.data(), static_cast<size_t>(n_tokens - 1) * t->nb[1], row.size() * sizeof(float));
  static_cast<StageTaps*>(arg)->emplace_back("prefill_last_hidden", std::move(row));
}

// One statistics line per prefill stage on standard error; a stage that
// was not computed (a prefill of one position keeps no hidden state apart)
// is reported as not found.
void dump_stages(const StageTaps& taps) {
  for (const char* name : {"prefill_audio_features", "prefill_text_embeds", "prefill_inputs_embeds",
                           "prefill_last_hidden", "prefill_text_logits_step0"}) {
    const std::vector<float>* v = nullptr;
    for (const auto& [n, values] : taps) {
      // The search does not stop at a match, so of two taps with one name the later is reported.
      if (n == name) v = &values;
    }
    if (v == nullptr) {
      std::fprintf(stderr, "mimo_dump: %-28s [not found]\n", name);
      continue;
    }
    double mn = 1e30, mx = -1e30, sum = 0.0, sq = 0.0;
    int nan = 0, inf = 0;
    for (float f : *v) {
      // Non-finite values are counted apart, since one NaN would spoil the sums. The mean still
      // divides by the full count.
      if (std::isnan(f)) {
        ++nan;
      } else if (std::isinf(f)) {
        ++inf;
      } else {
        mn = std::min(mn, static_cast<double>(f));
        mx = std::max(mx, static_cast<double>(f));
        sum += f;
        sq += static_cast<double>(f) * f;
      }
    }
    // Stages with fewer than four values print 0 for the missing ones.
    auto at = [&](size_t i) { return i < v->size() ? static_cast<double>((*v)[i]) : 0.0; };
    std::fprintf(stderr,
                 "mimo_dump: %-28s n=%-8zu min=%12.6f max=%12.6f mean=%12.6f L2=%12.4f nan=%d inf=%d "
                 "first4=[%.4f %.4f %.4f %.4f]\n",
                 name, v->size(), mn, mx, v->empty() ? 0.0 : sum / static_cast<double>(v->size()), std::sqrt(sq), nan,
                 inf, at(0), at(1), at(2), at(3));
  }
}

// Greedy choice: the lowest id among the largest logits, and its probability.
void choose(const float* logits, int32_t n, int32_t& id, float& prob) {
  id = 0;
  for (int32_t i = 1; i < n; ++i) {
    // The strict comparison keeps the earlier id on a tie.
    if (logits[i] > logits[id]) id = i;
  }
  float sum = 0.0f;
  // Subtracting the largest logit keeps the exponents at or below 0, so finite logits cannot
  // overflow. Logits 2, 1, 0 sum to 1 + 0.368 + 0.135 = 1.503 and give a probability of about
  // 0.665.
  for (int32_t i = 0; i < n; ++i) sum += std::exp(logits[i] - logits[id]);
  // With n = 0 the sum stays 0, and the result is id 0 with probability 0.
  prob = sum > 0.0f ? 1.0f / sum : 0.0f;
}

std::string clean_text(std::string s) {
  for (const char* tok : {"<|empty|>", "<|eot|>", "<|eostm|>", "<english>", "<chinese>"}) {
    const size_t len = std::strlen(tok);
    // Each search starts again at the front, so a marker formed by joining the text around an
    // erased one is removed too.
    for (size_t at = s.find(tok); at != std::string::npos; at = s.find(tok)) s.erase(at, len);
  }
  const size_t first = s.find_first_not_of(" \t\n");
  // Trims the front alone; whitespace at the end of the text stays. A text of nothing but
  // whitespace becomes empty.
  return first == std::string::npos ? std::string() : s.substr(first);
}

// Runs one request from samples to result: audio codes, prompt matrix, prefill, greedy steps,
// clean-up. Failures return null after a message. The context keeps the tokenizer, the cache and
// the step graphs for the next call, so calls on one context must not overlap.
mimo_asr_result* transcribe(Ctx& c, const float* pcm, int n) {
  Span total{"total"};
  // The tokenizer is opened at first use. Once it is loaded, a path set later is not read.
  if (c.tokenizer == nullptr) {
    if (c.tokenizer_path.empty()) {
      std::fprintf(stderr, "mimo_asr_transcribe: tokenizer path not set; call mimo_asr_set_tokenizer_path() first\n");
      return nullptr;
    }
    mimo_tokenizer_context_params tp = mimo_tokenizer_context_default_params();
    tp.n_threads = c.n_threads;
    tp.verbosity = c.params.verbosity;
    tp.use_gpu = c.params.use_gpu;
    c.tokenizer = mimo_tokenizer_init_from_file(c.tokenizer_path.c_str(), tp);
    if (c.tokenizer == nullptr) {
      std::fprintf(stderr, "mimo_asr_transcribe: failed to load tokenizer at '%s'\n", c.tokenizer_path.c_str());
      return nullptr;
    }
  }
  int frames = 0;
  int32_t* codes = nullptr;
  {
    Span s{"audio tokenize"};
    codes = mimo_tokenizer_encode_pcm16k(c.tokenizer, pcm, n, &frames);
  }
  if (codes == nullptr || frames <= 0) {
    // The tokenizer may hand back an array even with no frames, and freeing null is allowed, so
    // both cases share this line.
    std::free(codes);
    std::fprintf(stderr, "mimo_asr_transcribe: audio tokenization failed (n_frames=%d)\n", frames);
    return nullptr;
  }
  // Drops the frames that do not fill a last group, which the `Streams` layout requires: 103
  // frames become 100 with groups of 4.
  frames -= frames % static_cast<int>(c.group_size);
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "mimo_asr_transcribe: audio %d samples -> %d code frames\n", n, frames);
  }
  int columns = 0;
  const std::vector<int32_t> streams = mimo_asr_detail::prompt_streams(&c, codes, frames, columns);
  // `prompt_streams` has copied the codes into its rows, so the array can go now.
  std::free(codes);
  const int32_t T = columns / static_cast<int32_t>(c.group_size);
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "mimo_asr_transcribe: prompt T_total=%d (T_groups=%d)\n", columns, T);
  }
  const int32_t N = c.max_new_tokens >= 1 ? c.max_new_tokens : 256;
  // Prompt positions, generated tokens and 16 spare cells: a prompt of 50 groups with the limit
  // 256 asks for 322.
  const int32_t capacity = T + N + 16;
  core_kv_cache::Cache& kv = c.core.kv;
  // A cache that is large enough is reused; a longer prompt or a raised limit replaces it.
  if (kv.k == nullptr || kv.max_ctx < capacity) {
    // The cached step graphs were built on the old cache tensors, so they go before those are
    // freed.
    c.steps.clear();
    core_kv_cache::free(kv);
    // With every weight on the CPU (no second backend, or layers pinned there) the cache and the steps stay there too.
    ggml_backend_t cache_backend = c.decode_via_prefill ? c.main() : c.cpu();
    if (!core_llm::grow(kv, c.llm(), kTag, cache_backend, c.cpu(), capacity)) {
      const core_kv_cache::Types types = core_kv_cache::types_from_env(kTag);
      const core_llm::Model lm = c.llm();
      // Computed for the message alone: one key and one value row per position, key/value head and
      // layer.
      const size_t cells = static_cast<size_t>(capacity) * static_cast<size_t>(lm.shape.n_kv_heads) * lm.n_layers;
      const size_t bytes = (ggml_row_size(types.k, lm.shape.head_dim) + ggml_row_size(types.v, lm.shape.head_dim)) * cells;
      std::fprintf(stderr, "mimo_asr: failed to alloc KV buffer (%zu bytes)\n", bytes);
      return nullptr;
    }
    if (c.params.verbosity > 0) {
      std::fprintf(stderr, "mimo_asr: kv cache %d MiB k=%s v=%s (on %s, head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)\n",
                   static_cast<int>((ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) >> 20), ggml_type_name(kv.k->type),
                   ggml_type_name(kv.v->type), ggml_backend_buffer_is_host(kv.buf.get()) ? "cpu" : "gpu",
                   static_cast<int>(kv.k->ne[0]), kv.max_ctx, static_cast<int>(kv.k->ne[2]),
                   static_cast<int>(kv.k->ne[3]));
    }
  }
  // A reused cache still holds the previous request. Starting at 0 makes its cells count as empty,
  // and they are overwritten.
  kv.n_past = 0;
  const core_llm::Model m = c.llm();
  std::vector<int32_t> ids;
  std::vector<float> probs;
  const auto t_lm = std::chrono::steady_clock::now();
  double prefill_ms = 0.0;
  {
    Span s{"prefill"};
    const bool dumping = dump_stages_on();
    StageTaps taps;
    const std::vector<float> x = embed_groups(c, streams, columns, dumping ? &taps : nullptr);
    core_llm::Runner runner = c.runner();
    if (diag_on(dumping)) {
      // Asks the prefill to keep its intermediate values and installs the hook that copies the
      // last hidden state into `taps`.
      runner.keep_layers = true;
      runner.inspect = take_last_hidden;
      runner.inspect_arg = &taps;
    }
    int32_t nv = 0;
    // Feeds the T prompt positions in one pass from position 0. An empty embedding means its graph
    // failed, and it shares the error path of a failed step.
    float* logits = x.empty() ? nullptr : core_llm::step(m, runner, kv, x.data(), T, 0, &nv);
    if (logits == nullptr) {
      std::fprintf(stderr, "mimo_asr_transcribe: prefill failed\n");
      return nullptr;
    }
    if (dumping) {
      // Copies the logits, so it has to come before they are freed below.
      taps.emplace_back("prefill_text_logits_step0", std::vector<float>(logits, logits + nv));
      dump_stages(taps);
    }
    int32_t id = 0;
    float p = 0.0f;
    choose(logits, nv, id, p);
    std::free(logits);
    ids.push_back(id);
    probs.push_back(p);
    // Taken while the span still runs, because the summary line needs the value after the span is
    // gone.
    prefill_ms = s.ms();
  }
  int steps_run = 0;
  double decode_ms = 0.0;
  {
    Span s{"decode loop"};
    // The token chosen from the prefill is not in the cache yet. The first step feeds it at
    // position T, right after the prompt.
    int32_t pos = T;
    // The list already holds the prefill's token, so at most N - 1 steps run, and an immediate
    // stop token runs none.
    while (static_cast<int32_t>(ids.size()) < N && ids.back() != c.sp.im_end && ids.back() != c.sp.eos) {
      // With the capacity computed above, `pos` gets no further than T + N - 2 here, so this
      // guards the cache should that sum change.
      if (pos >= kv.max_ctx) {
        std::fprintf(stderr, "mimo_asr_run_lm_step: kv overflow (%d+1 > %d)\n", pos, kv.max_ctx);
        return nullptr;
      }
      int32_t nv = 0;
      float* logits = nullptr;
      if (c.decode_via_prefill) {
        // One group through the input embedding: a generated placeholder takes the masked audio path.
        std::vector<int32_t> one(static_cast<size_t>((c.channels + 1) * c.group_size), kIgnore);
        // One group in the same layout as the prompt: the id, its fillers, then a group of empty
        // codes per channel. With 8 channels and groups of 4 that is 9 * 4 = 36 values.
        one[0] = ids.back();
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
          for (uint32_t gi = 0; gi < c.group_size; ++gi) one[(ch + 1) * c.group_size + gi] = kEmptyCodes[ch];
        }
        const std::vector<float> x = embed_groups(c, one, static_cast<int>(c.group_size));
        if (!x.empty()) logits = core_llm::step(m, c.runner(), kv, x.data(), 1, pos, &nv);
      } else {
        // The short way: a lone token has no audio part, so its row of the embedding table is
        // already the input vector. The row is the caller's to free, whether or not the step
        // succeeds.
        float* row = core_llm::embed(m, c.runner(), &ids.back(), 1);
        if (row != nullptr) {
          // Keeps its graphs in `c.steps` across tokens and requests, which is why they are
          // cleared whenever the cache is replaced.
          logits = core_llm::step_cached(m, c.runner(), kv, c.steps, c.cpu(), row, pos, &nv);
          std::free(row);
        }
      }
      if (logits == nullptr) {
        std::fprintf(stderr, "mimo_asr_run_lm_step: compute failed\n");
        return nullptr;
      }
      int32_t id = 0;
      float p = 0.0f;
      choose(logits, nv, id, p);
      std::free(logits);
      ids.push_back(id);
      probs.push_back(p);
      ++pos;
      ++steps_run;
    }
    decode_ms = s.ms();
  }
  // Being set is enough for this line, while the spans go by the value's first character.
  if (orvikasr_env::value("ORVIKASR_MIMO_ASR_BENCH") != nullptr || orvikasr_env::value("MIMO_ASR_BENCH") != nullptr) {
    std::fprintf(stderr,
                 "mimo_asr_bench: prefill=%.1f ms (Tg=%d)  decode=%.1f ms over %d steps (%.2f ms/step)  total_lm=%.1f "
                 "ms\n",
                 prefill_ms, T, decode_ms, steps_run, steps_run > 0 ? decode_ms / steps_run : 0.0,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_lm).count());
  }
  // The loop ends at the first stop token, so at most the last entry is one. Id and probability
  // are removed together to keep the two lists parallel.
  if (!ids.empty() && (ids.back() == c.sp.im_end || ids.back() == c.sp.eos)) {
    ids.pop_back();
    probs.pop_back();
  }
  // Markers are cut from the text alone; their ids and probabilities stay in the result, so the
  // token texts joined together can be longer than the text.
  const std::string text = clean_text(core_bpe::detokenize(c.vocab, ids.data(), ids.size()));
  return core_token_result::make(core_graph_ops::copy_text(text), ids, probs, mimo_asr_result_free);
}

}  // namespace
}  // namespace orvikasr::mimo_asr_impl

namespace orvikasr::mimo_asr_detail {

using namespace orvikasr::mimo_asr_impl;

std::vector<int32_t> text_ids(const mimo_asr_context* ctx, const std::string& text) {
  return ctx != nullptr ? tokenize(*ctx, text) : std::vector<int32_t>{};
}

// Builds the chat prompt as the flat matrix `embed_groups` reads. `columns` is the group size
// times the number of text ids, audio groups and the two audio markers. `n_frames` must already be
// a whole number of groups.
std::vector<int32_t> prompt_streams(const mimo_asr_context* ctx, const int32_t* codes, int n_frames, int& columns) {
  columns = 0;
  if (ctx == nullptr) return {};
  const Ctx& c = *ctx;
  Streams s(c.channels);
  s.text(c, tokenize(c, "<|im_start|>user\n"));
  s.audio(c, codes, n_frames);
  // The ask goes through the same tokenizer as the fixed parts, so a marker in it that the
  // vocabulary knows becomes its special id.
  s.text(c, tokenize(c, c.ask.empty() ? kDefaultAsk : c.ask));
  s.text(c, tokenize(c, "<|im_end|>\n"));
  s.text(c, tokenize(c, "<|im_start|>assistant\n"));
  // The assistant's turn is opened with an empty thinking block and the language tag, so
  // generation begins right after them. Each part is tokenized by itself, and no merge crosses
  // from one to the next.
  s.text(c, tokenize(c, "<think>\n\n</think>\n<english>"));
  return s.flat(columns);
}

std::vector<float> input_embeddings(mimo_asr_context* ctx, const std::vector<int32_t>& streams, int columns) {
  // `embed_groups` indexes the matrix without checks of its own, so the shape is tested here. With
  // 8 channels, 8 columns need 72 values.
  if (ctx == nullptr || columns < 1 || columns % static_cast<int>(ctx->group_size) != 0 ||
      streams.size() != static_cast<size_t>(columns) * (ctx->channels + 1)) {
    return {};
  }
  return embed_groups(*ctx, streams, columns);
}

int32_t special_id(const mimo_asr_context* ctx, const char* text) {
  if (ctx == nullptr || text == nullptr) return -1;
  const auto it = ctx->token_to_id.find(text);
  // Reports what the vocabulary holds: -1 for an absent piece, even where the context works with a
  // default id.
  return it != ctx->token_to_id.end() ? it->second : -1;
}

bool decodes_through_prefill(const mimo_asr_context* ctx) { return ctx != nullptr && ctx->decode_via_prefill; }

}  // namespace orvikasr::mimo_asr_detail

extern "C" mimo_asr_context_params mimo_asr_context_default_params(void) {
  return orvikasr::core_params::context_defaults<mimo_asr_context_params>(true, false);
}

namespace {
bool keep_on_cpu(const char* name, void*) {
  // True sends a tensor to the first backend of the split load, the GPU, and false leaves it on
  // the CPU. The embedding tables are the ones left behind. The second test is needed because
  // names such as audio.emb.0.weight do not contain "embed".
  return std::strstr(name, "embed") == nullptr && std::strstr(name, "audio.emb") == nullptr;
}
}  // namespace

// Cheap checks come first: metadata, then backends, weights, binding and the scheduler. Each step
// uses what the earlier ones put into the context, and the owner frees it all on an early return.
extern "C" mimo_asr_context* mimo_asr_init_from_file(const char* path, mimo_asr_context_params params) {
  using namespace orvikasr::mimo_asr_impl;
  if (path == nullptr) return nullptr;
  std::unique_ptr<Ctx, CtxFree> owner(new Ctx());
  Ctx* c = owner.get();
  c->params = params;
  // Zero or a negative thread count selects 4.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  orvikasr::core_audio_llm::Core& k = c->core;
  k.tag = kTag;
  k.audit = "mimo-asr";
  k.graph_nodes = kNodes;
  k.n_threads = c->n_threads;
  {
    // The metadata is closed at the end of this block; what is needed later has been copied into
    // the context.
    const gguf_context_ptr g(orvikasr::core_gguf::open_metadata(path));
    if (g == nullptr) {
      std::fprintf(stderr, "mimo_asr: failed to read GGUF '%s'\n", path);
      return nullptr;
    }
    read_keys(*c, g.get());
    if (!check_keys(*c)) return nullptr;
  }
  if (params.verbosity > 0) {
    std::fprintf(stderr,
                 "mimo_asr: vocab=%zu merges=%zu specials: empty=%d im_start=%d im_end=%d eos=%d sosp=%d eosp=%d\n",
                 c->vocab.size(), c->merges.size(), c->sp.empty, c->sp.im_start, c->sp.im_end, c->sp.eos, c->sp.sosp,
                 c->sp.eosp);
  }
  // The CPU backend is the main one unless a GPU one opens; then it stays
  // beside it as the core's second backend.
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (cpu == nullptr) {
    std::fprintf(stderr, "mimo_asr: failed to init CPU backend\n");
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(cpu.get(), c->n_threads);
  // The presence of the variable decides and its text is not parsed. It takes precedence over
  // `use_gpu`.
  if (orvikasr::orvikasr_env::value("ORVIKASR_MIMO_FORCE_CPU") != nullptr) {
    if (params.verbosity > 0) std::fprintf(stderr, "mimo_asr: ORVIKASR_MIMO_FORCE_CPU=1 — forced CPU\n");
  } else if (params.use_gpu) {
    k.main.reset(orvikasr_init_gpu_backend());
    if (k.main == nullptr) {
      std::fprintf(stderr, "mimo_asr: GPU backend init failed; falling back to CPU\n");
    } else {
      // The opened backend can itself be a CPU one, which then needs the thread count as well.
      if (ggml_backend_is_cpu(k.main.get())) ggml_backend_cpu_set_n_threads(k.main.get(), c->n_threads);
      if (params.verbosity > 0) {
        std::fprintf(stderr, "mimo_asr: GPU backend active (embed split-load, decode via prefill graph)\n");
      }
    }
  }
  const bool gpu = k.main != nullptr;
  // From here on `main` is set in either case, and `cpu` just when a second backend exists;
  // `cpu()` of the context covers both.
  if (gpu) {
    k.cpu = std::move(cpu);
  } else {
    k.main = std::move(cpu);
  }
  const char* n_gpu_text = orvikasr::orvikasr_env::value("ORVIKASR_N_GPU_LAYERS");
  // Unset gives -1, meaning no limit. `atoi` reads text without a leading number as 0, which
  // counts as a request for no GPU layers.
  const int64_t n_gpu = n_gpu_text != nullptr ? std::atoi(n_gpu_text) : -1;
  if (!gpu) {
    if (!k.load_weights(path)) {
      std::fprintf(stderr, "mimo_asr: failed to load weights from '%s'\n", path);
      return nullptr;
    }
  } else if (n_gpu >= 0 && n_gpu < static_cast<int64_t>(c->n_layers)) {
    orvikasr::core_gguf::PrefixLimit rec{"model.layers.", static_cast<int32_t>(n_gpu)};
    // Both targets are the CPU backend, so the predicate's choice makes no difference to where a
    // tensor lands. `decode_via_prefill` stays false, which keeps the cache and the steps there
    // too.
    if (!orvikasr::core_gguf::load_weights_split(path, c->cpu(), c->cpu(),
                                                 orvikasr::core_gguf::is_gpu_tensor_with_prefix, &rec, kTag, k.wl)) {
      std::fprintf(stderr, "mimo_asr: split load failed from '%s'\n", path);
      return nullptr;
    }
    std::fprintf(stderr, "mimo_asr: layer offload requested but pinned to CPU\n");
  } else {
    if (!orvikasr::core_gguf::load_weights_split(path, c->main(), c->cpu(), keep_on_cpu, nullptr, kTag, k.wl)) {
      std::fprintf(stderr, "mimo_asr: GPU split load failed from '%s'\n", path);
      return nullptr;
    }
    // Set only after the split load succeeded. From now on the cache goes to the main backend and
    // each generated token passes through the full input embedding.
    c->decode_via_prefill = true;
  }
  if (!bind(*c)) return nullptr;
  if (!k.make_sched_imatrix(kNodes)) return nullptr;
  if (params.verbosity > 0) {
    std::fprintf(stderr, "mimo_asr: loaded %zu tensors  llm=%uL/%u  audio=%uL/%u (×%u channels)\n",
                 k.wl.tensors.size(), c->n_layers, c->hidden, c->in_layers, c->in_dim, c->channels);
  }
  // Gives up ownership once nothing can fail any more; the caller now has to call `mimo_asr_free`.
  return owner.release();
}

extern "C" void mimo_asr_free(mimo_asr_context* ctx) {
  if (ctx == nullptr) return;
  // Tokenizer and step graphs go before the context, whose destruction releases the backends and
  // weights.
  mimo_tokenizer_free(ctx->tokenizer);
  ctx->tokenizer = nullptr;
  ctx->steps.clear();
  delete ctx;
}

extern "C" int mimo_asr_set_tokenizer_path(mimo_asr_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // Stores the path without opening it, so 0 does not mean that the file exists; a bad path shows
  // at the first transcription.
  ctx->tokenizer_path = path;
  return 0;
}

extern "C" void mimo_asr_set_ask(mimo_asr_context* ctx, const char* ask) {
  if (ctx == nullptr) return;
  // Null and an empty string both bring back the default ask. The text stays for later requests
  // until it is set again.
  ctx->ask = ask != nullptr ? ask : "";
}

extern "C" void mimo_asr_set_max_new_tokens(mimo_asr_context* ctx, int n) {
  // Values below 1 are ignored and the previous limit stays. A larger limit can make the next
  // request replace the cache.
  if (ctx != nullptr && n >= 1) ctx->max_new_tokens = n;
}

extern "C" mimo_asr_result* mimo_asr_transcribe_with_probs(mimo_asr_context* ctx, const float* pcm, int n) {
  if (ctx == nullptr || pcm == nullptr || n < 1) return nullptr;
  return orvikasr::mimo_asr_impl::transcribe(*ctx, pcm, n);
}

extern "C" void mimo_asr_result_free(mimo_asr_result* r) { orvikasr::core_token_result::release(r); }

extern "C" const char* mimo_asr_token_text(mimo_asr_context* ctx, int id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return "";
  // The pointer belongs to the vocabulary and is valid as long as the context. It is the stored
  // piece as it stands, not passed through the detokenizer that makes the transcript.
  return ctx->vocab[static_cast<size_t>(id)].c_str();
}
