// The full-transcription driver: parameters, run set-up, the window loop
// with its encoder pass, the window decoding (temperature ladder, decoders,
// beam selection, completion, ranking and fallback), the segment builder with
// its prompt carry, and the result accessors.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "core/runtime/env.h"
#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// Sequence ids 0 to 7 belong to the decoders and j + kSpareSeq is the spare id of decoder j, so
// kSpareSeq must not be below kMaxDecoders or the two ranges would overlap.
constexpr int kMaxDecoders = 8;
constexpr int kSpareSeq = 8;
// One window is 30 s in frames of 10 ms, the unit of seek, of the window advance and of the
// segment times.
constexpr int32_t kWindow = 3000;
constexpr double kNegInfD = -std::numeric_limits<double>::infinity();

// Runs body(i) for every index below n over min(n, n_threads) threads, the
// calling thread being one of them.
template <typename Body>
void fan_out(int n, int n_threads, Body body) {
  // The shared counter hands each index to exactly one thread, but in no fixed order. The body may
  // therefore write only to what belongs to its own index.
  std::atomic<int> next{0};
  auto work = [&] {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= n) break;
      body(i);
    }
  };
  const int workers = std::max(1, std::min(n, n_threads));
  std::vector<std::thread> extra;
  for (int k = 1; k < workers; ++k) {
    try {
      extra.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the work
    }
  }
  work();
  // Joining makes all results visible to the caller, so the code after fan_out can read them
  // without locks.
  for (auto& t : extra) t.join();
}

// Marks each cell free (position -1, no sequences) and zeroes the tensor data, so that no earlier
// window or temperature leaks into the next pass.
void kv_clear(KvCache& kv) {
  for (auto& c : kv.cells) {
    c.pos = -1;
    c.seq_id.clear();
  }
  kv.head = 0;
  if (kv.buffer != nullptr) ggml_backend_buffer_clear(kv.buffer.get(), 0);
}

// Shares cells instead of copying tensor data: a cell carries a set of sequence ids, and `to` is
// added wherever `from` is present.
void kv_seq_cp(KvCache& kv, int32_t from, int32_t to) {
  for (auto& c : kv.cells) {
    if (c.seq_id.count(from) != 0) c.seq_id.insert(to);
  }
}

void kv_seq_rm(KvCache& kv, int32_t seq) { kv_cache_remove_from(kv, seq, 0); }

// Only live decoders sample, get a batch row and have rules applied; a failed or completed one
// keeps its sequence as it stands.
bool live(const Decoder& d) { return !d.failed && !d.completed; }

// The temperature ladder; never empty.
}  // namespace

std::vector<float> temperature_ladder(const whisper_full_params& p) {
  std::vector<float> out;
  if (p.temperature_step > 0.0f) {
    // The small margin lets the rounded sum still reach 1.0: start 0.0 with step 0.2 gives six
    // temperatures, 0.0 to 1.0. A start above 1.0 or a step of zero or less leaves the list to the
    // fallback below, which holds the start temperature alone.
    for (float t = p.temperature; t < 1.0f + 1e-6f; t += p.temperature_step) out.push_back(t);
  }
  if (out.empty()) out.push_back(p.temperature);
  return out;
}

namespace {

// Above temperature zero both strategies run greedy_best_of decoders. Unset counts of -1 become 1:
// the default beam parameters give five decoders at temperature 0 and a single one at each hotter
// step.
int decoders_for(const whisper_full_params& p, float t) {
  int n = 1;
  if (p.strategy == ORVIKASR_DECODE_BEAM_SEARCH) {
    n = t > 0.0f ? p.greedy_best_of : p.beam_size;
  } else if (p.strategy == ORVIKASR_DECODE_GREEDY) {
    n = t > 0.0f ? p.greedy_best_of : 1;
  }
  return std::max(1, n);
}

void set_batch(Batch& b, int i, int32_t token, int32_t pos, int32_t seq, bool logits) {
  b.token[static_cast<size_t>(i)] = token;
  b.pos[static_cast<size_t>(i)] = pos;
  b.n_seq_id[static_cast<size_t>(i)] = 1;
  b.seq_id[static_cast<size_t>(i)][0] = seq;
  b.logits[static_cast<size_t>(i)] = logits ? 1 : 0;
}

// Compares ids only; probabilities and times play no part.
bool same_ids(const DecodedSequence& a, const DecodedSequence& b) {
  if (a.tokens.size() != b.tokens.size()) return false;
  for (size_t i = 0; i < a.tokens.size(); ++i) {
    if (a.tokens[i].id != b.tokens[i].id) return false;
  }
  return true;
}

}  // namespace

void rank_decoder(Decoder& d, const whisper_full_params& p, whisper_state& state) {
  DecodedSequence& s = d.sequence;
  // Tokens sampled after the last accepted position are dropped here, so build_segments sees only
  // the part that result_length covers.
  s.tokens.resize(static_cast<size_t>(std::min<int64_t>(s.result_length, static_cast<int64_t>(s.tokens.size()))));
  if (s.token_alternatives.size() > static_cast<size_t>(s.result_length)) {
    s.token_alternatives.resize(static_cast<size_t>(s.result_length));
  }
  const int L = s.result_length;
  // An empty result keeps the scores of minus infinity set by decode_window and so cannot win the
  // strict comparison there.
  if (L <= 0) return;
  double sum = 0.0;
  for (int i = 0; i < L; ++i) sum += s.tokens[static_cast<size_t>(i)].log_p;
  s.logprob_sum = sum;
  s.logprob_avg = sum / L;
  // With a penalty the sum is divided by ((L + 5) / 6) to that power: for L = 7, a sum of -4 and a
  // penalty of 1 the score is -4 / 2 = -2. Without one the score is the average log probability.
  s.score =
      p.length_penalty > 0.0f ? sum / std::pow((L + 5.0) / 6.0, static_cast<double>(p.length_penalty)) : s.logprob_avg;
  // Entropy of the ids among the last 32 tokens, a measure of repetition. Two ids taking turns
  // give ln 2, about 0.69, far below the default threshold of 2.4, while 32 different ids give
  // about 3.47.
  const int n = std::min(L, 32);
  std::map<int32_t, int> counts;
  for (int i = L - n; i < L; ++i) counts[s.tokens[static_cast<size_t>(i)].id]++;
  double e = 0.0;
  for (const auto& kv : counts) {
    const double q = static_cast<double>(kv.second) / n;
    e -= q * std::log(q);
  }
  s.entropy = e;
  // Short results are exempt, since few tokens have a low entropy even without repetition.
  if (L > 32 && e < p.entropy_threshold) {
    d.failed = true;
    state.n_fail_h++;
  }
}

