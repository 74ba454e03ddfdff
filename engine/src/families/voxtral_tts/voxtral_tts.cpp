// The Voxtral TTS loader: over forty keys and three comma lists (checked
// before they size anything), one weight load, optional bindings of the
// three networks, the semantic codebook from the file or a raw side file,
// the voices and the tekken vocabulary.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>

#include "core/files/frame_store.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "families/voxtral_tts/voxtral_tts_tables.h"

namespace orvikasr::voxtral_tts {

using namespace core_frame::table_words;

namespace {
// Fills a context from a model file in one ordered pass, run by load(): keys are read first, then
// the comma lists, backends, weights, tensor bindings, codebook, voices and vocabulary. The static
// tables say which name fills which member. Later steps lean on earlier ones: list lengths set how
// many convolutions and codec blocks are bound, and the vocabulary and special counts decide which
// tekken records can be encoded. A failed required step returns false at once, while an unusable
// side file for the codebook does not stop the load.
constexpr const char* kTag = "voxtral_tts";
constexpr double kDim = 1 << 16;
constexpr double kLayers = 1024;
// Caps each comma list, and with it the number of convolutions and codec stages that load() binds,
// since both are counted by list length.
constexpr size_t kMaxListItems = 64;
constexpr int32_t kMaxListValue = 1 << 16;
}  // namespace

// Each row names a key, the member it fills and, where given, the range for its value. The four
// audio and text token ids have no range here because their limit depends on the embedding; load()
// checks them once that tensor is bound. The three codec lists arrive as text and get their limits
// in parse_int_list. Layer counts may be 0, which binds no layers, while widths and head counts
// start at 1.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"voxtral_tts.llm.n_layers", &Hparams::llm_layers, range(0, kLayers)},
      {"voxtral_tts.llm.dim", &Hparams::llm_dim, range(1, kDim)},
      {"voxtral_tts.llm.n_heads", &Hparams::llm_heads, range(1, 1024)},
      {"voxtral_tts.llm.n_kv_heads", &Hparams::llm_kv_heads, range(1, 1024)},
      {"voxtral_tts.llm.head_dim", &Hparams::llm_head_dim, range(1, 4096)},
      {"voxtral_tts.llm.hidden_dim", &Hparams::llm_hidden, range(1, 1 << 18)},
      {"voxtral_tts.llm.rope_theta", &Hparams::llm_rope_theta, range(1e-3, 1e12)},
      {"voxtral_tts.llm.norm_eps", &Hparams::llm_norm_eps, range(1e-12, 1.0)},
      {"voxtral_tts.llm.vocab_size", &Hparams::vocab_size, range(1, 1 << 24)},
      {"voxtral_tts.llm.tied_embeddings", &Hparams::tied_embeddings},
      {"voxtral_tts.fm.n_layers", &Hparams::fm_layers, range(0, kLayers)},
      {"voxtral_tts.fm.dim", &Hparams::fm_dim, range(1, kDim)},
      {"voxtral_tts.fm.n_heads", &Hparams::fm_heads, range(1, 1024)},
      {"voxtral_tts.fm.n_kv_heads", &Hparams::fm_kv_heads, range(1, 1024)},
      {"voxtral_tts.fm.head_dim", &Hparams::fm_head_dim, range(1, 4096)},
      {"voxtral_tts.fm.hidden_dim", &Hparams::fm_hidden, range(1, 1 << 18)},
      {"voxtral_tts.fm.rope_theta", &Hparams::fm_rope_theta, range(1e-3, 1e12)},
      {"voxtral_tts.fm.sigma", &Hparams::fm_sigma, range(0, 1e3)},
      {"voxtral_tts.fm.sigma_max", &Hparams::fm_sigma_max, range(0, 1e3)},
      {"voxtral_tts.semantic_codebook_size", &Hparams::semantic_codebook_size, range(1, 1 << 20)},
      {"voxtral_tts.acoustic_codebook_size", &Hparams::acoustic_codebook_size, range(1, 1 << 16)},
      {"voxtral_tts.n_acoustic_codebook", &Hparams::n_acoustic_codebook, range(1, 1024)},
      {"voxtral_tts.n_codebooks", &Hparams::n_codebooks, range(1, 1024)},
      {"voxtral_tts.sample_rate", &Hparams::sample_rate, range(1, 1 << 20)},
      {"voxtral_tts.frame_rate", &Hparams::frame_rate, range(1e-3, 1e6)},
      {"voxtral_tts.audio_token_id", &Hparams::audio_token_id},
      {"voxtral_tts.begin_audio_token_id", &Hparams::begin_audio_token_id},
      {"voxtral_tts.condition_dropped_token_id", &Hparams::condition_dropped_token_id},
      {"voxtral_tts.bos_token_id", &Hparams::bos_token_id},
      {"voxtral_tts.codec.dim", &Hparams::codec_dim, range(1, kDim)},
      {"voxtral_tts.codec.hidden_dim", &Hparams::codec_hidden, range(1, 1 << 18)},
      {"voxtral_tts.codec.n_heads", &Hparams::codec_heads, range(1, 1024)},
      {"voxtral_tts.codec.n_kv_heads", &Hparams::codec_kv_heads, range(1, 1024)},
      {"voxtral_tts.codec.head_dim", &Hparams::codec_head_dim, range(1, 4096)},
      {"voxtral_tts.codec.semantic_dim", &Hparams::semantic_dim, range(1, 1 << 14)},
      {"voxtral_tts.codec.acoustic_dim", &Hparams::acoustic_dim, range(1, 1 << 14)},
      {"voxtral_tts.codec.patch_size", &Hparams::patch_size, range(1, 1 << 16)},
      {"voxtral_tts.codec.patch_proj_kernel", &Hparams::patch_proj_kernel, range(1, 1024)},
      {"voxtral_tts.codec.attn_window", &Hparams::attn_window, range(1, 1 << 16)},
      {"voxtral_tts.codec.norm_eps", &Hparams::codec_norm_eps, range(1e-12, 1.0)},
      {"voxtral_tts.codec.qk_norm_eps", &Hparams::codec_qk_norm_eps, range(1e-12, 1.0)},
      {"voxtral_tts.codec.qk_norm", &Hparams::codec_qk_norm},
      {"voxtral_tts.codec.layer_scale", &Hparams::codec_layer_scale},
      {"voxtral_tts.codec.conv_strides", &Hparams::conv_strides},
      {"voxtral_tts.codec.conv_kernels", &Hparams::conv_kernels},
      {"voxtral_tts.codec.tfm_lengths", &Hparams::tfm_lengths},
      {"voxtral_tts.voice_names", &Hparams::voice_names, range(0, 1 << 16)},
      {"tokenizer.tekken.pattern", &Hparams::tekken_pattern},
      {"tokenizer.tekken.specials", &Hparams::specials, range(0, 1 << 20)},
      {"tokenizer.tekken.n_specials", &Hparams::n_specials, range(0, 1 << 20)},
      {"tokenizer.tekken.n_vocab", &Hparams::n_vocab},
  };
  return rows;
}

