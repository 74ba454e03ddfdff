#include "fake_family.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace fake {

namespace {

using orvikasr::family::FamilyOps;
using orvikasr::family::OpenArgs;
using orvikasr::family::SideFile;

// Holds the World through a pointer so that FakeFamilies can swap in a fresh one. A reference
// taken from world() before that swap dangles afterwards.
std::unique_ptr<World> &world_ptr() {
  static std::unique_ptr<World> w = std::make_unique<World>();
  return w;
}

// What an open hands out as its opaque context. It is created in open_for and deleted by the free
// operation set in base_ops.
struct Ctx {
  Slot slot;
};

// Casts without a check, so ctx must be a pointer that came from open_for.
Slot slot_of(const void *ctx) { return static_cast<const Ctx *>(ctx)->slot; }

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold w.mu already.
void note(const void *ctx, const std::string &what) {
  World &w = world();
  std::lock_guard<std::mutex> l(w.mu);
  w.log.push_back(std::string(orvikasr::family::slot_name(slot_of(ctx))) + "." + what);
}

// Quotes real strings so that a null argument, logged as null, stays distinct from the text 'null'
// and from an empty string, logged as ''.
std::string show(const char *s) { return s == nullptr ? "null" : "'" + std::string(s) + "'"; }

// Uses malloc, not new, so whoever receives the pointer has to release it with free. The extra
// byte carries the terminator.
char *dup(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The elements are copied with memcpy, so T has to be trivially copyable. The result is malloc
// memory and passes to the receiver.
template <typename T>
T *malloc_copy(const std::vector<T> &v) {
  // An empty vector still allocates one element, since malloc(0) may return null and a caller
  // could take that for a failure.
  T *p = static_cast<T *>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
  if (!v.empty()) std::memcpy(p, v.data(), sizeof(T) * v.size());
  return p;
}

// The ids lie above 255, so they never collide with the byte values used for ordinary text. No
// text here is a prefix of another, so the order in which toy_tokenize tries them does not matter;
// a new entry should keep both properties.
const std::map<std::string, int32_t> &controls() {
  static const std::map<std::string, int32_t> m = {
      {"<|im_start|>", 1001},
      {"<|im_end|>", 1002},
      {"<|audio_start|>", 1003},
      {"<|audio_pad|>", 1004},
      {"<|audio_end|>", 1005},
      {"<asr_text>", 1006},
      {"<|start_of_role|>", 1010},
      {"<|end_of_role|>", 1011},
      {"<|end_of_text|>", 1012},
      {"<s>", 1020},
      {"[INST]", 1021},
      {"[BEGIN_AUDIO]", 1022},
      {"[/INST]", 1023},
      {"[TRANSCRIBE]", 1024},
  };
  return m;
}

// With control set, "<s>hi" becomes 1020, 104, 105; without it, the same text becomes 60, 115, 62,
// 104, 105.
std::vector<int32_t> toy_tokenize(const std::string &text, bool control) {
  std::vector<int32_t> ids;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    if (control) {
      for (const auto &[t, id] : controls()) {
        // compare clamps the length at the end of the text, so a special token that is cut off
        // simply fails to match and falls through to single bytes.
        if (text.compare(i, t.size(), t) == 0) {
          ids.push_back(id);
          i += t.size();
          matched = true;
          break;
        }
      }
    }
    // The cast to unsigned char keeps bytes from 128 up positive; a plain char may be signed and
    // would give negative ids.
    if (!matched) ids.push_back(static_cast<unsigned char>(text[i++]));
  }
  return ids;
}

// Records the text together with the tokeniser that was asked for, then returns a malloc array.
// Empty text gives a count of 0 and still a non-null pointer.
int32_t *tokenize_impl(void *ctx, const char *text, int32_t *count, bool control) {
  World &w = world();
  {
    std::lock_guard<std::mutex> l(w.mu);
    w.tokenized.emplace_back(text, control);
  }
  const std::vector<int32_t> ids = toy_tokenize(text, control);
  if (count != nullptr) *count = static_cast<int32_t>(ids.size());
  return malloc_copy(ids);
}

// Builds n rows of dim floats that are zero except for the first column, which numbers the rows.
// With n = 3, dim = 4 and base = 5000, indexes 0, 4 and 8 hold 5000, 5001 and 5002.
float *rows(int32_t n, int32_t dim, float base) {
  std::vector<float> v(static_cast<size_t>(n) * dim, 0.0f);
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i) * dim] = base + static_cast<float>(i);
  return malloc_copy(v);
}