namespace {

// Decodes one window; the best decoder's index, or -7, -8, -9.
int decode_window(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, Window& w,
                  const std::vector<float>& ladder) {
  const Vocab& v = ctx.vocab;
  const Dims& hp = ctx.model.hparams;
  const int n_vocab = hp.n_vocab;
  const int32_t beg = v.token_beg;
  const bool tiron = v.tiron_available;
  const int32_t ts_lim = timestamp_limit(ctx);
  int best = 0;
  // Each round decodes the window from scratch at a hotter temperature, until a result is good
  // enough or the ladder ends.
  for (size_t it = 0; it < ladder.size(); ++it) {
    const float t = ladder[it];
    const int n = decoders_for(params, t);
    for (int j = 0; j < n; ++j) {
      Decoder& d = state.decoders[j];
      d.sequence = DecodedSequence{};
      // Minus infinity marks a sequence without a score yet; rank_decoder replaces it for a result
      // with tokens.
      d.sequence.logprob_sum = d.sequence.logprob_avg = d.sequence.score = kNegInfD;
      // Without a timestamp token to say otherwise, the window counts as fully used.
      d.window_advance = kWindow;
      d.failed = d.completed = d.has_timestamp = false;
      d.grammar = params.grammar_rules != nullptr
                      ? grammar_init(params.grammar_rules, params.grammar_rule_count, params.start_rule_index)
                      : GrammarState{};
    }
    // Prompt.
    std::vector<whisper_token> prompt;
    // From temperature 0.5 upwards the window is decoded without earlier text, so a bad history
    // cannot keep spoiling the retries.
    if (params.max_prompt_tokens > 0 && t < 0.5f) {
      const bool keep = params.keep_initial_prompt && !state.prompt_init.empty();
      if (w.budget > 0 && (keep || !state.prompt_past.empty())) {
        prompt.push_back(v.token_prev);
        int m = 0;
        if (keep) {
          prompt.insert(prompt.end(), state.prompt_init.begin(), state.prompt_init.end());
          m = static_cast<int>(state.prompt_init.size());
        }
        // token_prev and the kept initial prompt use up budget first and the latest past tokens
        // fill the rest. With a budget of 224, no kept prompt and 300 past tokens, the last 223
        // are taken.
        const int take = std::max(0, std::min(w.budget - 1 - m, static_cast<int>(state.prompt_past.size())));
        prompt.insert(prompt.end(), state.prompt_past.end() - take, state.prompt_past.end());
      }
    }
    prompt.insert(prompt.end(), w.start_seq.begin(), w.start_seq.end());
    const int p = static_cast<int>(prompt.size());
    // build_segments reads this copy to carry the history on, so it has to be the prompt of the
    // temperature that is finally accepted.
    w.prompt = prompt;

    // The cache is made again only when more decoders are needed than it was built for. The text
    // context is rounded up to a multiple of 256 and then multiplied: 448 gives 512 cells for one
    // decoder and 512 * 7 = 3584 for five.
    if (state.kv_self_decoders < n) {
      const int32_t cells = (hp.n_text_ctx + 255) / 256 * 256 * (n < 2 ? 1 : n + 2);
      bool ok = false;
      try {
        ok = kv_self_init(ctx, state, cells);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) {
        state.kv_self_decoders = 0;  // the next run makes the cache again
        log(kError, "%s: whisper_kv_cache_init() failed for self-attention cache\n", "whisper_full_with_state");
        return -7;
      }
      state.kv_self_decoders = n;
    }
    // Must come before the prompt pass, since the previous temperature filled the same cells.
    kv_clear(state.kv_self);

    Batch& b = state.batch;
    if (p > hp.n_text_ctx) {
      log(kError, "%s: failed to decode\n", "whisper_full_with_state");
      return -8;
    }
    b.n_tokens = p;
    // The whole prompt goes into sequence 0, and only its last row asks for logits, because the
    // first new token follows from that row alone.
    for (int i = 0; i < p; ++i) set_batch(b, i, prompt[static_cast<size_t>(i)], i, 0, i == p - 1);
    if (!run_decoder(ctx, state, b, params.n_threads, false, {params.abort_callback, params.abort_callback_user_data})) {
      log(kError, "%s: failed to decode\n", "whisper_full_with_state");
      return -8;
    }
    const int64_t t_sample0 = ggml_time_us();
    {
      // Probability of token_nosp after the prompt, taken before the logits rules run. Subtracting
      // the maximum keeps the exponentials at or below 1; entries that are not finite are left out
      // of the sum.
      const float* row = state.logits.data() + static_cast<size_t>(p - 1) * n_vocab;
      float mx = -std::numeric_limits<float>::infinity();
      for (int i = 0; i < n_vocab; ++i) mx = std::max(mx, row[i]);
      double s = 0.0;
      for (int i = 0; i < n_vocab; ++i) {
        if (std::isfinite(row[i])) s += std::exp(static_cast<double>(row[i]) - mx);
      }
      // A vocabulary without this token gives a no-speech probability of 0, so the silence test
      // depends on the log probabilities and a threshold below zero.
      const float l = v.token_nosp >= 0 && v.token_nosp < n_vocab ? row[v.token_nosp] : -INFINITY;
      state.no_speech_prob = std::isfinite(l) ? static_cast<float>(std::exp(l - mx - std::log(s))) : 0.0f;
    }
    // Logits rules read the decoder's batch row; the prompt's last row is p - 1.
    {
      // Every decoder starts from the same prompt, so the rules run once for decoder 0 and the
      // others copy its distributions. Sharing the cells of sequence 0 saves decoding the prompt
      // once per decoder.
      Decoder& d0 = state.decoders[0];
      d0.batch_index = p - 1;
      // The row lives at p - 1 of the logits buffer; the rules read row batch_index.
      whisper_full_params copy = params;
      apply_logit_rules(ctx, state, d0, copy, t);
      for (int j = 1; j < n; ++j) {
        kv_seq_cp(state.kv_self, 0, j);
        Decoder& d = state.decoders[j];
        d.probs = d0.probs;
        d.logits = d0.logits;
        d.logprobs = d0.logprobs;
      }
    }
    state.t_sample_us += ggml_time_us() - t_sample0;

    // Half the text context less four: 448 allows 220 new tokens. Since the prompt takes up to the
    // other half, this bound keeps usual runs inside the context.
    const int n_steps = hp.n_text_ctx / 2 - 4;
    // One list per decoder, so the threads below can append without a lock.
    std::vector<std::vector<BeamEntry>> cand(static_cast<size_t>(n));
    for (int i = 0; hp.n_text_ctx >= 10 && i < n_steps; ++i) {
      const int64_t t_step0 = ggml_time_us();
      for (auto& c : cand) c.clear();
      fan_out(n, params.n_threads, [&](int j) {
        Decoder& d = state.decoders[j];
        if (!live(d)) return;
        if (params.strategy == ORVIKASR_DECODE_GREEDY) {
          std::vector<whisper_token_alternative> alts;
          // At temperature zero the most probable token is taken, otherwise one is drawn.
          const whisper_token_data tok = pick_token(ctx, d, t < 1e-6f, params.n_token_alternatives,
                                                    params.n_token_alternatives >= 1 ? &alts : nullptr);
          d.sequence.tokens.push_back(tok);
          if (params.n_token_alternatives > 0) d.sequence.token_alternatives.push_back(alts);
          d.sequence.logprob_sum_all += tok.log_p;
        } else if (params.strategy == ORVIKASR_DECODE_BEAM_SEARCH) {
          // Candidates are only collected here. No decoder changes its sequence until all have
          // finished, because every one may continue from any of them.
          beam_candidates(ctx, d, j, params.beam_size, cand[static_cast<size_t>(j)]);
        }
      });
      std::vector<BeamEntry> joined;
      // Joined in decoder order on the calling thread, so the outcome does not depend on how the
      // threads ran.
      for (auto& c : cand) {
        if (!c.empty()) state.n_sample++;
        for (auto& e : c) joined.push_back(std::move(e));
      }
      if (params.strategy == ORVIKASR_DECODE_BEAM_SEARCH) {
        // The best running sum comes first. Ties go to the lower decoder index, and the stable
        // sort keeps the draw order within a decoder, which makes the selection repeatable.
        std::stable_sort(joined.begin(), joined.end(), [](const BeamEntry& a, const BeamEntry& b2) {
          if (a.sequence.logprob_sum_all != b2.sequence.logprob_sum_all) {
            return a.sequence.logprob_sum_all > b2.sequence.logprob_sum_all;
          }
          return a.decoder_index < b2.decoder_index;
        });
        size_t cur = 0;
        for (int j = 0; j < n; ++j) {
          Decoder& d = state.decoders[j];
          if (!live(d) || joined.empty()) continue;
          // With fewer candidates than live decoders the list is used again from the start.
          if (cur >= joined.size()) cur = 0;
          const BeamEntry& e = joined[cur];
          ++cur;
          // After the first step, candidates that directly follow with the same ids are skipped,
          // so that the beams do not spend themselves on one text. At step 0 the skip is off and
          // several decoders may begin with the same token.
          if (i > 0) {
            while (cur < joined.size() && same_ids(joined[cur].sequence, e.sequence)) ++cur;
          }
          d.window_advance = e.window_advance;
          d.has_timestamp = e.has_timestamp;
          d.sequence = e.sequence;
          d.grammar = e.grammar;
          // Cache moves take two rounds through the spare ids. If decoder 0 continues from 1 and
          // decoder 1 from 0, writing straight to the final ids would mix up the source of the
          // second copy.
          kv_seq_cp(state.kv_self, e.decoder_index, j + kSpareSeq);
        }
        for (int j = 0; j < n; ++j) {
          if (!live(state.decoders[j]) || joined.empty()) continue;
          // Runs only after every live decoder has its source saved under its spare id; then the
          // old cells can be released and the saved ones take their place.
          kv_seq_rm(state.kv_self, j);
          kv_seq_cp(state.kv_self, j + kSpareSeq, j);
          kv_seq_rm(state.kv_self, j + kSpareSeq);
        }
      }
      for (int j = 0; j < n; ++j) {
        Decoder& d = state.decoders[j];
        if (!live(d) || d.sequence.tokens.empty()) continue;
        DecodedSequence& s = d.sequence;
        const whisper_token_data& x = s.tokens.back();
        // With these models every token counts towards the result, and a timestamp token is only
        // noted: it does not move the window advance.
        if (tiron) {
          s.result_length = i + 1;
          if (x.id >= beg && x.id < ts_lim) d.has_timestamp = true;
        } else if (x.id > beg && x.id < n_vocab) {
          // Timestamp tokens step by 20 ms, which is two frames: beg + 100 is an advance of 200
          // frames, or 2 s.
          const int32_t adv = 2 * (x.id - beg);
          // Time may not run backwards once other tokens lie in between. A timestamp at step 4
          // sets result_length to 5, so a smaller one directly after it at step 5 passes, while at
          // step 6 it fails the decoder.
          if (d.has_timestamp && d.window_advance > adv && s.result_length < i) {
            d.failed = true;
            continue;
          }
          d.window_advance = adv;
          s.result_length = i + 1;
          d.has_timestamp = true;
        }
        // The grammar follows the token finally chosen, after the beam selection has copied the
        // grammar state, so the next rules pass judges from the right place.
        if (!d.grammar.rules.empty() && !d.grammar.stacks.empty())
          grammar_accept_text(d.grammar, token_text(ctx, x.id));
        // True when the last timestamp lies within 100 ms of the end of the audio, so nothing
        // worth decoding is left.
        const bool reached_end = !tiron && d.has_timestamp && w.seek + 10 + d.window_advance >= w.end;
        if (x.id == v.token_eot || (params.max_tokens_per_window > 0 && i >= params.max_tokens_per_window) ||
            reached_end) {
          bool failed = false;
          // No timestamp was accepted although they are wanted. If more than 100 ms of audio lie
          // behind the window advance, the result fails; in a window that reaches the end all
          // tokens are kept instead.
          if (s.result_length == 0 && !params.no_timestamps) {
            if (w.seek + 10 + d.window_advance < w.end) {
              failed = true;
            } else {
              s.result_length = i + 1;
            }
          }
          // Without timestamps to cut at, the whole text is the result and the window is used up.
          if (params.single_segment || params.no_timestamps) {
            s.result_length = i + 1;
            d.window_advance = kWindow;
          }
          if (failed) {
            d.failed = true;
          } else {
            d.completed = true;
          }
          continue;
        }
        // A model without loaded tensors completes after one token; build_segments makes no
        // segments for it either.
        if (ctx.model.n_loaded == 0) {
          d.window_advance = kWindow;
          // The last allowed step was reached without an end token. The decoder fails if it found
          // no timestamp or covered less than 15 s; otherwise the part up to its last timestamp
          // still stands.
          d.completed = true;
        } else if (i == n_steps - 1 && (s.result_length == 0 || d.window_advance < 1500)) {
          d.failed = true;
        }
      }
      bool any = false;
      for (int j = 0; j < n; ++j) any = any || live(state.decoders[j]);
      state.t_sample_us += ggml_time_us() - t_step0;
      if (!any) break;
      // Rows are packed over the live decoders, so batch_index can differ from the decoder index:
      // with decoder 1 finished, decoder 2 uses row 1. The rules must read the row recorded here.
      int rows = 0;
      for (int j = 0; j < n; ++j) {
        Decoder& d = state.decoders[j];
        if (!live(d)) continue;
        // The prompt fills positions 0 to p - 1, so the token of step i sits at p + i.
        set_batch(b, rows, d.sequence.tokens.back().id, p + i, j, true);
        d.batch_index = rows++;
      }
      b.n_tokens = rows;
      if (p + i >= hp.n_text_ctx ||
          !run_decoder(ctx, state, b, params.n_threads, false, {params.abort_callback, params.abort_callback_user_data})) {
        log(kError, "%s: failed to decode\n", "whisper_full_with_state");
        return -9;
      }
      const int64_t t_rules0 = ggml_time_us();
      fan_out(n, params.n_threads, [&](int j) {
        Decoder& d = state.decoders[j];
        if (!live(d)) return;
        whisper_full_params copy = params;
        apply_logit_rules(ctx, state, d, copy, t);
      });
      state.t_sample_us += ggml_time_us() - t_rules0;
    }
    double best_score = kNegInfD;
    for (int j = 0; j < n; ++j) {
      Decoder& d = state.decoders[j];
      if (d.failed) continue;
      // Ranking can itself fail a decoder through the entropy test, so the flag is read again
      // before the score is compared.
      rank_decoder(d, params, state);
      // The strict comparison leaves ties with the lower index.
      if (!d.failed && d.sequence.score > best_score) {
        best_score = d.sequence.score;
        best = j;
      }
    }
    const Decoder& bd = state.decoders[best];
    const bool last = it + 1 == ladder.size();
    // The last temperature is accepted whatever its result. Before that, the best decoder must not
    // have failed and needs either a good enough average or a window that is probably without
    // speech, where a retry would hardly help.
    if (last || (!bd.failed && (bd.sequence.logprob_avg >= params.logprob_threshold ||
                                state.no_speech_prob >= params.no_speech_threshold))) {
      break;
    }
    state.n_fail_p++;
  }
  if (tiron && orvikasr_env::value("ORVIKASR_WHISPER_TIRON_DEBUG") != nullptr) {
    const auto& toks = state.decoders[best].sequence.tokens;
    std::fprintf(stderr, "[tiron] window tokens (n=%d): ", static_cast<int>(toks.size()));
    for (const auto& tk : toks) std::fprintf(stderr, "%d ", tk.id);
    std::fprintf(stderr, "\n");
  }
  return best;
}

}  // namespace

