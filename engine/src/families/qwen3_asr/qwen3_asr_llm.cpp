// Qwen3-ASR decoder steps: tokenizer, token embedding, KV cache and one
// decoder run over input embeddings.
#include "qwen3_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/decoding/kv_cache.h"
#include "core/diagnostics/audit.h"
#include "core/files/host_weights.h"
#include "core/kernels/attention.h"
#include "core/kernels/matvec.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "qwen3_asr_impl.h"

namespace orvikasr {

// ---------------------------------------------------------------------------
// Tokenizer.

namespace {

// Looks for a special token that starts at the '<' at p. The form "<|...|>" ends at the first "|>"
// however far away, and any other form ends at the next '>'. The candidate counts only if the
// vocabulary holds it whole; id and len are written on success alone.
bool match_special(const qwen3_asr_context& c, const std::string& text, size_t p, int32_t& id, size_t& len) {
  size_t end = std::string::npos;
  if (p + 1 < text.size() && text[p + 1] == '|') {
    // Starting at p + 2 keeps the opening '|' from serving as the closing one too, so "<|>" by
    // itself is no token.
    for (size_t q = p + 2; q + 1 < text.size(); ++q) {
      if (text[q] == '|' && text[q + 1] == '>') {
        end = q + 1;
        break;
      }
    }
  } else {
    const size_t q = text.find('>', p + 1);
    // The limit of 24 bytes includes both brackets: "<asr_text>" has 10 and passes, while a '<' in
    // running text with a distant '>' is left as text.
    if (q != std::string::npos && q - p + 1 <= 24) end = q;
  }
  if (end == std::string::npos) return false;
  auto it = c.token_to_id.find(text.substr(p, end - p + 1));
  if (it == c.token_to_id.end()) return false;
  id = it->second;
  len = end - p + 1;
  return true;
}

void encode_run(const qwen3_asr_context& c, const std::string& run, std::vector<int32_t>& ids) {
  core_llm::encode_plain(c.token_to_id, c.merges, run, ids);
}

}  // namespace

// Splits the text into special tokens and the runs between them, and encodes the runs with the
// merges. "<|im_end|>\n" gives the id of the 10-byte token and then the ids of the newline. The
// array comes from malloc and belongs to the caller; null input or a failed allocation returns
// nullptr with a count of 0.
extern "C" int32_t* qwen3_asr_tokenize(qwen3_asr_context* ctx, const char* text, int32_t* out_count) {
  if (ctx == nullptr || text == nullptr) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  const std::string s(text);
  std::vector<int32_t> ids;
  size_t pos = 0;
  while (pos < s.size()) {
    int32_t id = 0;
    size_t len = 0;
    if (s[pos] == '<' && match_special(*ctx, s, pos, id, len)) {
      ids.push_back(id);
      pos += len;
      continue;
    }
    // A '<' that matched nothing opens an ordinary run. Stepping past it avoids a second test of
    // the same place and guarantees that the run is not empty, so the outer loop moves on.
    size_t end = s[pos] == '<' ? pos + 1 : pos;
    while (end < s.size()) {
      // The match is only a stop sign here; the outer loop matches again at this position and
      // pushes the id.
      if (s[end] == '<' && match_special(*ctx, s, end, id, len)) break;
      ++end;
    }
    encode_run(*ctx, s.substr(pos, end - pos), ids);
    pos = end;
  }
  // At least one element is requested because malloc(0) may return null, which would look like a
  // failure. Empty text therefore gives a non-null array with a count of 0.
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

// Sends the whole text through encode_run with no search for special tokens, so a text that spells
// "<|im_end|>" does not become that control id here. Ownership of the array is as for
// qwen3_asr_tokenize.
int32_t* qwen3_asr_detail::tokenize_plain(qwen3_asr_context* ctx, const char* text, int32_t* out_count) {
  // Cleared first so that both null returns below leave a count of 0.
  if (out_count != nullptr) *out_count = 0;
  if (ctx == nullptr || text == nullptr) return nullptr;
  std::vector<int32_t> ids;
  encode_run(*ctx, text, ids);
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count != nullptr) *out_count = static_cast<int32_t>(ids.size());
  return out;
}

// The pointer refers to the context's own vocabulary and must not be freed or used after the
// context. An id out of range gives an empty string, not null.
extern "C" const char* qwen3_asr_token_text(const qwen3_asr_context* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return "";
  return ctx->vocab[static_cast<size_t>(id)].c_str();
}

// ---------------------------------------------------------------------------
// Embedding, KV cache and the decoder step: the shared grouped-query step.

namespace {

bool embed_fast_enabled() {
  // Read once per process; a change of the variable after the first call has no effect.
  static const bool on = orvikasr_env::truth(orvikasr_env::value("ORVIKASR_QWEN3_ASR_EMBED_FAST"),
                                             orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

}  // namespace

}  // namespace orvikasr

orvikasr::core_llm::Model qwen3_asr_context::llm_model() const {
  orvikasr::core_llm::Model m = orvikasr::core_llm::model_of(
      token_embd, output_norm, output, layers,
      orvikasr::core_llm::shape_of(l_d_model, l_n_heads, l_n_kv_heads, l_head_dim, max_pos, rope_theta, rms_norm_eps));
  return m;
}

orvikasr::core_llm::Runner qwen3_asr_context::llm_runner() {
  orvikasr::core_llm::Runner r =
      orvikasr::core_llm::runner_of(sched.get(), &compute_meta, orvikasr::qwen3_asr_impl::kGraphNodes,
                                    orvikasr::qwen3_asr_impl::kTag, "qwen3-asr", orvikasr::embed_fast_enabled());
  r.n_threads = n_threads;
  // Taken at the moment of the call, so a runner built before qwen3_asr_kv_init has made the pool
  // carries null.
  r.busy = busy.get();
  return r;
}

namespace orvikasr {

extern "C" float* qwen3_asr_embed_tokens(qwen3_asr_context* ctx, const int32_t* ids, int32_t count) {
  if (ctx == nullptr || ids == nullptr || count < 1) return nullptr;
  return core_llm::embed(ctx->llm_model(), ctx->llm_runner(), ids, count);
}

// Makes the cache hold at least max_ctx positions and returns 1, or 0 on failure. A cache that is
// large enough stays: with 4096 in place, a request for 2000 returns at once and one for 8000
// allocates anew.
extern "C" int qwen3_asr_kv_init(qwen3_asr_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx < 1) return 0;
  qwen3_asr_context& c = *ctx;
  if (c.kv.k != nullptr && c.kv.max_ctx >= max_ctx) return 1;
  core_busy::settle(c.busy.get());  // no thread of a past step reads the cache about to go
  if (!core_kv_cache::init(c.kv, qwen3_asr_impl::kTag, c.backend.get(), c.backend_cpu.get(),
                           static_cast<int>(c.l_head_dim), max_ctx, static_cast<int>(c.l_n_kv_heads),
                           static_cast<int>(c.l_n_layers))) {
    std::fprintf(stderr, "qwen3_asr: failed to allocate kv buffer\n");
    return 0;
  }
  if (c.params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v);
    std::fprintf(stderr, "qwen3_asr: kv cache %d MiB (head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)\n",
                 static_cast<int>(bytes >> 20), static_cast<int>(c.l_head_dim), max_ctx,
                 static_cast<int>(c.l_n_kv_heads), static_cast<int>(c.l_n_layers));
  }
  // Made once and kept when the cache grows later; a single thread needs no pool. It has to exist
  // before the next line, whose runner picks it up.
  if (c.busy == nullptr && c.n_threads > 1) c.busy = std::make_unique<core_busy::Pool>(c.n_threads);
  core_llm::warm(c.llm_model(), c.llm_runner(), c.kv);
  return 1;
}

extern "C" void qwen3_asr_kv_reset(qwen3_asr_context* ctx) {
  // Only the fill count goes back to zero; the tensors and their capacity stay for the next
  // prompt.
  if (ctx != nullptr) ctx->kv.n_past = 0;
}

// Runs n_tokens embeddings from position n_past and returns a single row of logits, whatever
// n_tokens is, which is why the row count reported is 1.
extern "C" float* qwen3_asr_run_llm_kv(qwen3_asr_context* ctx, const float* embeddings, int32_t n_tokens,
                                       int32_t n_past, int32_t* out_n_rows, int32_t* out_n_vocab) {
  if (ctx == nullptr || embeddings == nullptr || n_tokens < 1) return nullptr;
  qwen3_asr_context& c = *ctx;
  int32_t nv = 0;
  float* out = core_llm::step(c.llm_model(), c.llm_runner(), c.kv, embeddings, n_tokens, n_past, &nv);
  if (out == nullptr) return nullptr;
  // With minus infinity as its logit this id cannot win a greedy choice. The bound keeps the write
  // inside the row when the vocabulary is smaller than the id.
  if (c.raon && c.raon_audio_output_pad_id < static_cast<uint32_t>(nv)) out[c.raon_audio_output_pad_id] = -INFINITY;
  if (out_n_rows != nullptr) *out_n_rows = 1;
  if (out_n_vocab != nullptr) *out_n_vocab = nv;
  return out;
}

}  // namespace orvikasr