// Only the token embedding is kFatal: load() hands it straight to check_token_ids. The other rows
// are kOpt, so code that uses one of those tensors has to test the pointer first, as load() does
// for semantic_cb.
const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"token_embd.weight", &Globals::token_embd, kFatal},
      {"audio_embd.weight", &Globals::audio_embd, kOpt},
      {"output_norm.weight", &Globals::output_norm, kOpt, 0, kVec},
      {"fm.input_proj.weight", &Globals::fm_input_proj, kOpt},
      {"fm.llm_proj.weight", &Globals::fm_llm_proj, kOpt},
      {"fm.time_proj.weight", &Globals::fm_time_proj, kOpt},
      {"fm.semantic_output.weight", &Globals::fm_semantic_w, kOpt},
      {"fm.semantic_output.bias", &Globals::fm_semantic_b, kOpt, 0, kVec},
      {"fm.acoustic_output.weight", &Globals::fm_acoustic_w, kOpt},
      {"fm.norm.weight", &Globals::fm_norm, kOpt, 0, kVec},
      {"codec.output.weight", &Globals::codec_output_w, kOpt, 0, kConv},
      {"codec.output.bias", &Globals::codec_output_b, kOpt, 0, kVec},
      {"codec.patch_proj.weight", &Globals::patch_proj_w, kOpt, 0, kConv},
      {"codec.patch_proj.bias", &Globals::patch_proj_b, kOpt, 0, kVec},
      {"codec.semantic_cb.weight", &Globals::semantic_cb, kOpt, 0, kHost},
  };
  return rows;
}