void emit_segment(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const Decoder& d,
                  int64_t t0, int64_t t1, std::string& text, size_t i0, size_t i1, bool turn) {
  if (params.print_segments) {
    if (params.print_segment_times) {
      std::printf("[%s --> %s]  %s\n", timestamp_text(t0).c_str(), timestamp_text(t1).c_str(), text.c_str());
    } else {
      std::printf("%s", text.c_str());
    }
    std::fflush(stdout);
  }
  // The segment takes copies of the tokens i0 up to but not including i1, so the decoders are free
  // for the next window.
  ResultSegment seg;
  seg.t0 = t0;
  seg.t1 = t1;
  seg.text = text;
  seg.no_speech_prob = state.no_speech_prob;
  const auto& toks = d.sequence.tokens;
  seg.tokens.assign(toks.begin() + static_cast<std::ptrdiff_t>(i0), toks.begin() + static_cast<std::ptrdiff_t>(i1));
  seg.speaker_turn_after = turn;
  // The alternatives may be missing or shorter than the tokens, so the range is bounded by their
  // own size.
  for (size_t k = i0; k < i1 && k < d.sequence.token_alternatives.size(); ++k) {
    seg.token_alternatives.push_back(d.sequence.token_alternatives[k]);
  }
  state.result_segments.push_back(std::move(seg));
  int n_new = 1;
  // The times come first and only the newest segment is looked at; a split can turn it into
  // several, and n_new tells the callback how many.
  if (params.token_timestamps) {
    compute_token_level_timestamps(ctx, state, static_cast<int>(state.result_segments.size()) - 1,
                                   params.timestamp_prob_threshold, params.timestamp_prob_sum_threshold);
    if (params.max_segment_length > 0) {
      n_new = split_long_segment(ctx, state, params.max_segment_length, params.split_on_word);
    }
  }
  // With alignment on, the callback waits until dtw_token_timestamps has set the alignment times.
  if (params.new_segment_callback != nullptr && !ctx.params.dtw_token_timestamps) {
    params.new_segment_callback(&ctx, &state, n_new, params.new_segment_callback_user_data);
  }
}

