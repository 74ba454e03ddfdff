// Parakeet's greedy decoders (CTC, RNN-T, TDT per step, TDT in batches of
// frames), the step path chosen once per decode (host loops or graphs), and
// the hot-word automaton that biases them.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>

#include "core/decoding/ctc_beam.h"
#include "core/files/host_weights.h"
#include "core/runtime/env.h"
#include "families/parakeet/parakeet_impl.h"
#include "ggml-cpu.h"

namespace orvikasr {
namespace {

namespace tr = core_transducer;

// The variable's presence is what counts; its text is not looked at.
bool dec_debug() { return orvikasr_env::get("ORVIKASR_PARAKEET_DEBUG", nullptr) != nullptr; }

bool dec_has_hotwords(const parakeet_context* ctx) { return ctx->hotword_nodes.size() > 1; }

// Picks the strongest of the duration logits that follow the blank and maps its position through
// ctx->durations. The clamp keeps the index within 0 to 4 whatever n is.
int32_t dec_duration(const parakeet_context* ctx, const float* logits) {
  const int32_t n = static_cast<int32_t>(ctx->n_tdt_durations);
  int32_t pos = 0;
  if (n >= 2) pos = tr::argmax(logits + ctx->blank_id + 1, n);
  return ctx->durations[std::clamp(pos, 0, 4)];
}

// The seed of the TDT sampler: the context's, or one value of the system's
// random device.
uint64_t dec_seed(const parakeet_context* ctx) {
  // A context seed of 0 means none was set.
  if (ctx->seed != 0) return ctx->seed;
  // Stays 0 if the device cannot be opened, and the sampler then starts from seed 0.
  uint32_t v = 0;
  std::ifstream f("/dev/urandom", std::ios::binary);
  f.read(reinterpret_cast<char*>(&v), sizeof(v));
  return v;
}

}  // namespace

// --- Step path -------------------------------------------------------------

bool parakeet_step_graphs_wanted(const parakeet_context* ctx) {
  // The switch overrides the backend check in both directions: a value starting with '1' picks
  // graphs, any other value picks the host loops. Without it, graphs are used on backends that are
  // neither CPU nor Metal.
  const char* v = orvikasr_env::get("ORVIKASR_PARAKEET_GGML_DECODE", nullptr);
  if (v != nullptr) return v[0] == '1';
  const char* name = ggml_backend_name(ctx->backend);
  const bool metal = name != nullptr && std::strncmp(name, "Metal", 5) == 0;
  return !ggml_backend_is_cpu(ctx->backend) && !metal;
}

// Settles the step path for the whole decode: host loops, graphs run through the scheduler at each
// step, or graphs built once and cached. pred and joint then only test graphs_ and cached_.
parakeet_stepper::parakeet_stepper(parakeet_context* ctx) : ctx_(ctx) {
  graphs_ = parakeet_step_graphs_wanted(ctx);
  if (!graphs_) return;
  // This mode builds no cache and needs only the scheduler. If the scheduler cannot be set up, the
  // host loops take over.
  if (orvikasr_env::get("ORVIKASR_RNNT_GGML_PERSTEP", nullptr) != nullptr) {
    if (!parakeet_ensure_sched(ctx)) graphs_ = false;
    return;
  }
  cached_ = tr::build_step_graphs(cache_, ctx->backend, ctx->pred_w, ctx->joint_w,
                                  static_cast<int32_t>(ctx->pred_hidden), static_cast<int32_t>(ctx->joint_hidden));
  if (!cached_) {
    // A cached graph that could not be allocated is never computed; the
    // decode runs its steps on the host instead.
    rnnt_step_graph_cache_destroy(&cache_);
    graphs_ = false;
  }
}

// Runs on every path, also after the constructor has already destroyed a cache that failed to
// build, so the destroy call has to accept such a cache.
parakeet_stepper::~parakeet_stepper() { rnnt_step_graph_cache_destroy(&cache_); }

// Feeds one token to the predictor, updating s in place and writing the new output to out. Each
// caller owns its state, which lets beam hypotheses share one stepper.
void parakeet_stepper::pred(int32_t token, tr::pred_state& s, std::vector<float>& out) {
  if (graphs_ && cached_) return tr::pred_step_graph(cache_, token, s, out);
  // A scheduler step that returns false falls through to the host for this step only. graphs_
  // stays set, so the next call tries the scheduler again.
  if (graphs_ &&
      tr::pred_step_sched(ctx_->sched.get(), ctx_->pred_w, static_cast<int32_t>(ctx_->pred_hidden), token, s, out)) {
    return;
  }
  tr::pred_step(ctx_->pred_c, token, s, out);
}

// Scores one projected encoder frame against one predictor output. It takes the projection, not
// the raw frame, so callers can reuse it while they stay on a frame.
void parakeet_stepper::joint(const float* enc_proj, const std::vector<float>& pred_out, std::vector<float>& logits) {
  if (graphs_ && cached_) return tr::joint_graph(cache_, enc_proj, pred_out, logits);
  if (graphs_ && tr::joint_sched(ctx_->sched.get(), ctx_->joint_w, static_cast<int32_t>(ctx_->pred_hidden),
                                 static_cast<int32_t>(ctx_->joint_hidden), enc_proj, pred_out, logits)) {
    return;
  }
  tr::joint_forward(ctx_->joint_c, enc_proj, pred_out, logits);
}

// Must run before any decoder touches pred_c or joint_c; the stepper's host path reads both. The
// predictor cache is built once per context, so its debug line is printed at most once per build.
void parakeet_prepare_decoder(parakeet_context* ctx) {
  if (!ctx->pred_c.built) {
    tr::build_pred_cache(ctx->pred_c, ctx->pred_w, static_cast<int32_t>(ctx->pred_hidden));
    if (dec_debug() && ctx->blank_id < ctx->pred_c.rows) {
      const int32_t H = ctx->pred_c.hidden;
      double sq = 0.0;
      float mx = 0.0f;
      // Measures the blank's embedding row, which is expected to be close to zero.
      for (int32_t i = 0; i < H; ++i) {
        const float v = ctx->pred_c.embed[static_cast<size_t>(ctx->blank_id) * H + i];
        sq += static_cast<double>(v) * v;
        mx = std::max(mx, std::fabs(v));
      }
      std::fprintf(stderr, "parakeet: embed[blank=%d]  L2=%.4f  max|.|=%.4f  (NeMo padding_idx → expect ~0)\n",
                   static_cast<int>(ctx->blank_id), std::sqrt(sq), mx);
    }
  }
  tr::build_joint_cache(ctx->joint_c, ctx->joint_w, static_cast<int32_t>(ctx->joint_hidden),
                        static_cast<int32_t>(ctx->d_model), static_cast<int32_t>(ctx->pred_hidden));
}

// --- Hot words -------------------------------------------------------------

std::vector<int32_t> hotword_tokenize(const std::vector<std::string>& vocab, const std::string& word) {
  // Greedy longest match on bytes: at each position the longest vocabulary piece that fits is
  // taken, with no backtracking. With pieces "a", "ab" and "b", the word "aba" becomes "ab", "a".
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < word.size()) {
    const size_t rest = word.size() - at;
    int32_t best = -1;
    size_t best_len = 0;
    for (size_t i = 0; i < vocab.size(); ++i) {
      const std::string& p = vocab[i];
      // Requiring a strictly longer piece means the lowest id wins when two entries have the same
      // text.
      if (p.empty() || p.size() > rest || p.size() <= best_len) continue;
      if (word.compare(at, p.size(), p) == 0) {
        best = static_cast<int32_t>(i);
        best_len = p.size();
      }
    }
    if (best >= 0) {
      ids.push_back(best);
      at += best_len;
      continue;
    }
    // No piece matches here, so one whole UTF-8 character is skipped, its length read from the
    // lead byte: 0xC3 gives 2, 0xE3 gives 3. The cap by rest handles a character cut off at the
    // end of the word.
    const unsigned char c = static_cast<unsigned char>(word[at]);
    const size_t len = c < 0x80 ? 1 : c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    at += std::min(len, rest);
  }
  return ids;
}

