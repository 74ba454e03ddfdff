// The Qwen3 TTS loader: the frame's steps over the tables below, then the
// backend preparations (host embedding caches, fused QKV, code-predictor
// placement, the head slot), both KV caches and a scheduler reserved with
// one code-predictor step graph, so that no later step allocates.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/files/frame_store.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/attention.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/qwen3_tts/qwen3_tts_tables.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::qwen3_tts {

using core_frame::BindWords;
using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "qwen3_tts";
// Upper limits for widths (65536) and for ids and counts (16777216) taken from the file's
// metadata, which later set tensor and cache sizes.
constexpr double kMaxDim = 1 << 16;
constexpr double kMaxId = 1 << 24;
}  // namespace

// Texts that build_vocab forces onto these ids whatever the file says. It indexes the token list
// by id after growing it to kMinVocab, so an id added here must be below kMinVocab.
const FixedToken kFixedTokens[20] = {
    {151643, "<|endoftext|>"},   {151644, "<|im_start|>"},        {151645, "<|im_end|>"},
    {151646, "<|object_ref_start|>"}, {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},
    {151649, "<|box_end|>"},     {151650, "<|quad_start|>"},      {151651, "<|quad_end|>"},
    {151652, "<|vision_start|>"}, {151653, "<|vision_end|>"},     {151654, "<|vision_pad|>"},
    {151655, "<|image_pad|>"},   {151656, "<|video_pad|>"},       {151669, "<|audio_start|>"},
    {151670, "<|audio_end|>"},   {151671, "<|tts_pad|>"},         {151672, "<|tts_bos|>"},
    {151673, "<|tts_eos|>"},     {151676, "<|audio_pad|>"},
};

// Ties metadata keys to the members of Hparams they fill, with the accepted range where one is
// given. The lower bound of 1 on the KV head counts matters, since the loader divides by them.
// Zero is allowed for the code predictor's layers and code groups, and later code handles both as
// "none". The table is built on the first call and shared afterwards.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"qwen3tts.talker.n_layers", &Hparams::n_layers, range(1, 1024)},
      {"qwen3tts.talker.d_model", &Hparams::d_model, range(1, kMaxDim)},
      {"qwen3tts.talker.n_heads", &Hparams::n_heads, range(1, 1024)},
      {"qwen3tts.talker.n_kv_heads", &Hparams::n_kv_heads, range(1, 1024)},
      {"qwen3tts.talker.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"qwen3tts.talker.ff_dim", &Hparams::ff_dim, range(1, 1 << 20)},
      {"qwen3tts.talker.vocab_size", &Hparams::vocab, range(1, kMaxId)},
      {"qwen3tts.talker.text_vocab_size", &Hparams::text_vocab, range(1, kMaxId)},
      {"qwen3tts.talker.text_hidden_size", &Hparams::text_hidden, range(1, kMaxDim)},
      {"qwen3tts.talker.n_code_groups", &Hparams::n_code_groups, range(1, 256)},
      {"qwen3tts.talker.max_pos", &Hparams::max_pos, range(1, kMaxId)},
      {"qwen3tts.talker.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"qwen3tts.talker.rms_norm_eps", &Hparams::rms_eps, range(1e-12, 1.0)},
      {"qwen3tts.talker.rope_interleaved", &Hparams::rope_interleaved},
      {"qwen3tts.code_pred.n_layers", &Hparams::cp_layers, range(0, 1024)},
      {"qwen3tts.code_pred.d_model", &Hparams::cp_d_model, range(1, kMaxDim)},
      {"qwen3tts.code_pred.n_heads", &Hparams::cp_heads, range(1, 1024)},
      {"qwen3tts.code_pred.n_kv_heads", &Hparams::cp_kv_heads, range(1, 1024)},
      {"qwen3tts.code_pred.n_code_groups", &Hparams::cp_code_groups, range(0, 256)},
      {"qwen3tts.code_pred.vocab_size", &Hparams::cp_vocab, range(1, kMaxId)},
      {"qwen3tts.code_pred.max_length", &Hparams::cp_max_length, range(0, kMaxId)},
      {"qwen3tts.speaker.enc_dim", &Hparams::spk_enc_dim, range(1, kMaxDim)},
      {"qwen3tts.speaker.sample_rate", &Hparams::spk_sample_rate, range(1000, 384000)},
      {"qwen3tts.tts_bos_token_id", &Hparams::tts_bos, range(0, kMaxId)},
      {"qwen3tts.tts_eos_token_id", &Hparams::tts_eos, range(0, kMaxId)},
      {"qwen3tts.tts_pad_token_id", &Hparams::tts_pad, range(0, kMaxId)},
      {"qwen3tts.im_start_token_id", &Hparams::im_start, range(0, kMaxId)},
      {"qwen3tts.im_end_token_id", &Hparams::im_end, range(0, kMaxId)},
      {"qwen3tts.assistant_token_id", &Hparams::assistant, range(0, kMaxId)},
      {"qwen3tts.talker.codec_bos_id", &Hparams::codec_bos, range(0, kMaxId)},
      {"qwen3tts.talker.codec_eos_token_id", &Hparams::codec_eos, range(0, kMaxId)},
      {"qwen3tts.talker.codec_pad_id", &Hparams::codec_pad, range(0, kMaxId)},
      {"qwen3tts.talker.codec_think_id", &Hparams::codec_think, range(0, kMaxId)},
      {"qwen3tts.talker.codec_nothink_id", &Hparams::codec_nothink, range(0, kMaxId)},
      {"qwen3tts.talker.codec_think_bos_id", &Hparams::codec_think_bos, range(0, kMaxId)},
      {"qwen3tts.talker.codec_think_eos_id", &Hparams::codec_think_eos, range(0, kMaxId)},
      {"qwen3tts.tts_model_type", &Hparams::model_type},
      {"qwen3tts.spk_names", &Hparams::spk_names, range(0, kMaxId)},
      {"qwen3tts.codec_language_names", &Hparams::language_names, range(0, kMaxId)},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, kMaxId)},
      {"tokenizer.ggml.merges", &Hparams::merges, range(0, kMaxId)},
  };
  return rows;
}