// Turns the best decoder's tokens into segments; the window's advance.
int64_t build_segments(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const Window& w,
                       const Decoder& d) {
  const Vocab& v = ctx.vocab;
  const bool tiron = v.tiron_available;
  const int32_t beg = v.token_beg;
  const int32_t lim = timestamp_limit(ctx);
  const DecodedSequence& s = d.sequence;
  // Both signs are needed: with the defaults, a no-speech probability of 0.7 and an average of
  // -1.2 mean silence, but 0.7 with -0.5 does not. A silent window yields no segments and no
  // prompt tokens, yet still advances.
  const bool silence = state.no_speech_prob > params.no_speech_threshold && s.logprob_avg < params.logprob_threshold;

  // The history is rebuilt from the prompt that was really used plus the new tokens. If the
  // accepted temperature ran without a history, the older text ends here.
  state.prompt_past.clear();
  if (!params.keep_initial_prompt && !w.prompt.empty() && w.prompt.front() == v.token_prev) {
    // Cuts off token_prev and the start sequence: six tokens with a start sequence of three leave
    // indices 1 and 2. With a kept initial prompt this step is left out, as that prompt is stored
    // apart and added again for each window.
    const size_t carried_end = w.prompt.size() - w.start_seq.size();
    state.prompt_past.assign(w.prompt.begin() + 1, w.prompt.begin() + static_cast<std::ptrdiff_t>(carried_end));
  }
  if (!silence && s.result_length > 0) {
    for (int i = 0; i < s.result_length && i < static_cast<int>(s.tokens.size()); ++i) {
      state.prompt_past.push_back(s.tokens[static_cast<size_t>(i)].id);
    }
  }
  // beg itself, the time zero of the window, does not count, so an opening zero timestamp closes
  // no segment.
  auto is_ts = [&](int32_t id) { return id > beg && id < lim; };
  // Speaker ids go into the text even when special tokens are left out.
  auto is_spk = [&](int32_t id) {
    return tiron && id >= v.tiron_first_speaker_token && id < v.tiron_first_speaker_token + v.tiron_speaker_count;
  };
  // Uses the timestamp id stored with the token, which a text token can carry too, and not the
  // token's own id.
  auto time_of = [&](const whisper_token_data& tk) { return w.seek + 2 * static_cast<int64_t>(tk.timestamp_id - beg); };
  const size_t first_new = state.result_segments.size();
  const auto& toks = s.tokens;
  if (!toks.empty() && !silence && ctx.model.n_loaded > 0) {
    // A window that opens with a speaker token has no time of its own there.
    const bool opens_timed = toks[0].timestamp_id >= beg && toks[0].timestamp_id < lim;
    int64_t t0 = opens_timed ? time_of(toks[0]) : w.seek;
    std::string text;
    bool turn = false;
    size_t i0 = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
      const int32_t id = toks[i].id;
      if (params.keep_special_tokens || id < v.token_eot || is_spk(id)) text += token_text(ctx, id);
      if (params.speaker_turn_detect && id == v.token_solm) turn = true;
      // A timestamp closes the running segment and starts the next. With seek 0, text, beg + 100,
      // beg + 110, text gives a first segment ending at 200 and a second starting at 220.
      if (is_ts(id) && !params.single_segment) {
        const int64_t t1 = time_of(toks[i]);
        // The end index i + 1 puts the closing timestamp into the segment's tokens. Without text
        // nothing is emitted and only the start time moves.
        if (!text.empty()) emit_segment(ctx, state, params, d, t0, t1, text, i0, i + 1, turn);
        text.clear();
        t0 = t1;
        i0 = i + 1;
        // In a run of timestamps the last one sets the start of the next segment.
        while (i + 1 < toks.size() && is_ts(toks[i + 1].id)) {
          ++i;
          t0 = time_of(toks[i]);
          i0 = i + 1;
          if (params.keep_special_tokens) text += token_text(ctx, toks[i].id);
        }
        turn = false;
      }
    }
    // Text behind the last timestamp ends where the window advance ends.
    if (!text.empty()) {
      emit_segment(ctx, state, params, d, t0, w.seek + d.window_advance, text, i0, toks.size(), turn);
    }
  }
  // Counted over the whole window and after any splits, so the alignment covers each segment added
  // here.
  const int n_new = static_cast<int>(state.result_segments.size() - first_new);
  if (ctx.params.dtw_token_timestamps && n_new > 0) {
    dtw_token_timestamps(ctx, state, params, w.seek, w.end, d.window_advance, n_new);
  }
  int64_t adv = d.window_advance;
  // A single timestamp after text, not a pair, means that no further speech was begun in this
  // window, so the whole window is passed over. Text ending in beg + 600 moves on by up to 3000
  // frames instead of 1200.
  if (toks.size() >= 2 && toks[toks.size() - 2].id < beg && toks.back().id > beg && toks.back().id < lim) {
    adv = std::min<int64_t>(w.end - w.seek, kWindow);
  }
  if (tiron) adv = std::min<int64_t>(w.end - w.seek, kWindow);
  return adv;
}

