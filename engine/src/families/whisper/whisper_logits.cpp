// Logits rules of the window decoding: the standard suppression and
// timestamp rules, the speaker-turn rules of models with speaker tokens, the
// caller's filters and the grammar penalty; then sampling and beam candidates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>

#include "core/runtime/env.h"
#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// Marks a token that must not be chosen. log_softmax leaves such entries out of its sum, and
// apply_logit_rules turns them into a probability of exactly 0.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Gives -1 for a text that is no token of this vocabulary; suppress ignores negative ids, so
// callers pass the result on unchecked.
int32_t find_text(const whisper_context& ctx, const std::string& text) {
  const auto it = ctx.vocab.token_to_id.find(text);
  return it == ctx.vocab.token_to_id.end() ? -1 : it->second;
}

void suppress(std::vector<float>& logits, int32_t id) {
  if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
}

// Both bounds are clamped to the vector, so a range computed past the vocabulary's end is cut
// short, and one with from >= to does nothing.
void suppress_range(std::vector<float>& logits, int64_t from, int64_t to) {  // [from, to)
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
  for (int64_t i = from; i < to; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

// An unset variable counts as not zero, so the rules switched this way are on by default; only the
// first character is looked at.
bool env_starts_with_zero(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] == '0';
}

// The rules of models whose windows are speaker-annotated streams.
void speaker_turn_rules(const whisper_context& ctx, std::vector<float>& logits, const DecodedSequence& seq,
                        int32_t limit) {
  // The last token decides what may follow: nothing yet, a speaker, a timestamp or text. Ids from
  // beg up to spk are timestamps, and the n_spk ids from spk on are speakers.
  const Vocab& v = ctx.vocab;
  const int64_t n_vocab = static_cast<int64_t>(logits.size());
  const int32_t beg = v.token_beg, spk = v.tiron_first_speaker_token, n_spk = v.tiron_speaker_count;
  const size_t n = seq.tokens.size();
  auto is_ts = [&](int32_t id) { return id >= beg && id < spk; };
  auto is_spk = [&](int32_t id) { return id >= spk && id < spk + n_spk; };

  suppress(logits, v.token_not);
  // Read before the next line masks it: the no-speech token is offered again only as a window's
  // first token. The end token's value is kept likewise for the branches that restore it.
  const float nosp_logit = v.token_nosp >= 0 && v.token_nosp < n_vocab ? logits[v.token_nosp] : kNegInf;
  suppress(logits, v.token_nosp);
  const float eot_logit = n > 0 && v.token_eot < n_vocab ? logits[v.token_eot] : kNegInf;

  if (n == 0) {
    // A window opens with the first speaker token or, unless the environment turns it off, the
    // no-speech token. Everything else is masked.
    const float keep = spk < n_vocab ? logits[spk] : kNegInf;
    std::fill(logits.begin(), logits.end(), kNegInf);
    if (spk < n_vocab) logits[spk] = keep;
    if (!env_starts_with_zero("ORVIKASR_WHISPER_TIRON_NOSPEECH") && v.token_nosp >= 0 && v.token_nosp < n_vocab) {
      logits[v.token_nosp] = nosp_logit;
    }
    return;
  }
  const int32_t last = seq.tokens.back().id;
  // After the no-speech token the only way on is the end of the text.
  if (last == v.token_nosp) {
    std::fill(logits.begin(), logits.end(), kNegInf);
    if (v.token_eot < n_vocab) logits[v.token_eot] = eot_logit;
    return;
  }
  bool closing = false;
  if (is_spk(last)) {
    // A speaker token must be followed by a timestamp. While the sequence holds no timestamp yet,
    // only offsets 0 to 1500 from beg stay open.
    suppress_range(logits, 0, std::min<int64_t>(n_vocab, beg));
    suppress_range(logits, spk, n_vocab);
    bool any_ts = false;
    for (const auto& t : seq.tokens) any_ts = any_ts || is_ts(t.id);
    if (!any_ts) suppress_range(logits, static_cast<int64_t>(beg) + 1501, std::min<int64_t>(n_vocab, spk));
  } else if (is_ts(last)) {
    const int32_t prev = n >= 2 ? seq.tokens[n - 2].id : -1;
    if (n >= 2 && (is_ts(prev) || is_spk(prev))) {
      // This timestamp opens a stretch of speech, so text has to follow: everything from the end
      // token up is masked, further timestamps included.
      suppress_range(logits, v.token_eot, n_vocab);
    } else {
      closing = true;
      // The timestamp closes a stretch of text. Next may come another timestamp, the end, or the
      // one speaker after the highest used so far: with spk and spk + 1 in the sequence k is 2, so
      // spk + 2 is allowed if limit is above 2.
      int32_t k = 0;
      for (const auto& t : seq.tokens) {
        if (is_spk(t.id)) k = std::max(k, t.id - spk + 1);
      }
      const int32_t allowed = k < limit ? spk + k : -1;
      for (int64_t i = 0; i < n_vocab; ++i) {
        const int32_t id = static_cast<int32_t>(i);
        if (is_ts(id) || id == v.token_eot || id == allowed) continue;
        logits[static_cast<size_t>(i)] = kNegInf;
      }
    }
  } else {
    // After text, more text or a timestamp may follow, but neither the end nor a speaker: a
    // stretch has to be closed by a timestamp first.
    suppress_range(logits, v.token_eot, beg);
    suppress_range(logits, spk, n_vocab);
    // Compares the timestamps' summed probability with the best single text token, and masks the
    // text when the sum is larger. Timestamps at 0.2 and 0.2 beat a text token at 0.3 although
    // neither does alone. Subtracting the maximum before std::exp keeps the sums from overflowing.
    double m = -std::numeric_limits<double>::infinity();
    for (float l : logits) {
      if (std::isfinite(l)) m = std::max(m, static_cast<double>(l));
    }
    if (std::isfinite(m)) {
      double s = 0.0;
      for (float l : logits) {
        if (std::isfinite(l)) s += std::exp(static_cast<double>(l) - m);
      }
      const double z = m + std::log(s);
      double tm = -std::numeric_limits<double>::infinity();
      for (int64_t i = beg; i < std::min<int64_t>(n_vocab, spk); ++i) {
        if (std::isfinite(logits[static_cast<size_t>(i)])) tm = std::max(tm, static_cast<double>(logits[i]));
      }
      double t = -std::numeric_limits<double>::infinity();
      if (std::isfinite(tm)) {
        double ts = 0.0;
        for (int64_t i = beg; i < std::min<int64_t>(n_vocab, spk); ++i) {
          if (std::isfinite(logits[static_cast<size_t>(i)])) ts += std::exp(logits[static_cast<size_t>(i)] - tm);
        }
        t = tm + std::log(ts) - z;
      }
      double mx = -std::numeric_limits<double>::infinity();
      for (int64_t i = 0; i < std::min<int64_t>(n_vocab, beg); ++i) {
        if (std::isfinite(logits[static_cast<size_t>(i)])) mx = std::max(mx, logits[static_cast<size_t>(i)] - z);
      }
      if (t > mx) suppress_range(logits, 0, std::min<int64_t>(n_vocab, beg));
    }
  }
  // Stops loops: wherever the last 14 tokens already occurred, the token that followed them then
  // is masked, so no run of 15 repeats. The bound p + 15 <= n keeps p + 14 inside the sequence and
  // stops p short of the tail itself, which would match trivially.
  if (n >= 15) {
    const size_t tail = n - 14;
    for (size_t p = 0; p + 15 <= n; ++p) {
      bool same = true;
      for (size_t q = 0; q < 14 && same; ++q) same = seq.tokens[p + q].id == seq.tokens[tail + q].id;
      if (same) suppress(logits, seq.tokens[p + 14].id);
    }
  }
  // Puts the end token back at its incoming value after the repeat rule, so that a closed stretch
  // can still end the text.
  if (closing && v.token_eot < n_vocab) logits[v.token_eot] = eot_logit;
}

// Unset, non-numeric or below 1 means every speaker the model has; larger values are cut to that
// count. With 8 speakers, "3" gives 3 and "20" gives 8.
int32_t speaker_limit(const whisper_context& ctx) {
  const int32_t n = ctx.vocab.tiron_speaker_count;
  const char* v = orvikasr_env::value("ORVIKASR_WHISPER_TIRON_MAX_SPEAKERS");
  const long value = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  if (value < 1) return n;
  return static_cast<int32_t>(std::clamp<long>(value, 1, n));
}

}  // namespace

