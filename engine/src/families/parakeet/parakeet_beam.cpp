// Parakeet's transducer beam searches: time-pointer beams (every hypothesis
// at its own frame, hot-word biased) and frame-synchronous expansion beams,
// for RNN-T and TDT heads.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "families/parakeet/parakeet_impl.h"

namespace orvikasr {
namespace {

namespace tr = core_transducer;

// One partial transcript with all that is needed to extend it on its own. pred_out is the
// predictor output after the last emitted token; a blank leaves state and pred_out as they are, so
// the next joint step can reuse them.
struct beam_hyp {
  tr::pred_state state;
  std::vector<float> pred_out;
  int32_t frame = 0;
  // Counts steps in a row that did not move the frame. Only the time-pointer search uses it.
  int32_t run = 0;
  // Sum of log-probabilities, with no length normalisation.
  double score = 0.0;
  std::vector<decoded_token> tokens;
  // Node index in ctx->hotword_nodes, where 0 is the root and means no word is in progress.
  int32_t hw = 0;
  bool active = true;
};

// One possible extension of beam[hyp], kept small so that pruning happens before any hypothesis is
// copied or any predictor step is run. A token of -1 marks a finished hypothesis carried over
// unchanged.
struct beam_candidate {
  int32_t hyp = 0;
  int32_t token = -1;
  int32_t duration = 0;
  double score = 0.0;
  float p = 0.0f;
};

// Log-probabilities of ids 0 .. blank: x_k - logZ.
double beam_log_z(const float* logits, int32_t blank) {
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. Two logits
  // of 1000 give S = 2 and a result of 1000 + 0.693.
  float m = logits[0];
  for (int32_t i = 1; i <= blank; ++i) m = std::max(m, logits[i]);
  double S = 0.0;
  for (int32_t i = 0; i <= blank; ++i) S += std::exp(static_cast<double>(logits[i] - m));
  return static_cast<double>(m) + std::log(S);
}

int32_t beam_duration(const parakeet_context* ctx, const float* logits) {
  // The duration logits follow the blank in the same row, so the first one is at blank_id + 1.
  // With fewer than two durations there is nothing to choose and entry 0 is used.
  const int32_t n = static_cast<int32_t>(ctx->n_tdt_durations);
  const int32_t pos = n >= 2 ? tr::argmax(logits + ctx->blank_id + 1, n) : 0;
  return ctx->durations[std::clamp(pos, 0, 4)];
}

beam_hyp beam_start(parakeet_context* ctx, parakeet_stepper& step) {
  beam_hyp h;
  h.state.reset(static_cast<int32_t>(ctx->pred_hidden));
  h.tokens.reserve(256);
  // The joint needs a predictor output before any token exists, so the predictor is primed with
  // the blank.
  step.pred(static_cast<int32_t>(ctx->blank_id), h.state, h.pred_out);
  return h;
}

// Each round extends every active hypothesis by one symbol at its own frame, then keeps the w best
// of all extensions. Hypotheses at different frames therefore compete on raw score. The search
// ends once every survivor has reached T.
std::vector<decoded_token> beam_time_pointer(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                             int32_t width, bool tdt) {
  if (T <= 0) return {};
  parakeet_prepare_decoder(ctx);
  const int32_t w = std::max(width, 1);
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  // The automaton always holds its root, so a size of 1 means there are no hot words.
  const bool hot = ctx->hotword_nodes.size() > 1;
  parakeet_stepper step(ctx);
  std::vector<beam_hyp> beam;
  beam.push_back(beam_start(ctx, step));
  std::vector<float> enc_proj, logits;
  const int32_t k = std::min(blank + 1, w);
  while (!beam.empty() && std::any_of(beam.begin(), beam.end(), [](const beam_hyp& h) { return h.active; })) {
    std::vector<beam_candidate> cands;
    cands.reserve(beam.size() * static_cast<size_t>(w + 1));
    for (size_t hi = 0; hi < beam.size(); ++hi) {
      const beam_hyp& h = beam[hi];
      if (!h.active) {
        // A finished hypothesis competes again with its score unchanged, and can still be pushed
        // out by better active ones.
        cands.push_back({static_cast<int32_t>(hi), -1, 0, h.score, 0.0f});
        continue;
      }
      tr::joint_enc_project(ctx->joint_c, frames + static_cast<int64_t>(h.frame) * D, enc_proj);
      step.joint(enc_proj.data(), h.pred_out, logits);
      // The bias must come before the normaliser, so that logz and the probabilities derived from
      // it include the boost. It stops at the blank and leaves the duration logits alone.
      if (hot) hotword_bias_logits(ctx->hotword_nodes, ctx->hotword_boost, h.hw, logits.data(), blank);
      const double logz = beam_log_z(logits.data(), blank);
      const int32_t dur = tdt ? beam_duration(ctx, logits.data()) : 0;
      std::vector<float> val(static_cast<size_t>(k), -1e30f);
      std::vector<int32_t> ids(static_cast<size_t>(k), 0);
      for (int32_t id = 0; id <= blank; ++id) {
        // Unsorted top-k: each id replaces the smallest kept value if it is larger. With k = 2 and
        // logits 1, 3, 2 the values go {1, -1e30}, {1, 3}, {2, 3}.
        const size_t lo = static_cast<size_t>(std::min_element(val.begin(), val.end()) - val.begin());
        if (logits[static_cast<size_t>(id)] > val[lo]) {
          val[lo] = logits[static_cast<size_t>(id)];
          ids[lo] = id;
        }
      }
      // The blank is offered even when it is not in the top k, so a hypothesis can always decline
      // to emit. This is why up to w + 1 candidates per hypothesis are reserved.
      if (std::find(ids.begin(), ids.end(), blank) == ids.end()) ids.push_back(blank);
      for (int32_t id : ids) {
        const double lp = static_cast<double>(logits[static_cast<size_t>(id)]) - logz;
        cands.push_back({static_cast<int32_t>(hi), id, dur, h.score + lp, static_cast<float>(std::exp(lp))});
      }
    }
    const size_t keep = std::min(cands.size(), static_cast<size_t>(w));
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(),
                      [](const beam_candidate& a, const beam_candidate& b) { return a.score > b.score; });
    cands.resize(keep);
    std::vector<beam_hyp> next;
    next.reserve(keep);
    for (const beam_candidate& c : cands) {
      // This has to be a copy, since several surviving candidates may extend the same hypothesis.
      beam_hyp h = beam[static_cast<size_t>(c.hyp)];
      h.score = c.score;
      if (c.token < 0) {
        next.push_back(std::move(h));
        continue;
      }
      const bool is_blank = c.token == blank;
      if (!is_blank) {
        const int32_t f1 = tdt ? (c.duration < 0 ? h.frame : std::min(h.frame + c.duration, T)) : h.frame;
        h.tokens.push_back({c.token, h.frame, f1, c.p});
        if (hot) h.hw = hotword_advance(ctx->hotword_nodes, h.hw, c.token);
        // Running the predictor only for survivors limits it to w steps per round.
        step.pred(c.token, h.state, h.pred_out);
      }
      // Guarantees progress: nine steps without a frame move raise run from 0 to 9, and the tenth
      // moves one frame on and resets it.
      auto run_rule = [&]() {
        if (h.run >= 9) {
          h.frame += 1;
          h.run = 0;
        } else {
          h.run += 1;
        }
      };
      if (!tdt) {
        if (is_blank) {
          h.frame += 1;
          h.run = 0;
        } else {
          run_rule();
        }
      } else if (c.duration >= 1) {
        // In TDT the duration moves the frame for blanks and tokens alike. The frame may land
        // beyond T, so it is only tested with "<" before being used to index frames.
        h.frame += c.duration;
        h.run = 0;
      } else {
        run_rule();
      }
      h.active = h.frame < T;
      next.push_back(std::move(h));
    }
    beam.swap(next);
  }
  if (beam.empty()) return {};
  size_t best = 0;
  // The strict comparison keeps the earlier hypothesis on a tie.
  for (size_t i = 1; i < beam.size(); ++i) {
    if (beam[i].score > beam[best].score) best = i;
  }
  return beam[best].tokens;
}

// All hypotheses share frame t here and may emit up to steps tokens on it before moving on
// together. In TDT mode the duration only sets a token's end frame; the loop still visits each
// frame. steps must be at least 1, or nothing reaches A and the result is empty.
std::vector<decoded_token> beam_expansion(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                          int32_t width, int32_t steps, int32_t extra, float margin, bool tdt) {
  if (T <= 0) return {};
  parakeet_prepare_decoder(ctx);
  const int32_t w = std::max(width, 1);
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  parakeet_stepper step(ctx);
  std::vector<beam_hyp> beam;
  beam.push_back(beam_start(ctx, step));
  std::vector<float> enc_proj, logits;
  // Number of ids tried per hypothesis: width 4 with extra 2 tries 6, capped at the number of ids.
  const int32_t Z = std::min(blank + 1, w + std::max(extra, 0));
  for (int32_t t = 0; t < T; ++t) {
    tr::joint_enc_project(ctx->joint_c, frames + static_cast<int64_t>(t) * D, enc_proj);
    // B holds the hypotheses to extend in this step, A those that have closed the frame with a
    // blank, and Dl those that have just emitted a token.
    std::vector<beam_hyp> B = beam, A, Dl;
    for (int32_t s = 0; s < steps; ++s) {
      Dl.clear();
      for (const beam_hyp& h : B) {
        step.joint(enc_proj.data(), h.pred_out, logits);
        const double logz = beam_log_z(logits.data(), blank);
        const int32_t dur = tdt ? beam_duration(ctx, logits.data()) : 0;
        std::vector<int32_t> ids(static_cast<size_t>(blank) + 1);
        std::iota(ids.begin(), ids.end(), 0);
        std::partial_sort(ids.begin(), ids.begin() + Z, ids.end(), [&](int32_t a, int32_t b) {
          return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)];
        });
        const double first = h.score + (static_cast<double>(logits[static_cast<size_t>(ids[0])]) - logz);
        for (int32_t zi = 0; zi < Z; ++zi) {
          const int32_t id = ids[static_cast<size_t>(zi)];
          const double lp = static_cast<double>(logits[static_cast<size_t>(id)]) - logz;
          // The margin is measured from this hypothesis's own best id, not from the best of the
          // beam. With a best log-probability of -0.5 and a margin of 2.3, -2.7 stays and -2.9 is
          // dropped. The blank can be dropped too.
          if (!(h.score + lp >= first - static_cast<double>(margin))) continue;
          beam_hyp c = h;
          c.score = h.score + lp;
          if (id == blank) {
            A.push_back(std::move(c));
            continue;
          }
          const int32_t f1 = tdt ? (dur < 0 ? t : std::min(t + dur, T)) : t;
          c.tokens.push_back({id, t, f1, static_cast<float>(std::exp(lp))});
          // The predictor runs before any pruning, because the next step's joint needs its output.
          step.pred(id, c.state, c.pred_out);
          Dl.push_back(std::move(c));
        }
      }
      if (Dl.empty()) break;
      if (s + 1 < steps) {
        B.swap(Dl);
        continue;
      }
      // After the last allowed step the remaining hypotheses are closed by force. Adding the
      // blank's log-probability puts them on the same footing as those in A that chose the blank
      // themselves.
      for (beam_hyp& h : Dl) {
        step.joint(enc_proj.data(), h.pred_out, logits);
        h.score += static_cast<double>(logits[static_cast<size_t>(blank)]) - beam_log_z(logits.data(), blank);
        A.push_back(std::move(h));
      }
    }
    // Pruning happens once per frame. A smaller A is left unsorted, which is why the best
    // hypothesis is searched for at the end.
    if (A.size() > static_cast<size_t>(w)) {
      std::partial_sort(A.begin(), A.begin() + w, A.end(),
                        [](const beam_hyp& a, const beam_hyp& b) { return a.score > b.score; });
      A.resize(static_cast<size_t>(w));
    }
    beam.swap(A);
  }
  if (beam.empty()) return {};
  size_t best = 0;
  for (size_t i = 1; i < beam.size(); ++i) {
    if (beam[i].score > beam[best].score) best = i;
  }
  return beam[best].tokens;
}

}  // namespace

std::vector<decoded_token> rnnt_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                            int32_t beam) {
  return beam_time_pointer(ctx, frames, T, D, beam, false);
}
std::vector<decoded_token> tdt_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                           int32_t beam) {
  return beam_time_pointer(ctx, frames, T, D, beam, true);
}
std::vector<decoded_token> rnnt_expansion_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                                      int32_t beam, int32_t steps, int32_t extra, float margin) {
  return beam_expansion(ctx, frames, T, D, beam, steps, extra, margin, false);
}
std::vector<decoded_token> tdt_expansion_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                                     int32_t beam, int32_t steps, int32_t extra, float margin) {
  return beam_expansion(ctx, frames, T, D, beam, steps, extra, margin, true);
}

}  // namespace orvikasr