namespace {

int full_with_state(whisper_context& ctx, whisper_state& state, whisper_full_params params, const float* samples,
                    int n_samples) {
  const char* tag = "whisper_full_with_state";
  const Vocab& v = ctx.vocab;
  const Dims& hp = ctx.model.hparams;
  for (Sched* s : {&state.sched_conv, &state.sched_encode, &state.sched_cross, &state.sched_decode}) {
    if (s->sched != nullptr) ggml_backend_sched_reset(s->sched.get());
  }
  // Cleared before any check, so each later return, an error included, leaves no segments of an
  // earlier run.
  state.result_segments.clear();
  params.n_threads = std::max(1, params.n_threads);
  if (n_samples <= 0 || samples == nullptr) return 0;  // no audio: nothing to transcribe

  // Checks of what the caller passed, before any work.
  if (params.grammar_rules != nullptr && params.grammar_rule_count > 0) {
    const std::string why = grammar_check(params.grammar_rules, params.grammar_rule_count, params.start_rule_index);
    if (!why.empty()) {
      log(kError, "%s: invalid grammar: %s\n", tag, why.c_str());
      return -10;
    }
  }
  if (!prepare_suppress_regex(ctx, state, params.suppress_regex)) {
    log(kError, "%s: suppress_regex is not a valid regular expression: %s\n", tag, params.suppress_regex);
    return -11;
  }

  std::vector<float> padded;
  // Puts 0.75 s of silence (12000 samples at 16 kHz) in front. That is 75 frames, which are taken
  // off the times at the end of the run. `padded` has to outlive every use of `samples`.
  if (v.tiron_available) {
    padded.assign(12000, 0.0f);
    padded.insert(padded.end(), samples, samples + n_samples);
    samples = padded.data();
    n_samples += 12000;
  }
  pcm_to_mel(ctx.model.filters, samples, n_samples, params.n_threads, state.mel);

  const bool detect = params.language == nullptr || params.language[0] == '\0' ||
                      std::strcmp(params.language, "auto") == 0 || params.detect_language;
  // Detection also fills in the language for the rest of the run; a caller who asked only for
  // detection gets it through state.lang_id and no segments.
  if (detect) {
    std::vector<float> probs(static_cast<size_t>(whisper_lang_max_id() + 1), 0.0f);
    const int id = whisper_lang_auto_detect_with_state(&ctx, &state, 0, params.n_threads, probs.data());
    if (id < 0) {
      log(kError, "%s: failed to auto-detect language\n", tag);
      return -3;
    }
    state.lang_id = id;
    params.language = whisper_lang_str(id);
    if (params.language != nullptr) {
      log(kInfo, "%s: auto-detected language: %s (p = %f)\n", tag, params.language,
          probs[static_cast<size_t>(whisper_lang_id(params.language))]);
    }
    if (params.detect_language) return 0;
  }
  if (params.token_timestamps) {
    state.ts_time_base = state.ts_last_time = 0;
    state.ts_last_id = 0;
    state.signal_energy.assign(static_cast<size_t>(n_samples), 0.0f);
    // Prefix sums make each mean of absolute values a single subtraction. The span is 65 samples
    // around k and the divisor stays 65 at the edges, so sample 0 sums only 33 values and comes
    // out lower.
    std::vector<double> prefix(static_cast<size_t>(n_samples) + 1, 0.0);
    for (int k = 0; k < n_samples; ++k)
      prefix[static_cast<size_t>(k) + 1] = prefix[static_cast<size_t>(k)] + std::fabs(samples[k]);
    for (int k = 0; k < n_samples; ++k) {
      const int a = std::max(0, k - 32), b = std::min(n_samples - 1, k + 32);
      state.signal_energy[static_cast<size_t>(k)] =
          static_cast<float>((prefix[static_cast<size_t>(b) + 1] - prefix[static_cast<size_t>(a)]) / 65.0);
    }
  }
  // Milliseconds become frames of 10 ms; a duration of 0 means up to the end of the audio.
  const int64_t start = params.offset_ms / 10;
  const int64_t end = params.duration_ms != 0 ? start + params.duration_ms / 10 : state.mel.n_len_org;
  if (end < start + 10) {
    log(kWarn, "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n", tag,
        static_cast<int>((end - start) * 10));
    return 0;
  }
  std::vector<float> levels;
  float gate = 0.0f, quartile = 0.0f;
  if (v.tiron_available) {
    // One level per 50 ms block of 800 samples, the root of the mean square. The small constant
    // keeps it above zero for silent input.
    const int nf = std::max(1, n_samples / 800);
    levels.resize(static_cast<size_t>(nf));
    for (int f = 0; f < nf; ++f) {
      double ss = 0.0;
      for (int k = f * 800; k < std::min(n_samples, (f + 1) * 800); ++k)
        ss += static_cast<double>(samples[k]) * samples[k];
      levels[static_cast<size_t>(f)] = static_cast<float>(std::sqrt(ss / 800.0 + 1e-12));
    }
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // The lower quartile stands for the background noise of the recording, and a block counts as
    // speech above 2.5 times that level.
    quartile = sorted[sorted.size() / 4];
    gate = 2.5f * quartile;
  }
  const std::vector<float> ladder = temperature_ladder(params);
  int n_dec = 1;
  if (params.strategy == ORVIKASR_DECODE_BEAM_SEARCH || params.strategy == ORVIKASR_DECODE_GREEDY) {
    // The larger count of all temperatures is prepared and checked at once, so a retry cannot ask
    // for more decoders than the run has sequence ids for.
    n_dec = params.strategy == ORVIKASR_DECODE_BEAM_SEARCH ? std::max(params.greedy_best_of, params.beam_size)
                                                           : params.greedy_best_of;
    n_dec = std::max(1, n_dec);
    if (n_dec > kMaxDecoders) {
      log(kError, "%s: too many decoders requested (%d), max = %d\n", tag, n_dec, kMaxDecoders);
      return -4;
    }
  }
  for (int j = 1; j < n_dec; ++j) {
    Decoder& d = state.decoders[j];
    d.sequence.tokens.reserve(state.decoders[0].sequence.tokens.capacity());
    d.probs.resize(static_cast<size_t>(hp.n_vocab));
    d.logits.resize(static_cast<size_t>(hp.n_vocab));
    d.logprobs.resize(static_cast<size_t>(hp.n_vocab));
    d.logits_id.reserve(static_cast<size_t>(hp.n_vocab));
    // A fixed seed per decoder index, set anew in each run, keeps these decoders' draws
    // repeatable.
    d.rng = std::mt19937(static_cast<uint32_t>(j));
  }
  if (params.reset_context) {
    state.prompt_past.clear();
    state.prompt_init.clear();
  }
  Window w;
  // Prompt tokens may fill at most half of the text context; the default maximum of 16384 is cut
  // to that here.
  w.budget = std::min(hp.n_text_ctx / 2, params.max_prompt_tokens);
  std::vector<whisper_token> prompt_tokens;
  if (params.prompt_tokens == nullptr && params.initial_prompt != nullptr) {
    prompt_tokens.resize(1024);
    int got = whisper_tokenize(&ctx, params.initial_prompt, prompt_tokens.data(), 1024);
    // A negative result is the needed count with its sign changed, so a prompt of 1500 tokens
    // gives -1500 and the second call gets room for exactly that many.
    if (got < 0) {
      prompt_tokens.resize(static_cast<size_t>(-got));
      got = whisper_tokenize(&ctx, params.initial_prompt, prompt_tokens.data(), -got);
    }
    prompt_tokens.resize(static_cast<size_t>(std::max(got, 0)));
    // params now points into prompt_tokens, which therefore has to stay alive and unchanged in
    // size while params is read.
    params.prompt_tokens = prompt_tokens.data();
    params.prompt_token_count = static_cast<int32_t>(prompt_tokens.size());
  }
  if (params.prompt_tokens != nullptr && params.prompt_token_count > 0) {
    const int count = params.prompt_token_count;
    if (params.keep_initial_prompt) {
      // A prompt kept from an earlier run without a context reset stays in force, and the new one
      // is ignored.
      if (state.prompt_init.empty()) {
        // One place goes to token_prev: a budget of 224 keeps the last 223 tokens of a longer
        // prompt.
        const int k = w.budget < 3 ? 1 : w.budget - 1;
        if (count > k) {
          log(kWarn, "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n", tag, count, k);
        }
        const int keep = std::min(count, k);
        state.prompt_init.assign(params.prompt_tokens + count - keep, params.prompt_tokens + count);
      }
    } else {
      // Placed before the history as older text. decode_window takes tokens from the tail, so a
      // long history pushes the initial prompt out first.
      state.prompt_past.insert(state.prompt_past.begin(), params.prompt_tokens, params.prompt_tokens + count);
    }
  }
  if (params.audio_ctx > hp.n_audio_ctx) {
    log(kError, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", tag, params.audio_ctx, hp.n_audio_ctx);
    return -5;
  }
  state.audio_ctx_override = params.audio_ctx;
  // The order is fixed: start, language, task and then the mark for no timestamps. The language
  // token lies id + 1 places after token_sot.
  w.start_seq.push_back(v.token_sot);
  if (v.multilingual) {
    int id = -1;  // looked up quietly: the refusal below is the run's one message
    if (params.language != nullptr) {
      for (const auto& kv : language_table()) {
        // Both the table's key and the full name of a language are accepted.
        if (kv.first == params.language || std::strcmp(kv.second.name, params.language) == 0) id = kv.second.id;
      }
    }
    if (id < 0) {
      log(kError, "%s: unknown language '%s'\n", tag, params.language != nullptr ? params.language : "(null)");
      return -2;
    }
    state.lang_id = id;
    w.start_seq.push_back(v.token_sot + 1 + id);
    w.start_seq.push_back(params.translate ? v.token_translate : v.token_transcribe);
  }
  if (hp.n_text_layer == 2 && hp.n_vocab != 51866 && !params.no_timestamps) {
    log(kWarn, "%s: using first release distilled models - forcing no_timestamps\n", tag);
    params.no_timestamps = true;
  }
  if (params.no_timestamps) w.start_seq.push_back(v.token_not);

  w.end = end;
  int64_t seek = start;
  for (;;) {
    // Called before the end test, so the caller also gets a report after the last window.
    if (params.progress_callback != nullptr) {
      const int pr = end == start ? 0 : static_cast<int>((seek - start) * 100 / (end - start));
      params.progress_callback(&ctx, &state, pr, params.progress_callback_user_data);
    }
    // A rest of 100 ms or less is not decoded.
    if (seek + 10 >= end) break;
    if (params.encoder_begin_callback != nullptr &&
        !params.encoder_begin_callback(&ctx, &state, params.encoder_begin_callback_user_data)) {
      log(kError, "%s: encoder_begin_callback returned false - aborting\n", tag);
      // A stop by the caller is no error: the segments made so far stay and the run returns 0.
      break;
    }
    if (!levels.empty()) {
      const int64_t we = std::min<int64_t>(end, seek + kWindow);
      // A level block spans five frames, so seek 3000 begins at block 600.
      const int64_t f0 = seek / 5, f1 = std::min<int64_t>(we / 5, static_cast<int64_t>(levels.size()));
      int speech = 0;
      for (int64_t f = f0; f < f1; ++f) speech += levels[static_cast<size_t>(f)] > gate ? 1 : 0;
      if (orvikasr_env::value("ORVIKASR_WHISPER_TIRON_DEBUG") != nullptr) {
        std::fprintf(stderr, "[tiron] gate: seek=%d win_end=%d frames[%d,%d) speech=%d thresh=%.5f\n",
                     static_cast<int>(seek), static_cast<int>(we), static_cast<int>(f0), static_cast<int>(f1), speech,
                     quartile);
      }
      // Fewer than five loud blocks, under 250 ms in all, let the window be skipped before the
      // costly encoder pass.
      if (speech < 5) {
        seek += std::min<int64_t>(end - seek, kWindow);
        continue;
      }
    }
    if (!run_encoder(ctx, state, static_cast<int>(seek), params.n_threads,
                     {params.abort_callback, params.abort_callback_user_data})) {
      log(kError, "%s: failed to encode\n", tag);
      return -6;
    }
    // For a window that starts in the last 5 s, the first one excepted, the earlier text is
    // dropped: with so little audio a long prompt could outweigh what is heard.
    if (seek > start && seek + 500 >= end) {
      state.prompt_init.clear();
      state.prompt_past.clear();
    }
    w.seek = seek;
    const int best = decode_window(ctx, state, params, w, ladder);
    if (best < 0) return best;
    // The loop ends only because this advance is above zero; a build_segments that returned 0
    // would repeat the same window forever.
    seek += build_segments(ctx, state, params, w, state.decoders[best]);
  }
  // Takes the 75 frames of leading silence off again. Times inside it become 0, and negative token
  // times, which mark unset ones, stay as they are.
  if (v.tiron_available) {
    for (ResultSegment& s : state.result_segments) {
      s.t0 = std::max<int64_t>(s.t0, 75) - 75;
      s.t1 = std::max<int64_t>(s.t1, 75) - 75;
      for (whisper_token_data& t : s.tokens) {
        if (t.t0 >= 0) t.t0 = t.t0 <= 75 ? 0 : t.t0 - 75;
        if (t.t1 >= 0) t.t1 = t.t1 <= 75 ? 0 : t.t1 - 75;
      }
    }
  }
  return 0;
}

}  // namespace

// The map is a flat list of pairs, processed time then source time, in rising order. Times outside
// it take the source time of the nearest end.
int64_t map_time(const whisper_state& s, int64_t t) {
  if (!s.has_vad_time_map || s.vad_time_map.empty()) return t;
  const auto& m = s.vad_time_map;
  const size_t n = m.size() / 2;
  auto proc = [&](size_t i) { return m[2 * i]; };
  auto src = [&](size_t i) { return m[2 * i + 1]; };
  if (t <= proc(0)) return src(0);
  if (t >= proc(n - 1)) return src(n - 1);
  size_t lo = 0, hi = n;
  // Finds the first entry that is not below t. As t is above the first entry here, lo is at least
  // 1 and lo - 1 is a valid index.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (proc(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (proc(lo) == t) return src(lo);
  const size_t p = lo - 1;
  if (proc(p) == proc(lo)) return src(p);
  // Linear between the neighbours: with the pairs (100, 500) and (200, 800), t = 150 gives 500 +
  // 50 * 300 / 100 = 650. The test above keeps the divisor from being zero.
  return src(p) + (t - proc(p)) * (src(lo) - src(p)) / (proc(lo) - proc(p));
}

}  // namespace whisper_detail