// The reference stays valid for an unknown id too, because it then refers to a static string.
const std::string& token_text(const whisper_context& ctx, int32_t id) {
  static const std::string kEmpty;
  const auto it = ctx.vocab.id_to_token.find(id);
  return it == ctx.vocab.id_to_token.end() ? kEmpty : it->second;
}

// Shifts by the largest logit so that the biggest term is exp(0) = 1. Logits {2, 2, -inf} give m =
// 2, s = 2, z = 2.693 and log-probabilities {-0.693, -0.693, -inf}. Masked and NaN entries come
// out as -infinity, also when nothing else is left.
void log_softmax(const std::vector<float>& logits, std::vector<float>& logprobs) {
  logprobs.resize(logits.size());
  float m = kNegInf;
  for (float l : logits) m = std::max(m, l);
  float s = 0.0f;
  for (float l : logits) {
    if (l != kNegInf && !std::isnan(l)) s += std::exp(l - m);
  }
  const float z = m + std::log(s);
  for (size_t i = 0; i < logits.size(); ++i) {
    const float l = logits[i];
    logprobs[i] = l == kNegInf || std::isnan(l) ? kNegInf : l - z;
  }
}

// Caches in the state the ids whose whole text matches the pattern. The old result is cleared
// first, so a pattern that does not compile returns false and leaves no ids behind.
bool prepare_suppress_regex(whisper_context& ctx, whisper_state& state, const char* pattern) {
  state.regex_ids.clear();
  state.regex_ready = false;
  state.regex_pattern.clear();
  if (pattern == nullptr) return true;
  try {
    const std::regex re(pattern);
    for (const auto& kv : ctx.vocab.id_to_token) {
      if (std::regex_match(kv.second, re)) state.regex_ids.push_back(kv.first);
    }
  } catch (const std::exception&) {
    return false;
  }
  state.regex_pattern = pattern;
  state.regex_ready = true;
  return true;
}