// An empty queue and a queued nullopt mean different things: the first yields the fallback, the
// second is passed on as nullopt, which is how a test scripts a call without a result.
template <typename T>
std::optional<T> pop_or(std::deque<std::optional<T>> &q, T fallback) {
  if (q.empty()) return fallback;
  std::optional<T> v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace

// The mutex covers log, opens, frees and tokenized. The scripted answers are read without it, so
// fill them in before calls start on other threads.
World &world() { return *world_ptr(); }

std::vector<std::string> World::calls() {
  std::lock_guard<std::mutex> l(mu);
  return log;
}

// Compares whole entries, slot prefix and arguments included; part of an entry does not match.
bool World::logged(const std::string &entry) {
  std::lock_guard<std::mutex> l(mu);
  for (const auto &e : log) {
    if (e == entry) return true;
  }
  return false;
}

int32_t control_id(const std::string &text) {
  auto it = controls().find(text);
  return it == controls().end() ? -1 : it->second;
}

namespace {

// One table per slot, so that an open knows which slot it fills; all share
// the same scripted behaviour.
template <int32_t S>
void *open_for(const OpenArgs &a) {
  World &w = world();
  // Initialised by position, so the values must stay in the order of OpenRecord's fields.
  OpenRecord rec{static_cast<Slot>(S),
                 a.model_path != nullptr ? a.model_path : "",
                 a.n_threads,
                 a.verbosity,
                 a.use_gpu,
                 a.flash_attn,
                 a.sampling,
                 a.chunk_ms,
                 a.tail_pad_ms,
                 a.tokenizer_path};
  bool fail = false;
  {
    // Written out instead of calling note, because no context exists yet. A scripted failure is
    // read here too, after the attempt has been recorded, so failed opens also show up in opens
    // and log.
    std::lock_guard<std::mutex> l(w.mu);
    w.opens.push_back(rec);
    w.log.push_back(std::string(orvikasr::family::slot_name(static_cast<Slot>(S))) + ".open");
    fail = w.open_fails;
  }
  // Runs after the lock is released, so the hook may use calls() or logged(). Since fail was read
  // earlier, a hook that changes open_fails affects only later opens.
  if (w.during_open) w.during_open();
  if (fail) return nullptr;
  return new Ctx{static_cast<Slot>(S)};
}

// Every capability table of the fake, all scripted from the world.
struct Tables {
  orvikasr::family::SetupOps setup;
  orvikasr::family::LanguageOps languages;
  orvikasr::family::CallSettings settings;
  orvikasr::family::OneCallOps calls;
  orvikasr::family::TokenTexts texts;
  orvikasr::family::SegmentRunOps whisper;
  orvikasr::family::CtcModelOps ctc_model;
  orvikasr::family::CtcLogitsOps ctc;
  orvikasr::family::StreamOps stream;
  orvikasr::family::StepOps steps;
  orvikasr::family::LongFormOps long_form;
};

Tables make_tables() {
  Tables t;
  t.setup.set_side_file = [](void *ctx, SideFile kind, const char *path) -> int32_t {
    note(ctx, "side(" + std::to_string(static_cast<int>(kind)) + "," + path + ")");
    // A kind without an entry in side_rc reports 0.
    auto it = world().side_rc.find(static_cast<int32_t>(kind));
    return it == world().side_rc.end() ? 0 : it->second;
  };
  t.setup.set_n_threads = [](void *ctx, int32_t n) { note(ctx, "set_n_threads(" + std::to_string(n) + ")"); };
  t.setup.set_description = [](void *ctx, const char *d) { note(ctx, "set_description(" + show(d) + ")"); };
  // Receives no context, so it cannot be tied to a slot and leaves no log entry.
  t.languages.lang_id = [](const char *lang) -> int32_t {
    const World &w = world();
    const std::string l = lang;
    if (l == "en" || l == "english") return w.lang_en;
    if (l == "ru" || l == "russian") return w.lang_ru;
    if (l == "de" || l == "german") return w.lang_de;
    return -1;
  };
  t.settings.set_ask = [](void *ctx, const char *t) { note(ctx, "set_ask(" + show(t) + ")"); };
  t.settings.set_max_new_tokens = [](void *ctx, int32_t n) {
    note(ctx, "set_max_new_tokens(" + std::to_string(n) + ")");
  };
  t.settings.set_language = [](void *ctx, const char *l) { note(ctx, "set_language(" + show(l) + ")"); };
  t.settings.set_beam_size = [](void *ctx, int32_t n, float) { note(ctx, "set_beam_size(" + std::to_string(n) + ")"); };
  t.settings.set_frequency_penalty = [](void *ctx, float p) {
    // Logged in hundredths, cut to an integer, to keep float formatting out of the expected
    // strings: 0.5 appears as 50.
    note(ctx, "set_frequency_penalty(" + std::to_string(static_cast<int>(p * 100)) + ")");
  };
  t.settings.set_input_sample_rate = [](void *ctx, int32_t r) {
    note(ctx, "set_input_sample_rate(" + std::to_string(r) + ")");
  };
  // The words "a" and "b" with a boost of 2.5 are logged as set_hotwords(a|b,2,25).
  t.settings.set_hotwords = [](void *ctx, const char *const *words, int32_t n, float boost) {
    std::string s = "set_hotwords(";
    for (int32_t i = 0; i < n; ++i) s += std::string(i ? "|" : "") + words[i];
    s += "," + std::to_string(n) + "," + std::to_string(static_cast<int>(boost * 10)) + ")";
    note(ctx, s);
  };
  t.calls.transcribe_text = [](void *ctx, const float *pcm, int32_t n, const char *arg) -> char * {
    note(ctx, "transcribe_text(" + std::to_string(n) + "," + show(arg) + ")");
    World &w = world();
    // A hook takes precedence and leaves the texts queue untouched. Its pointer is handed on as it
    // is, so it should allocate the way dup does.
    if (w.on_text) return w.on_text(pcm, n);
    std::optional<std::string> t = pop_or<std::string>(w.texts, "text");
    return t ? dup(*t) : nullptr;
  };
  t.calls.transcribe_timed = [](void *ctx, const float *pcm, int32_t n, const char *lang,
                                int64_t off) -> std::optional<orvikasr::family::TimedOutput> {
    note(ctx, "transcribe_timed(" + std::to_string(n) + "," + show(lang) + "," + std::to_string(off) + ")");
    World &w = world();
    if (w.on_timed) return w.on_timed(pcm, n, off);
    return pop_or<orvikasr::family::TimedOutput>(w.timed, {std::string("timed"), {}});
  };
  t.calls.transcribe_scored = [](void *ctx, const float *, int32_t n,
                                 const char *context) -> std::optional<orvikasr::family::ScoredOutput> {
    note(ctx, "transcribe_scored(" + std::to_string(n) + "," + show(context) + ")");
    return pop_or<orvikasr::family::ScoredOutput>(world().scored, {std::string("scored"), {}, {}});
  };
  t.texts.token_text = [](void *, int32_t id) -> const char * {
    auto it = world().pieces.find(id);
    // The pointer refers into the map, so it is valid only until that piece is changed or the
    // World is replaced.
    return it == world().pieces.end() ? nullptr : it->second.c_str();
  };
  t.whisper.full = [](void *ctx, const orvikasr::family::SegmentRunOptions &run, const float *, int32_t n) -> int32_t {
    // The print value is the sum of four flags, so 0 means none was set. Thresholds are logged in
    // tenths, cut to integers: 2.5 appears as 25 and -1.0 as -10.
    note(ctx, "whisper_full(" + std::to_string(n) + ",lang=" + show(run.language) +
                  ",threads=" + std::to_string(run.n_threads) + ",ts=" + std::to_string(run.token_timestamps) +
                  ",tr=" + std::to_string(run.translate) + ",print=" +
                  std::to_string(run.print_special + run.print_progress + run.print_realtime + run.print_timestamps) +
                  ",thr=" + std::to_string(static_cast<int>(run.entropy_thold * 10)) + "/" +
                  std::to_string(static_cast<int>(run.logprob_thold * 10)) + "/" +
                  std::to_string(static_cast<int>(run.no_speech_thold * 10)) + "/" +
                  std::to_string(static_cast<int>(run.temperature_inc * 10)) + ")");
    return world().whisper_rc;
  };
  t.whisper.segments = [](void *) { return world().whisper_out; };
  t.whisper.token_eot = [](void *) { return world().whisper_eot; };
  t.ctc_model.info = [](const void *) { return world().w2v_info; };
  t.ctc_model.logits = [](const void *ctx, const float *, int32_t n, int32_t threads) {
    note(ctx, "ctc_model_logits(" + std::to_string(n) + "," + std::to_string(threads) + ")");
    return world().w2v_logits;
  };
  t.ctc_model.decode = [](const void *, const float *, int32_t, int32_t width) {
    world().w2v_beam_width = width;
    return world().w2v_tokens;
  };
  t.ctc.logits = [](void *ctx, const float *, int32_t n, float **logits, int32_t *T, int32_t *V) -> int32_t {
    note(ctx, "ctc_logits(" + std::to_string(n) + ")");
    // Zeros: finite logits (uninitialised ones could read as NaN, which the
    // session answers with an empty stretch).
    *logits = static_cast<float *>(std::calloc(4, sizeof(float)));
    *T = 2;
    *V = 2;
    return world().ctc_rc;
  };
  t.ctc.decode = [](void *, const float *, int32_t, int32_t) { return world().ctc_out; };
  t.ctc.frame_dur_cs = [](void *) { return world().ctc_frame_cs; };
  t.stream.open = [](void *ctx) -> void * {
    note(ctx, "stream_open");
    // The stream handle is the context itself, which lets the other stream operations pass it to
    // note. Closing therefore must not delete it; the free operation does that.
    return ctx;
  };
  t.stream.feed = [](void *s, const float *, int32_t n) -> int32_t {
    note(s, "stream_feed(" + std::to_string(n) + ")");
    return world().stream_feed_rc;
  };
  t.stream.flush = [](void *s) -> int32_t {
    note(s, "stream_flush");
    return world().stream_flush_rc;
  };
  t.stream.get_text = [](void *, char *buf, int32_t cap, double *t0, double *t1, int64_t *counter) -> int32_t {
    const std::string &t = world().stream_text;
    // Leaves room for the terminator, so cap must be at least 1. With "hello" and cap = 4 the
    // buffer gets "hel" and the result is 3.
    const size_t n = std::min(t.size(), static_cast<size_t>(cap - 1));
    std::memcpy(buf, t.data(), n);
    buf[n] = '\0';
    *t0 = world().stream_start;
    *t1 = world().stream_end;
    *counter = 1;
    return static_cast<int32_t>(n);
  };
  t.stream.close = [](void *s) { note(s, "stream_close"); };

  t.steps.is_raon_speech = [](void *) -> int32_t { return world().raon ? 1 : 0; };
  t.steps.raon_encode = [](void *ctx, const float *, int32_t, int32_t *n_rows, int32_t *dim) -> float * {
    note(ctx, "raon_encode");
    *n_rows = world().n_audio;
    *dim = world().dim;
    return rows(world().n_audio, world().dim, 5000.0f);
  };
  t.steps.compute_mel = [](void *ctx, const float *, int32_t n, int32_t *a, int32_t *b) -> float * {
    note(ctx, "compute_mel(" + std::to_string(n) + ")");
    // Returns before the two sizes are written, so they keep the caller's values on this path.
    if (world().mel_fails) return nullptr;
    *a = 2;
    *b = 3;
    return rows(2, 3, 0.0f);
  };
  t.steps.run_encoder = [](void *ctx, const float *, int32_t, int32_t, int32_t *n_rows, int32_t *dim) -> float * {
    note(ctx, "run_encoder");
    *n_rows = world().n_audio;
    *dim = world().dim;
    return rows(world().n_audio, world().dim, 5000.0f);
  };
  t.steps.run_projector = [](void *ctx, const float *, int32_t, int32_t, int32_t *n_rows, int32_t *dim) -> float * {
    note(ctx, "run_projector");
    *n_rows = world().n_audio;
    *dim = world().dim;
    return rows(world().n_audio, world().dim, 5000.0f);
  };
  t.steps.audio_token_id = [](void *) { return world().audio_token_id; };
  t.steps.eos_token_id = [](void *) { return world().eos_token_id; };
  t.steps.tokenize = [](void *ctx, const char *t, int32_t *n) { return tokenize_impl(ctx, t, n, true); };
  t.steps.tokenize_plain = [](void *ctx, const char *t, int32_t *n) { return tokenize_impl(ctx, t, n, false); };
  // Puts each id in the first column of its row, where run_llm_kv reads it back. That way a test
  // can see which tokens and which audio rows reached the decoder, and in what order.
  t.steps.embed_tokens = [](void *, const int32_t *ids, int32_t count) -> float * {
    const int32_t dim = world().dim;
    std::vector<float> v(static_cast<size_t>(count) * dim, 0.0f);
    for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i) * dim] = static_cast<float>(ids[i]);
    return malloc_copy(v);
  };
  t.steps.kv_init = [](void *ctx, int32_t n) -> bool {
    note(ctx, "kv_init(" + std::to_string(n) + ")");
    return world().kv_ok;
  };
  t.steps.kv_reset = [](void *ctx) { note(ctx, "kv_reset"); };
  t.steps.run_llm_kv = [](void *, const float *emb, int32_t count, int32_t n_past, int32_t *out_rows,
                          int32_t *out_vocab) -> float * {
    World &w = world();
    // The index of this run is the number of runs recorded so far. kv_reset does not restart it,
    // so the generation plan goes on across resets within one World.
    const size_t k = w.llm_runs.size();
    LlmRun run{count, n_past, {}};
    // Steps through emb by w.dim, so dim must not change between embedding and decoding.
    for (int32_t i = 0; i < count; ++i) run.first_column.push_back(emb[static_cast<size_t>(i) * w.dim]);
    // Recorded before the failure check, so the run that fails is listed as well.
    w.llm_runs.push_back(std::move(run));
    if (static_cast<int32_t>(k) == w.run_fail_at) return nullptr;
    std::vector<float> logits(static_cast<size_t>(w.vocab), 0.0f);
    // With generation = {42, 43}, run 0 peaks at 42, run 1 at 43, and run 2 returns all zeros.
    // Planned tokens index logits directly and must lie in 0 to vocab - 1.
    if (k < w.generation.size()) {
      logits[static_cast<size_t>(w.generation[k])] = static_cast<int32_t>(k) == w.poison_at ? w.poison : 10.0f;
    }
    // Only the reported row count follows w.rows; the buffer holds one row of vocab scores.
    if (out_rows != nullptr) *out_rows = w.rows;
    if (out_vocab != nullptr) *out_vocab = w.vocab;
    return malloc_copy(logits);
  };
  // Passes the length separately, so a piece with a zero byte inside arrives whole, unlike through
  // token_text.
  t.texts.token_bytes = [](void *, int32_t id, int32_t *len) -> const char * {
    auto it = world().pieces.find(id);
    if (it == world().pieces.end()) {
      *len = 0;
      return nullptr;
    }
    *len = static_cast<int32_t>(it->second.size());
    return it->second.data();
  };
  t.texts.decode_tokens = [](void *, const int32_t *, int32_t) -> char * { return dup(world().decoded); };
  t.long_form.vocab_is_japanese = [](void *) { return world().japanese; };
  t.long_form.transcribe_segments = [](void *ctx, const float *, int32_t n, int64_t off, bool,
                                       const orvikasr::family::LongFormOptions &opts) {
    note(ctx, "transcribe_segments(" + std::to_string(n) + "," + std::to_string(off) + ")");
    world().last_opts = opts;
    return world().segments;
  };
  t.long_form.transcribe_streamed = [](void *ctx, const float *, int32_t n, int64_t off, int32_t chunk,
                                       int32_t overlap) -> std::optional<orvikasr::family::TimedOutput> {
    note(ctx, "transcribe_streamed(" + std::to_string(n) + "," + std::to_string(off) + "," + std::to_string(chunk) +
                  "," + std::to_string(overlap) + ")");
    // Shares the timed queue with transcribe_timed but ignores on_timed. The differing fallback
    // texts show which of the two entries answered.
    return pop_or<orvikasr::family::TimedOutput>(world().timed, {std::string("streamed"), {}});
  };
  return t;
}