// Names of the talker's tensors outside its layers, bound to members of Talker. Biases and the
// output norm are marked kVec because they are vectors, not matrices.
const std::vector<TensorRow<Talker>>& talker_table() {
  static const std::vector<TensorRow<Talker>> rows = {
      {"talker.token_embd.weight", &Talker::token_embd},
      {"talker.token_embd_text.weight", &Talker::text_embd},
      {"talker.text_proj.fc1.weight", &Talker::fc1_w},
      {"talker.text_proj.fc1.bias", &Talker::fc1_b, kReported, 0, kVec},
      {"talker.text_proj.fc2.weight", &Talker::fc2_w, kReported},
      {"talker.text_proj.fc2.bias", &Talker::fc2_b, kReported, 0, kVec},
      {"talker.output_norm.weight", &Talker::output_norm, kFatal, 0, kVec},
      {"talker.output.weight", &Talker::output},
  };
  return rows;
}

namespace {
// Makes the rows for one transformer block, shared by the talker and the code predictor because
// their blocks use the same tensor names. The two kinds let a caller treat a missing query or gate
// weight differently from the rest.
std::vector<TensorRow<Layer>> layer_rows(const char* prefix, TensorKind q_gate, TensorKind rest) {
  struct R {
    const char* n;
    ggml_tensor* Layer::*m;
    // Set for attn_q and ffn_gate, which take the q_gate kind; the other rows take rest.
    bool key;
    // Set for the norm weights, which are multiplied in element by element and so are vectors.
    bool elementwise;
  };
  static const R names[] = {
      {"attn_norm.weight", &Layer::attn_norm, false, true}, {"attn_q.weight", &Layer::q, true, false},
      {"attn_k.weight", &Layer::k, false, false},           {"attn_v.weight", &Layer::v, false, false},
      {"attn_output.weight", &Layer::out, false, false},    {"attn_q_norm.weight", &Layer::q_norm, false, true},
      {"attn_k_norm.weight", &Layer::k_norm, false, true},  {"ffn_norm.weight", &Layer::ffn_norm, false, true},
      {"ffn_gate.weight", &Layer::gate, true, false},       {"ffn_up.weight", &Layer::up, false, false},
      {"ffn_down.weight", &Layer::down, false, false},
  };
  std::vector<TensorRow<Layer>> rows;
  for (const R& r : names) {
    // The "%u" stays in the name as the place of the layer number: the prefix "talker.blk." gives
    // "talker.blk.%u.attn_q.weight".
    rows.push_back({core_frame::kept_name(std::string(prefix) + "%u." + r.n), r.m, r.key ? q_gate : rest, 0,
                    r.elementwise ? kVec : kMat});
  }
  return rows;
}
}  // namespace

const std::vector<TensorRow<Layer>>& layer_table() {
  static const std::vector<TensorRow<Layer>> rows =
      layer_rows("talker.blk.", kFatal, kReported);
  return rows;
}

// Everything is optional at this point, so binding accepts a file without a code predictor. What
// the step graph needs is enforced later by code_pred_complete.
const std::vector<TensorRow<Layer>>& code_pred_layer_table() {
  static const std::vector<TensorRow<Layer>> rows =
      layer_rows("code_pred.blk.", kOpt, kOpt);
  return rows;
}

// The small_to_mtp pair is an optional projection in front of the first layer. Without its weight
// the step graph takes inputs that already have the predictor's width.
const std::vector<TensorRow<CodePredGlobals>>& code_pred_table() {
  static const std::vector<TensorRow<CodePredGlobals>> rows = {
      {"code_pred.output_norm.weight", &CodePredGlobals::output_norm, kOpt, 0,
       kVec},
      {"code_pred.small_to_mtp.weight", &CodePredGlobals::mtp_w, kOpt},
      {"code_pred.small_to_mtp.bias", &CodePredGlobals::mtp_b, kOpt, 0, kVec},
  };
  return rows;
}

// Fills the integer lists of Hparams. A key that is absent leaves its list as it was and is no
// error, while a key of another type fails the load after a line naming it.
bool read_i32_arrays(const gguf_context* g, Hparams& hp, const char* tag) {
  const std::pair<const char*, std::vector<int32_t>*> arrays[] = {
      {"qwen3tts.talker.mrope_section", &hp.mrope_section},
      {"qwen3tts.spk_token_ids", &hp.spk_token_ids},
      {"qwen3tts.spk_dialect_token_ids", &hp.spk_dialect_token_ids},
      {"qwen3tts.codec_language_ids", &hp.language_ids},
  };
  for (const auto& [key, out] : arrays) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) continue;
    // The type has to be settled before the data is read, since the pointer below is cast to
    // int32_t without conversion.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32) {
      std::fprintf(stderr, "%s: key '%s' is not an array of int32\n", tag, key);
      return false;
    }
    const size_t n = gguf_get_arr_n(g, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
    out->assign(data, data + n);
  }
  return true;
}

// Builds the lookups from token text to id and from merge to rank, then forces the fixed tokens
// into both the list and the lookup so that the two agree.
void build_vocab(Hparams& hp, std::unordered_map<std::string, int32_t>& ids,
                 std::unordered_map<std::string, int32_t>& merges) {
  ids = core_frame::last_wins(hp.tokens);
  // Grown only after the lookup was built, so the empty strings added as padding do not enter it.
  if (hp.tokens.size() < kMinVocab) hp.tokens.resize(kMinVocab);
  for (const FixedToken& f : kFixedTokens) {
    std::string& at = hp.tokens[static_cast<size_t>(f.id)];
    auto it = ids.find(at);
    // The old text leaves the lookup only if it points at this id. If the same text also stands at
    // a later id, the lookup holds that one and must keep it.
    if (it != ids.end() && it->second == f.id) ids.erase(it);
    at = f.text;
    ids[at] = f.id;
  }
  merges = core_frame::last_wins(hp.merges);
}

// Copies a whole embedding table to host memory in its stored type, so that rows can be fetched
// without the backend. A null tensor returns false and leaves the cache untouched, which is how a
// stream without an embedding ends up with an empty cache.
bool cache_embedding(EmbeddingCache& cache, const ggml_tensor* t) {
  if (t == nullptr) return false;
  cache.type = t->type;
  cache.rows = static_cast<int32_t>(t->ne[1]);
  cache.width = static_cast<int32_t>(t->ne[0]);
  // The stride between rows, computed by ggml because quantized types pack values in blocks. For
  // F16 and a width of 1024 it is 2048 bytes.
  cache.row_bytes = ggml_row_size(t->type, t->ne[0]);
  cache.data.resize(cache.row_bytes * static_cast<size_t>(cache.rows));
  // The smaller size bounds the read, so neither the host buffer nor the tensor is overrun.
  const size_t n = std::min(cache.data.size(), ggml_nbytes(t));
  ggml_backend_tensor_get(t, cache.data.data(), 0, n);
  return true;
}