extern "C" {

whisper_full_params whisper_full_default_params(int32_t strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  const unsigned hw = std::thread::hardware_concurrency();
  // One to four threads; hardware_concurrency may return 0 when the count is unknown, hence the
  // lower bound.
  p.n_threads = static_cast<int32_t>(std::min(4u, std::max(1u, hw)));
  p.max_prompt_tokens = 16384;
  p.offset_ms = 0;
  p.duration_ms = 0;
  p.translate = false;
  p.reset_context = true;
  p.no_timestamps = false;
  p.single_segment = false;
  p.keep_special_tokens = false;
  p.spare_flag_a = true;
  p.print_segments = false;
  p.print_segment_times = true;
  p.token_timestamps = false;
  p.timestamp_prob_threshold = 0.01f;
  p.timestamp_prob_sum_threshold = 0.01f;
  p.max_segment_length = 0;
  p.split_on_word = false;
  p.max_tokens_per_window = 0;
  p.spare_flag_b = false;
  p.audio_ctx = 0;
  p.speaker_turn_detect = false;
  p.suppress_regex = nullptr;
  p.initial_prompt = nullptr;
  p.keep_initial_prompt = false;
  p.prompt_tokens = nullptr;
  p.prompt_token_count = 0;
  p.language = "en";
  p.detect_language = false;
  p.suppress_blank = true;
  p.suppress_non_speech = false;
  p.temperature = 0.0f;
  p.max_first_timestamp = 1.0f;
  // Zero or less switches the length formula off, and rank_decoder uses the average log
  // probability.
  p.length_penalty = -1.0f;
  p.temperature_step = 0.2f;
  p.entropy_threshold = 2.4f;
  p.logprob_threshold = -1.0f;
  p.no_speech_threshold = 0.6f;
  // The count that the strategy does not use stays at -1, which decoders_for raises to 1.
  p.greedy_best_of = strategy == ORVIKASR_DECODE_GREEDY ? 5 : -1;
  p.beam_size = strategy == ORVIKASR_DECODE_BEAM_SEARCH ? 5 : -1;
  p.spare_beam_value = -1.0f;
  p.grammar_penalty = 100.0f;
  p.vad = false;
  p.vad_model_path = nullptr;
  p.vad_params = whisper_vad_default_params();
  p.n_token_alternatives = 0;
  p.grammar_penalize_eot = false;
  return p;
}

int whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                            const float* samples, int n_samples) {
  if (ctx == nullptr || state == nullptr) return -1;
  // Exceptions must not cross the C interface, so they are logged and returned as -9, a code that
  // a failed decoding step shares.
  try {
    return whisper_detail::full_with_state(*ctx, *state, params, samples, n_samples);
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", "whisper_full_with_state", e.what());
    return -9;
  }
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples) {
  if (ctx == nullptr || ctx->state == nullptr) return -1;
  whisper_state* state = ctx->state;
  // A run without the pre-pass keeps no time map of an earlier one.
  state->vad_time_map.clear();
  state->has_vad_time_map = false;
  std::vector<float> speech;
  if (params.vad && samples != nullptr && n_samples > 0) {
    log(whisper_detail::kInfo, "%s: VAD is enabled, processing speech segments only\n", "whisper_full");
    float* filtered = nullptr;
    int n_filtered = 0;
    if (!whisper_vad(ctx, state, params.vad_model_path, params.vad_params, samples, n_samples, &filtered,
                     &n_filtered)) {
      log(whisper_detail::kError, "%s: failed to compute VAD\n", "whisper_full");
      return -1;
    }
    // No speech found is a successful, empty run; the old segments have to be cleared here because
    // full_with_state is not reached.
    if (filtered == nullptr || n_filtered <= 0) {
      std::free(filtered);
      state->result_segments.clear();
      return 0;
    }
    // The samples move into a vector so that the C buffer can be freed at once; `speech` stays
    // alive during the run below.
    speech.assign(filtered, filtered + n_filtered);
    std::free(filtered);
    samples = speech.data();
    n_samples = static_cast<int>(speech.size());
  }
  return whisper_full_with_state(ctx, state, params, samples, n_samples);
}