const Tables &tables() {
  // Lives until the program ends, so the pointers that capability hands out into it stay valid.
  static const Tables t = make_tables();
  return t;
}

const void *capability(orvikasr::family::Capability which) {
  using orvikasr::family::Capability;
  const Tables &t = tables();
  switch (which) {
    case Capability::kSetup:
      return &t.setup;
    case Capability::kLanguages:
      return &t.languages;
    case Capability::kCallSettings:
      return &t.settings;
    case Capability::kOneCall:
      return &t.calls;
    case Capability::kTokenTexts:
      return &t.texts;
    case Capability::kSegmentRuns:
      return &t.whisper;
    case Capability::kCtcModel:
      return &t.ctc_model;
    case Capability::kCtcLogits:
      return &t.ctc;
    case Capability::kStream:
      return &t.stream;
    case Capability::kSteps:
      return &t.steps;
    case Capability::kLongForm:
      return &t.long_form;
    case Capability::kSpeakerEmbed:  // the fake is a recogniser only
    case Capability::kParts:
    case Capability::kPunctuation:
    case Capability::kCount:
      break;
  }
  // A null result tells the caller that the family lacks this capability.
  return nullptr;
}

FamilyOps base_ops() {
  FamilyOps o;
  o.free = [](void *ctx) {
    World &w = world();
    {
      std::lock_guard<std::mutex> l(w.mu);
      // The slot has to be read before the context is deleted below. Frees go to their own list
      // and not to log.
      w.frees.push_back(orvikasr::family::slot_name(slot_of(ctx)));
    }
    delete static_cast<Ctx *>(ctx);
  };
  o.capability = capability;
  return o;
}

