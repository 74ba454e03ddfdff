// The Chatterbox T3 loader: the frame's steps over the tables below, in the
// Llama layout or the GPT-2 layout, with the S3Gen side file loaded by its
// setter.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/runtime/env.h"
#include "families/chatterbox/chatterbox_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::chatterbox {

using namespace core_frame::table_words;

namespace {
// Loads a T3 model from a GGUF file into a chatterbox_context and offers the C calls that create,
// configure and free it. load_t3 drives the load: metadata fills the hyperparameters and the
// tokenizer, the architecture name picks the Llama or the GPT-2 tensor tables, environment
// switches place T3 and S3Gen, and the weights are bound and partly copied to host memory. Later
// steps read what earlier ones left in the context, so their order matters, and a failing step
// ends the load. S3Gen is opened separately by chatterbox_set_s3gen_path, using the thread count
// and placement that the load stored.
constexpr const char* kTag = "chatterbox";
constexpr const char* kGpt2Tag = "kartoffelbox";
// Upper bounds for sizes read from the file: 1048576 for widths, 16777216 for row counts. Their
// product is 2^44, so the value counts in host_copy fit an int64_t.
constexpr double kMaxDim = 1 << 20;
constexpr double kMaxRows = 1 << 24;
}  // namespace

// Ties each metadata key to the Hparams field it fills, with the accepted range where one is
// given. The lower bounds above zero on head_dim and on the two rope frequency factors matter
// because rope_freq_factors divides by them. rope_factor may be 0, since that function divides by
// it only once it is known to exceed 1.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"chatterbox.t3.arch", &Hparams::arch},
      {"chatterbox.t3.n_layers", &Hparams::n_layers, range(0, 4096)},
      {"chatterbox.t3.hidden_size", &Hparams::hidden, range(1, kMaxDim)},
      {"chatterbox.t3.n_heads", &Hparams::n_heads, range(1, 4096)},
      {"chatterbox.t3.n_kv_heads", &Hparams::n_kv_heads, range(1, 4096)},
      {"chatterbox.t3.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"chatterbox.t3.intermediate_size", &Hparams::ffn, range(1, kMaxDim)},
      {"chatterbox.t3.rms_norm_eps", &Hparams::rms_eps, range(1e-12, 1.0)},
      {"chatterbox.t3.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"chatterbox.t3.rope_factor", &Hparams::rope_factor, range(0.0, 1e6)},
      {"chatterbox.t3.rope_high_freq_factor", &Hparams::rope_high_freq_factor, range(1e-6, 1e6)},
      {"chatterbox.t3.rope_low_freq_factor", &Hparams::rope_low_freq_factor, range(1e-6, 1e6)},
      {"chatterbox.t3.rope_original_max_pos", &Hparams::rope_original_max_pos, range(0, kMaxRows)},
      {"chatterbox.t3.text_vocab_size", &Hparams::text_vocab, range(1, kMaxRows)},
      {"chatterbox.t3.speech_vocab_size", &Hparams::speech_vocab, range(1, kMaxRows)},
      {"chatterbox.t3.text_pos_emb_size", &Hparams::text_pos, range(1, kMaxRows)},
      {"chatterbox.t3.speech_pos_emb_size", &Hparams::speech_pos, range(1, kMaxRows)},
      {"chatterbox.t3.start_text_token", &Hparams::start_text},
      {"chatterbox.t3.stop_text_token", &Hparams::stop_text},
      {"chatterbox.t3.start_speech_token", &Hparams::start_speech},
      {"chatterbox.t3.stop_speech_token", &Hparams::stop_speech},
      {"chatterbox.t3.speech_cond_prompt_len", &Hparams::speech_cond_prompt_len, range(0, kMaxRows)},
      {"chatterbox.t3.speaker_embed_size", &Hparams::speaker_embed, range(0, kMaxDim)},
      {"chatterbox.t3.perceiver_n_queries", &Hparams::perceiver_queries, range(0, kMaxDim)},
      {"chatterbox.t3.wpe_max_positions", &Hparams::wpe_max, range(1, kMaxRows)},
      {"chatterbox.conds.emotion_adv", &Hparams::emotion_adv},
      {"chatterbox.conds.gen_prompt_token_len", &Hparams::gen_prompt_token_len, range(0, kMaxRows)},
  };
  return rows;
}

