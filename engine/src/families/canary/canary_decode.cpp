// Canary's decoding of one window: the task prompt, greedy decoding with the
// degeneration guard or beam search on cache snapshots, token times from the
// cross-attention weights, words and the result record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/decoding/beam_decode.h"
#include "core/decoding/decode_state.h"
#include "core/diagnostics/stage_timer.h"
#include "core/runtime/env.h"
#include "families/canary/canary_impl.h"
#include "ggml-cpu.h"

namespace orvikasr {
namespace {

// Takes one window from samples to a heap-allocated result: mel, encoder and decoding run in that
// order, and an empty buffer from the first two ends the call with null. Decoding fills the
// context's cross cache before its first decoder step, then both searches start from the same
// prompt logits and self cache. Greedy decoding leaves attention rows from which token times and
// words follow; beam search gives tokens and text without them. Caches, encoder frames and the
// attention record live in the context, so calls on one context must not overlap.
bool cn_bench() {
  // Evaluated once per process, so a later change of the environment has no effect. Unset, empty
  // or starting with '0' means off.
  static const bool on = [] {
    const char* v = orvikasr_env::get("ORVIKASR_CANARY_BENCH", "CANARY_BENCH");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

struct cn_timer : core_stage_timer::Timer {
  explicit cn_timer(const char* stage) : Timer(cn_bench, "canary_bench", stage) {}
};

// The strict comparison gives a tie to the lowest id. An empty vector would give 0, so callers
// test for empty logits first.
int32_t cn_argmax(const std::vector<float>& v) {
  int32_t k = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[static_cast<size_t>(k)]) k = static_cast<int32_t>(i);
  }
  return k;
}

}  // namespace

// Token frames from the captured cross-attention rows: a monotonic path
// through the head-averaged, per-frame centred weights.
std::vector<int32_t> canary_token_frames(const std::vector<std::vector<float>>& rows, int32_t n, int32_t F, int32_t H) {
  std::vector<int32_t> row_of(static_cast<size_t>(std::max(n, 0)));
  // Greedy decoding feeds token i - 1 to pick token i, hence the shift by one row: four tokens
  // read rows 0, 0, 1, 2.
  for (int32_t i = 0; i < n; ++i) row_of[static_cast<size_t>(i)] = std::max(i - 1, 0);
  std::vector<int32_t> frame = core_xdec::attention_path(rows, row_of, F, H);
  // The caller indexes one frame per token unchecked, so a shorter path is filled up with frame 0.
  frame.resize(row_of.size(), 0);
  return frame;
}

namespace {

// `dst` must hold 64 bytes: up to 63 of text and the terminator. The cut may be shorter where a
// character would not fit whole.
void cn_copy_text(char* dst, const std::string& s) {
  const std::string cut = canary_cut_utf8(s, 63);
  std::memcpy(dst, cut.data(), cut.size());
  dst[cut.size()] = '\0';
}

// Memory comes from the malloc family because canary_result_free uses std::free. The zeroed struct
// lets each failure path free a half-filled result: pointers not yet set are null. Without tokens,
// `text` is still an allocated empty string while `tokens` stays null with count 0.
canary_result* cn_make_result(const std::vector<canary_token>& toks, const std::string& text, bool words) {
  auto* r = static_cast<canary_result*>(std::calloc(1, sizeof(canary_result)));
  if (r == nullptr) return nullptr;
  r->text = strdup(text.c_str());
  if (r->text == nullptr) {
    canary_result_free(r);
    return nullptr;
  }
  if (!toks.empty()) {
    r->tokens = static_cast<canary_token*>(std::malloc(toks.size() * sizeof(canary_token)));
    if (r->tokens == nullptr) {
      canary_result_free(r);
      return nullptr;
    }
    std::memcpy(r->tokens, toks.data(), toks.size() * sizeof(canary_token));
    r->n_tokens = static_cast<int32_t>(toks.size());
  }
  if (words) {
    const std::vector<canary_word> w = canary_group_words(toks.data(), static_cast<int32_t>(toks.size()));
    if (!w.empty()) {
      r->words = static_cast<canary_word*>(std::malloc(w.size() * sizeof(canary_word)));
      if (r->words == nullptr) {
        canary_result_free(r);
        return nullptr;
      }
      std::memcpy(r->words, w.data(), w.size() * sizeof(canary_word));
      r->n_words = static_cast<int32_t>(w.size());
    }
  }
  return r;
}

std::string cn_piece(const canary_context* ctx, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < ctx->vocab.size() ? ctx->vocab[static_cast<size_t>(id)] : std::string();
}

// A space is not in the set, so " -" does not count as punctuation and starts a word of its own,
// while "," joins the open one.
bool cn_punct_only(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (std::strchr("!\"'(),-.:;?", *s) == nullptr) return false;
  }
  return true;
}

}  // namespace