// Both networks share one row layout and differ only in the name prefix, so the same Layer type
// and binder serve them. The tables are static, which keeps the returned reference valid after the
// call.
const std::vector<TensorRow<Layer>>& layer_table(bool flow_matching) {
  static const std::vector<TensorRow<Layer>> llm = core_llm::layer_rows("blk.%u.", core_llm::kLlamaNames, kOpt);
  static const std::vector<TensorRow<Layer>> fm = core_llm::layer_rows("fm.blk.%u.", core_llm::kLlamaNames, kOpt);
  return flow_matching ? fm : llm;
}

const std::vector<TensorRow<CodecConv>>& conv_table() {
  static const std::vector<TensorRow<CodecConv>> rows = {
      {"codec.dec.conv.%u.weight", &CodecConv::w, kOpt, 0, kConv},
      {"codec.dec.conv.%u.bias", &CodecConv::b, kOpt, 0, kVec},
  };
  return rows;
}

// Returned by value, unlike the other tables, because the names depend on the stage.
std::vector<TensorRow<CodecBlock>> codec_block_table(uint32_t stage) {
  // The llama-style names but for the output projection and the two norms.
  static constexpr core_llm::LayerNames kNames = [] {
    // Edits a copy, so the shared kGgufNames keeps its own names for other users.
    core_llm::LayerNames n = core_llm::kGgufNames;
    n.out = "attn_o.weight";
    n.q_norm = "q_norm.weight";
    n.k_norm = "k_norm.weight";
    return n;
  }();
  // The stage number is written in now and %u stays open for the block number: stage 2 gives
  // "codec.dec.tfm.2.blk.%u.".
  const std::string prefix = "codec.dec.tfm." + std::to_string(stage) + ".blk.%u.";
  std::vector<TensorRow<CodecBlock>> rows = core_llm::layer_rows<CodecBlock>(prefix, kNames, kOpt);
  // The joined name is a temporary that dies at the end of this statement, unlike the literals in
  // the other tables, hence kept_name.
  rows.push_back({core_frame::kept_name(prefix + "attn_scale"), &CodecBlock::attn_scale, kOpt, 0, kVec});
  rows.push_back({core_frame::kept_name(prefix + "ffn_scale"), &CodecBlock::ffn_scale, kOpt, 0, kVec});
  return rows;
}

// Cuts the text at commas and converts one piece per turn. Empty text is a success with an empty
// list. Entries are appended as they are accepted, so after a failure `out` still holds those
// before the bad one and should not be used. For "1,2,2,2" the pieces start at 0, 2, 4 and 6.
bool parse_int_list(const std::string& text, const char* key, int32_t lo, int32_t hi, size_t max_items,
                    std::vector<int32_t>& out) {
  out.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    // The last piece runs to the end of the text; `start` then becomes size + 1, which ends the
    // loop.
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so a stale ERANGE
    // would reject a good piece.
    errno = 0;
    // An empty piece skips the conversion and leaves `end` null, so the test below must check
    // piece.empty() before it reads *end.
    const long long v = piece.empty() ? 0 : std::strtoll(piece.c_str(), &end, 10);
    // The *end test refuses trailing characters: "12x" stops at the x. Leading blanks pass,
    // because strtoll skips them.
    if (piece.empty() || end == piece.c_str() || *end != '\0' || errno == ERANGE) {
      std::fprintf(stderr, "%s: %s = '%s': '%s' is not a whole number\n", kTag, key, text.c_str(), piece.c_str());
      return false;
    }
    // Compared as long long, before the cast below, so a value too large for int32_t is refused
    // instead of being narrowed.
    if (v < lo || v > hi) {
      std::fprintf(stderr, "%s: %s = '%s': %lld is outside [%d, %d]\n", kTag, key, text.c_str(), v, lo, hi);
      return false;
    }
    // Tested before the append, so exactly max_items entries pass and one more fails.
    if (out.size() >= max_items) {
      std::fprintf(stderr, "%s: %s = '%s' has more than %zu entries\n", kTag, key, text.c_str(), max_items);
      return false;
    }
    out.push_back(static_cast<int32_t>(v));
    start = comma + 1;
  }
  return true;
}

// The comparison keeps the unsigned subtraction from wrapping. The defaults give 131072 - 1000 =
// 130072 active records.
uint32_t active_limit(uint32_t vocab_size, uint32_t n_specials) {
  return vocab_size > n_specials ? vocab_size - n_specials : 0;
}

