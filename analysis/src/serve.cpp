#include "serve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_tagger.hpp"
#include "common/json.hpp"
#include "common/wav.hpp"
#include "emotion_classifier.hpp"
#include "models/sound_events/sound_event_labels.hpp"

namespace brelvo::analysis {

namespace serve_parts {

constexpr std::uint32_t kRate = 16000;

std::string reply_error(const json::Value& id, std::string_view text) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["error"] = std::string(text);
  return json::to_string(v);
}

std::string reply_result(const json::Value& id, json::Value result) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["result"] = std::move(result);
  return json::to_string(v);
}

struct Label {
  std::string event_id, name;
};

// Labels are placed by their index field, not by their position in the catalog, because the
// tagger's class number looks them up directly. Entries with an index past the table are skipped.
Result<std::vector<Label>> audioset_labels() {
  BRELVO_TRY(json::Value doc, json::parse(models::sound_event_labels::builtin_label_catalog()));
  std::vector<Label> labels(models::sound_event_labels::kAudioSetLabelCount);
  for (const auto& l : doc.at("labels")) {
    const auto index = l.at("index").get<std::size_t>();
    if (index < labels.size()) labels[index] = {l.at("eventId").get<std::string>(), l.at("en").get<std::string>()};
  }
  return labels;
}

// Keeps the line protocol alive after a failed load: each request gets the load error under its
// own id, or under null if the line has no readable id.
class Failing final : public Answerer {
 public:
  explicit Failing(std::string why) : why_(std::move(why)) {}
  std::string answer(std::string_view line) override {
    auto v = json::parse(line);
    json::Value id = v && v->is_object() && v->contains("id") ? (*v)["id"] : json::Value();
    return reply_error(id, why_);
  }

 private:
  std::string why_;
};

// The request's id (null when the line has none) and the record, or the text
// of what is wrong with it.
struct Parsed {
  json::Value id;
  json::Value body;
  std::optional<std::string> fault;
};

Parsed parse_request(std::string_view line) {
  Parsed p;
  auto v = json::parse(line);
  if (!v) {
    p.fault = "the request is not JSON: " + v.error();
    return p;
  }
  if (!v->is_object()) {
    p.fault = "the request is not a JSON object";
    return p;
  }
  // Copied before the record is moved away, so that later faults can still be reported under the
  // request's id.
  if (v->contains("id")) p.id = (*v)["id"];
  p.body = std::move(*v);
  if (!p.body.contains("audioPath") || !p.body["audioPath"].is_string()) {
    p.fault = "the request lacks audioPath";
  } else if (p.body["audioPath"].get_ref<const std::string&>().find('\0') != std::string::npos) {
    // The file system would read the path only up to its first NUL: a
    // different file than the one named.
    p.fault = "the request's audioPath holds a NUL character";
  }
  return p;
}

class SoundEvents final : public Answerer {
 public:
  SoundEvents(std::unique_ptr<AudioTagger> tagger, std::vector<Label> labels)
      : tagger_(std::move(tagger)), labels_(std::move(labels)) {}