int whisper_full_n_segments(whisper_context* ctx) {
  return ctx != nullptr && ctx->state != nullptr ? static_cast<int>(ctx->state->result_segments.size()) : 0;
}

int whisper_full_lang_id(whisper_context* ctx) {
  return ctx != nullptr && ctx->state != nullptr ? ctx->state->lang_id : -1;
}

// Maps the stored time back to the caller's audio. Like most of the segment accessors it does not
// check its arguments: ctx, its state and i must be valid.
int64_t whisper_full_get_segment_t0(whisper_context* ctx, int i) {
  const whisper_state& s = *ctx->state;
  return whisper_detail::map_time(s, s.result_segments[static_cast<size_t>(i)].t0);
}

int64_t whisper_full_get_segment_t1_from_state(whisper_state* state, int i) {
  const whisper_detail::ResultSegment& seg = state->result_segments[static_cast<size_t>(i)];
  if (!state->has_vad_time_map || state->vad_time_map.empty()) return seg.t1;
  const int64_t a = whisper_detail::map_time(*state, seg.t1), b = whisper_detail::map_time(*state, seg.t0);
  // Mapping can squeeze a segment together, so its end is kept at least 100 ms behind its start: a
  // mapped start of 500 and end of 504 give 510.
  return a - b < 10 ? b + 10 : a;
}

