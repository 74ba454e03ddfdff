// OmniASR's language-model decoding: the language id, the segment plan, the
// prefix of each segment on the shared decoder step and its cache, and the
// greedy or sampled tokens with their probabilities.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/decoding/beam_decode.h"
#include "families/omniasr/omniasr.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// In decode_frames this id passes the bound checks only when the file has more than 417 languages.
// With a smaller table, the language rows are left out of the prefix.
constexpr int32_t kNoLanguage = 417;

// One two-letter code and the long form that language_id looks up in the file's own codes. A pair
// whose long form the file lacks changes nothing.
struct ShortCode {
  const char* code;
  const char* long_form;
};
constexpr ShortCode kShortCodes[] = {
    {"en", "eng_Latn"}, {"de", "deu_Latn"}, {"fr", "fra_Latn"}, {"es", "spa_Latn"},
    {"it", "ita_Latn"}, {"pt", "por_Latn"}, {"nl", "nld_Latn"}, {"sv", "swe_Latn"},
    {"ru", "rus_Cyrl"}, {"zh", "zho_Hans"}, {"ja", "jpn_Jpan"}, {"ko", "kor_Hang"},
    {"ar", "arb_Arab"}, {"hi", "hin_Deva"}, {"tr", "tur_Latn"}, {"pl", "pol_Latn"},
};

orvikasr::core_llm::Runner runner(omniasr_context& c) { return c.core.runner(); }

// A xorshift generator. A zero state would stay zero for good, so decode_frames must seed it with
// something else. next() keeps 21 bits and divides by 2^21, which a float holds exactly, so the
// result is at least 0 and below 1.
struct Sampler {
  uint64_t s = 0;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>((s >> 11) & 0x1FFFFF) / 2097152.0f;
  }
};

// The token of a logit row and its probability: the argmax at temperature 0,
// else a draw at the context's temperature.
int32_t pick_token(const omniasr_context& c, const std::vector<float>& logits, Sampler& rng, float* p) {
  const int32_t n = static_cast<int32_t>(logits.size());
  if (n == 0) {
    *p = 0.0f;
    return 0;
  }
  int32_t best = 0;
  // The strict comparison keeps the lowest id when several logits tie.
  for (int32_t i = 1; i < n; ++i) {
    if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(best)]) best = i;
  }
  const float m = logits[static_cast<size_t>(best)];
  // Written as a negation so that a NaN temperature also takes the greedy path. The best token's
  // own term in the sum is exp(0) = 1, so its probability is 1 / sum: logits 2, 2, 0 give 1 / (1 +
  // 1 + 0.135) = 0.47.
  if (!(c.temperature > 0.0f)) {
    double sum = 0.0;
    for (const float x : logits) sum += std::exp(static_cast<double>(x - m));
    *p = static_cast<float>(1.0 / sum);
    return best;
  }
  std::vector<float> probs(logits.size());
  float sum = 0.0f;
  for (size_t i = 0; i < logits.size(); ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow however large
    // the logits are. The probability reported for a drawn token is the one after scaling by the
    // temperature.
    probs[i] = std::exp((logits[i] - m) / c.temperature);
    sum += probs[i];
  }
  for (float& q : probs) q /= sum;
  const float u = rng.next();
  float run = 0.0f;
  // Walks the cumulative sum until it reaches u. With probabilities 0.5, 0.3, 0.2 and u = 0.6 the
  // sums are 0.5, then 0.8, so id 1 is drawn.
  for (int32_t i = 0; i < n; ++i) {
    run += probs[static_cast<size_t>(i)];
    if (u <= run) {
      *p = probs[static_cast<size_t>(i)];
      return i;
    }
  }
  *p = probs.back();
  // Rounding can leave the total slightly below u; the last id then takes the remainder.
  return n - 1;
}

}  // namespace

bool omniasr_kv_alloc(omniasr_context* ctx, int32_t capacity) {
  // These refusals print nothing and leave an existing cache as it was.
  if (ctx == nullptr || capacity < 1 || ctx->model_type != 1) return false;
  // The old cache goes first, so the two never occupy memory together.
  orvikasr::core_kv_cache::free(ctx->kv);
  if (!orvikasr::core_kv_cache::init(ctx->kv, "omniasr", ctx->core.main.get(), ctx->core.cpu_or_main(),
                                     ctx->head_dim_dec, capacity, ctx->n_heads_dec, ctx->n_dec_layers)) {
    orvikasr::core_kv_cache::free(ctx->kv);
    // The product is taken in size_t because 32 bits would overflow. With 512 dimensions, 8 heads
    // and 12 layers a position needs 196608 bytes, so 1000 positions report 187 MB.
    const size_t bytes = static_cast<size_t>(capacity) * static_cast<size_t>(ctx->head_dim_dec) *
                         static_cast<size_t>(ctx->n_heads_dec) * static_cast<size_t>(ctx->n_dec_layers) * 4;
    std::fprintf(stderr, "omniasr-llm: failed to allocate KV cache (%zu MB)\n", bytes / 1048576);
    return false;
  }
  if (ctx->verbosity >= 1) {
    const size_t bytes = ggml_nbytes(ctx->kv.k) + ggml_nbytes(ctx->kv.v);
    std::fprintf(stderr, "omniasr-llm: KV cache: %d ctx, %zu MB\n", capacity, bytes / 1048576);
  }
  return true;
}