// Tensors outside the layer blocks for the Llama layout, each row naming the member that receives
// the tensor. load_t3 later copies the text and speech embeddings and both position tables to host
// memory. host_copy accepts a null table without a message, so it cannot replace the kFatal mark
// on those rows.
const std::vector<TensorRow<LlamaGlobals>>& llama_global_table() {
  using G = LlamaGlobals;
  static const std::vector<TensorRow<G>> rows = {
      {"t3.text_emb.weight", &G::text_emb, kFatal},
      {"t3.speech_emb.weight", &G::speech_emb, kFatal},
      {"t3.text_pos_emb.weight", &G::text_pos_emb, kFatal},
      {"t3.speech_pos_emb.weight", &G::speech_pos_emb, kFatal},
      {"t3.output_norm.weight", &G::output_norm, kFatal, 0, kVec},
      {"t3.speech_head.weight", &G::speech_head, kFatal},
      {"t3.cond.spkr_enc.weight", &G::spkr_enc_w, kReported},
      {"t3.text_head.weight", &G::text_head, kOpt},
      {"t3.cond.spkr_enc.bias", &G::spkr_enc_b, kOpt, 0, kVec},
      {"t3.cond.emotion_adv.weight", &G::emotion_adv, kOpt},
      {"t3.cond.perceiver.pre_attention_query", &G::perceiver_query, kOpt},
      {"t3.cond.perceiver.attn.norm.weight", &G::perceiver_norm_w, kOpt, 0, kVec},
      {"t3.cond.perceiver.attn.norm.bias", &G::perceiver_norm_b, kOpt, 0, kVec},
      {"t3.cond.perceiver.attn.to_q.weight", &G::perceiver_q_w, kOpt},
      {"t3.cond.perceiver.attn.to_q.bias", &G::perceiver_q_b, kOpt, 0, kVec},
      {"t3.cond.perceiver.attn.to_k.weight", &G::perceiver_k_w, kOpt},
      {"t3.cond.perceiver.attn.to_k.bias", &G::perceiver_k_b, kOpt, 0, kVec},
      {"t3.cond.perceiver.attn.to_v.weight", &G::perceiver_v_w, kOpt},
      {"t3.cond.perceiver.attn.to_v.bias", &G::perceiver_v_b, kOpt, 0, kVec},
      {"t3.cond.perceiver.attn.proj_out.weight", &G::perceiver_out_w, kOpt},
      {"t3.cond.perceiver.attn.proj_out.bias", &G::perceiver_out_b, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<LlamaLayer>>& llama_layer_table() {
  // The "%u" in the prefix stands for the layer number, so layer 0 has names starting with
  // "t3.blk.0.". The rest of each name comes from the shared Llama names.
  static const std::vector<TensorRow<LlamaLayer>> rows =
      core_llm::layer_rows("t3.blk.%u.", core_llm::kLlamaNames, kFatal);
  return rows;
}

// The GPT-2 counterpart of the Llama table. It has one position table, wpe, in place of separate
// text and speech ones, its output norm also needs a bias, and there are no perceiver or emotion
// rows.
const std::vector<TensorRow<Gpt2Globals>>& gpt2_global_table() {
  using G = Gpt2Globals;
  static const std::vector<TensorRow<G>> rows = {
      {"t3.text_emb.weight", &G::text_emb, kFatal},
      {"t3.speech_emb.weight", &G::speech_emb, kFatal},
      {"t3.wpe.weight", &G::wpe, kFatal},
      {"t3.output_norm.weight", &G::output_norm_w, kFatal, 0, kVec},
      {"t3.output_norm.bias", &G::output_norm_b, kFatal, 0, kVec},
      {"t3.speech_head.weight", &G::speech_head, kFatal},
      {"t3.speech_head.bias", &G::speech_head_b, kOpt, 0, kVec},
      {"t3.text_head.weight", &G::text_head, kOpt},
      {"t3.cond.spkr_enc.weight", &G::spkr_enc_w, kOpt},
      {"t3.cond.spkr_enc.bias", &G::spkr_enc_b, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<Gpt2Layer>>& gpt2_layer_table() {
  // The names are positional: they must stay in the field order of LayerNames, or tensors would be
  // bound to the wrong members.
  static constexpr core_gpt2::LayerNames kNames = {"attn_norm", "attn_qkv", "attn_output",
                                                   "ffn_norm",  "ffn_fc",   "ffn_proj"};
  static const std::vector<TensorRow<Gpt2Layer>> rows = core_gpt2::layer_rows("t3.blk.%u.", kNames, {kFatal, kFatal});
  return rows;
}

// Exact, case-sensitive match. Any other name, including an empty one, selects the Llama layout in
// load_t3.
bool is_gpt2_arch(const std::string& arch) { return arch == "kartoffelbox" || arch == "chatterbox_turbo"; }

// Computes one divisor per rotary frequency, head_dim / 2 in all, that stretches long wavelengths
// by rope_factor, leaves short ones alone and blends in between. An empty result means no scaling
// applies. It reads only hp, so the keys must have been read before it runs.
std::vector<float> rope_freq_factors(const Hparams& hp) {
  std::vector<float> out;
  // Written as a negated comparison so that a NaN factor also ends here. An odd head_dim is turned
  // away because the dimensions are used in pairs.
  if (!(hp.rope_factor > 1.0f) || hp.rope_original_max_pos == 0 || hp.head_dim == 0 || hp.head_dim % 2 != 0) {
    return out;
  }
  const double old_len = hp.rope_original_max_pos;
  // These are wavelengths, so the low-frequency factor gives the larger bound. With an original
  // length of 8192 and factors of 1 (low) and 4 (high), the bounds are 8192 and 2048 positions.
  const double low_wave = old_len / hp.rope_low_freq_factor;
  const double high_wave = old_len / hp.rope_high_freq_factor;
  out.resize(hp.head_dim / 2);
  for (uint32_t i = 0; i < hp.head_dim / 2; ++i) {
    const double freq = std::pow(static_cast<double>(hp.rope_theta), -2.0 * i / hp.head_dim);
    const double wavelength = 2.0 * M_PI / freq;
    double f = 0.0;
    if (wavelength > low_wave) {
      f = hp.rope_factor;
    } else if (wavelength < high_wave) {
      f = 1.0;
    } else {
      // s runs from 0 at the low bound to 1 at the high one, so f meets rope_factor and 1 at the
      // ends without a jump. For rope_factor 8, factors 1 and 4, length 8192 and wavelength 4096:
      // s = (2 - 1) / 3 = 1/3 and f = 1 / ((2/3) / 8 + 1/3) = 2.4. Equal factors make denom 0, and
      // s is then set to 0 instead of dividing.
      const double denom = hp.rope_high_freq_factor - hp.rope_low_freq_factor;
      const double s = denom != 0.0 ? (old_len / wavelength - hp.rope_low_freq_factor) / denom : 0.0;
      f = 1.0 / ((1.0 - s) / hp.rope_factor + s);
    }
    out[i] = static_cast<float>(f);
  }
  return out;
}

namespace {
// The single rule by which place reads its switches, so they all accept the same spellings.
bool on(const char* v) { return orvikasr_env::truth(v, orvikasr_env::Rule::kStandard); }
}  // namespace

// Decides where T3 and S3Gen run and which message explains it. The first switch that is on wins,
// in the order of the branches: full CPU, force GPU, T3 on CPU with S3Gen on GPU, then the
// individual switches. It depends only on its arguments and prints nothing itself; load_t3 writes
// the lines.
Placement place(bool use_gpu, const PlacementSwitches& sw) {
  Placement p;
  // Without use_gpu the switches are not consulted, so even the force-GPU switch cannot bring the
  // GPU back.
  if (!use_gpu) return p;
  if (on(sw.full_cpu)) {
    p.lines = "chatterbox: full CPU (ORVIKASR_CHATTERBOX_FULL_CPU=1).\n";
  } else if (on(sw.force_gpu)) {
    p.lines = "chatterbox: T3+s3gen forced to GPU (ORVIKASR_CHATTERBOX_FORCE_GPU=1).\n";
    p.t3_gpu = true;
    // The S3Gen CPU switch still counts under force GPU, which gives T3 on the GPU and S3Gen on
    // the CPU. The next branch does not look at it.
    p.s3gen_gpu = !on(sw.s3gen_cpu);
    if (!p.s3gen_gpu) {
      p.lines += "chatterbox: s3gen forced to CPU (ORVIKASR_CHATTERBOX_S3GEN_CPU=1) — T3 stays on GPU.\n";
    }
  } else if (on(sw.t3_cpu_s3gen_gpu)) {
    p.lines = "chatterbox: T3 → CPU, s3gen → GPU (ORVIKASR_CHATTERBOX_T3_CPU_S3GEN_GPU=1).\n";
    p.s3gen_gpu = true;
  } else {
    // With no switch on, T3 goes to the CPU and S3Gen to the GPU; each can be moved on its own
    // here.
    p.t3_gpu = on(sw.t3_gpu);
    p.s3gen_gpu = !on(sw.s3gen_cpu);
    const char* reason = p.s3gen_gpu ? "UNet GGML_PREC_F32"
                                     : "Metal kernel-launch overhead × AR steps (override: ORVIKASR_CHATTERBOX_T3_GPU=1)";
    char line[512];
    std::snprintf(line, sizeof line,
                  "chatterbox: T3 → %s, s3gen → %s (%s). Overrides: ORVIKASR_CHATTERBOX_FORCE_GPU=1, "
                  "ORVIKASR_CHATTERBOX_FULL_CPU=1, ORVIKASR_CHATTERBOX_T3_GPU=1, ORVIKASR_CHATTERBOX_S3GEN_CPU=1.\n",
                  p.t3_gpu ? "GPU" : "CPU", p.s3gen_gpu ? "GPU" : "CPU", reason);
    p.lines = line;
  }
  return p;
}

// Gathers the raw switch values without judging them, which keeps the environment out of place.
PlacementSwitches placement_switches_from_env() {
  PlacementSwitches sw;
  sw.full_cpu = orvikasr_env::value("ORVIKASR_CHATTERBOX_FULL_CPU");
  sw.force_gpu = orvikasr_env::value("ORVIKASR_CHATTERBOX_FORCE_GPU");
  sw.s3gen_cpu = orvikasr_env::value("ORVIKASR_CHATTERBOX_S3GEN_CPU");
  sw.t3_cpu_s3gen_gpu = orvikasr_env::value("ORVIKASR_CHATTERBOX_T3_CPU_S3GEN_GPU");
  sw.t3_gpu = orvikasr_env::value("ORVIKASR_CHATTERBOX_T3_GPU");
  return sw;
}

// Picks the thread count for the CPU backend. A switch value overrides everything and is held
// between 1 and 1024: "0" gives 1 and "5000" gives 1024. Otherwise the larger of the caller's
// count, as frame_threads settles it, and the hardware count is used.
int32_t cpu_threads(const char* threads_switch, int32_t n_threads, uint32_t hardware) {
  if (threads_switch != nullptr) {
    const int64_t v = orvikasr_env::leading_int(threads_switch);
    // The clamp is done in 64 bits before the cast, so a huge value cannot wrap.
    return v < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(v, 1024));
  }
  // An unknown hardware count arrives as 0 and is taken as 4; a known one is capped at 8. The cap
  // does not limit the caller: if frame_threads gives 12 on a 16-thread machine, the result is 12.
  const int32_t hw = hardware == 0 ? 4 : static_cast<int32_t>(std::min<uint32_t>(hardware, 8));
  return std::max(core_frame::frame_threads(n_threads), hw);
}

// Parses leading decimal digits and keeps the low 32 bits: "12abc" gives 12 and 4294967297 gives
// 1. Null, empty and non-numeric text all give 0, the same as an explicit "0".
uint32_t seed_from(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(value, &end, 10);
  // strtoull leaves end at the start when it found no digits, which tells unparsable text apart
  // from a parsed number.
  return end == value ? 0 : static_cast<uint32_t>(v);
}

namespace {

// A host F32 copy of an embedding table of `rows` rows of `width` values;
// a table with fewer values, or of a type without a float conversion, is
// refused.
bool host_copy(const ggml_tensor* t, uint32_t width, uint32_t rows, std::vector<float>& out) {
  // A null tensor counts as success and leaves out untouched; a missing required tensor has to be
  // caught when the tables are bound.
  if (t == nullptr) return true;
  const int64_t want = static_cast<int64_t>(width) * rows;
  if (ggml_nelements(t) < want) {
    std::fprintf(stderr, "%s: tensor '%s' holds %lld values, fewer than %u rows of %u\n", kTag, t->name,
                 static_cast<long long>(ggml_nelements(t)), rows, width);
    return false;
  }
  if (!core_frame::read_floats(t, out, kTag)) return false;
  // A table may hold more rows than the keys ask for; the surplus at the end is dropped, so out
  // has exactly rows * width values.
  out.resize(static_cast<size_t>(want));
  return true;
}

// Looks up tensors that a file may lack, without failing the load. The pointers are borrowed from
// the loaded weights and are valid only as long as those are.
void bind_extras(const std::map<std::string, ggml_tensor*>& map, Extras& e) {
  auto get = [&](const std::string& n) { return core_gguf::try_get(map, n.c_str()); };
  e.speaker_emb = get("conds.t3.speaker_emb");
  e.speech_prompt_tokens = get("conds.t3.speech_prompt_tokens");
  e.gen_prompt_token = get("conds.gen.prompt_token");
  e.gen_prompt_feat = get("conds.gen.prompt_feat");
  e.gen_embedding = get("conds.gen.embedding");
  for (int l = 0; l < 3; ++l) {
    const std::string n = std::to_string(l);
    // Order within the entry matters: input weight, hidden weight, input bias, hidden bias, with
    // names such as "ve.lstm.weight_ih_l0".
    e.lstm[l] = {get("ve.lstm.weight_ih_l" + n), get("ve.lstm.weight_hh_l" + n), get("ve.lstm.bias_ih_l" + n),
                 get("ve.lstm.bias_hh_l" + n)};
  }
  e.ve_proj_w = get("ve.proj.weight");
  e.ve_proj_b = get("ve.proj.bias");
}

bool read_tokenizer(const gguf_context* g, chatterbox_context& c) {
  using core_frame::KeyTyping;
  std::vector<std::string> merges;
  if (!core_frame::read_str_list(g, "tokenizer.ggml.tokens", KeyTyping::kTolerant, c.tokens, kTag)) return false;
  // An empty standard list means the fallback list is tried. Merges are read only beside the
  // standard list, so a model using the fallback ends with has_merges false. If both lists are
  // empty this still succeeds with no tokens.
  if (c.tokens.empty()) {
    if (!core_frame::read_str_list(g, "chatterbox.t3.text_tokens", KeyTyping::kTolerant, c.tokens, kTag)) {
      return false;
    }
  } else {
    if (!core_frame::read_str_list(g, "tokenizer.ggml.merges", KeyTyping::kTolerant, merges, kTag)) return false;
  }
  if (c.tokens.size() > kMaxRows || merges.size() > kMaxRows) {
    std::fprintf(stderr, "%s: tokenizer lists of %zu tokens and %zu merges are too long\n", kTag, c.tokens.size(),
                 merges.size());
    return false;
  }
  c.token_ids = core_frame::last_wins(c.tokens);
  c.merge_ranks = core_frame::last_wins(merges);
  c.has_merges = !merges.empty();
  // Needs has_merges from the line above. A "[SPACE]" token alone is not enough: without merges
  // hf_bpe stays false.
  c.hf_bpe = c.has_merges && c.token_ids.count("[SPACE]") != 0;
  if (c.params.verbosity > 0 && c.has_merges) {
    std::fprintf(stderr, "chatterbox: %s tokenizer: %zu tokens, %zu merges\n", c.hf_bpe ? "HF BPE" : "GPT-2 BPE",
                 c.tokens.size(), merges.size());
  }
  return true;
}

// Fills the context from the file at path and returns false at the first step that fails. It does
// not free the context then; what was already loaded stays in it for the caller to release.
bool load_t3(chatterbox_context& c, const char* path) {
  const int32_t verbosity = c.params.verbosity;
  // This count is kept for S3Gen. The CPU backend of T3 gets its own count from cpu_threads
  // further down.
  c.n_threads = core_frame::frame_threads(c.params.n_threads);
  c.seed = seed_from(orvikasr_env::value("ORVIKASR_CHATTERBOX_T3_SEED"));
  c.rng.seed(c.seed);

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  c.freq_factors = rope_freq_factors(c.hp);
  if (!read_tokenizer(meta.get(), c)) return false;
  // The metadata is no longer needed once the keys and token lists are copied out, so it is
  // released before the weights are loaded.
  meta.reset();

  c.gpt2 = is_gpt2_arch(c.hp.arch);
  if (!c.tokens.empty()) {
    // Token ids index the text embedding, so the list may not be longer than the table: with
    // text_vocab 700, a 701st token would have id 700, one past the last row. A shorter list is
    // accepted with a note, and an empty one skips the comparison.
    if (c.tokens.size() > c.hp.text_vocab) {
      std::fprintf(stderr,
                   "chatterbox: tokenizer/model vocab mismatch: tokenizer has %zu tokens > T3 text_vocab_size=%u — "
                   "the tokenizer can emit ids past the text embedding. Re-convert with the tokenizer paired to this "
                   "T3 checkpoint.\n",
                   c.tokens.size(), c.hp.text_vocab);
      return false;
    }
    if (c.tokens.size() < c.hp.text_vocab) {
      std::fprintf(stderr,
                   "chatterbox: note: tokenizer has %zu tokens, T3 text_vocab_size=%u (embedding superset — extra "
                   "rows reserved/unused; loading normally). #181\n",
                   c.tokens.size(), c.hp.text_vocab);
    }
  }
  // These replace whatever sampling values the caller passed, so they can only be changed on the
  // context after the load. A cfg_weight of 0.5, for example, becomes 0 for this layout.
  if (c.gpt2) {
    c.params.cfg_weight = 0.0f;
    c.params.min_p = 0.0f;
    c.params.top_p = 0.95f;
    c.params.top_k = 1000;
  }
  if (verbosity > 0) {
    std::fprintf(stderr, "chatterbox: arch=%s T3 %uL d=%u h=%u hd=%u ff=%u text_vocab=%u speech_vocab=%u\n",
                 c.hp.arch.c_str(), c.hp.n_layers, c.hp.hidden, c.hp.n_heads, c.hp.head_dim, c.hp.ffn,
                 c.hp.text_vocab, c.hp.speech_vocab);
    std::fprintf(stderr, "chatterbox: T3 sampler seed=%u\n", c.seed);
    if (c.gpt2) {
      std::fprintf(stderr, "chatterbox: GPT-2 wpe_max=%u  tokenizer=%zu tokens\n", c.hp.wpe_max, c.tokens.size());
    } else {
      std::fprintf(stderr, "chatterbox: rope_theta=%.0f  tokenizer=%zu tokens  conds_emotion=%.2f\n",
                   static_cast<double>(c.hp.rope_theta), c.tokens.size(), static_cast<double>(c.hp.emotion_adv));
    }
  }

  const int32_t threads = cpu_threads(orvikasr_env::value("ORVIKASR_CHATTERBOX_THREADS"), c.n_threads,
                                      std::thread::hardware_concurrency());
  // Must read params.use_gpu before it is overwritten below, since this is the caller's own wish.
  const Placement where = place(c.params.use_gpu, placement_switches_from_env());
  if (!where.lines.empty()) {
    std::fputs(where.lines.c_str(), stderr);
    std::fflush(stderr);
  }
  c.s3gen_gpu = where.s3gen_gpu;
  // From here on use_gpu describes S3Gen only; where T3 runs is held by frame.main.
  c.params.use_gpu = where.s3gen_gpu;

  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, threads, where.t3_gpu)) return false;
  if (verbosity > 0) std::fprintf(stderr, "chatterbox: CPU backend threads=%d\n", threads);
  // open_backends can succeed without a GPU, leaving main on the CPU backend. That is not an
  // error, and the message appears only when verbosity is above 0.
  if (where.t3_gpu && c.frame.main == c.frame.cpu.get() && verbosity > 0) {
    std::fprintf(stderr, "chatterbox: GPU backend unavailable, falling back to CPU\n");
  }
  if (verbosity > 0) {
    std::fprintf(stderr, "chatterbox: loading T3 weights from %s\n", path);
    std::fflush(stderr);
  }
  // The weights go straight to frame.main, so the backends have to be open by now.
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  const auto& map = c.frame.weights.tensors;
  if (verbosity > 0) {
    std::fprintf(stderr, "chatterbox: T3 loaded %zu tensors\n", map.size());
    std::fflush(stderr);
  }
  if (c.gpt2) {
    const core_frame::BindWords words{"failed to bind GPT-2 T3 tensors", "missing tensor in GPT-2 layer"};
    // The layers are bound only if the globals succeeded. Failures in this layout are reported
    // under the GPT-2 tag.
    if (!core_frame::bind_globals(map, gpt2_global_table(), c.gpt2_g, kGpt2Tag, words).ok ||
        !core_frame::bind_layers(map, gpt2_layer_table(), c.hp.n_layers, c.gpt2_layers, kGpt2Tag, words).ok) {
      return false;
    }
  } else {
    const core_frame::BindWords words{"failed to bind T3 tensors", "missing tensor in T3 layer"};
    if (!core_frame::bind_globals(map, llama_global_table(), c.llama, kTag, words).ok ||
        !core_frame::bind_layers(map, llama_layer_table(), c.hp.n_layers, c.llama_layers, kTag, words).ok) {
      return false;
    }
  }
  bind_extras(map, c.extras);
  // The speaker embedding alone decides this; the other conditioning tensors may still be null
  // when it is true.
  c.conds_loaded = c.extras.speaker_emb != nullptr;
  if (verbosity > 0) {
    std::fprintf(stderr, "chatterbox: precomputed conds %s\n",
                 c.conds_loaded ? "loaded" : "NOT loaded (voice cloning required)");
    std::fflush(stderr);
  }
  if (!c.frame.make_scheduler(setup)) return false;

  const uint32_t d = c.hp.hidden;
  if (c.gpt2) {
    // The copies are made one after another and stop at the first refusal, which fails the whole
    // load. Row counts come from the keys, not from the tensors, so lookups bounded by the keys
    // stay inside the copies.
    return host_copy(c.gpt2_g.speech_emb, d, c.hp.speech_vocab, c.speech_emb) &&
           host_copy(c.gpt2_g.text_emb, d, c.hp.text_vocab, c.text_emb) &&
           host_copy(c.gpt2_g.wpe, d, c.hp.wpe_max, c.wpe);
  }
  return host_copy(c.llama.speech_emb, d, c.hp.speech_vocab, c.speech_emb) &&
         host_copy(c.llama.speech_pos_emb, d, c.hp.speech_pos, c.speech_pos_emb) &&
         host_copy(c.llama.text_emb, d, c.hp.text_vocab, c.text_emb) &&
         host_copy(c.llama.text_pos_emb, d, c.hp.text_pos, c.text_pos_emb);
}

}  // namespace

}  // namespace orvikasr::chatterbox

extern "C" {

// Starting values for callers to adjust before opening a model. For a GPT-2 layout the load
// replaces cfg_weight, min_p and top_p, while temperature, exaggeration, repetition_penalty and
// max_new_tokens are left as given.
chatterbox_context_params chatterbox_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<chatterbox_context_params>(false);
  p.temperature = 0.8f;
  p.cfg_weight = 0.5f;
  p.exaggeration = 0.5f;
  p.repetition_penalty = 1.2f;
  p.min_p = 0.05f;
  p.top_p = 1.0f;
  p.max_new_tokens = 1000;
  p.flash_attn = true;
  return p;
}

chatterbox_context* chatterbox_init_from_file(const char* path, chatterbox_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "chatterbox", params, orvikasr::chatterbox::load_t3,
                                                chatterbox_free);
}

// Null is accepted, as delete ignores it.
void chatterbox_free(chatterbox_context* ctx) { delete ctx; }

// Opens the S3Gen side file for a loaded context and returns 0, or -1 for a null argument or a
// failed load. It can be called again to switch files.
int32_t chatterbox_set_s3gen_path(chatterbox_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->s3gen_path = path;
  // The old S3Gen is released before the new one is opened, so the two are never in memory
  // together. The price is that a failed load leaves the context with none, not with the previous
  // one.
  ctx->s3gen.reset();
  ctx->s3gen.reset(
      chatterbox_s3gen_init_from_file(path, ctx->n_threads, ctx->params.verbosity, ctx->s3gen_gpu ? 1 : 0));
  if (!ctx->s3gen) {
    std::fprintf(stderr, "chatterbox: failed to load S3Gen from %s\n", path);
    return -1;
  }
  return 0;
}

}  // extern "C"