void apply_logit_rules(whisper_context& ctx, whisper_state& state, Decoder& decoder, const whisper_full_params& params,
                       float temperature) {
  const Vocab& v = ctx.vocab;
  const int32_t n_vocab = v.n_vocab;
  // The rows of state.logits are n_vocab apart and ids index them directly, so a vocabulary of
  // another size stops the program here.
  if (static_cast<int32_t>(v.id_to_token.size()) != n_vocab) {
    std::fprintf(stderr, "ORVIKASR_ASSERT: %s:%d: %s\n", "src/orvikasr/whisper_logits.cpp", __LINE__,
                 "n_logits == ctx.vocab.n_vocab");
    std::abort();
  }
  std::vector<float>& logits = decoder.logits;
  // Works on a copy of the decoder's own row, so state.logits stays as the pass left it. With
  // n_vocab 51864, batch_index 2 covers 103728 up to 155592.
  logits.assign(state.logits.begin() + static_cast<std::ptrdiff_t>(decoder.batch_index) * n_vocab,
                state.logits.begin() + static_cast<std::ptrdiff_t>(decoder.batch_index + 1) * n_vocab);
  // A NaN or a +infinity means the model's numbers broke down (-infinity is
  // a mask): no token can be trusted, so the text ends here.
  if (std::any_of(logits.begin(), logits.end(), [](float l) { return std::isnan(l) || l == -kNegInf; }) &&
      v.token_eot < n_vocab) {
    std::fprintf(stderr, "whisper: non-finite logits: the window's text ends here\n");
    // Makes the end token certain in all three vectors, since sampling reads probs and logprobs.
    // The return skips the remaining rules and the caller's filter.
    std::fill(logits.begin(), logits.end(), kNegInf);
    logits[static_cast<size_t>(v.token_eot)] = 0.0f;
    decoder.probs.assign(logits.size(), 0.0f);
    decoder.probs[static_cast<size_t>(v.token_eot)] = 1.0f;
    decoder.logprobs.assign(logits.size(), kNegInf);
    decoder.logprobs[static_cast<size_t>(v.token_eot)] = 0.0f;
    return;
  }
  // Zero leaves the logits unscaled and avoids the division. A temperature of 0.5 doubles the gaps
  // between logits, and masked entries stay -infinity.
  if (temperature > 0.0f) {
    for (float& l : logits) l /= temperature;
  }
  decoder.probs.resize(static_cast<size_t>(n_vocab));
  decoder.logprobs.resize(static_cast<size_t>(n_vocab));
  const auto& tokens = decoder.sequence.tokens;
  const int32_t beg = v.token_beg;
  const bool speaker_rules = v.tiron_available && !env_starts_with_zero("ORVIKASR_WHISPER_TIRON");

  if (speaker_rules) {
    speaker_turn_rules(ctx, logits, decoder.sequence, speaker_limit(ctx));
  } else {
    // Keeps a window from starting with a blank or ending before it has any text.
    if (params.suppress_blank && tokens.empty()) {
      suppress(logits, v.token_eot);
      suppress(logits, find_text(ctx, " "));
    }
    suppress(logits, v.token_not);
    if (params.no_timestamps) suppress_range(logits, beg, n_vocab);
    suppress(logits, v.token_sot);
    suppress(logits, v.token_nosp);
    if (!params.speaker_turn_detect) suppress(logits, v.token_solm);
    suppress(logits, v.token_translate);
    suppress(logits, v.token_transcribe);
    suppress(logits, v.token_prev);
    // The language tokens; a small vocabulary keeps its timestamps.
    const int64_t n_lang = static_cast<int64_t>(language_table().size());
    suppress_range(logits, static_cast<int64_t>(v.token_sot) + 1,
                   std::min<int64_t>(static_cast<int64_t>(v.token_sot) + 1 + n_lang, beg));
  }
  // The caller sees the logits after the fixed suppressions but before the regex, timestamp and
  // grammar rules, which still apply to whatever it writes.
  if (params.logits_filter_callback != nullptr) {
    params.logits_filter_callback(&ctx, &state, tokens.data(), static_cast<int>(tokens.size()), logits.data(),
                                  params.logits_filter_callback_user_data);
  }
  if (params.suppress_regex != nullptr) {
    // The ids are rebuilt only when the pattern differs from the cached one, which spares a scan
    // of the whole vocabulary per token.
    if (!state.regex_ready || state.regex_pattern != params.suppress_regex) {
      prepare_suppress_regex(ctx, state, params.suppress_regex);
    }
    for (int32_t id : state.regex_ids) suppress(logits, id);
  }
  if (!speaker_rules) {
    if (params.suppress_non_speech) {
      for (const std::string& s : non_speech_symbols()) {
        suppress(logits, find_text(ctx, s));
        suppress(logits, find_text(ctx, " " + s));
      }
      suppress(logits, find_text(ctx, " -"));
      suppress(logits, find_text(ctx, " '"));
    }
    if (!tokens.empty()) {
      // Timestamps come in pairs between stretches of text. After an opening one or a complete
      // pair, further timestamps are masked; after text and one timestamp, ordinary text is
      // masked, which leaves a second timestamp or the end. A lone first token counts as a
      // complete pair.
      const bool last_ts = tokens.back().id >= beg;
      const bool penult_ts = tokens.size() < 2 || tokens[tokens.size() - 2].id >= beg;
      if (last_ts) {
        if (penult_ts) {
          suppress_range(logits, beg, n_vocab);
        } else {
          suppress_range(logits, 0, v.token_eot);
        }
      }
    }
    if (tokens.empty() && params.max_first_timestamp > 0.0f) {
      // One timestamp step is 30 s over the encoder positions: 0.02 s for 1500. A limit of 1.0 s
      // gives k = beg + 50, the last timestamp left open.
      const float precision = 30.0f / static_cast<float>(ctx.model.hparams.n_audio_ctx);
      const int64_t k = beg + static_cast<int64_t>(std::round(params.max_first_timestamp / precision));
      suppress_range(logits, k + 1, n_vocab);
    }
    // Keeps time from running backwards. window_advance is in centiseconds and a step is two of
    // them, so an advance of 300 masks beg to beg + 149 and leaves beg + 150, the same moment,
    // open.
    if (decoder.has_timestamp && decoder.window_advance >= 2) {
      suppress_range(logits, beg, static_cast<int64_t>(beg) + decoder.window_advance / 2);
    }
  }
  log_softmax(logits, decoder.logprobs);
  bool ts_wins = false;
  if (!speaker_rules) {
    std::vector<float>& lp = decoder.logprobs;
    // t is the log of the timestamps' summed probability, m the best log-probability below beg.
    // When t is larger, everything below beg is masked in both vectors without normalising again:
    // timestamps at 0.25 each keep that value, and draw_index divides by the total itself.
    float t = kNegInf;
    if (beg < n_vocab) {
      float tm = kNegInf;
      for (int32_t i = beg; i < n_vocab; ++i) tm = std::max(tm, lp[static_cast<size_t>(i)]);
      float s = 0.0f;
      if (std::isfinite(tm)) {
        for (int32_t i = beg; i < n_vocab; ++i) {
          if (std::isfinite(lp[static_cast<size_t>(i)])) s += std::exp(lp[static_cast<size_t>(i)] - tm);
        }
      }
      if (s > 0.0f) t = tm + std::log(s);
    }
    float m = kNegInf;
    for (int32_t i = 0; i < std::min(beg, n_vocab); ++i) m = std::max(m, lp[static_cast<size_t>(i)]);
    if (t > m) {
      for (int32_t i = 0; i < std::min(beg, n_vocab); ++i) {
        logits[static_cast<size_t>(i)] = kNegInf;
        lp[static_cast<size_t>(i)] = kNegInf;
      }
      ts_wins = true;
    }
  }
  // Skipped when timestamps have won, as the text tokens the grammar judges are masked by then.
  if (params.grammar_rule_count > 0 && !ts_wins) {
    GrammarState& g = decoder.grammar;
    if (!g.rules.empty() && !g.stacks.empty()) {
      std::vector<std::vector<uint32_t>> points;
      std::vector<GrammarOption> candidates;
      points.reserve(static_cast<size_t>(v.token_eot));
      for (int32_t id = 0; id < v.token_eot; ++id) {
        const std::string& text = token_text(ctx, id);
        if (text.empty()) continue;
        // Decoding continues from the bytes pending in the grammar state, so a token that
        // completes a split character is judged by the whole character.
        auto decoded = utf8_step_decode(text, g.pending_utf8);
        points.push_back(std::move(decoded.first));
        candidates.push_back({id, nullptr, decoded.second});
      }
      // The candidates hold raw pointers into points, which must therefore outlive the filter
      // call.
      for (size_t i = 0; i < candidates.size(); ++i) candidates[i].code_points = points[i].data();
      // The options returned lose grammar_penalty instead of being masked, so a strongly preferred
      // token can still win.
      for (const GrammarOption& r : grammar_filter_options(g.rules, g.stacks, candidates)) {
        logits[static_cast<size_t>(r.id)] -= params.grammar_penalty;
      }
      if (params.grammar_penalize_eot) {
        // An empty stack means the grammar may be complete here; the end token is penalised only
        // when there is none.
        bool any_empty = false;
        for (const auto& st : g.stacks) any_empty = any_empty || st.empty();
        if (!any_empty) logits[static_cast<size_t>(v.token_eot)] -= params.grammar_penalty;
      }
    }
    // The penalties changed the logits, so the log-probabilities must be computed again before
    // probs is filled from them.
    log_softmax(logits, decoder.logprobs);
  }
  for (int32_t i = 0; i < n_vocab; ++i) {
    decoder.probs[static_cast<size_t>(i)] =
        logits[static_cast<size_t>(i)] == kNegInf ? 0.0f : std::exp(decoder.logprobs[static_cast<size_t>(i)]);
  }
}