// With the bytes 61 C3 A9 and a limit of 2, text[2] is a continuation byte, so n steps back to 1
// and only the first letter is kept. The early return guarantees that text[n] exists.
std::string canary_cut_utf8(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string canary_token_text(const std::string& piece) {
  if (piece.empty()) return {};
  if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return {};
  // Only a mark at the front is replaced; a piece that is the mark alone becomes a single space.
  if (piece.size() >= 3 && piece.compare(0, 3, "\xE2\x96\x81") == 0) return " " + piece.substr(3);
  return piece;
}

// A word closes when a later token starts with a space, or at the end. " Hel", "lo", ",", " you"
// give "Hello," and "you"; each word runs from its first token's t0 to its last token's t1.
std::vector<canary_word> canary_group_words(const canary_token* tokens, int32_t n) {
  std::vector<canary_word> out;
  bool open = false;
  canary_word w{};
  std::string text;
  auto emit = [&] {
    cn_copy_text(w.text, text);
    out.push_back(w);
    open = false;
  };
  for (int32_t i = 0; i < n; ++i) {
    const canary_token& t = tokens[i];
    // Tokens without text, such as control pieces, neither open a word nor stretch its times.
    if (t.text[0] == '\0') continue;
    const bool punct = cn_punct_only(t.text);
    if (!punct && open && t.text[0] == ' ') emit();
    if (!open) {
      w = canary_word{};
      text.clear();
      w.t0 = t.t0;
      open = true;
    }
    w.t1 = t.t1;
    const char* add = t.text[0] == ' ' ? t.text + 1 : t.text;
    const std::string grown = text + add;
    // Cut at each step so that the word fits its field; t1 keeps advancing even when no more text
    // fits.
    text = canary_cut_utf8(grown, 63);
  }
  if (open) emit();
  return out;
}

// A window that decodes to no tokens still gives a result, with empty text; null is kept for
// failures.
canary_result* canary_finish_from_encoder(canary_context* ctx, const float* enc, int32_t n_enc, const char* src,
                                          const char* tgt, bool punctuation, int64_t t_offset_cs) {
  if (ctx == nullptr || enc == nullptr || n_enc < 1 || src == nullptr || tgt == nullptr) return nullptr;
  // A window whose cross attention could not be built has nothing to attend
  // to: it fails instead of decoding on another window's keys.
  if (!canary_build_cross_cache(ctx, enc, n_enc)) return nullptr;
  // The order is part of the prompt the model is conditioned on. Equal source and target languages
  // ask for a transcript, different ones for a translation. The eight ids take positions 0 to 7.
  const std::string pieces[8] = {"<|startofcontext|>",
                                 "<|startoftranscript|>",
                                 "<|emo:undefined|>",
                                 std::string("<|") + src + "|>",
                                 std::string("<|") + tgt + "|>",
                                 punctuation ? "<|pnc|>" : "<|nopnc|>",
                                 "<|notimestamp|>",
                                 "<|nodiarize|>"};
  std::vector<int32_t> prompt;
  for (const std::string& p : pieces) {
    const int32_t id = canary_str_to_token(ctx, p.c_str());
    // A language code the vocabulary lacks ends here, before the self cache or the attention
    // record is touched.
    if (id < 0) {
      std::fprintf(stderr,
                   "canary: prompt contains an unknown token: '%s' (vocab_size=%d, src='%s', tgt='%s', punc=%d)\n",
                   p.c_str(), static_cast<int>(ctx->vocab.size()), src, tgt, punctuation ? 1 : 0);
      return nullptr;
    }
    prompt.push_back(id);
  }
  auto& rec = ctx->attention_record;
  rec.on = true;
  // Rows of an earlier window must go before the prompt pass, since the row count is compared with
  // the token count below.
  rec.rows.clear();
  rec.n_frames = rec.n_heads = 0;
  // This is -1 when the vocabulary lacks the piece; no argmax equals that, so greedy decoding then
  // runs to its other limits.
  const int32_t eot = canary_str_to_token(ctx, "<|endoftext|>");
  const int32_t max_new = ctx->max_new_tokens < 1 ? 256 : ctx->max_new_tokens;
  const int32_t max_ctx = static_cast<int32_t>(ctx->max_dec_ctx);
  const int32_t L = std::min(max_new, max_ctx);
  const int32_t verbosity = ctx->params.verbosity;
  if (verbosity >= 2) {
    std::fprintf(stderr, "canary: prompt =");
    for (int32_t id : prompt) std::fprintf(stderr, " %d(%s)", id, cn_piece(ctx, id).c_str());
    std::fprintf(stderr, "\n");
  }
  // The whole prompt goes in at position 0, which starts the self cache over for this window.
  std::vector<float> logits = canary_decoder_step(ctx, prompt.data(), static_cast<int32_t>(prompt.size()), 0);
  if (logits.empty()) {
    rec.on = false;
    return nullptr;
  }
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  // Taken from the logits, since the vocabulary list may be shorter than the decoder's output.
  const int32_t n_vocab = static_cast<int32_t>(logits.size());
  std::vector<int32_t> ids;
  std::vector<float> probs;
  const bool beam = ctx->beam_size >= 2;
  if (!beam) {
    int32_t pos = n_prompt;
    std::vector<int32_t> seq = prompt;
    if (L >= 1 && pos < max_ctx - 1) {
      for (int32_t step = 0;; ++step) {
        const int32_t tok = cn_argmax(logits);
        const float m = logits[static_cast<size_t>(tok)];
        if (verbosity >= 2 && step < 30) {
          const std::string piece = tok < static_cast<int32_t>(ctx->vocab.size()) ? cn_piece(ctx, tok) : "?";
          std::fprintf(stderr, "  step %3d  tok=%5d  '%s'  logp=%.3f\n", step, tok, piece.c_str(), m);
        }
        if (tok == eot) break;
        // From 40 generated tokens on, the last 39 and the new candidate are checked, so prompt
        // ids stay out of the count. Two ids alternating from the start stop at step 40: the 40
        // tokens already taken are kept and the candidate is dropped.
        if (static_cast<int32_t>(seq.size()) >= n_prompt + 40) {
          std::set<int32_t> distinct(seq.end() - 39, seq.end());
          distinct.insert(tok);
          if (distinct.size() <= 3) {
            if (verbosity >= 1) {
              std::fprintf(stderr,
                           "canary: greedy decode degenerated (%d distinct ids in last %d tokens). Aborting at step "
                           "%d.\n",
                           static_cast<int>(distinct.size()), 40, step);
            }
            break;
          }
        }
        // Softmax probability of the chosen token. Subtracting the maximum keeps every exponent at
        // or below 0, so nothing overflows: logits 2 and 1 give s = 1.368 and p = 0.731.
        double s = 0.0;
        for (float x : logits) s += std::exp(static_cast<double>(x) - m);
        ids.push_back(tok);
        probs.push_back(s > 0.0 ? static_cast<float>(1.0 / s) : 0.0f);
        seq.push_back(tok);
        // The token is fed before the limits are tested, so the last kept token has had its
        // decoder step too. The row count below must equal the token count.
        logits = canary_decoder_step(ctx, &tok, 1, pos);
        if (logits.empty() || step + 1 >= L || pos + 1 >= max_ctx - 1) break;
        ++pos;
      }
    }
  } else {
    // Beam steps alternate between hypotheses, so their rows would not line up with the final
    // tokens.
    rec.on = false;
    core_buffers::BufferSet set;
    // Only the self cache differs between hypotheses; the cross cache stays the same for the whole
    // window and needs no snapshot.
    set.state = {ctx->self_cache.k, ctx->self_cache.v};
    set.copy_mode = ggml_backend_is_cpu(ctx->backend) ? 0 : 1;
    int32_t pos = n_prompt;
    std::vector<float> last;
    auto take = [&](canary_context*) { return core_buffers::take_at(set, pos); };
    auto restore = [&](canary_context*, const core_buffers::PositionSnapshot& s) {
      return core_buffers::restore_at(s, pos);
    };
    auto step = [&](canary_context* c, int32_t tok) {
      // The self cache holds max_dec_ctx positions: a hypothesis stops where
      // greedy decoding would.
      if (pos >= max_ctx - 1) return false;
      last = canary_decoder_step(c, &tok, 1, pos);
      if (last.empty()) return false;
      ++pos;
      return true;
    };
    // The pointer is good until the next step replaces `last`. Before the first step it is null;
    // the search gets the prompt's logits directly.
    auto out = [&](canary_context*) -> const float* { return last.empty() ? nullptr : last.data(); };
    core_beam_decode::Config cfg;
    // The same room as in greedy decoding: a context of 16 with 8 prompt tokens leaves 16 - 1 - 8
    // = 7 new ones. Below 1 the search is skipped and the window has no tokens.
    cfg.max_new_tokens = std::min(L, max_ctx - 1 - n_prompt);
    cfg.eos_id = eot;
    cfg.n_vocab = n_vocab;
    cfg.beam_size = ctx->beam_size;
    if (cfg.max_new_tokens >= 1) {
      core_beam_decode::Result res =
          core_beam_decode::run_with_probs_branched(ctx, logits.data(), take, restore, step, out, cfg);
      ids = std::move(res.tokens);
      probs = std::move(res.probs);
    }
    // Greedy decoding does not store the end token, so it is dropped here as well, with its
    // probability.
    if (!ids.empty() && ids.back() == eot) {
      ids.pop_back();
      if (probs.size() > ids.size()) probs.resize(ids.size());
    }
    if (static_cast<int32_t>(ids.size()) > cfg.max_new_tokens && cfg.max_new_tokens >= 0) {
      ids.resize(static_cast<size_t>(cfg.max_new_tokens));
      probs.resize(ids.size());
    }
  }
  const int32_t n = static_cast<int32_t>(ids.size());
  std::vector<canary_token> toks(static_cast<size_t>(n));
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    canary_token& t = toks[static_cast<size_t>(i)];
    t = canary_token{};
    t.id = ids[static_cast<size_t>(i)];
    cn_copy_text(t.text, canary_token_text(cn_piece(ctx, t.id)));
    t.p = i < static_cast<int32_t>(probs.size()) ? probs[static_cast<size_t>(i)] : 0.0f;
    // Built from the cut token texts, so the joined text matches what the tokens hold.
    text += t.text;
  }
  // Without attention rows the token times stay 0, and no words are grouped from them.
  if (beam) return cn_make_result(toks, text, false);
  const int64_t D = ctx->frame_dur_cs;
  const int64_t off = t_offset_cs;
  const int64_t E = off + static_cast<int64_t>(n_enc) * D;
  if (n >= 1 && static_cast<int32_t>(rec.rows.size()) == n && rec.n_frames >= 1 && rec.n_heads >= 1) {
    const std::vector<int32_t> frame = canary_token_frames(rec.rows, n, rec.n_frames, rec.n_heads);
    for (int32_t i = 0; i < n; ++i) {
      canary_token& t = toks[static_cast<size_t>(i)];
      t.t0 = off + frame[static_cast<size_t>(i)] * D;
      const int64_t next = i < n - 1 ? off + frame[static_cast<size_t>(i + 1)] * D : E;
      // A token lasts until the next one starts, or one frame if both share a frame. With 8 cs
      // frames, 10 encoder frames, offset 0 and path 3, 3, 5, the tokens span 24-32, 24-40 and
      // 40-80.
      t.t1 = t.t0 < next ? next : t.t0 + D;
      t.t1 = std::min(t.t1, E);
    }
  } else {
    // Without a row for each token the window is split evenly: three tokens over 80 cs get 0-26,
    // 26-53 and 53-80. Neighbours share their boundary because both compute it from the same
    // index.
    const double W = static_cast<double>(n_enc) * static_cast<double>(D);
    for (int32_t i = 0; i < n; ++i) {
      toks[static_cast<size_t>(i)].t0 = off + static_cast<int64_t>(static_cast<double>(i) / n * W);
      toks[static_cast<size_t>(i)].t1 = off + static_cast<int64_t>(static_cast<double>(i + 1) / n * W);
    }
  }
  rec.on = false;
  // Only the joined text loses its leading space; the tokens keep theirs, which mark the word
  // starts for grouping.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return cn_make_result(toks, text, true);
}

}  // namespace orvikasr