namespace orvikasr::omniasr {

// An exact, case-sensitive match is tried first. For a two-letter code the long form then
// overrides it if the file has one: "de" with "deu_Latn" at index 4 gives 5.
int32_t language_id(const omniasr_context& ctx, const std::string& language) {
  int32_t id = kNoLanguage;
  if (language.empty()) return id;
  auto find = [&](const std::string& code) {
    for (size_t i = 0; i < ctx.lang_codes.size(); ++i) {
      if (ctx.lang_codes[i] == code) return static_cast<int32_t>(i) + 1;
    }
    return -1;
  };
  if (const int32_t f = find(language); f > 0) id = f;
  if (language.size() == 2) {
    for (const ShortCode& s : kShortCodes) {
      if (language == s.code) {
        if (const int32_t f = find(s.long_form); f > 0) id = f;
      }
    }
  }
  return id;
}

// Cuts T frames into windows of segment_secs. With strides whose product is 320, 15 s is 240000 /
// 320 = 750 frames, so T = 1800 gives (0, 750), (750, 750), (1500, 300).
std::vector<std::pair<int32_t, int32_t>> segment_plan(const omniasr_context& ctx, int32_t T) {
  if (T < 2) return {{0, T}};
  int64_t stride = 1;
  for (int32_t i = 0; i < ctx.n_cnn_layers; ++i) {
    // A layer without a listed stride counts as stride 2.
    stride *= i < static_cast<int32_t>(ctx.cnn_strides.size()) ? ctx.cnn_strides[static_cast<size_t>(i)] : 2;
  }
  const int64_t F = static_cast<int64_t>(ctx.segment_secs * 16000.0f) / std::max<int64_t>(stride, 1);
  const bool streaming = ctx.n_special_tokens == 3;
  // Without the streaming layout, audio that fits one window stays whole, and so does audio for
  // which no usable window length comes out.
  if (!streaming && !(F > 0 && F < T)) return {{0, T}};
  // A window below one frame would never advance the loop, so all T frames become one segment.
  const int32_t len = F < 1 ? T : static_cast<int32_t>(F);
  std::vector<std::pair<int32_t, int32_t>> plan;
  for (int32_t start = 0; start < T; start += len) plan.emplace_back(start, std::min(len, T - start));
  if (ctx.verbosity >= 1 && plan.size() >= 2) {
    std::fprintf(stderr, "omniasr-llm: splitting into %zu segments (%d frames each, %s)\n", plan.size(), len,
                 streaming ? "streaming" : "non-streaming, length-forced");
  }
  return plan;
}

// Copies the malloc'd rows into a vector and frees them. Failure becomes an empty vector, which
// decode_frames notices by the prefix length or by empty().
std::vector<float> token_rows(omniasr_context& ctx, const std::vector<int32_t>& ids) {
  const core_llm::Runner r = runner(ctx);
  float* rows = core_llm::embed(ctx.core.model(), r, ids.data(), static_cast<int32_t>(ids.size()));
  if (rows == nullptr) return {};
  std::vector<float> out(rows, rows + ids.size() * static_cast<size_t>(ctx.d_dec));
  std::free(rows);
  return out;
}

std::vector<float> decoder_logits(omniasr_context& ctx, const float* rows, int32_t n, int32_t n_past, bool prefill) {
  core_llm::Runner r = runner(ctx);
  r.alloc_failed = prefill ? "prefill graph alloc failed" : "token decoder graph alloc failed";
  r.compute_failed = prefill ? "prefill graph compute failed" : "token decoder graph compute failed";
  core_llm::StepTimes times;
  // Step times are collected only while a transcription call has a record to fill.
  if (ctx.perf != nullptr) r.times = &times;
  int32_t nv = 0;
  float* logits = core_llm::step(ctx.core.model(), r, ctx.kv, rows, n, n_past, &nv);
  if (logits != nullptr && ctx.perf != nullptr) {
    // The running call's record: the prefix pass, or one more decode pass.
    omniasr_perf& p = *ctx.perf;
    auto us = [](double ms) { return static_cast<int64_t>(ms * 1000.0); };
    // Times add up over all segments, while prefill_nodes holds the latest prefill's graph and
    // decode_nodes the first decode graph seen.
    if (prefill) {
      p.prefill_alloc_us += us(times.prep_ms);
      p.prefill_compute_us += us(times.compute_ms);
      p.prefill_nodes = times.n_nodes;
    } else {
      p.decode_alloc_us += us(times.prep_ms);
      p.decode_compute_us += us(times.compute_ms);
      p.decode_steps += 1;
      if (p.decode_nodes == 0) p.decode_nodes = times.n_nodes;
    }
    p.readback_us += us(times.read_ms);
  }
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + nv);
  std::free(logits);
  return out;
}