// Builds an Aho-Corasick automaton over token ids: first a trie with one path per word, then
// failure links to the longest suffix that is also a path. An entry may carry its own weight after
// a caret, as in "word^2.5".
std::vector<hotword_node> build_hotword_automaton(const std::vector<std::string>& words,
                                                  const std::function<std::vector<int32_t>(const std::string&)>& tok,
                                                  float default_weight) {
  // Node 0 is the root. Nodes refer to each other by index, because growing the vector can move
  // them.
  std::vector<hotword_node> nodes(1);
  for (const std::string& entry : words) {
    if (entry.empty()) continue;
    std::string word = entry;
    float weight = default_weight;
    // The last caret counts, so "a^b^3" is the word "a^b" with weight 3. If no usable number
    // follows, as in "a^b", the caret stays part of the word and the default weight applies.
    const size_t caret = entry.rfind('^');
    if (caret != std::string::npos && caret + 1 < entry.size()) {
      const char* s = entry.c_str() + caret + 1;
      char* end = nullptr;
      errno = 0;
      const double w = std::strtod(s, &end);
      // The magnitude test comes before the cast, since converting a double outside float's range
      // is undefined.
      if (end != s && errno != ERANGE && std::isfinite(w) && std::fabs(w) <= 3.4e38) {
        weight = static_cast<float>(w);
        word = entry.substr(0, caret);
      }
    }
    const std::vector<int32_t> ids = tok(word);
    // A word without tokens would end at the root and add its weight there.
    if (ids.empty()) continue;
    int32_t at = 0;
    for (int32_t id : ids) {
      auto it = nodes[static_cast<size_t>(at)].children.find(id);
      if (it != nodes[static_cast<size_t>(at)].children.end()) {
        at = it->second;
        continue;
      }
      // The index is taken before the node is added, and the parent is looked up again afterwards,
      // because emplace_back may invalidate references and iterators into nodes.
      const int32_t n = static_cast<int32_t>(nodes.size());
      nodes.emplace_back();
      nodes[static_cast<size_t>(at)].children[id] = n;
      at = n;
    }
    // Weights add up when two entries share a token sequence: the same word listed twice with
    // weight 2 ends with 4.
    nodes[static_cast<size_t>(at)].weight += weight;
  }
  // Failure links, breadth first.
  std::deque<int32_t> queue;
  for (auto& [k, c] : nodes[0].children) {
    nodes[static_cast<size_t>(c)].fail = 0;
    queue.push_back(c);
  }
  // Breadth-first order matters: a failure link always points to a shallower node, so that node's
  // own link and weight are final by the time a deeper node reads them.
  while (!queue.empty()) {
    const int32_t u = queue.front();
    queue.pop_front();
    for (auto& [k, c] : nodes[static_cast<size_t>(u)].children) {
      // Starts at the parent's failure node and climbs until some node can continue with k. For
      // the words [1, 2] and [2, 3], the node for 1, 2 links to the node for 2.
      int32_t f = nodes[static_cast<size_t>(u)].fail;
      while (f != 0 && nodes[static_cast<size_t>(f)].children.count(k) == 0) f = nodes[static_cast<size_t>(f)].fail;
      auto it = nodes[static_cast<size_t>(f)].children.find(k);
      // For children of nodes below the root, c is never its own suffix; the check rules out a
      // link to itself, which would loop forever.
      const int32_t fc = it != nodes[static_cast<size_t>(f)].children.end() && it->second != c ? it->second : 0;
      nodes[static_cast<size_t>(c)].fail = fc;
      // Reaching c also completes any word that ends at its suffix node, so that weight is carried
      // over.
      nodes[static_cast<size_t>(c)].weight += nodes[static_cast<size_t>(fc)].weight;
      queue.push_back(c);
    }
  }
  return nodes;
}

