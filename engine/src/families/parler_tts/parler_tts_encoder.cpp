// The Parler-TTS description encoder: the description's ids, then the T5
// encoder (pre-norm layers, one relative-position bias table) over them on
// the first scheduler; the states are kept in the context.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/diagnostics/dev_dump.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "families/parler_tts/parler_tts_tables.h"

namespace orvikasr::parler_tts {

namespace {

constexpr const char* kEncoderTag = "parler_tts";

// ORVIKASR_PARLER_DESC_IDS: comma-separated decimal ids. A piece that is
// empty, not a number or outside the int32 range is skipped.
std::vector<int32_t> override_ids(const char* v) {
  // "5,,x,9" gives 5 and 9: the empty piece and the one without digits are passed over, and the
  // rest keep their order.
  std::vector<int32_t> ids;
  const char* p = v;
  while (*p != '\0') {
    const char* comma = std::strchr(p, ',');
    const std::string piece = comma != nullptr ? std::string(p, comma) : std::string(p);
    if (!piece.empty()) {
      // strtoll sets errno on overflow but doesn't clear it, so an old error would otherwise
      // reject a good number.
      errno = 0;
      char* end = nullptr;
      const long long x = std::strtoll(piece.c_str(), &end, 10);
      // end stays at the start when no digits were found. Text after the digits is ignored, so
      // "12ab" gives 12. 3000000000 parses without an error but fails the int32 limit.
      if (end != piece.c_str() && errno == 0 && x >= std::numeric_limits<int32_t>::min() &&
          x <= std::numeric_limits<int32_t>::max()) {
        ids.push_back(static_cast<int32_t>(x));
      }
    }
    if (comma == nullptr) break;
    // After a trailing comma this points at the terminator, and the loop ends without another
    // piece.
    p = comma + 1;
  }
  return ids;
}

// The loader accepts missing T5 tensors, so this is where they become required. It checks
// presence, shape and type of each tensor that the graph uses, and must pass before one is
// dereferenced. The first problem ends the check.
bool t5_complete(const parler_tts_context& c) {
  const int64_t d = c.hp.t5_d_model;
  // The attention width is its own product and need not equal d_model: 64 per head with 16 heads
  // gives 1024.
  const int64_t inner = static_cast<int64_t>(c.hp.t5_d_kv) * c.hp.t5_n_heads;
  const int64_t ff = c.hp.t5_d_ff;
  const char* tag = kEncoderTag;
  using core_text_encoder::check_shape;
  auto norm = [&](const ggml_tensor* t, const char* what) {
    if (t == nullptr) {
      std::fprintf(stderr, "%s: the T5 encoder lacks %s\n", tag, what);
      return false;
    }
    // Norms are checked under the convolution kernel rule, matching the kConv use the loader gives
    // them.
    return check_shape(t, d, 0, tag) && core_gguf::check_tensor_type(t, core_gguf::TensorUse::kConvKernel, tag);
  };
  auto mat = [&](const ggml_tensor* t, int64_t in, int64_t out, const char* what) {
    if (t == nullptr) {
      std::fprintf(stderr, "%s: the T5 encoder lacks %s\n", tag, what);
      return false;
    }
    return check_shape(t, in, out, tag) && core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, tag);
  };
  // The row count of the embedding is passed as -1 and not tied to the vocab_size key; the caller
  // compares each id with the real number of rows.
  if (!mat(c.t5.embed, d, -1, "its token embedding") ||
      !mat(c.t5.rel_bias, c.hp.t5_n_heads, c.hp.t5_buckets, "its relative-position bias") ||
      !norm(c.t5.final_rms, "its final norm")) {
    return false;
  }
  for (const core_text_encoder::PreNormLayer& l : c.t5_layers) {
    // The output projection runs from inner back to d_model, the reverse of query, key and value.
    if (!mat(l.q, d, inner, "a query projection") || !mat(l.k, d, inner, "a key projection") ||
        !mat(l.v, d, inner, "a value projection") || !mat(l.o, inner, d, "an output projection") ||
        !norm(l.attn_norm, "an attention norm") || !mat(l.gate, d, ff, "a gate projection") ||
        !mat(l.up, d, ff, "an up projection") || !mat(l.down, ff, d, "a down projection") ||
        !norm(l.ffn_norm, "a feed-forward norm")) {
      return false;
    }
  }
  return true;
}

// Writes the states to a file the developer names; an existing file or a
// link is never written through.
void dump_states(const std::vector<float>& v) {
  const char* path = orvikasr_env::get("ORVIKASR_PARLER_DUMP_ENC", nullptr);
  std::FILE* f = core_dev_dump::open(path, core_dev_dump::Mode::kExclusive);
  // Without a file there is no dump, and the caller's result doesn't change.
  if (f == nullptr) return;
  const bool ok = std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size();
  // fclose comes first in the test so that it runs even after a short write. It also flushes, so
  // success is reported only when both worked.
  if (std::fclose(f) == 0 && ok) std::fprintf(stderr, "parler_tts: dumped encoder output to %s\n", path);
}

}  // namespace