  std::string answer(std::string_view line) override {
    Parsed p = parse_request(line);
    if (p.fault) return reply_error(p.id, *p.fault);
    const json::Value& b = p.body;
    // Accepts non-negative JSON integers only: 10 passes, while -1, 10.0 and "10" count as absent.
    auto unsigned_at = [&](const char* key) -> std::optional<std::uint64_t> {
      if (!b.contains(key) || !b[key].is_number_unsigned()) return std::nullopt;
      return b[key].get<std::uint64_t>();
    };
    const auto window = unsigned_at("windowSeconds");
    const auto top_k = unsigned_at("topK");
    const bool has_threshold = b.contains("confidenceThreshold") && b["confidenceThreshold"].is_number();
    // A missing threshold becomes -1, which the range test below refuses along with the other bad
    // values.
    const double threshold = has_threshold ? b["confidenceThreshold"].get<double>() : -1.0;
    if (!window || *window == 0 || *window > 3600 || !top_k || *top_k == 0 || !(threshold >= 0.0 && threshold <= 1.0)) {
      return reply_error(p.id, "the request's windowSeconds, topK or confidenceThreshold are invalid");
    }
    const std::string path = b["audioPath"].get<std::string>();
    auto samples = wav::read_wav_mono_16k_f32(path);
    if (!samples) return reply_error(p.id, fmt::format("cannot read {}: {}", path, samples.error()));
    const std::size_t per_window = static_cast<std::size_t>(*window) * kRate;
    const double duration = static_cast<double>(samples->size()) / kRate;
    json::Value events = json::Value::array();
    // Remembers where the classes reported in the window just before sit in events. Positions are
    // kept instead of references, because growing the array can move its elements.
    std::vector<std::pair<std::size_t, std::size_t>> previous;  // class, event position
    for (std::size_t start = 0, w = 0; start < samples->size(); start += per_window, ++w) {
      const std::size_t end = std::min(samples->size(), start + per_window);
      const std::vector<float> scores =
          tagger_->window_scores(std::span<const float>(samples->data() + start, end - start));
      std::vector<std::size_t> order(scores.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts class numbers by falling score. The sort is stable, so equal scores keep the lower
      // class number first and the output is repeatable.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return scores[a] > scores[c]; });
      const double t0 = static_cast<double>(w) * static_cast<double>(*window);
      // The last window can be shorter: 25 s of audio in 10 s windows ends with an event from 20
      // to 25.
      const double t1 = std::min(duration, t0 + static_cast<double>(*window));
      std::vector<std::pair<std::size_t, std::size_t>> current;
      for (std::size_t r = 0; r < order.size() && r < *top_k; ++r) {
        const std::size_t k = order[r];
        // Scores only fall from here on, so the first one under the threshold ends the window. The
        // negated form also stops at a NaN.
        if (!(scores[k] >= threshold)) break;
        // A class reported in consecutive windows extends its event and keeps the highest
        // confidence. With 10 s windows, a hit in windows 0 and 1 gives one event from 0 to 20;
        // hits in 0 and 2 give two events.
        auto merged = std::find_if(previous.begin(), previous.end(), [&](const auto& e) { return e.first == k; });
        if (merged != previous.end()) {
          json::Value& e = events[merged->second];
          e["endTime"] = t1;
          e["confidence"] = std::max(e["confidence"].get<double>(), static_cast<double>(scores[k]));
          current.emplace_back(k, merged->second);
          continue;
        }
        json::Value e = json::Value::object();
        e["startTime"] = t0;
        e["endTime"] = t1;
        e["eventId"] = labels_[k].event_id;
        e["eventIndex"] = static_cast<std::uint64_t>(k);
        e["label"] = labels_[k].name;
        e["confidence"] = static_cast<double>(scores[k]);
        // The size is read before the push, so it is the position the new event is about to take.
        current.emplace_back(k, events.size());
        events.push_back(std::move(e));
      }
      // Replaced, not added to: a class that misses one window, even just by falling outside topK,
      // starts a new event the next time.
      previous = std::move(current);
    }
    json::Value result = json::Value::object();
    result["audioPath"] = path;
    result["events"] = std::move(events);
    return reply_result(p.id, std::move(result));
  }

 private:
  std::unique_ptr<AudioTagger> tagger_;
  std::vector<Label> labels_;
};

class Emotions final : public Answerer {
 public:
  explicit Emotions(std::unique_ptr<EmotionClassifier> classifier) : classifier_(std::move(classifier)) {}

  std::string answer(std::string_view line) override {
    Parsed p = parse_request(line);
    if (p.fault) return reply_error(p.id, *p.fault);
    if (!p.body.contains("vads") || !p.body["vads"].is_array()) return reply_error(p.id, "the request lacks vads");
    const std::string path = p.body["audioPath"].get<std::string>();
    auto samples = wav::read_wav_mono_16k_f32(path);
    if (!samples) return reply_error(p.id, fmt::format("cannot read {}: {}", path, samples.error()));
    json::Value out = json::Value::array();
    // Each segment is copied, so whatever other fields the client sent come back in the reply.
    for (json::Value vad : p.body["vads"]) {
      if (!vad.is_object() || !vad.contains("startTime") || !vad["startTime"].is_number() ||
          !vad.contains("endTime") || !vad["endTime"].is_number()) {
        // One malformed segment fails the whole request, and scores already computed for earlier
        // segments are dropped.
        return reply_error(p.id, "a voice segment lacks its times");
      }
      const double start = vad["startTime"].get<double>(), end = vad["endTime"].get<double>();
      // Null stays in place when the times are unusable, the span is empty or the classifier
      // fails.
      vad["emotion"] = nullptr;
      vad["emotionConfidence"] = nullptr;
      if (std::isfinite(start) && std::isfinite(end) && start >= 0.0 && end > start) {
        const auto n = static_cast<double>(samples->size());
        // Clipping happens in double before the cast, because converting a value too large for
        // size_t is undefined. 1.5 s becomes sample 24000, and a time past the end becomes the
        // sample count.
        const auto a = static_cast<std::size_t>(std::min(n, std::floor(start * kRate)));
        const auto z = static_cast<std::size_t>(std::min(n, std::floor(end * kRate)));
        // Rules out segments that start past the end of the audio or round down to no samples.
        if (z > a) {
          auto scores = classifier_->classify(std::span<const float>(samples->data() + a, z - a));
          if (scores) {
            vad["emotion"] = classifier_->labels()[scores->best];
            vad["emotionConfidence"] = static_cast<double>(scores->probabilities[scores->best]);
          } else {
            std::fprintf(stderr, "voice segment skipped: %s\n", scores.error().c_str());
          }
        }
      }
      // Appended whether or not it was scored, so the reply has the same segments in the same
      // order as the request.
      out.push_back(std::move(vad));
    }
    return reply_result(p.id, std::move(out));
  }