namespace {

// A token's piece for the trace lines; "?" past the vocabulary.
const char* piece_of(const omniasr_context& ctx, int32_t t) {
  return t >= 0 && static_cast<size_t>(t) < ctx.vocab.size() ? ctx.vocab[static_cast<size_t>(t)].c_str() : "?";
}

}  // namespace

// Each segment is decoded on its own: build the prefix, clear the cache, prefill, then generate up
// to the budget. No text of earlier segments is fed in. A failure in the prefix, cache or prefill
// ends the loop and keeps the tokens gathered so far; a failed greedy step ends only its own
// segment.
std::vector<int32_t> decode_frames(omniasr_context& ctx, const std::vector<float>& frames, int32_t T,
                                   std::vector<float>* probs) {
  std::vector<int32_t> all;
  const core_llm::Model llm = ctx.core.model();
  const int64_t R = llm.token_embd != nullptr ? llm.token_embd->ne[1] : 0;
  const int32_t lang = language_id(ctx, ctx.language);
  // Both language rows go in or neither does: the marker needs an embedding row at vocab_size, and
  // the language needs a row in its own table.
  const bool use_lang = ctx.n_langs >= 1 && ctx.lang_emb != nullptr && lang < ctx.n_langs &&
                        lang < ctx.lang_emb->ne[1] && ctx.vocab_size < R;
  const bool streaming = ctx.n_special_tokens == 3;
  bool markers = streaming;
  // The markers use ids vocab_size + 1 and + 2, so a vocabulary of 9812 needs at least 9815 rows.
  // With fewer, the segments are still cut but carry no marker.
  if (streaming && static_cast<int64_t>(ctx.vocab_size) + 2 >= R) {
    std::fprintf(stderr, "omniasr-llm: streaming tok_emb too small for segment marker %d (size=%lld)\n",
                 ctx.vocab_size + 1, static_cast<long long>(R));
    markers = false;
  }
  if (ctx.verbosity >= 1) {
    std::fprintf(stderr, "omniasr-llm: prefix len=%d (%d audio%s%s + BOS), lang_id=%d, d=%d%s\n",
                 T + (use_lang ? 2 : 0) + (markers ? 1 : 0) + 1, T, use_lang ? " + lid + lang" : "",
                 markers ? " + seg" : "", lang, ctx.d_dec, streaming ? " [streaming]" : "");
  }
  const int32_t budget = ctx.max_new_tokens;
  const int32_t Dd = ctx.d_dec;
  Sampler rng;
  {
    // The state mixes the frame buffer's address and size with the seed. The one value whose XOR
    // would give zero is replaced by a fixed non-zero state. The generator then runs on through
    // all segments.
    uint64_t s = reinterpret_cast<uintptr_t>(frames.data()) ^ static_cast<uint64_t>(frames.size()) ^
                 (ctx.seed * 0xBF58476D1CE4E5B9ull);
    rng.s = s == 0x409AC756B5B4C6ABull ? 0x9E3779B97F4A7C15ull : s ^ 0x409AC756B5B4C6ABull;
  }
  // The language row comes from its own table through the same lookup.
  core_llm::Model lang_model = llm;
  lang_model.token_embd = ctx.lang_emb;

  const auto plan = segment_plan(ctx, T);
  const int32_t N = static_cast<int32_t>(plan.size());
  for (int32_t k = 0; k < N; ++k) {
    const auto [first, S] = plan[static_cast<size_t>(k)];
    std::vector<float> prefix(frames.begin() + static_cast<std::ptrdiff_t>(first) * Dd,
                              frames.begin() + static_cast<std::ptrdiff_t>(first + S) * Dd);
    auto append = [&](const std::vector<float>& rows) { prefix.insert(prefix.end(), rows.begin(), rows.end()); };
    if (use_lang) {
      append(token_rows(ctx, {ctx.vocab_size}));
      const core_llm::Runner r = runner(ctx);
      float* row = core_llm::embed(lang_model, r, &lang, 1);
      if (row == nullptr) break;
      prefix.insert(prefix.end(), row, row + Dd);
      std::free(row);
    }
    // The last segment gets vocab_size + 1 and the ones before it vocab_size + 2, so three
    // segments with a vocabulary of 9812 use 9814, 9814, 9813.
    if (markers) append(token_rows(ctx, {k + 1 == N ? ctx.vocab_size + 1 : ctx.vocab_size + 2}));
    append(token_rows(ctx, {ctx.bos_id}));
    const int32_t L = static_cast<int32_t>(prefix.size() / static_cast<size_t>(Dd));
    // An unread row appends nothing and shows up as a short prefix. For 750 frames with language
    // and marker rows, L must be 750 + 2 + 1 + 1 = 754.
    if (L != S + (use_lang ? 2 : 0) + (markers ? 1 : 0) + 1) break;  // a row could not be read
    // The cache must hold the prefix and the whole budget; a failed
    // allocation ends the decoding.
    if (ctx.kv.k == nullptr || ctx.kv.max_ctx < L + budget) {
      if (!omniasr_kv_alloc(&ctx, L + budget)) break;
    }
    ggml_backend_buffer_clear(ctx.kv.buf.get(), 0);
    ctx.kv.n_past = 0;
    std::vector<float> logits = decoder_logits(ctx, prefix.data(), L, 0, true);
    if (logits.empty()) {
      std::fprintf(stderr, "omniasr-llm: prefill failed (segment %d/%d)\n", k + 1, N);
      break;
    }
    std::vector<int32_t> seg;
    if (ctx.beam_size >= 2) {
      // The prefix stays in the cache below L: each hypothesis is fed whole
      // from position L. Its tokens come from at most the embedding rows, so
      // no hypothesis can feed an id past them.
      core_beam_decode::Config cfg;
      cfg.beam_size = ctx.beam_size;
      cfg.max_new_tokens = budget;
      cfg.eos_id = ctx.eos_id;
      cfg.n_vocab = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(logits.size()), R));
      const core_audio_llm::Scored res = core_audio_llm::beam_after_prompt(
          &ctx, logits.data(), cfg, L,
          [](omniasr_context* c, const int32_t* ids, int32_t n) { return c->core.embed_ids(ids, n); },
          [](omniasr_context* c, const float* rows, int32_t n, int32_t at) -> float* {
            const std::vector<float> l = decoder_logits(*c, rows, n, at, false);
            // The vector dies when the callback returns, so the logits are handed over as a
            // malloc'd copy.
            return l.empty() ? nullptr : core_audio_llm::malloc_copy(l.data(), l.size());
          });
      // The hypothesis is cut at its first end token, and probs grows in step with the ids.
      for (size_t i = 0; i < res.ids.size() && res.ids[i] != ctx.eos_id; ++i) {
        seg.push_back(res.ids[i]);
        if (probs != nullptr) probs->push_back(i < res.probs.size() ? res.probs[i] : 0.0f);
      }
      if (ctx.verbosity >= 1 && N != 1) {
        std::fprintf(stderr, "omniasr-llm: segment %d/%d → %zu tokens\n", k + 1, N, seg.size());
      }
      all.insert(all.end(), seg.begin(), seg.end());
      continue;
    }
    float p = 0.0f;
    int32_t t = pick_token(ctx, logits, rng, &p);
    if (ctx.verbosity >= 2) std::fprintf(stderr, "  seg %d/%d prefill → token=%d (%s)\n", k + 1, N, t, piece_of(ctx, t));
    if (t != ctx.eos_id) {
      seg.push_back(t);
      if (probs != nullptr) probs->push_back(p);
    }
    // The token picked last is fed at L + j, the first one at L. The last possible position is L +
    // budget - 2, inside the cache reserved above.
    for (int32_t j = 0; static_cast<int32_t>(seg.size()) < budget && t != ctx.eos_id; ++j) {
      if (t < 0 || t >= R) break;  // never fed past the embedding rows
      const std::vector<float> row = token_rows(ctx, {t});
      logits = row.empty() ? std::vector<float>{} : decoder_logits(ctx, row.data(), 1, L + j, false);
      if (logits.empty()) {
        std::fprintf(stderr, "omniasr-llm: decode step %d failed (segment %d)\n", j, k + 1);
        break;
      }
      t = pick_token(ctx, logits, rng, &p);
      if (t == ctx.eos_id) break;
      seg.push_back(t);
      if (probs != nullptr) probs->push_back(p);
      if (ctx.verbosity >= 2 && j <= 4) std::fprintf(stderr, "  gen %d: token=%d (%s)\n", j, t, piece_of(ctx, t));
    }
    if (ctx.verbosity >= 1 && N != 1) {
      std::fprintf(stderr, "omniasr-llm: segment %d/%d → %zu tokens\n", k + 1, N, seg.size());
    }
    all.insert(all.end(), seg.begin(), seg.end());
  }
  if (ctx.verbosity >= 1) std::fprintf(stderr, "omniasr-llm: generated %zu tokens total\n", all.size());
  return all;
}

}  // namespace orvikasr::omniasr