// Tries three sources in order: the ids from the environment, the first vocabulary with its
// scores, then the fallback tokenizer. The result may be empty or hold ids beyond the embedding,
// and the caller checks for both.
std::vector<int32_t> description_ids(const parler_tts_context& c, const char* description) {
  const char* ov = orvikasr_env::get("ORVIKASR_PARLER_DESC_IDS", nullptr);
  // A variable that is set but empty counts as not set.
  if (ov != nullptr && *ov != '\0') {
    std::vector<int32_t> ids = override_ids(ov);
    std::fprintf(stderr, "parler_tts: using PARLER_DESC_IDS override (%zu tokens)\n", ids.size());
    // Returned as given, with no start id added. If no piece was valid the list is empty, and
    // there is no return to the tokenizers.
    return ids;
  }
  if (!c.vocab.ids.empty() && !c.vocab.scores.empty()) {
    std::fprintf(stderr, "parler_tts: using core_spm %s tokenizer (vocab=%zu, scores=%zu)\n",
                 c.vocab.bpe ? "BPE" : "unigram", c.vocab.ids.size(), c.vocab.scores.size());
    std::vector<int32_t> pieces =
        c.vocab.bpe ? core_spm::encode_bpe(c.vocab.ids, c.vocab.scores, c.vocab.unk_id, description)
                    : core_spm::encode_unigram(c.vocab.ids, c.vocab.scores, c.vocab.unk_id, description);
    // Pieces {5, 9} become {1, 5, 9}. The start id makes this path return at least one token, even
    // for an empty description; no end id is added here.
    std::vector<int32_t> ids{c.vocab.start_id};
    ids.insert(ids.end(), pieces.begin(), pieces.end());
    return ids;
  }
  std::fprintf(stderr, "parler_tts: fallback tokenizer (spm_vocab=%zu, scores=%zu)\n", c.vocab.ids.size(),
               c.vocab.scores.size());
  // The description vocabulary is preferred here, and the first one is tried only if this gives
  // nothing. Each call passes the special ids of its own vocabulary.
  std::vector<int32_t> ids = core_spm::encode_fallback(c.desc_vocab.ids, c.desc_vocab.scores, c.desc_vocab.end_id,
                                                       c.desc_vocab.unk_id, description);
  if (ids.empty()) {
    ids = core_spm::encode_fallback(c.vocab.ids, c.vocab.scores, c.vocab.end_id, c.vocab.unk_id, description);
  }
  return ids;
}

}  // namespace orvikasr::parler_tts