// --- Sampling ----------------------------------------------------------------

int32_t timestamp_limit(const whisper_context& ctx) {
  // With speaker tokens in the vocabulary the timestamps stop where those begin; otherwise they
  // run to its end.
  return ctx.vocab.tiron_available ? ctx.vocab.tiron_first_speaker_token : ctx.vocab.n_vocab;
}

// Joins two 32-bit draws into a 64-bit fraction in [0, 1). Rounding to double can reach 1.0, which
// is moved to the next value below.
double draw_unit(std::mt19937& rng) {
  const double lo = static_cast<double>(rng());
  const double hi = static_cast<double>(rng());
  const double u = (lo + hi * 4294967296.0) / 18446744073709551616.0;
  return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

// Walks the cumulative shares until they pass the draw. For {0.1, 0, 0.3} the shares are 0.25 and
// 0.75, so u = 0.2 picks index 0 and u = 0.5 picks 2. The generator advances even when the total
// is zero and 0 is returned.
int32_t draw_index(const std::vector<float>& probs, std::mt19937& rng) {
  double total = 0.0;
  for (float p : probs) total += static_cast<double>(p);
  const double u = draw_unit(rng);
  if (!(total > 0.0)) return 0;
  double cum = 0.0;
  int32_t last_positive = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] <= 0.0f) continue;
    cum += static_cast<double>(probs[i]) / total;
    last_positive = static_cast<int32_t>(i);
    if (cum > u) return last_positive;
  }
  // Reached when rounding leaves the cumulative sum at or below u; the last token with a positive
  // probability is taken.
  return last_positive;
}