// Raises every token that would continue a match from this state, or from any shorter suffix on
// its failure chain. With a boost of 2, a token in mid-word gains 2, and one that completes a word
// of weight 3 gains 5. A token that continues several suffixes is raised once for each.
void hotword_bias_logits(const std::vector<hotword_node>& nodes, float boost, int32_t state, float* logits,
                         int32_t max_id) {
  int32_t at = state;
  for (;;) {
    for (const auto& [k, c] : nodes[static_cast<size_t>(at)].children) {
      // The children come from the vocabulary, so ids beyond the range the caller wants biased are
      // skipped.
      if (k < 0 || k > max_id) continue;
      const float w = nodes[static_cast<size_t>(c)].weight;
      logits[k] += w > 0.0f ? boost + w : boost;
    }
    // The root is handled before stopping, so the first tokens of all words are raised in every
    // state.
    if (at == 0) break;
    at = nodes[static_cast<size_t>(at)].fail;
  }
}

// Moves to the longest suffix that token can extend, or back to the root. With the words [1, 2]
// and [2, 3], token 3 after 1, 2 follows the link to 2 and lands on 2, 3. Callers skip blanks, so
// a match survives blanks between its tokens.
int32_t hotword_advance(const std::vector<hotword_node>& nodes, int32_t state, int32_t token) {
  int32_t f = state;
  while (f != 0 && nodes[static_cast<size_t>(f)].children.count(token) == 0) f = nodes[static_cast<size_t>(f)].fail;
  auto it = nodes[static_cast<size_t>(f)].children.find(token);
  return it != nodes[static_cast<size_t>(f)].children.end() ? it->second : 0;
}