// Keeps each token's id equal to its index in `pieces`: special i sits at i and record r at
// n_specials + r, so with 1000 specials the first record is 1000. Records past the limit still get
// a piece, so their ids can be turned into text, but they have no entry in piece_ids and are held
// back from `tok`.
VocabCounts build_vocab(const std::vector<uint8_t>& blob, uint32_t n_specials, const std::vector<std::string>& specials,
                        uint32_t limit, std::vector<std::string>& pieces,
                        std::unordered_map<std::string, int32_t>& piece_ids, core_tekken::Tokenizer& tok) {
  pieces.clear();
  piece_ids.clear();
  // Surplus names are dropped, since their ids would collide with those of the first records.
  std::vector<std::string> kept(specials.begin(), specials.begin() + std::min<size_t>(specials.size(), n_specials));
  for (size_t i = 0; i < kept.size(); ++i) {
    pieces.push_back(kept[i]);
    piece_ids[kept[i]] = static_cast<int32_t>(i);
  }
  // Pads with empty pieces when there are fewer names than n_specials; 3 names and a count of 1000
  // leave 3 to 999 empty and unmapped. Without this the records would start at the wrong index.
  pieces.resize(n_specials);
  // Every record for the piece list; the encoder sees the active ones only.
  core_tekken::Tokenizer all;
  // This tokenizer only lists records, so it needs the special count, which offsets the ids, but
  // no names.
  all.set_specials({}, n_specials, kTag);
  all.set_blob_bytes(blob, std::numeric_limits<uint32_t>::max());
  VocabCounts counts;
  for (size_t r = 0; r < all.n_records(); ++r) {
    int32_t len = 0;
    const int32_t id = static_cast<int32_t>(n_specials + r);
    const char* bytes = all.token_bytes(id, &len);
    // Built from pointer and length so that zero bytes inside a token survive. Null is replaced
    // because a std::string cannot be built from it.
    pieces.emplace_back(bytes != nullptr ? bytes : "", static_cast<size_t>(len));
    // With a limit of 2 and 5 records, records 0 and 1 are mapped and the counts end at 2 active
    // and 3 inactive.
    if (limit == 0 || static_cast<uint32_t>(counts.active) < limit) {
      // This assigns rather than inserts, so a record with the same bytes as an earlier record or
      // a special takes over the mapping.
      piece_ids[pieces.back()] = id;
      ++counts.active;
    } else {
      ++counts.inactive;
    }
  }
  // `kept` is moved from here, so this has to follow the loop that reads it.
  tok.set_specials(std::move(kept), n_specials, kTag);
  // The same cap as in the loop above, so the encoder and piece_ids agree on which records are
  // active; 0 is translated to the largest count.
  tok.set_blob_bytes(blob, limit == 0 ? std::numeric_limits<uint32_t>::max() : limit);
  return counts;
}

namespace {

// The raw little-endian F32 codebook of a side file: exactly n values from
// its start. Short files and unreadable ones leave `out` empty.
void side_codebook(const char* path, size_t n, std::vector<float>& out, int32_t verbosity) {
  // Opened as model files are: a FIFO or a device in its place is refused
  // at once, and no more than the n values are read.
  std::FILE* f = core_gguf::open_regular(path, "voxtral_tts");
  // `out` stays as it was passed in; on the path from load() that is a codebook nothing has filled
  // yet.
  if (f == nullptr) return;
  // Nothing is sized by the keys beyond what the file holds.
  struct stat st {};
  // A failed fstat or an empty file counts as 0 values, and a partial value at the end is cut off:
  // 4098 bytes hold 1024 floats.
  const size_t have = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) / sizeof(float) : 0;
  if (have < n) {
    std::fclose(f);
    std::fprintf(stderr, "voxtral_tts: semantic_cb side-load short read (%zu/%zu)\n", have, n);
    out.clear();
    return;
  }
  out.assign(n, 0.0f);
  const size_t got = std::fread(out.data(), sizeof(float), n, f);
  std::fclose(f);
  // The size seen earlier does not prove the read, which can fail or find a file that has since
  // shrunk, so the count is tested again.
  if (got < n) {
    std::fprintf(stderr, "voxtral_tts: semantic_cb side-load short read (%zu/%zu)\n", got, n);
    out.clear();
    return;
  }
  if (verbosity >= 1) std::fprintf(stderr, "voxtral_tts: semantic_cb side-loaded from %s\n", path);
}