// Copies src into dst across backends by way of host memory. Equal types are copied as raw bytes;
// otherwise each row is decoded to F32 and encoded in the target type. It returns false on
// differing sizes or a missing converter, and dst is written only in the last step, so a failure
// leaves it unchanged.
bool copy_tensor_convert(ggml_tensor* dst, const ggml_tensor* src) {
  std::vector<uint8_t> raw(ggml_nbytes(src));
  ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
  if (dst->type == src->type) {
    if (ggml_nbytes(dst) != raw.size()) return false;
    ggml_backend_tensor_set(dst, raw.data(), 0, raw.size());
    return true;
  }
  const int64_t width = src->ne[0];
  if (width <= 0) return false;
  // All dimensions above the first are flattened into rows: extents 1024 x 3072 give 3072 rows of
  // 1024 values.
  const int64_t rows = ggml_nelements(src) / width;
  const size_t src_row = ggml_row_size(src->type, width);
  const size_t dst_row = ggml_row_size(dst->type, width);
  // The byte count must be exactly rows times row size, because the loop walks the raw bytes with
  // that stride. Equal element counts ensure that the result fits dst.
  if (raw.size() != src_row * static_cast<size_t>(rows) || ggml_nelements(dst) != ggml_nelements(src)) return false;
  const auto* from = ggml_get_type_traits(src->type);
  const auto* to_cpu = ggml_get_type_traits_cpu(dst->type);
  const auto* to = ggml_get_type_traits(dst->type);
  if (src->type != GGML_TYPE_F32 && from->to_float == nullptr) return false;
  // The CPU backend's encoder is preferred, with ggml's reference encoder used where it has none.
  auto from_float = to_cpu->from_float != nullptr ? to_cpu->from_float : to->from_float_ref;
  // F32 needs no converter on either side, as the loop copies such rows directly.
  if (dst->type != GGML_TYPE_F32 && from_float == nullptr) return false;
  std::vector<float> row(static_cast<size_t>(width));
  std::vector<uint8_t> out(dst_row * static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* s = raw.data() + static_cast<size_t>(r) * src_row;
    if (src->type == GGML_TYPE_F32) {
      std::memcpy(row.data(), s, src_row);
    } else {
      from->to_float(s, row.data(), width);
    }
    uint8_t* d = out.data() + static_cast<size_t>(r) * dst_row;
    if (dst->type == GGML_TYPE_F32) {
      std::memcpy(d, row.data(), dst_row);
    } else {
      from_float(row.data(), d, width);
    }
  }
  if (ggml_nbytes(dst) != out.size()) return false;
  ggml_backend_tensor_set(dst, out.data(), 0, out.size());
  return true;
}