extern "C" {

canary_result* canary_transcribe_ex(canary_context* ctx, const float* pcm, int32_t n_samples, const char* src_lang,
                                    const char* tgt_lang, bool punctuation, int64_t t_offset_cs) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0 || src_lang == nullptr || tgt_lang == nullptr) {
    return nullptr;
  }
  int32_t t_mel = 0;
  std::vector<float> mel;
  {
    orvikasr::cn_timer timer("mel");
    mel = orvikasr::canary_compute_mel(ctx, pcm, n_samples, t_mel);
  }
  if (mel.empty()) return nullptr;
  int32_t n_enc = 0;
  // A pointer, because the frames stay in the context and the variable must outlive the timer's
  // block.
  const std::vector<float>* enc = nullptr;
  {
    orvikasr::cn_timer timer("encoder");
    enc = &orvikasr::canary_run_encoder(ctx, mel.data(), static_cast<int32_t>(ctx->n_mels), t_mel, n_enc);
  }
  if (enc->empty()) return nullptr;
  orvikasr::cn_timer timer("decoder");
  return orvikasr::canary_finish_from_encoder(ctx, enc->data(), n_enc, src_lang, tgt_lang, punctuation, t_offset_cs);
}

void canary_result_free(canary_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r->words);
  std::free(r);
}

}  // extern "C"