 private:
  std::unique_ptr<EmotionClassifier> classifier_;
};

// The loaded model's answerer, or why the model cannot serve.
Result<std::unique_ptr<Answerer>> load_answerer(const ServeOptions& o) {
  // Any mode other than "serve" loads the emotion classifier, so callers have to validate the mode
  // beforehand.
  if (o.mode == "serve") {
    BRELVO_TRY(auto tagger, AudioTagger::load(o.model));
    if (tagger->config().sample_rate != kRate) return err("the tagger must take 16 kHz audio");
    // SoundEvents indexes its labels by class number, so a model with more classes would read past
    // the table.
    if (tagger->config().classes != models::sound_event_labels::kAudioSetLabelCount) {
      return err(fmt::format("the tagger has {} classes; the AudioSet labels are {}", tagger->config().classes,
                             models::sound_event_labels::kAudioSetLabelCount));
    }
    BRELVO_TRY(auto labels, audioset_labels());
    return std::unique_ptr<Answerer>(std::make_unique<SoundEvents>(std::move(tagger), std::move(labels)));
  }
  BRELVO_TRY(auto classifier, EmotionClassifier::load(o.model, 4));
  return std::unique_ptr<Answerer>(std::make_unique<Emotions>(std::move(classifier)));
}

std::unique_ptr<Answerer> make_answerer(const ServeOptions& o) {
  auto loaded = load_answerer(o);
  if (!loaded) return std::make_unique<Failing>(loaded.error());
  return std::move(*loaded);
}

// Returns false only when the input ends with nothing read. A blank line is returned as an empty
// string, and a last line without a newline still counts.
bool read_line(std::FILE* in, std::string& line) {
  line.clear();
  int ch;
  while ((ch = std::fgetc(in)) != EOF) {
    if (ch == '\n') return true;
    line.push_back(static_cast<char>(ch));
  }
  return !line.empty();
}

}  // namespace serve_parts

// Loads the model in full, as serve would, and then discards it, so the check covers the load path
// and not a prediction.
std::optional<std::string> check_model(const ServeOptions& options) {
  auto loaded = serve_parts::load_answerer(options);
  if (loaded) return std::nullopt;
  return loaded.error();
}

int serve(const ServeOptions& options, std::FILE* in, std::FILE* out) {
  using namespace serve_parts;
  std::unique_ptr<Answerer> answerer = make_answerer(options);
  // mu guards queue and closed; out_mu guards the reply stream. No thread holds both at once, so a
  // slow write does not hold up the reader.
  std::mutex mu, out_mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
  auto work = [&] {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        // An empty queue here means the input is closed. Workers leave only then, so requests
        // already queued still get their replies.
        if (queue.empty()) return;
        line = std::move(queue.front());
        queue.pop_front();
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Runs without a lock on an object shared by the workers, so an Answerer must allow
      // concurrent calls. SoundEvents keeps its working data local; the emotion classifier locks
      // its session itself.
      std::string reply = answerer->answer(line);
      reply.push_back('\n');
      // The newline is already part of the reply, so one locked write keeps lines from
      // interleaving. The flush lets a client waiting on a pipe see the reply at once.
      std::lock_guard lock(out_mu);
      std::fwrite(reply.data(), 1, reply.size(), out);
      std::fflush(out);
    }
  };
  std::vector<std::thread> workers;
  // At least one worker always runs: a concurrency of 0 becomes 1, and 40 becomes 16.
  for (int i = 0; i < std::clamp(options.concurrency, 1, 16); ++i) workers.emplace_back(work);
  std::string line;
  while (read_line(in, line)) {
    std::lock_guard lock(mu);
    queue.push_back(line);
    cv.notify_one();
  }
  {
    // Set under the lock so that a worker cannot test the condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  // The workers use this function's locals by reference, so they must finish before it returns.
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace brelvo::analysis