namespace {

bool begins(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The talker's and the speaker encoder's line for a tensor the file lacks.
void say_required_missing(const char* tag, const std::string& name) {
  std::fprintf(stderr, "%s: required tensor missing: %s\n", tag, name.c_str());
}

// The Vulkan rule: a Vulkan main backend becomes the CPU backend when
// VULKAN_CPU is on (first character not '0') or VULKAN_NATIVE begins with '0'.
bool vulkan_policy(const char* name) {
  // Other backends are turned down before the variables are read, so neither variable affects
  // them.
  if (std::strstr(name, "Vulkan") == nullptr) return false;
  const char* cpu = orvikasr_env::value("ORVIKASR_QWEN3_TTS_VULKAN_CPU");
  const char* native = orvikasr_env::value("ORVIKASR_QWEN3_TTS_VULKAN_NATIVE");
  const bool to_cpu = orvikasr_env::truth(cpu, orvikasr_env::Rule::kFirstCharNotZero) ||
                      (native != nullptr && native[0] == '0');
  if (to_cpu) std::fprintf(stderr, "qwen3_tts: ORVIKASR_QWEN3_TTS_VULKAN_CPU=1 - running the talker on CPU\n");
  return to_cpu;
}

// Expected extents of a bound tensor; false after a line naming it.
bool shape_is(const ggml_tensor* t, const char* what, std::initializer_list<int64_t> ne) {
  // A null tensor is an error here, so callers test optional tensors for null before they ask for
  // the shape.
  if (t == nullptr) {
    std::fprintf(stderr, "qwen3_tts: code predictor tensor '%s' is missing\n", what);
    return false;
  }
  int i = 0;
  for (int64_t want : ne) {
    if (t->ne[i] != want) {
      std::fprintf(stderr, "qwen3_tts: code predictor tensor '%s' has extent %" PRId64 " in dimension %d, expected %" PRId64 "\n",
                   t->name, t->ne[i], i, want);
      return false;
    }
    ++i;
  }
  // Dimensions beyond the expected ones must be 1: with {1024, 2048} expected, a tensor of 1024 x
  // 2048 x 2 is refused.
  for (; i < GGML_MAX_DIMS; ++i) {
    if (t->ne[i] != 1) {
      std::fprintf(stderr, "qwen3_tts: code predictor tensor '%s' has too many dimensions\n", t->name);
      return false;
    }
  }
  return true;
}

}  // namespace

// Checks the tensors that build_code_pred_graph reads, because binding let them be absent and the
// graph uses most of them without a null test. Only the projection and the query and key norms may
// be missing. If there are streams, the caller must have made sure that the first one has a head,
// since its extent is read below.
bool code_pred_complete(const qwen3_tts_context& c) {
  const Hparams& hp = c.hp;
  const int64_t d = hp.cp_d_model, hd = hp.head_dim;
  // The step graph divides these counts to get the heads per KV head: 16 over 8 gives 2, while 16
  // over 6 has no whole result.
  if (hp.cp_heads % hp.cp_kv_heads != 0) {
    std::fprintf(stderr, "qwen3_tts: code predictor heads %u are not a multiple of its KV heads %u\n", hp.cp_heads,
                 hp.cp_kv_heads);
    return false;
  }
  if (!shape_is(c.cp.output_norm, "code_pred.output_norm.weight", {d})) return false;
  // The head's second extent is compared with itself, so any number of codes is accepted; what is
  // tested is the input width and the number of dimensions.
  if (c.cp_streams.empty() || !shape_is(c.cp_streams[0].head, "code_pred.output.0.weight", {d, c.cp_streams[0].head->ne[1]}))
    return false;
  if (c.cp.mtp_w != nullptr) {
    // The projection's input width is free, as the graph sizes its input from it. Only the output
    // has to match the predictor.
    if (!shape_is(c.cp.mtp_w, "code_pred.small_to_mtp.weight", {c.cp.mtp_w->ne[0], d})) return false;
    if (c.cp.mtp_b != nullptr && !shape_is(c.cp.mtp_b, "code_pred.small_to_mtp.bias", {d})) return false;
  }
  for (uint32_t il = 0; il < hp.cp_layers; ++il) {
    const Layer& l = c.cp_layers[il];
    const std::string p = "code_pred.blk." + std::to_string(il) + ".";
    // The feed-forward width comes from the gate weight, not from the metadata; up must agree with
    // it and down must be its reverse. A missing gate gives 0 here and is reported by its own
    // check.
    const int64_t f = l.gate != nullptr ? l.gate->ne[1] : 0;
    // ggml lists a matrix's input width first. With a head size of 128, 16 heads and 8 KV heads, q
    // maps d to 2048 and k and v map d to 1024. The chain stops at the first mismatch, so one line
    // is printed.
    const bool ok = shape_is(l.attn_norm, (p + "attn_norm.weight").c_str(), {d}) &&
                    shape_is(l.q, (p + "attn_q.weight").c_str(), {d, hd * hp.cp_heads}) &&
                    shape_is(l.k, (p + "attn_k.weight").c_str(), {d, hd * hp.cp_kv_heads}) &&
                    shape_is(l.v, (p + "attn_v.weight").c_str(), {d, hd * hp.cp_kv_heads}) &&
                    shape_is(l.out, (p + "attn_output.weight").c_str(), {hd * hp.cp_heads, d}) &&
                    (l.q_norm == nullptr || shape_is(l.q_norm, l.q_norm->name, {hd})) &&
                    (l.k_norm == nullptr || shape_is(l.k_norm, l.k_norm->name, {hd})) &&
                    shape_is(l.ffn_norm, (p + "ffn_norm.weight").c_str(), {d}) &&
                    shape_is(l.gate, (p + "ffn_gate.weight").c_str(), {d, f}) &&
                    shape_is(l.up, (p + "ffn_up.weight").c_str(), {d, f}) &&
                    shape_is(l.down, (p + "ffn_down.weight").c_str(), {f, d});
    if (!ok) return false;
  }
  return true;
}

namespace {

// Fused QKV of the talker, only when every layer agrees with layer 0.
void fuse_qkv(qwen3_tts_context& c) {
  // Fusing is an optimization: with the flag off, or when it cannot be done, the loader goes on
  // with separate projections.
  if (!orvikasr_env::flag("ORVIKASR_QWEN3_TTS_FUSED_QKV", orvikasr_env::Rule::kStandard)) return;
  if (c.layers.empty() || !core_llm::fuse_qkv(c.layers, c.frame.main, c.fused.ctx, c.fused.buf)) return;
  // Recorded only after success, so a count of 0 means that the layers are not fused.
  c.n_fused = c.layers.size();
  if (c.params.verbosity >= 1) {
    const Layer& l0 = c.layers[0];
    std::fprintf(stderr, "qwen3_tts: fused QKV for %zu talker layers (%d+%d+%d→%d, type=%s)\n", c.layers.size(),
                 static_cast<int>(l0.q->ne[1]), static_cast<int>(l0.k->ne[1]), static_cast<int>(l0.k->ne[1]),
                 static_cast<int>(l0.qkv->ne[1]), ggml_type_name(l0.q->type));
  }
}

// Collects the addresses of the context's tensor pointers, not the pointers, so that pin_to_cpu
// can replace them in place. The stream and layer vectors must not be resized while the list is in
// use. Null entries are left out. The small_to_mtp pair is not listed, because load_qwen3 does not
// fuse it when the predictor is pinned.
std::vector<ggml_tensor**> pinned_slots(qwen3_tts_context& c) {
  std::vector<ggml_tensor**> out;
  auto add = [&](ggml_tensor*& t) {
    if (t != nullptr) out.push_back(&t);
  };
  add(c.cp.output_norm);
  for (CodePredStream& s : c.cp_streams) add(s.head);
  for (Layer& l : c.cp_layers) {
    for (ggml_tensor** t :
         {&l.attn_norm, &l.q, &l.k, &l.v, &l.out, &l.q_norm, &l.k_norm, &l.ffn_norm, &l.gate, &l.up, &l.down}) {
      add(*t);
    }
  }
  return out;
}

// The CPU copy of the code predictor; false after its line.
bool pin_to_cpu(qwen3_tts_context& c, const char* mode) {
  // Pinning makes sense only if the main backend is not already the CPU, and it needs the CPU
  // scheduler, which load_qwen3 has to create beforehand.
  if (c.frame.main == c.frame.cpu.get() || !c.cpu_sched) return false;
  const bool f32 = std::strcmp(mode, "cpu-f32") == 0;
  const bool f16 = std::strcmp(mode, "cpu-f16") == 0;
  // "cpu-f32" and "cpu-f16" convert the tensors on the way; any other mode that reaches this point
  // keeps the stored types.
  auto target = [&](const ggml_tensor* t) { return f32 ? GGML_TYPE_F32 : f16 ? GGML_TYPE_F16 : t->type; };
  std::vector<ggml_tensor**> slots = pinned_slots(c);
  size_t bytes = 0;
  auto size_of = [&](const ggml_tensor* t) {
    return ggml_row_size(target(t), t->ne[0]) * static_cast<size_t>(ggml_nrows(t));
  };
  // Sizes are counted in the target type: an F16 matrix of 1024 x 1024 takes 2 MiB as stored and 4
  // MiB as F32.
  for (ggml_tensor** s : slots) bytes += size_of(*s);
  bytes += size_of(c.talker.token_embd);
  // The context holds tensor headers only, one per slot and one for the token embedding; the data
  // goes into the CPU buffer below.
  ggml_init_params ip{ggml_tensor_overhead() * (slots.size() + 1) + 1024, nullptr, true};
  c.pin.ctx.reset(ggml_init(ip));
  c.pin.buf.reset(ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(c.frame.cpu.get()), bytes + 512));
  if (!c.pin.ctx || !c.pin.buf) {
    std::fprintf(stderr, "qwen3_tts: copy_cp_to_cpu: alloc failed (%zu MB)\n", bytes >> 20);
    return false;
  }
  ggml_tallocr alloc = ggml_tallocr_new(c.pin.buf.get());
  // Creates one tensor in the pinned buffer and fills it. It returns null after a line of its own,
  // which the callers turn into a failed pin.
  auto copy_one = [&](const ggml_tensor* src, const char* name) -> ggml_tensor* {
    ggml_tensor* t = ggml_new_tensor(c.pin.ctx.get(), target(src), GGML_MAX_DIMS, src->ne);
    if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "qwen3_tts: copy_cp_to_cpu: alloc failed for tensor %s\n", name);
      return nullptr;
    }
    if (!copy_tensor_convert(t, src)) {
      std::fprintf(stderr, "qwen3_tts: copy_cp_to_cpu: copy failed for tensor %s (%s -> %s)\n", name,
                   ggml_type_name(src->type), ggml_type_name(t->type));
      return nullptr;
    }
    return t;
  };
  for (ggml_tensor** s : slots) {
    ggml_tensor* t = copy_one(*s, (*s)->name[0] != '\0' ? (*s)->name : "(unnamed)");
    if (t == nullptr) return false;
    *s = t;
  }
  // The token embedding gets a separate pointer instead of a replaced slot, because the talker
  // goes on using its own tensor on the main backend.
  c.pinned_token_embd = copy_one(c.talker.token_embd, "talker.token_embd_w");
  if (c.pinned_token_embd == nullptr) return false;
  // Set last, once all copies exist. Later steps read it to place the KV cache, pick the
  // scheduler, leave the projection unfused and skip the head slot.
  c.cp_pinned = true;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_tts: code_pred CPU-pinned (%zu tensors, %zu MB, copy=%s)\n", slots.size() + 1,
                 bytes >> 20, f16 ? "f16" : f32 ? "f32" : "native");
  }
  return true;
}