int64_t whisper_full_get_segment_t1(whisper_context* ctx, int i) {
  return whisper_full_get_segment_t1_from_state(ctx->state, i);
}

// The pointer belongs to the segment and is valid only until the result is cleared or changed, at
// the latest by the next run on this state.
const char* whisper_full_get_segment_text(whisper_context* ctx, int i) {
  return ctx->state->result_segments[static_cast<size_t>(i)].text.c_str();
}

int whisper_full_n_tokens(whisper_context* ctx, int i) {
  return static_cast<int>(ctx->state->result_segments[static_cast<size_t>(i)].tokens.size());
}

const char* whisper_full_get_token_text(whisper_context* ctx, int i, int j) {
  const int32_t id = ctx->state->result_segments[static_cast<size_t>(i)].tokens[static_cast<size_t>(j)].id;
  return ctx->vocab.id_to_token[id].c_str();
}

// Token times come back as stored; unlike the segment times they do not pass through map_time.
whisper_token_data whisper_full_get_token_data(whisper_context* ctx, int i, int j) {
  return ctx->state->result_segments[static_cast<size_t>(i)].tokens[static_cast<size_t>(j)];
}

namespace {
// Unlike the accessors above, this checks the context and both indices. Null also covers a run
// that did not ask for alternatives.
static const std::vector<whisper_token_alternative>* alts_of(whisper_context* ctx, int i, int j) {
  if (ctx == nullptr || ctx->state == nullptr || i < 0 || j < 0) return nullptr;
  const auto& segs = ctx->state->result_segments;
  if (static_cast<size_t>(i) >= segs.size()) return nullptr;
  const auto& a = segs[static_cast<size_t>(i)].token_alternatives;
  return static_cast<size_t>(j) < a.size() ? &a[static_cast<size_t>(j)] : nullptr;
}
}  // namespace

int whisper_full_get_token_n_alts(whisper_context* ctx, int i, int j) {
  const auto* a = alts_of(ctx, i, j);
  return a != nullptr ? static_cast<int>(a->size()) : 0;
}

// The fallback 0 can also be a vocabulary id, so callers should compare k with the count from
// whisper_full_get_token_n_alts.
whisper_token whisper_full_get_token_alt_id(whisper_context* ctx, int i, int j, int k) {
  const auto* a = alts_of(ctx, i, j);
  return a != nullptr && k >= 0 && static_cast<size_t>(k) < a->size() ? (*a)[static_cast<size_t>(k)].id : 0;
}

float whisper_full_get_token_alt_p(whisper_context* ctx, int i, int j, int k) {
  const auto* a = alts_of(ctx, i, j);
  return a != nullptr && k >= 0 && static_cast<size_t>(k) < a->size() ? (*a)[static_cast<size_t>(k)].p : 0.0f;
}

// The value belongs to the decoded window, so segments that emit_segment adds from the same window
// start out with the same number.
float whisper_full_get_segment_no_speech_prob(whisper_context* ctx, int i) {
  return ctx->state->result_segments[static_cast<size_t>(i)].no_speech_prob;
}

}  // extern "C"

}  // namespace orvikasr