// Reads the thread count, GPU choice and verbosity from c.params, which must be set before the
// call. After false the context may be partly filled and is only fit to be freed.
bool load(voxtral_tts_context& c, const char* path) {
  {
    // The metadata handle lives only in this block, so it is released before the weights are
    // loaded, and a bad key is found before that cost is paid.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "voxtral_tts: failed to open '%s'\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  }
  // Strides and kernels must be at least 1, but a stage may have 0 blocks. The first bad list
  // stops the chain.
  if (!parse_int_list(c.hp.conv_strides, "voxtral_tts.codec.conv_strides", 1, kMaxListValue, kMaxListItems,
                      c.conv_strides) ||
      !parse_int_list(c.hp.conv_kernels, "voxtral_tts.codec.conv_kernels", 1, kMaxListValue, kMaxListItems,
                      c.conv_kernels) ||
      !parse_int_list(c.hp.tfm_lengths, "voxtral_tts.codec.tfm_lengths", 0, 1024, kMaxListItems, c.tfm_lengths)) {
    return false;
  }
  // These pointers reach into the strings of c.hp.voice_names, so changing that vector later would
  // leave them dangling.
  c.voice_name_ptrs.clear();
  for (const std::string& v : c.hp.voice_names) c.voice_name_ptrs.push_back(v.c_str());
  c.voice_name_ptrs.push_back(nullptr);

  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu, core_frame::gpu_backend)) return false;
  // Eight steps unless the variable gives a positive number; unset, empty, zero and negative
  // values keep the default.
  c.ode_steps = 8;
  if (const char* v = orvikasr_env::get("ORVIKASR_VOXTRAL_TTS_FM_STEPS", nullptr); v != nullptr && v[0] != '\0') {
    const int64_t n = orvikasr_env::leading_int(v);
    // Clamped before narrowing: an n of 5000000000 becomes 2147483647.
    if (n > 0) c.ode_steps = static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
  }
  // Needs the backends opened above, and comes before every binding below, which looks its tensors
  // up in frame.weights.
  if (!c.frame.load(setup, path)) return false;
  if (c.params.verbosity >= 1 && c.ode_steps != 8) {
    std::fprintf(stderr, "voxtral_tts: FM ode_steps=%d (non-default)\n", c.ode_steps);
  }
  if (!c.frame.make_scheduler(setup)) return false;

  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  // The ids select rows of the token embedding, so they can be checked only now that it is bound.
  if (!core_gguf::check_token_ids(c.g.token_embd, kTag,
                                  {{"voxtral_tts.audio_token_id", c.hp.audio_token_id},
                                   {"voxtral_tts.begin_audio_token_id", c.hp.begin_audio_token_id},
                                   {"voxtral_tts.condition_dropped_token_id", c.hp.condition_dropped_token_id},
                                   {"voxtral_tts.bos_token_id", c.hp.bos_token_id}})) {
    return false;
  }
  if (!core_frame::bind_layers(map, layer_table(false), c.hp.llm_layers, c.llm, kTag).ok) return false;
  if (!core_frame::bind_layers(map, layer_table(true), c.hp.fm_layers, c.fm, kTag).ok) return false;
  if (!core_frame::bind_layers(map, conv_table(), static_cast<uint32_t>(c.conv_strides.size()), c.convs, kTag).ok) {
    return false;
  }
  // One inner vector per stage must exist before bind_layers fills it. "2,2,2,2" gives four stages
  // of two blocks; the lengths were parsed as 0 or more, so the cast to unsigned keeps their
  // value.
  c.stages.assign(c.tfm_lengths.size(), {});
  for (size_t j = 0; j < c.tfm_lengths.size(); ++j) {
    if (!core_frame::bind_layers(map, codec_block_table(static_cast<uint32_t>(j)),
                                 static_cast<uint32_t>(c.tfm_lengths[j]), c.stages[j], kTag)
             .ok) {
      return false;
    }
  }

  // Widened before multiplying, because the key ranges allow 2^20 * 2^14 = 2^34, too much for 32
  // bits. The defaults give 8192 * 256 = 2097152 values.
  const size_t n = static_cast<size_t>(c.hp.semantic_codebook_size) * c.hp.semantic_dim;
  // A codebook in the model file wins over the side file. Too few values here fail the load,
  // whereas a short side file leaves the codebook empty and loading goes on, so users of
  // semantic_codebook must check for empty.
  if (c.g.semantic_cb != nullptr) {
    if (static_cast<size_t>(ggml_nelements(c.g.semantic_cb)) < n) {
      std::fprintf(stderr, "voxtral_tts: codec.semantic_cb.weight holds %lld values, fewer than %zu\n",
                   static_cast<long long>(ggml_nelements(c.g.semantic_cb)), n);
      return false;
    }
    if (!core_frame::read_floats(c.g.semantic_cb, c.semantic_codebook, kTag)) return false;
    // The tensor may hold more than n values; the surplus is cut.
    c.semantic_codebook.resize(n);
  } else if (const char* side = orvikasr_env::value("ORVIKASR_VOXTRAL_TTS_SEMANTIC_CB")) {
    side_codebook(side, n, c.semantic_codebook, c.params.verbosity);
  }

  for (const auto& [name, t] : map) {
    // 6 is the length of "voice.", so "voice.a" is stored under "a". A shorter name fails the
    // comparison, which keeps substr(6) within the string. The map holds plain pointers to tensors
    // of the frame.
    if (name.compare(0, 6, "voice.") == 0) c.voices[name.substr(6)] = t;
  }
  // The blob is kept in the file as a tensor with one number per byte; without that tensor it
  // stays empty.
  if (const ggml_tensor* vt = core_gguf::try_get(map, "tokenizer.tekken.vocab_tensor")) {
    std::vector<float> values;
    if (!core_frame::read_floats(vt, values, kTag)) return false;
    c.vocab_blob.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const float v = values[i];
      // Converting NaN, infinity or a value outside int64_t is undefined in C++, so these become
      // 0; the bound lies just under 2^63, about 9.22e18. Then the fraction is dropped and the low
      // eight bits are kept: 65.0 gives 65 and -1.0 gives 255.
      const int64_t whole = std::isfinite(v) && std::fabs(v) < 9.0e18f ? static_cast<int64_t>(v) : 0;
      c.vocab_blob[i] = static_cast<uint8_t>(whole & 0xFF);
    }
  }
  // The limit keeps encodable ids inside the language model's vocabulary: with the defaults the
  // last active id is 1000 + 130072 - 1 = 131071, one below vocab_size.
  const VocabCounts counts =
      build_vocab(c.vocab_blob, c.hp.n_specials, c.hp.specials, active_limit(c.hp.vocab_size, c.hp.n_specials),
                  c.pieces, c.piece_ids, c.tokenizer);
  if (c.params.verbosity >= 1) {
    if (counts.inactive > 0) {
      std::fprintf(stderr,
                   "voxtral_tts: tekken vocab: %d active BPE pieces, %d inactive tail entries ignored "
                   "(llm_vocab_size=%d, %d specials)\n",
                   counts.active, counts.inactive, static_cast<int32_t>(c.hp.vocab_size),
                   static_cast<int32_t>(c.hp.n_specials));
    }
    std::fprintf(stderr, "voxtral_tts: LLM %dL d=%d heads=%d/%d\n", c.hp.llm_layers, c.hp.llm_dim, c.hp.llm_heads,
                 c.hp.llm_kv_heads);
    std::fprintf(stderr, "voxtral_tts: FM  %dL d=%d heads=%d/%d rope_theta=%.0f\n", c.hp.fm_layers, c.hp.fm_dim,
                 c.hp.fm_heads, c.hp.fm_kv_heads, static_cast<double>(c.hp.fm_rope_theta));
    std::fprintf(stderr, "voxtral_tts: Codec d=%d semantic_cb=%d acoustic_fsq=%d\xc3\x97%d\n", c.hp.codec_dim,
                 c.hp.semantic_codebook_size, c.hp.acoustic_codebook_size, c.hp.n_acoustic_codebook);
    std::fprintf(stderr, "voxtral_tts: %d voices, %d tokens loaded\n", static_cast<int32_t>(c.voices.size()),
                 static_cast<int32_t>(c.pieces.size()));
    std::fprintf(stderr, "voxtral_tts: loaded '%s'\n", path);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::voxtral_tts

extern "C" {

voxtral_tts_context_params voxtral_tts_context_default_params(void) {
  return orvikasr::core_frame::frame_params<voxtral_tts_context_params>(false);
}

// load fills the context and voxtral_tts_free is handed over with it as the matching way to
// dispose of one.
voxtral_tts_context* voxtral_tts_init_from_file(const char* path, voxtral_tts_context_params params) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return orvikasr::core_frame::init_with_params(path, "voxtral_tts", params, orvikasr::voxtral_tts::load,
                                                voxtral_tts_free);
}

// Deleting null does nothing, so a null ctx is accepted.
void voxtral_tts_free(voxtral_tts_context* ctx) { delete ctx; }

}  // extern "C"