// F32 copies of the F16 FFN down projections; false only when their buffer
// cannot be made.
bool promote_down(qwen3_tts_context& c) {
  std::vector<Layer*> todo;
  // Only F16 weights are promoted; layers whose down projection has another type keep it.
  for (Layer& l : c.cp_layers) {
    if (l.down != nullptr && l.down->type == GGML_TYPE_F16) todo.push_back(&l);
  }
  if (todo.empty()) return true;
  ggml_init_params ip{ggml_tensor_overhead() * (todo.size() + 1) + 256, nullptr, true};
  c.f32_down.ctx.reset(ggml_init(ip));
  if (!c.f32_down.ctx) {
    std::fprintf(stderr, "qwen3_tts: code_pred F32 down-weight allocation failed\n");
    return false;
  }
  std::vector<ggml_tensor*> made;
  // All headers are created first so that one call can then allocate a single buffer for the lot.
  for (Layer* l : todo) {
    ggml_tensor* t = ggml_new_tensor(c.f32_down.ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, l->down->ne);
    ggml_format_name(t, "%s.f32", l->down->name);
    made.push_back(t);
  }
  c.f32_down.buf.reset(ggml_backend_alloc_ctx_tensors(c.f32_down.ctx.get(), c.frame.main));
  if (!c.f32_down.buf) {
    std::fprintf(stderr, "qwen3_tts: code_pred F32 down-weight allocation failed\n");
    return false;
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    if (!copy_tensor_convert(made[i], todo[i]->down)) {
      std::fprintf(stderr, "qwen3_tts: code_pred F32 down-weight allocation failed\n");
      return false;
    }
    // A layer is switched to its copy only after the data has arrived.
    todo[i]->down = made[i];
  }
  c.n_f32_down = todo.size();
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_tts: code_pred (%s): promoted %zu F16 FFN down weights to F32 (%zu MB)\n",
                 ggml_backend_name(c.frame.main), todo.size(), ggml_backend_buffer_get_size(c.f32_down.buf.get()) >> 20);
  }
  return true;
}

// Code-predictor placement: the CPU pin, or F32 down projections, or neither.
bool place_code_pred(qwen3_tts_context& c) {
  // An explicit CPU mode comes first, then the automatic ROCm rule, then the promotion of the down
  // projections. A pin that fails is not fatal: a line is printed and loading goes on. Only a
  // failed promotion makes the result false.
  const char* mode = orvikasr_env::value("ORVIKASR_QWEN3_TTS_CP_BACKEND");
  const char* main_name = ggml_backend_name(c.frame.main);
  const ggml_tensor* q0 = c.cp_layers.empty() ? nullptr : c.cp_layers[0].q;
  const bool f16_q0 = q0 != nullptr && q0->type == GGML_TYPE_F16;
  bool pin = mode != nullptr && begins(mode, "cpu");
  // The automatic route applies to one model shape alone: 5 layers, width 1024 and F16 weights.
  // The variable counts as soon as it is set, so a value of "0" turns the route off as well.
  const bool rocm = begins(main_name, "ROCm") && orvikasr_env::value("ORVIKASR_QWEN3_TTS_HIP_CP_NATIVE") == nullptr &&
                    c.hp.cp_layers == 5 && c.hp.cp_d_model == 1024 && !c.cp_streams.empty() &&
                    c.cp_streams[0].head != nullptr && f16_q0;
  // A mode chosen by the user keeps its own target type; only the automatic route picks F32.
  if (rocm && !pin) {
    pin = true;
    mode = "cpu-f32";
  }
  if (pin) {
    if (!pin_to_cpu(c, mode)) {
      std::fprintf(stderr, "qwen3_tts: code_pred CPU pin requested but copy failed; using main backend\n");
    } else if (rocm && c.params.verbosity >= 1) {
      std::fprintf(stderr,
                   "qwen3_tts: ROCm 0.6B-F16 code predictor routed to CPU (#337 conservative default; set "
                   "ORVIKASR_QWEN3_TTS_HIP_CP_NATIVE=1 to use native F32 down projections)\n");
    }
    // Reached after a failed pin too, so the F32 promotion below is not tried in that case.
    return true;
  }
  const char* down = orvikasr_env::value("ORVIKASR_QWEN3_TTS_CP_F32_DOWN");
  // Unset reads as -1 and leaves the choice to the backend's name, 0 forbids the promotion, and a
  // positive number forces it on any backend.
  const int64_t forced = down != nullptr ? orvikasr_env::leading_int(down) : -1;
  const bool gpu_name = begins(main_name, "CUDA") || begins(main_name, "ROCm") || begins(main_name, "Vulkan") ||
                        begins(main_name, "SYCL");
  // The first layer's query weight stands for the whole predictor's type; promote_down then looks
  // at the layers one by one.
  if (f16_q0 && forced != 0 && (forced > 0 || gpu_name)) return promote_down(c);
  return true;
}