// Expands to one step per slot number, in order: copy the shared table, then point its open at
// open_for for that number. Entry i therefore belongs to slot i.
template <int32_t... S>
std::vector<FamilyOps> tables_for(std::integer_sequence<int32_t, S...>) {
  std::vector<FamilyOps> v;
  const FamilyOps base = base_ops();
  ((v.push_back(base), v.back().open = &open_for<S>), ...);
  return v;
}

// The registry keeps pointers to these elements, so the vector must not grow or shrink once built.
std::vector<FamilyOps> &all_tables() {
  static std::vector<FamilyOps> t = tables_for(std::make_integer_sequence<int32_t, orvikasr::family::kSlotCount>{});
  return t;
}

}  // namespace

// This is the table of slot 0, so contexts opened through it are logged under that slot's name.
const FamilyOps &ops() { return all_tables()[0]; }

const orvikasr::family::StepOps &steps() { return tables().steps; }

FakeFamilies::FakeFamilies() {
  world_ptr() = std::make_unique<World>();
  // The second Parler slot shares the first one's table.
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    const Slot s = static_cast<Slot>(i);
    // Keeps whatever install returns for the destructor. The skipped slot stores nullptr to hold
    // its place, so that index i in saved_ still means slot i.
    saved_.push_back(s == Slot::parler_tts_2 ? nullptr
                                             : orvikasr::family::install(s, &all_tables()[static_cast<size_t>(i)]));
  }
}

// Restores the tables but leaves the World alone, so its records can be read until the next
// FakeFamilies is constructed.
FakeFamilies::~FakeFamilies() {
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    const Slot s = static_cast<Slot>(i);
    if (s != Slot::parler_tts_2) orvikasr::family::install(s, saved_[static_cast<size_t>(i)]);
  }
}

}  // namespace fake