namespace {

struct TimestampSummary {
  int32_t id = 0;
  float p = 0.0f;
  float sum = 0.0f;
};

TimestampSummary timestamp_summary(const whisper_context& ctx, const std::vector<float>& probs, int32_t start_id) {
  const int32_t beg = ctx.vocab.token_beg;
  const int32_t lim = std::min<int32_t>(timestamp_limit(ctx), static_cast<int32_t>(probs.size()));
  double s = 0.0;
  float mx = 0.0f;
  int32_t id = start_id;
  for (int32_t i = beg; i < lim; ++i) {
    const float p = probs[static_cast<size_t>(i)];
    s += static_cast<double>(p);
    if (p > mx) {
      mx = p;
      id = i;
    }
  }
  return {id, static_cast<float>(mx / (s + 1e-10)), static_cast<float>(s)};
}

whisper_token_data token_record(const whisper_context& ctx, const Decoder& d, int32_t id, const TimestampSummary& ts) {
  whisper_token_data t{};
  t.t0 = t.t1 = t.t_dtw = -1;
  t.timestamp_id = ts.id;
  t.timestamp_p = ts.p;
  t.timestamp_p_sum = ts.sum;
  t.id = id;
  t.p = d.probs[static_cast<size_t>(id)];
  t.log_p = d.logprobs[static_cast<size_t>(id)];
  // A chosen timestamp reports itself and its own probability rather than the likeliest
  // timestamp's share; timestamp_p_sum stays as summed.
  if (id >= ctx.vocab.token_beg && id < timestamp_limit(ctx)) {
    t.timestamp_id = id;
    t.timestamp_p = t.p;
  }
  return t;
}

}  // namespace