// Allocates a tensor on the main backend with the type and shape of the first stream's head. A
// fixed-shape step with one token multiplies by this slot instead of the head it was given, so
// whoever runs such a graph must first put the wanted head's weights into it. Failure is silent:
// without a slot the graph uses the given head.
void make_head_slot(qwen3_tts_context& c) {
  if (c.cp_streams.empty() || c.cp_streams[0].head == nullptr || c.cp_pinned) return;
  const ggml_tensor* h = c.cp_streams[0].head;
  ggml_init_params ip{ggml_tensor_overhead(), nullptr, true};
  c.head.ctx.reset(ggml_init(ip));
  if (!c.head.ctx) return;
  ggml_tensor* t = ggml_new_tensor_2d(c.head.ctx.get(), h->type, h->ne[0], h->ne[1]);
  c.head.buf.reset(ggml_backend_alloc_ctx_tensors(c.head.ctx.get(), c.frame.main));
  if (!c.head.buf) {
    // The context goes with the failed buffer, so that no tensor without memory is left, and
    // head_slot is not set.
    c.head.ctx.reset();
    return;
  }
  c.head_slot = t;
}

// A zeroed F16 cache on `where`; false when it cannot be made.
bool alloc_cp_kv(qwen3_tts_context& c, ggml_backend_t where) {
  // Both early returns count as success: the cache is made once, and a model without
  // code-predictor layers needs none.
  if (c.cp_kv.k != nullptr) return true;
  if (c.hp.cp_layers == 0) return true;
  ggml_init_params ip{4 * ggml_tensor_overhead() + 1024, nullptr, true};
  c.cp_kv.ctx.reset(ggml_init(ip));
  if (!c.cp_kv.ctx) return false;
  // The keys and the values get one tensor each, with extents head size, positions, KV heads and
  // layers.
  for (int i = 0; i < 2; ++i) {
    ggml_tensor* t = ggml_new_tensor_4d(c.cp_kv.ctx.get(), GGML_TYPE_F16, c.hp.head_dim, kCodePredCtx,
                                        c.hp.cp_kv_heads, c.hp.cp_layers);
    ggml_set_name(t, i == 0 ? "cp_kv_k" : "cp_kv_v");
    (i == 0 ? c.cp_kv.k : c.cp_kv.v) = t;
  }
  c.cp_kv.buf.reset(ggml_backend_alloc_ctx_tensors(c.cp_kv.ctx.get(), where));
  if (!c.cp_kv.buf) return false;
  ggml_backend_buffer_clear(c.cp_kv.buf.get(), 0);
  // build_code_pred_graph takes its fixed window from this value, so the cache must exist before
  // the first graph is built.
  c.cp_kv.max_ctx = kCodePredCtx;
  return true;
}