// Checks everything first, then builds the graph, allocates it, fills the inputs, computes and
// stores. It uses the frame's scheduler and metadata buffer, so calls on one context must not
// overlap.
extern "C" int32_t parler_tts_set_description(parler_tts_context* ctx, const char* description) {
  using namespace orvikasr;
  if (ctx == nullptr || description == nullptr) return -1;
  parler_tts_context& c = *ctx;
  const bool verbose = c.params.verbosity > 0;
  if (verbose) std::fprintf(stderr, "parler_tts: encoding description: '%s'\n", description);
  std::vector<int32_t> ids;
  try {
    ids = parler_tts::description_ids(c, description);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (verbose) {
    std::fprintf(stderr, "parler_tts: description tokens (%zu): ", ids.size());
    for (size_t i = 0; i < ids.size() && i < 30; ++i) std::fprintf(stderr, "%d ", ids[i]);
    std::fprintf(stderr, "%s\n", ids.size() > 30 ? "..." : "");
  }
  if (ids.empty()) {
    std::fprintf(stderr, "parler_tts: the description gives no tokens\n");
    return -1;
  }
  // Must come before the id check, which reads the size of the embedding through its pointer.
  if (!parler_tts::t5_complete(c)) return -1;
  for (int32_t id : ids) {
    // The ids pick embedding rows directly, and the override can supply negative or very large
    // ones.
    if (id < 0 || id >= c.t5.embed->ne[1]) {
      std::fprintf(stderr, "parler_tts: token id %d is outside the %lld-row embedding\n", id,
                   static_cast<long long>(c.t5.embed->ne[1]));
      return -1;
    }
  }
  const auto n = static_cast<int64_t>(ids.size());
  // The position table has n * n entries, so the limit keeps it bounded: at 65536 tokens it
  // already has 4294967296.
  if (n > 65536) {
    std::fprintf(stderr, "parler_tts: %lld description tokens are too many\n", static_cast<long long>(n));
    return -1;
  }
  const size_t meta = ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
  // Room for 16384 tensor headers and a graph of 16384 nodes. This limit and the one given to
  // ggml_new_graph_custom must change together.
  c.frame.compute_meta.assign(std::max(meta, ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false)),
                              0);
  // The final true means no_alloc: the buffer holds only descriptions, and tensor data gets its
  // memory from the scheduler. The buffer belongs to the frame and must not be resized while this
  // graph is in use.
  ggml_init_params ip{c.frame.compute_meta.size(), c.frame.compute_meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return -1;
  ggml_context* g = gctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, 16384, false);
  ggml_tensor* tokens = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  ggml_tensor* buckets = ggml_new_tensor_1d(g, GGML_TYPE_I32, n * n);
  ggml_set_name(tokens, "enc_tokens");
  ggml_set_name(buckets, "enc_pos_bucket");
  ggml_set_input(tokens);
  ggml_set_input(buckets);
  // Computed once and shared by all layers, as the file has a single bias table.
  ggml_tensor* bias = core_text_encoder::relative_bias(g, c.t5.rel_bias, buckets, n);
  ggml_tensor* x = ggml_get_rows(g, c.t5.embed, tokens);
  for (const core_text_encoder::PreNormLayer& l : c.t5_layers) {
    x = core_text_encoder::pre_norm_layer(g, x, l, bias, c.hp.t5_n_heads, c.hp.t5_d_kv, parler_tts::kT5Eps);
  }
  ggml_tensor* out = core_text_encoder::rms_norm(g, x, c.t5.final_rms, parler_tts::kT5Eps);
  ggml_set_name(out, "enc_out");
  // Marked as an output so that the allocator doesn't reuse its memory before the states are read
  // back.
  ggml_set_output(out);
  ggml_build_forward_expand(gf, out);
  ggml_backend_sched_t sched = c.frame.sched.get();
  // Drops the previous description's allocation, which must be gone before a new graph is
  // allocated.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
    std::fprintf(stderr, "parler_tts: T5 encoder graph alloc failed\n");
    return -1;
  }
  const std::vector<int32_t> bm = core_text_encoder::bucket_matrix(static_cast<int32_t>(n),
                                                                   static_cast<int32_t>(c.hp.t5_buckets),
                                                                   static_cast<int32_t>(c.hp.t5_max_distance));
  // The inputs can be filled only now, since they had no memory before alloc_graph.
  ggml_backend_tensor_set(tokens, ids.data(), 0, ggml_nbytes(tokens));
  ggml_backend_tensor_set(buckets, bm.data(), 0, ggml_nbytes(buckets));
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "parler_tts: T5 encoder compute failed\n");
    return -1;
  }
  // One row of d_model floats for each token: 30 tokens at width 1024 give 30720 values.
  std::vector<float> states(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, states.data(), 0, ggml_nbytes(out));
  // The context changes only from here on, so a failure above leaves the earlier states and their
  // token count matching.
  c.enc_out = std::move(states);
  c.n_enc_tokens = static_cast<int32_t>(n);
  c.encoded = true;
  if (verbose) {
    std::fprintf(stderr, "parler_tts: T5 encoder output cached (%d tokens, %d dim)\n", c.n_enc_tokens,
                 static_cast<int>(c.hp.t5_d_model));
    std::fprintf(stderr, "parler_tts: enc_out[0,:5] = ");
    for (size_t i = 0; i < 5 && i < c.enc_out.size() && i < c.hp.t5_d_model; ++i) {
      std::fprintf(stderr, "%.6f ", static_cast<double>(c.enc_out[i]));
    }
    std::fprintf(stderr, "\n");
  }
  // Runs after the result is stored, and a failed dump still returns 0.
  parler_tts::dump_states(c.enc_out);
  return 0;
}