whisper_token_data pick_token(const whisper_context& ctx, Decoder& decoder, bool best, int n_alternatives,
                              std::vector<whisper_token_alternative>* alternatives) {
  const std::vector<float>& probs = decoder.probs;
  const TimestampSummary ts = timestamp_summary(ctx, probs, 0);
  int32_t id = 0;
  if (best) {
    // The strict comparison lets the lowest id win a tie, and id 0 stands when every probability
    // is zero.
    float mx = 0.0f;
    for (size_t i = 0; i < probs.size(); ++i) {
      if (probs[i] > mx) {
        mx = probs[i];
        id = static_cast<int32_t>(i);
      }
    }
  } else {
    id = draw_index(probs, decoder.rng);
  }
  const whisper_token_data t = token_record(ctx, decoder, id, ts);
  // Keeps the n_alternatives likeliest other tokens in descending order, by insertion. With room
  // for two, 0.1, 0.3, 0.2 go through {0.1} and {0.3, 0.1} to {0.3, 0.2}. On a tie the lower id
  // stays ahead.
  if (alternatives != nullptr && n_alternatives >= 1) {
    auto& alts = *alternatives;
    alts.clear();
    for (size_t i = 0; i < probs.size(); ++i) {
      const float p = probs[i];
      if (static_cast<int32_t>(i) == id || !(p > 0.0f)) continue;
      size_t at;
      if (alts.size() < static_cast<size_t>(n_alternatives)) {
        alts.push_back({static_cast<int32_t>(i), p});
        at = alts.size() - 1;
      } else if (p > alts.back().p) {
        alts.back() = {static_cast<int32_t>(i), p};
        at = alts.size() - 1;
      } else {
        continue;
      }
      while (at > 0 && alts[at].p > alts[at - 1].p) {
        std::swap(alts[at], alts[at - 1]);
        --at;
      }
    }
  }
  return t;
}

void beam_candidates(const whisper_context& ctx, Decoder& d, int32_t index, int beam_size,
                     std::vector<BeamEntry>& out) {
  // Computed once for all draws, as probs does not change between them.
  const TimestampSummary ts = timestamp_summary(ctx, d.probs, ctx.vocab.token_beg);
  for (int b = 0; b < beam_size; ++b) {
    // Draws are independent, so the same token can appear in several entries.
    const int32_t id = draw_index(d.probs, d.rng);
    BeamEntry e;
    e.decoder_index = index;
    e.window_advance = d.window_advance;
    e.has_timestamp = d.has_timestamp;
    e.sequence = d.sequence;
    const whisper_token_data t = token_record(ctx, d, id, ts);
    e.sequence.tokens.push_back(t);
    e.sequence.logprob_sum_all += t.log_p;
    // The grammar is copied as it stood before the new token, and so are window_advance and
    // has_timestamp; only the sequence and logprob_sum_all include it. Entries are appended to
    // out, which is not cleared here.
    e.grammar = d.grammar;
    out.push_back(std::move(e));
  }
}

}  // namespace whisper_detail

}  // namespace orvikasr