// Runs the whole load in a fixed order: metadata, vocabulary, backends and weights, binding,
// speaker encoder, host caches, schedulers, predictor placement, and last the caches and the
// reserved graph. Placement decides where the predictor's cache and graph go, so it has to come
// before both. A false return stops at the first step that fails.
bool load_qwen3(qwen3_tts_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.load = core_frame::LoadMode::kFit;
  setup.node_budget = 16384;
  setup.main_policy = vulkan_policy;
  {
    // The metadata is opened for this block only and released at its end, so bad keys are refused
    // before backends or weights take any memory.
    gguf_context_ptr meta = core_gguf::init_gguf(path, true, nullptr, "qwen3_tts");
    if (!meta) {
      std::fprintf(stderr, "qwen3_tts: failed to read GGUF '%s'\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag) || !read_i32_arrays(meta.get(), c.hp, kTag)) {
      return false;
    }
  }
  // Grouped attention shares one KV head among a whole number of heads, so 16 and 8 pass while 16
  // and 6 do not. The range in the key table rules out a zero divisor.
  if (c.hp.n_heads % c.hp.n_kv_heads != 0) {
    std::fprintf(stderr, "qwen3_tts: talker heads %u are not a multiple of its KV heads %u\n", c.hp.n_heads,
                 c.hp.n_kv_heads);
    return false;
  }
  build_vocab(c.hp, c.token_ids, c.merge_ranks);
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  if (!c.frame.load(setup, path)) return false;
  const auto& map = c.frame.weights.tensors;
  BindWords words{"talker weights incomplete", nullptr};
  // Gives the talker's missing tensors the same line that the speaker encoder uses; the code
  // predictor is bound without it.
  words.missing_line = say_required_missing;
  if (!core_frame::bind_globals(map, talker_table(), c.talker, kTag, words).ok ||
      !core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag, words).ok) {
    return false;
  }
  // The code predictor as the file has it; the step graph checks it below.
  if (!core_frame::bind_globals(map, code_pred_table(), c.cp, kTag).ok ||
      !core_frame::bind_layers(map, code_pred_layer_table(), c.hp.cp_layers, c.cp_layers, kTag).ok) {
    return false;
  }
  // The talker's cache is as wide as the key projections that fill it.
  const uint64_t data = core_frame::tensor_data_bytes(map);
  // Compares the cache that the metadata asks for with what the weights in the file bear out,
  // before anything is allocated. The factor 2 stands for the keys and the values. The cache
  // itself is made at the end of the load.
  if (!core_kv_cache::projections_justify(
          kTag, "the talker's cache", c.hp.head_dim, c.hp.n_kv_heads, c.hp.d_model,
          core_kv_cache::key_projections(c.layers, &Layer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F32, c.hp.head_dim, kTalkerCtx, c.hp.n_kv_heads, c.hp.n_layers), data)) {
    return false;
  }
  // One stream fewer than code groups, so 16 groups give 15 streams. The test for zero keeps the
  // unsigned subtraction from wrapping round to a huge count.
  const uint32_t n_streams = c.hp.cp_code_groups > 0 ? c.hp.cp_code_groups - 1 : 0;
  c.cp_streams.assign(n_streams, CodePredStream{});
  for (uint32_t u = 0; u < n_streams; ++u) {
    // Either tensor may be absent and then stays null; the users of a stream test for that.
    c.cp_streams[u].embd = core_gguf::try_get(map, ("code_pred.token_embd." + std::to_string(u) + ".weight").c_str());
    c.cp_streams[u].head = core_gguf::try_get(map, ("code_pred.output." + std::to_string(u) + ".weight").c_str());
  }
  // The speaker encoder is looked for only in models of other types. Gaps in it do not fail the
  // load: they are reported and speaker_loaded may stay false.
  if (c.hp.model_type != "custom_voice" && c.hp.model_type != "voice_design") {
    // Records a tensor under its full name, or reports it as missing.
    auto need = [&](const std::string& name) {
      ggml_tensor* t = core_gguf::try_get(map, name.c_str());
      if (t == nullptr) say_required_missing(kTag, name);
      else c.speaker[name] = t;
      return t != nullptr;
    };
    // The weight alone decides the result; a missing bias is reported and nothing more.
    auto pair = [&](const std::string& p) {
      const bool w = need(p + ".weight");
      need(p + ".bias");
      return w;
    };
    // Without the first convolution the rest is not looked up, so a file that has no encoder
    // yields two lines at most.
    if (pair("speaker.blocks.0.conv")) {
      bool go = true;
      for (int b = 1; b <= 3 && go; ++b) {
        const std::string s = "speaker.blocks." + std::to_string(b) + ".";
        for (const char* n : {"tdnn1.conv", "tdnn2.conv", "se_block.conv1", "se_block.conv2"}) pair(s + n);
        // A missing sub-block weight ends the encoder there, its bias unread.
        for (int k = 0; k < 7 && go; ++k) {
          const std::string sub = s + "res2net_block.blocks." + std::to_string(k) + ".conv";
          go = need(sub + ".weight");
          if (go) need(sub + ".bias");
        }
      }
      if (go) {
        const bool mfa = pair("speaker.mfa.conv");
        const bool tdnn = pair("speaker.asp.tdnn.conv");
        pair("speaker.asp.conv");
        const bool fc = pair("speaker.fc");
        if (mfa && tdnn && fc) {
          c.speaker_loaded = true;
          // Room for the headers of a graph of kGraphNodes nodes, set aside once so that later
          // speaker graphs have their memory ready.
          c.speaker_meta.assign(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), 0);
          if (c.params.verbosity >= 1) {
            std::fprintf(stderr, "qwen3_tts: speaker encoder loaded (ECAPA-TDNN 128→%u)\n", c.hp.spk_enc_dim);
          }
        }
      }
    }
  }
  // The host copies are taken from the tensors as loaded. Pinning does not copy the streams'
  // embeddings, so these caches hold them on the host in either placement.
  cache_embedding(c.talker_embd_cache, c.talker.token_embd);
  c.cp_embd_cache.assign(n_streams, EmbeddingCache{});
  for (uint32_t u = 0; u < n_streams; ++u) cache_embedding(c.cp_embd_cache[u], c.cp_streams[u].embd);
  fuse_qkv(c);
  if (!c.frame.make_scheduler(setup)) return false;
  // On a CPU main backend the frame's scheduler is enough. The CPU scheduler then stays empty, and
  // pin_to_cpu declines for the same reason.
  if (c.frame.main != c.frame.cpu.get()) {
    ggml_backend_t one = c.frame.cpu.get();
    c.cpu_sched.reset(orvikasr::core_sched::new_sched(&one, nullptr, 1, kGraphNodes, kTag));
    if (!c.cpu_sched) return false;
  }
  if (!place_code_pred(c)) return false;
  // Must follow the placement, since a pinned predictor rules fusion out. When set, the step graph
  // expects inputs of the projection's input width instead of the predictor's own.
  c.mtp_fused = c.cp.mtp_w != nullptr && !c.cp_pinned &&
                !orvikasr_env::flag("ORVIKASR_QWEN3_TTS_CP_MTP_NOFUSE", orvikasr_env::Rule::kStandard);
  if (c.mtp_fused && c.params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_tts: small_to_mtp fused into code_pred graph (no per-step projection dispatch)\n");
  }
  // So is the code predictor's (a head count that does not divide is named
  // by the completeness check below).
  if (c.hp.cp_layers > 0 && c.hp.cp_heads % c.hp.cp_kv_heads == 0 &&
      !core_kv_cache::projections_justify(
          kTag, "the code predictor's cache", c.hp.head_dim, c.hp.cp_kv_heads, c.hp.cp_d_model,
          core_kv_cache::key_projections(c.cp_layers, &Layer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F16, c.hp.head_dim, kCodePredCtx, c.hp.cp_kv_heads, c.hp.cp_layers),
          data)) {
    return false;
  }
  // The cache has to live on the same backend as the weights that work on it.
  if (!alloc_cp_kv(c, c.cp_pinned ? c.frame.cpu.get() : c.frame.main)) {
    std::fprintf(stderr, "qwen3_tts: cp_kv pre-alloc failed\n");
    return false;
  }
  // The scheduler on which the pinned or unpinned predictor will run, so that the reservation is
  // made in the right place.
  ggml_backend_sched_t rs = c.cp_pinned && c.cpu_sched ? c.cpu_sched.get() : c.frame.sched.get();
  if (!c.cp_reserved && !c.cp_streams.empty() && c.cp_streams[0].head != nullptr) {
    // The step graph reads every code-predictor tensor: refuse an incomplete one here.
    if (!code_pred_complete(c)) return false;
    // A graph with an empty past and two tokens, which includes the mask and the view of the last
    // row. The negative last argument lets the environment choose between fixed and growing shape.
    ggml_cgraph* gf = build_code_pred_graph(c, 0, 2, c.cp_streams[0].head, nullptr, -1);
    if (!ggml_backend_sched_reserve(rs, gf)) {
      std::fprintf(stderr, "qwen3_tts: code_pred reserve failed\nqwen3_tts: code_pred sched reserve failed\n");
      return false;
    }
    c.cp_reserved = true;
    // Clears the scheduler's assignments for the measured graph while its reserved buffers stay,
    // so that the next graph can be allocated.
    ggml_backend_sched_reset(rs);
  }
  // After the placement, because a pinned predictor gets no slot.
  make_head_slot(c);
  if (!core_kv_cache::init(c.kv, kTag, c.frame.main, c.frame.cpu.get(), static_cast<int>(c.hp.head_dim), kTalkerCtx,
                           static_cast<int>(c.hp.n_kv_heads), static_cast<int>(c.hp.n_layers))) {
    std::fprintf(stderr, "qwen3_tts: kv allocation failed\n");
    return false;
  }
  if (c.params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v);
    std::fprintf(stderr, "qwen3_tts: kv cache %d MiB (head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)\n",
                 static_cast<int>(bytes >> 20), static_cast<int>(c.hp.head_dim), kTalkerCtx,
                 static_cast<int>(c.hp.n_kv_heads), static_cast<int>(c.hp.n_layers));
    std::fprintf(stderr, "qwen3_tts: loaded %s  (talker %uL/%u  code_pred %uL  vocab %u)\n", path, c.hp.n_layers,
                 c.hp.d_model, c.hp.cp_layers, c.hp.vocab);
  }
  return true;
}

// RMS norm with an optional learned scale; a null weight leaves the plain norm.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* h = ggml_rms_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, h, w) : h;
}

}  // namespace