// --- Decoders --------------------------------------------------------------

std::vector<decoded_token> decode_ctc(parakeet_context* ctx, const float* frames, int32_t T, int32_t D) {
  // Computes the whole table of CTC logits on the host, applies the hot-word bias to it in place,
  // and then reads it either greedily or with a prefix beam search.
  std::vector<decoded_token> out;
  if (ctx->ctc_w == nullptr || ctx->ctc_b == nullptr || T <= 0) return out;
  const int32_t V = static_cast<int32_t>(ctx->ctc_vocab_size);
  // The blank is the last CTC id, not ctx->blank_id.
  const int32_t blank = V - 1;
  const std::vector<float> W = core_host_weights::tensor_floats(ctx->ctc_w);
  const std::vector<float> b = core_host_weights::tensor_floats(ctx->ctc_b);
  std::vector<float> l(static_cast<size_t>(T) * V);
  for (int32_t t = 0; t < T; ++t) {
    const float* f = frames + static_cast<int64_t>(t) * D;
    for (int32_t v = 0; v < V; ++v) {
      float acc = b[static_cast<size_t>(v)];
      // W is read as V rows of D weights, one row per output id.
      const float* w = W.data() + static_cast<int64_t>(v) * D;
      for (int32_t d = 0; d < D; ++d) acc = std::fma(w[d], f[d], acc);
      l[static_cast<size_t>(t) * V + v] = acc;
    }
  }
  if (dec_has_hotwords(ctx)) {
    // The state follows the best token of each row after biasing, so one greedy path decides the
    // bias, and the beam search below works on those same logits.
    int32_t state = 0;
    for (int32_t t = 0; t < T; ++t) {
      float* row = l.data() + static_cast<size_t>(t) * V;
      hotword_bias_logits(ctx->hotword_nodes, ctx->hotword_boost, state, row, V - 1);
      const int32_t a = tr::argmax(row, V);
      if (a != blank) state = hotword_advance(ctx->hotword_nodes, state, a);
    }
  }
  if (ctx->beam_size <= 1) {
    core_ctc_beam::GreedyCollapse collapse(blank);
    for (int32_t t = 0; t < T; ++t) {
      const float* row = l.data() + static_cast<size_t>(t) * V;
      // Decoding ends at the first row with a NaN or an infinity; the tokens found so far are
      // returned.
      if (!tr::finite_row(row, V)) {
        tr::stop_on_non_finite("parakeet", t);
        break;
      }
      const int32_t a = tr::argmax(row, V);
      if (collapse.emits(a)) out.push_back({a, t, t, tr::token_prob(row, V, a)});
    }
    return out;
  }
  // Without expansion the margin passed on is 0.
  const float margin = ctx->beam_expansion ? ctx->expansion_margin : 0.0f;
  core_ctc_beam::Config cfg;
  cfg.width = ctx->beam_size;
  cfg.margin = margin;
  cfg.ties = core_ctc_beam::Ties::kPartialSort;
  for (int32_t id : core_ctc_beam::prefix_beam(l.data(), T, V, blank, cfg)) {
    // The prefix search returns ids only, so frames and probability are filled with zeros.
    out.push_back({id, 0, 0, 0.0f});
  }
  return out;
}