// Builds the predictor's graph for n_tokens inputs that follow n_past cached ones, and returns
// logits for the last input only. The caller fills the tensors named "inputs_embeds", "positions"
// and, when present, "causal_mask". With no context given, the graph lies in the frame's
// compute_meta and stays valid only until the next graph is built there.
ggml_cgraph* build_code_pred_graph(qwen3_tts_context& c, uint32_t n_past, uint32_t n_tokens, ggml_tensor* head,
                                   ggml_context* given, int fixed) {
  const Hparams& hp = c.hp;
  // A negative value leaves the choice to the environment, 0 asks for the growing shape and a
  // positive value for the fixed one.
  const bool fixed_shape =
      fixed < 0 ? orvikasr_env::truth(orvikasr_env::get("ORVIKASR_QWEN3_TTS_O15", nullptr), orvikasr_env::Rule::kStandard)
                : fixed > 0;
  const int32_t cap = c.cp_kv.max_ctx;
  // The number of cached positions the attention looks at. Growing, it is past plus new: 2 cached
  // and 1 new give 3. Fixed, it is the full capacity, so the extents are the same at each step;
  // without a cache it falls back to the sum.
  const int32_t lk = fixed_shape ? (cap > 0 ? cap : static_cast<int32_t>(n_past + n_tokens))
                                 : static_cast<int32_t>(n_past + n_tokens);
  ggml_context_ptr own;
  ggml_context* ctx = given;
  if (ctx == nullptr) {
    // The headers go into memory that the frame owns. The local context is released on return
    // without taking that memory along, so the graph outlives it.
    ggml_init_params ip{c.frame.compute_meta.size(), c.frame.compute_meta.data(), true};
    own.reset(ggml_init(ip));
    ctx = own.get();
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
  // The projection becomes part of the graph only if the loader chose to fuse it; otherwise the
  // inputs must already have the width cp_d_model.
  const bool project = c.mtp_fused && c.cp.mtp_w != nullptr;
  const int64_t width = project ? c.cp.mtp_w->ne[0] : hp.cp_d_model;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, n_tokens);
  ggml_set_name(x, "inputs_embeds");
  ggml_set_input(x);
  if (project) {
    x = ggml_mul_mat(ctx, c.cp.mtp_w, x);
    if (c.cp.mtp_b != nullptr) x = ggml_add(ctx, x, c.cp.mtp_b);
  }
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
  ggml_set_name(pos, "positions");
  ggml_set_input(pos);
  ggml_tensor* mask = nullptr;
  // One token in the growing shape may see everything cached, so it needs no mask. Two or more
  // must not look ahead, and the fixed shape has to hide positions not yet filled.
  if (fixed_shape || n_tokens >= 2) {
    mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, lk, n_tokens);
    ggml_set_name(mask, "causal_mask");
    ggml_set_input(mask);
  }
  core_attention::KvAttnParams ap;
  ap.n_heads = static_cast<int32_t>(hp.cp_heads);
  ap.n_kv_heads = static_cast<int32_t>(hp.cp_kv_heads);
  ap.head_dim = static_cast<int32_t>(hp.head_dim);
  // Whole by the check in code_pred_complete: 16 heads over 8 KV heads give 2.
  ap.n_kv_groups = ap.n_heads / ap.n_kv_heads;
  ap.n_ctx_orig = static_cast<int32_t>(hp.max_pos);
  ap.rope_theta = hp.rope_theta;
  ap.rope_beta_fast = 32.0f;
  ap.rope_beta_slow = 1.0f;
  // The usual scaling of attention scores; a head size of 128 gives about 0.088.
  ap.attn_scale = 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  ap.norm_eps = hp.rms_eps;
  ap.gqa_mode = 2;
  ap.rope_mode = 2;
  for (uint32_t il = 0; il < hp.cp_layers; ++il) {
    const Layer& l = c.cp_layers[il];
    ggml_tensor* h = rms(ctx, x, l.attn_norm, hp.rms_eps);
    // The graph is passed in because the attention also adds nodes that write this layer's keys
    // and values to the cache, from n_past on. The fixed window and the second use of the
    // positions apply only in the fixed shape.
    ggml_tensor* a = core_attention::kv_self_attn(
        ctx, gf, h, l.q, l.k, l.v, l.out, pos, mask, c.cp_kv.k, c.cp_kv.v, static_cast<int>(il),
        static_cast<int>(n_past), ap, nullptr, fixed_shape ? lk : 0, fixed_shape ? pos : nullptr, l.q_norm, l.k_norm);
    x = ggml_add(ctx, x, a);
    h = rms(ctx, x, l.ffn_norm, hp.rms_eps);
    // Gated feed-forward: the SiLU of the gate branch scales the up branch before down brings it
    // back to the model width.
    ggml_tensor* g = ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, h));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.down, ggml_mul(ctx, g, ggml_mul_mat(ctx, l.up, h))));
  }
  ggml_tensor* h = rms(ctx, x, c.cp.output_norm, hp.rms_eps);
  // Keeps the last row alone, as only its logits are wanted. With 2 tokens the view starts one row
  // in.
  if (n_tokens >= 2) h = ggml_view_2d(ctx, h, h->ne[0], 1, h->nb[1], h->nb[1] * (n_tokens - 1));
  ggml_tensor* w = head;
  // The head argument is ignored in this case, which lets one graph serve different heads as long
  // as the slot's contents are changed between runs.
  if (n_tokens == 1 && fixed_shape && c.head_slot != nullptr) w = c.head_slot;
  ggml_tensor* logits = ggml_mul_mat(ctx, w, h);
  ggml_set_name(logits, "logits");
  ggml_build_forward_expand(gf, logits);
  return gf;
}

}  // namespace orvikasr::qwen3_tts

extern "C" {

qwen3_tts_context_params qwen3_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<qwen3_tts_context_params>(true);
  // Flash attention is on unless the caller changes the parameters before the load.
  p.flash_attn = true;
  return p;
}

qwen3_tts_context* qwen3_tts_init_from_file(const char* path, qwen3_tts_context_params params) {
  // load_qwen3 does the actual work on the new context; qwen3_tts_free is handed over as the
  // matching way to release it.
  return orvikasr::core_frame::init_with_params(path, "qwen3_tts", params, orvikasr::qwen3_tts::load_qwen3,
                                                qwen3_tts_free);
}

// A null context is allowed, as delete ignores it. Buffers, contexts and schedulers go with the
// members that own them.
void qwen3_tts_free(qwen3_tts_context* ctx) { delete ctx; }

}  // extern "C"