std::vector<decoded_token> decode_rnnt_greedy(parakeet_context* ctx, const float* frames, int32_t T, int32_t D) {
  std::vector<decoded_token> out;
  parakeet_prepare_decoder(ctx);
  out.reserve(256);
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  // A mismatch is only reported; decoding goes on.
  if (ctx->joint_c.vocab_total != blank + 1) {
    std::fprintf(stderr, "parakeet: RNNT joint vocab_total mismatch (%d vs expected %d)\n", ctx->joint_c.vocab_total,
                 blank + 1);
  }
  parakeet_stepper step(ctx);
  tr::pred_state s;
  s.reset(static_cast<int32_t>(ctx->pred_hidden));
  std::vector<float> pred_out, enc_proj, logits;
  step.pred(blank, s, pred_out);
  int32_t hw = 0;
  // Remembers which frame enc_proj belongs to, so several symbols on one frame project it once. -1
  // matches no frame and forces the first projection.
  int32_t proj_frame = -1;
  const bool hot = dec_has_hotwords(ctx);
  // The loop itself is in tr::greedy_rnnt. The lambdas share their buffers by reference: the first
  // scores a frame with the pred_out that the last one left behind, and the middle one records a
  // token and moves the hot-word state.
  tr::greedy_rnnt(
      T, blank, 10,
      [&](int32_t t) -> const float* {
        if (t != proj_frame) {
          tr::joint_enc_project(ctx->joint_c, frames + static_cast<int64_t>(t) * D, enc_proj);
          proj_frame = t;
        }
        step.joint(enc_proj.data(), pred_out, logits);
        if (hot) hotword_bias_logits(ctx->hotword_nodes, ctx->hotword_boost, hw, logits.data(), blank);
        // Points into logits, so it is valid only until the next joint step.
        return logits.data();
      },
      [&](int32_t tok, int32_t t, const float* l) {
        out.push_back({tok, t, t, tr::token_prob(l, blank + 1, tok)});
        if (hot) hw = hotword_advance(ctx->hotword_nodes, hw, tok);
      },
      [&](int32_t tok) { step.pred(tok, s, pred_out); });
  return out;
}

// Takes one joint step at a time, choosing the token and the duration from separate parts of the
// same logit row, and moves on by the duration.
std::vector<decoded_token> decode_tdt_greedy(parakeet_context* ctx, const float* frames, int32_t T, int32_t D) {
  std::vector<decoded_token> out;
  const auto start = std::chrono::steady_clock::now();
  const bool timing = orvikasr_env::get("ORVIKASR_PARAKEET_DECODE_TIMING", nullptr) != nullptr;
  const bool debug = dec_debug();
  parakeet_prepare_decoder(ctx);
  out.reserve(256);
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  // A TDT row holds the vocabulary, the blank and then the durations: a blank id of 1024 with 5
  // durations makes 1030.
  const int32_t expect = blank + 1 + static_cast<int32_t>(ctx->n_tdt_durations);
  if (ctx->joint_c.vocab_total != expect) {
    std::fprintf(stderr, "parakeet: joint vocab_total mismatch (%d vs expected %d)\n", ctx->joint_c.vocab_total,
                 expect);
  }
  parakeet_stepper step(ctx);
  tr::pred_state s;
  s.reset(static_cast<int32_t>(ctx->pred_hidden));
  std::vector<float> pred_out, logits;
  step.pred(blank, s, pred_out);
  if (debug) {
    double sum = 0, sq = 0;
    for (float v : pred_out) {
      sum += v;
      sq += static_cast<double>(v) * v;
    }
    const double n = std::max<double>(static_cast<double>(pred_out.size()), 1.0);
    const double mean = sum / n, var = sq / n - mean * mean;
    auto at = [&](size_t i) { return i < pred_out.size() ? pred_out[i] : 0.0f; };
    std::fprintf(stderr, "parakeet: pred_out[blank]: mean=%.4f std=%.4f [0..3]=%.4f %.4f %.4f %.4f\n", mean,
                 var > 0 ? std::sqrt(var) : 0.0, at(0), at(1), at(2), at(3));
  }
  const auto p0 = std::chrono::steady_clock::now();
  std::vector<float> proj;
  const char* proj_label = "cpu";
  const char* gpu_proj = orvikasr_env::get("ORVIKASR_RNNT_GPU_ENC_PROJ", nullptr);
  const ggml_tensor* ew = ctx->joint_w.enc_w;
  // The projection runs on the backend only with cached step graphs, the switch set to '1' and
  // encoder weights whose shape fits D and the joint size. The call stands last in the condition,
  // so it is reached only after those checks, and its failure leads to the host version.
  if (step.graphs() && step.cached() && gpu_proj != nullptr && gpu_proj[0] == '1' && D > 0 && T > 0 && ew != nullptr &&
      ew->ne[0] == D && ew->ne[1] == step.cache().joint_hidden &&
      tr::project_frames_backend(ctx->backend, ctx->joint_w, frames, T, D, proj)) {
    proj_label = "backend";
  } else {
    // Encoder projections do not depend on emitted tokens, so all frames can be projected before
    // the loop.
    proj = tr::project_frames(ctx->joint_c, frames, T, D);
  }
  const double proj_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();
  std::mt19937_64 rng(dec_seed(ctx));
  const int32_t J = ctx->joint_c.joint_hidden;
  const bool hot = dec_has_hotwords(ctx);
  int32_t hw = 0;
  int32_t t = 0;
  int32_t n_step = 0;
  while (t < T) {
    const float* row = proj.data() + static_cast<size_t>(t) * J;
    int32_t symbols = 0;
    // Keeps the frame being decoded, so that token times and the new t are both computed from it.
    const int32_t f = t;
    for (;;) {
      step.joint(row, pred_out, logits);
      if (hot) hotword_bias_logits(ctx->hotword_nodes, ctx->hotword_boost, hw, logits.data(), blank);
      // The whole row is tested, durations included, because both choices below read it. Tokens
      // emitted so far are kept.
      if (!tr::finite_row(logits.data(), static_cast<int32_t>(logits.size()))) {
        tr::stop_on_non_finite("parakeet", f);
        return out;
      }
      int32_t tok = tr::argmax(logits.data(), blank + 1);
      if (debug && n_step <= 4) {
        std::fprintf(stderr, "parakeet: t=%d step=%d best_tok=%d (%.3f) blank_logit=%.3f\n", f, n_step, tok,
                     logits[static_cast<size_t>(tok)], logits[static_cast<size_t>(blank)]);
      }
      // Starts as the largest logit, so for temperatures above 0 the exponents below are at most 0
      // and cannot overflow.
      float ref = logits[static_cast<size_t>(tok)];
      if (ctx->temperature > 0.0f) {
        std::vector<double> w(static_cast<size_t>(blank) + 1);
        double S = 0.0;
        for (int32_t j = 0; j <= blank; ++j)
          S += w[static_cast<size_t>(j)] = std::exp((logits[j] - ref) / ctx->temperature);
        if (S > 0.0) {
          // Scales 64 random bits to 0..1 and walks the running sum to the first id that reaches
          // r. With weights 1, 0.5, 0.5 and u = 0.6, r is 1.2 and id 1 is chosen. If rounding
          // leaves r above the final sum, the best token stands.
          const double u = static_cast<double>(rng()) * 0x1p-64;
          const double r = u * S;
          double run = 0.0;
          for (int32_t j = 0; j <= blank; ++j) {
            run += w[static_cast<size_t>(j)];
            if (r <= run) {
              tok = j;
              break;
            }
          }
          // ref has to follow the sampled token, as the probability below is measured against it.
          ref = logits[static_cast<size_t>(tok)];
        }
      }
      // The duration is always the strongest one, even when the token is sampled.
      const int32_t dur = dec_duration(ctx, logits.data());
      ++n_step;
      if (tok != blank) {
        double sum = 0.0;
        // With ref as the chosen token's logit, this sum is the inverse of its softmax
        // probability: two equal logits give 2, hence 0.5. Temperature is not part of it.
        for (int32_t j = 0; j <= blank; ++j) sum += std::exp(static_cast<double>(logits[j] - ref));
        out.push_back({tok, f, std::min(f + dur, T), sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f});
        if (hot) hw = hotword_advance(ctx->hotword_nodes, hw, tok);
        step.pred(tok, s, pred_out);
        if (debug && out.size() <= 5) {
          double sum = 0, sq = 0;
          float lo = pred_out.empty() ? 0.0f : pred_out[0], hi = lo;
          for (float v : pred_out) {
            sum += v;
            sq += static_cast<double>(v) * v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          const double n = std::max<double>(static_cast<double>(pred_out.size()), 1.0);
          const double mean = sum / n, var = sq / n - mean * mean;
          auto at = [&](size_t i) { return i < pred_out.size() ? pred_out[i] : 0.0f; };
          std::fprintf(stderr,
                       "parakeet: emit#%zu tok=%d dur=%d  pred_out: mean=%.4f std=%.4f min=%.3f max=%.3f "
                       "[0..3]=%.3f %.3f %.3f %.3f\n",
                       out.size(), tok, dur, mean, var > 0 ? std::sqrt(var) : 0.0, lo, hi, at(0), at(1), at(2), at(3));
        }
      }
      // Blanks move by their duration too. A duration of 0 stays on the frame for another joint
      // step.
      if (dur >= 1) {
        t = f + dur;
        break;
      }
      // Limits a frame to ten steps without movement, blanks included, and then moves one frame
      // on, so the loop always ends.
      if (++symbols >= 10) {
        t = f + 1;
        break;
      }
    }
  }
  if (timing) {
    std::fprintf(stderr, "parakeet: tdt_decode %.1f ms (%s, T_enc=%d, %zu tokens, enc_proj=%.1f ms %s)\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                 step.graphs() ? "ggml" : "cblas", T, out.size(), proj_ms, proj_label);
  }
  return out;
}

// Scores up to 32 frames at once against a single predictor output. That works because the output
// changes only when a token is emitted; after one, the remaining rows are stale and are computed
// again. Everything runs through the host functions, and neither hot words nor temperature are
// applied.
std::vector<decoded_token> decode_tdt_greedy_batch(parakeet_context* ctx, const float* frames, int32_t T) {
  std::vector<decoded_token> out;
  parakeet_prepare_decoder(ctx);
  out.reserve(256);
  const auto& jc = ctx->joint_c;
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  const int32_t J = jc.joint_hidden;
  const int32_t V = jc.vocab_total;
  tr::pred_state s;
  s.reset(static_cast<int32_t>(ctx->pred_hidden));
  std::vector<float> pred_out;
  tr::pred_step(ctx->pred_c, blank, s, pred_out);
  const std::vector<float> proj = tr::project_frames(jc, frames, T, static_cast<int32_t>(ctx->d_model));
  std::vector<float> pp(static_cast<size_t>(J)), hidden, logits;
  int32_t t = 0;
  while (t < T) {
    // The predictor's share of the joint is the same for every frame in the batch, so it is
    // computed once here.
    std::copy(jc.pred_b.begin(), jc.pred_b.end(), pp.begin());
    tr::matvec_add(jc.pred_w.data(), pred_out.data(), pp.data(), J, jc.pred_hidden);
    const int32_t n = std::min(T - t, 32);
    hidden.assign(static_cast<size_t>(n) * J, 0.0f);
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t k = 0; k < J; ++k) {
        const float v = proj[static_cast<size_t>(t + j) * J + k] + pp[static_cast<size_t>(k)];
        // The joint's ReLU, applied to the sum of the encoder and predictor projections.
        hidden[static_cast<size_t>(j) * J + k] = v > 0.0f ? v : 0.0f;
      }
    }
    logits.assign(static_cast<size_t>(n) * V, 0.0f);
    for (int32_t j = 0; j < n; ++j) {
      std::copy(jc.out_b.begin(), jc.out_b.end(), logits.begin() + static_cast<size_t>(j) * V);
      tr::matvec_add(jc.out_w.data(), hidden.data() + static_cast<size_t>(j) * J,
                     logits.data() + static_cast<size_t>(j) * V, V, J);
    }
    int32_t f = t;
    bool emitted = false;
    while (f - t < n) {
      const float* row = logits.data() + static_cast<size_t>(f - t) * V;
      if (!tr::finite_row(row, V)) {
        tr::stop_on_non_finite("parakeet", f);
        return out;
      }
      const int32_t tok = blank < 1 ? 0 : tr::argmax(row, blank + 1);
      const int32_t dur = dec_duration(ctx, row);
      // Each step moves at least one frame, so unlike in decode_tdt_greedy a frame yields at most
      // one token here, even with duration 0.
      const int32_t adv = std::max(dur, 1);
      if (tok != blank) {
        out.push_back({tok, f, std::min(f + dur, T), tr::token_prob(row, blank + 1, tok)});
        tr::pred_step(ctx->pred_c, tok, s, pred_out);
        // Leaves the batch, and the next one starts right after this token with the new predictor
        // output.
        t = f + adv;
        emitted = true;
        break;
      }
      // A blank may jump past the end of the batch: from frame 30 of a batch of 32, a duration of
      // 4 gives 34, and the next batch starts there.
      f += adv;
      if (f >= T) break;
    }
    if (!emitted) t = f;
  }
  return out;
}

}  // namespace orvikasr

extern "C" void parakeet_set_hotwords(parakeet_context* ctx, const char* const* words, int32_t count, float boost) {
  using namespace orvikasr;
  if (ctx == nullptr) return;
  // An empty list resets the automaton to its root alone, which the decoders read as no hot words.
  // The stored boost is left as it was.
  if (words == nullptr || count < 1) {
    ctx->hotword_nodes.assign(1, hotword_node{});
    return;
  }
  std::vector<std::string> list;
  for (int32_t i = 0; i < count; ++i) {
    if (words[i] != nullptr) list.emplace_back(words[i]);
  }
  // boost serves twice: as the bonus for every matching token, and below as the default weight of
  // a word. With a boost of 2, a word without its own weight gains 2 on inner tokens and 4 on the
  // last one.
  ctx->hotword_boost = boost;
  const std::vector<std::string>& vocab = ctx->vocab;
  ctx->hotword_nodes = build_hotword_automaton(
      list, [&](const std::string& w) { return hotword_tokenize(vocab, w); }, boost);
}
