#include "platform/gtk/media/gst_player.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"

namespace brelvo::platform {
namespace {

constexpr log::Target kGstLog{"brelvo::player"};

GstElement* make_element(const char* factory) { return gst_element_factory_make(factory, nullptr); }

GstElement* fake_sink() {
  GstElement* sink = make_element("fakesink");
  if (sink) g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

// Runs `work` on the thread that runs `context`, from any thread.
void invoke_on(GMainContext* context, std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// How long the main loop waits for a state change or a seek in flight
// before it answers a question about the pipeline from what it last knew.
constexpr std::chrono::milliseconds kAskWait{50};

// How long a pipeline may take to stop before it is reported as stuck.
constexpr std::chrono::seconds kStopReportAfter{10};

// A position this close to a range's end counts as its end.
constexpr double kRangeEdge = 1e-3;
// How often the position is reported while playing.
constexpr guint kTickMs = 100;

std::vector<std::pair<double, double>> sorted_apart(std::vector<std::pair<double, double>> ranges) {
  std::erase_if(ranges, [](const std::pair<double, double>& r) {
    return !std::isfinite(r.first) || !std::isfinite(r.second) || !(r.second > r.first);
  });
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<double, double>> out;
  for (auto [start, end] : ranges) {
    start = std::max(start, 0.0);
    if (end <= start) continue;
    if (!out.empty() && start <= out.back().second + kRangeEdge) {
      out.back().second = std::max(out.back().second, end);
    } else {
      out.emplace_back(start, end);
    }
  }
  return out;
}

// Four bytes of a file as the player's reader sees them instead of the
// file's own.
struct HeaderPatch {
  std::uint64_t offset = 0;
  std::array<unsigned char, 4> bytes{};
};

std::uint32_t le32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

bool is_chunk_tag(std::string_view tag) {
  return tag.size() == 4 && std::all_of(tag.begin(), tag.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// How far into a file the chunks before the sound are looked at.
constexpr std::size_t kWaveHeadBytes = 64 * 1024;

// GStreamer's WAV reader takes a LIST chunk that claims fewer bytes than
// its own list type for sound of no length and pushes empty buffers at the
// same place for ever, one core busy for as long as the file stays loaded.
// Such a chunk is given the length its entries take (an INFO list's
// entries are walked while they look like entries, up to the sound chunk
// when one claims more than the file holds; any other list keeps only its
// type, and the reader skips what follows as chunks of its own), so the
// sound after it plays as if the header were whole. Nothing for any other
// file.
std::optional<HeaderPatch> wave_header_repair(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  std::uint64_t pos = 12;
  while (pos + 8 <= head.size()) {
    const std::string_view tag = head.substr(pos, 4);
    const std::uint32_t size = le32_at(head, pos + 4);
    if (tag == "data" || !is_chunk_tag(tag)) return std::nullopt;
    if (tag == "LIST" && size < 4) {
      std::uint64_t end = pos + 12;
      if (pos + 12 <= head.size() && head.substr(pos + 8, 4) == "INFO") {
        while (end + 8 <= head.size() && head[end] == 'I' && is_chunk_tag(head.substr(end, 4))) {
          const std::uint64_t entry = le32_at(head, end + 4);
          const std::uint64_t next = end + 8 + entry + (entry & 1);
          if (next > head.size()) {
            // An entry as damaged as the list: the list runs to the sound.
            const std::size_t sound = head.find("data", end + 8);
            if (sound != std::string_view::npos) end = sound;
            break;
          }
          end = next;
        }
      }
      HeaderPatch patch;
      patch.offset = pos + 4;
      const auto length = static_cast<std::uint32_t>(end - pos - 8);
      for (int i = 0; i < 4; ++i) patch.bytes[i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
      return patch;
    }
    pos += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return std::nullopt;
}

// The repair a file at `path` needs, read from its start. Only a regular
// file is read: a pipe would block here until its writer writes.
std::optional<HeaderPatch> file_header_repair(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kWaveHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return wave_header_repair(head);
}

// Puts `patch` into every buffer that the pipeline's source gives out
// across it, pulled or pushed (the file's type is told from such a buffer
// too, and the reader asks for the header again after a seek).
void patch_source(GstElement* source, const HeaderPatch& patch) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (!pad) return;
  gst_pad_add_probe(
      pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_PULL),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        const auto& p = *static_cast<HeaderPatch*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buffer) return GST_PAD_PROBE_OK;
        std::uint64_t start = GST_BUFFER_OFFSET(buffer);
        if (start == GST_BUFFER_OFFSET_NONE) start = GST_PAD_PROBE_INFO_OFFSET(info);
        const std::uint64_t size = gst_buffer_get_size(buffer);
        if (start == GST_BUFFER_OFFSET_NONE || p.offset + p.bytes.size() <= start || p.offset >= start + size) {
          return GST_PAD_PROBE_OK;
        }
        buffer = gst_buffer_make_writable(buffer);
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
          const std::uint64_t at = p.offset + i;
          if (at >= start && at < start + size) gst_buffer_fill(buffer, at - start, &p.bytes[i], 1);
        }
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        return GST_PAD_PROBE_OK;
      },
      new HeaderPatch(patch), [](gpointer data) { delete static_cast<HeaderPatch*>(data); });
  gst_object_unref(pad);
}

}  // namespace

// The number of the newest seek whose flush or segment has reached a sink,
// written by the streaming threads. The pipeline's "ready" after a pause
// or after an earlier seek carries no seek's number and can reach the bus
// after a later seek has been sent; only one that comes once that seek's
// data is at the sinks tells that it has landed.
struct GstNativePlayer::Arrivals {
  std::atomic<guint32> newest{GST_SEQNUM_INVALID};

  void note(guint32 seqnum) {
    guint32 seen = newest.load();
    while ((seen == GST_SEQNUM_INVALID || gst_util_seqnum_compare(seqnum, seen) > 0) &&
           !newest.compare_exchange_weak(seen, seqnum)) {
    }
  }
  // Whether the seek numbered `seqnum`, or a later one, has reached a sink;
  // true while nothing is known (no sink could be watched).
  bool reached(guint32 seqnum) const {
    const guint32 seen = newest.load();
    return seen == GST_SEQNUM_INVALID || seqnum == GST_SEQNUM_INVALID || gst_util_seqnum_compare(seen, seqnum) >= 0;
  }

  static void watch(GstElement* element, const std::shared_ptr<Arrivals>& arrivals) {
    if (!element) return;
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    if (!pad) return;
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP || GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            (*static_cast<std::shared_ptr<Arrivals>*>(data))->note(gst_event_get_seqnum(event));
          }
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Arrivals>(arrivals),
        [](gpointer data) { delete static_cast<std::shared_ptr<Arrivals>*>(data); });
    gst_object_unref(pad);
  }
};

// A damaged file can leave a pipeline's streaming thread spinning or its
// sinks waiting in preroll, and a state change or a flushing seek then
// waits for that thread: every such call goes to this thread, one after
// another, never to the main loop's. `stop` queues the last one (the
// pipeline stopped and dropped, whatever was still queued dropped); a
// pipeline that has not stopped after `kStopReportAfter` is reported in the
// log, and its thread ends whenever the pipeline lets it.
class PipelineWorker {
 public:
  using Job = std::function<void(GstElement*)>;

  explicit PipelineWorker(GstElement* pipeline) : s_(std::make_shared<Shared>()) {
    s_->pipeline = pipeline;
    std::thread([s = s_] { run(*s); }).detach();
  }
  ~PipelineWorker() { stop(); }
  PipelineWorker(const PipelineWorker&) = delete;
  PipelineWorker& operator=(const PipelineWorker&) = delete;

  void post(Job job) {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    s_->jobs.push_back(std::move(job));
    ++s_->unfinished;
    s_->cv.notify_all();
  }

  // Whether no job is queued or running, waiting up to `wait` for that.
  // Only the main loop posts, so an idle worker stays idle while the main
  // loop asks the pipeline something. A state change in flight can hold the
  // pipeline's locks while it waits for the main loop (a GTK sink makes its
  // widget there), so the main loop never waits for it without a bound; and
  // once a wait has run out it does not wait again until a job has finished.
  bool idle(std::chrono::milliseconds wait) {
    std::unique_lock lock(s_->mu);
    if (s_->unfinished == 0) return true;
    if (gave_up_at_ == s_->finished) return false;
    if (s_->cv.wait_for(lock, wait, [&] { return s_->unfinished == 0; })) return true;
    gave_up_at_ = s_->finished;
    return false;
  }

  void stop() {
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopping) return;
      s_->stopping = true;
      s_->jobs.clear();
    }
    s_->cv.notify_all();
    std::thread([s = s_] {
      std::unique_lock lock(s->mu);
      if (s->cv.wait_for(lock, kStopReportAfter, [&] { return s->stopped; })) return;
      kGstLog.warn("A player's pipeline has not stopped after {} s; it is left to end on its own",
                   kStopReportAfter.count());
    }).detach();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    int unfinished = 0;           // posted and not yet done
    std::uint64_t finished = 0;   // jobs done so far
    bool stopping = false;
    bool stopped = false;
    GstElement* pipeline = nullptr;  // owned
  };

  static void run(Shared& s) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
        if (s.jobs.empty()) break;  // stopping, nothing left
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      job(s.pipeline);
      std::lock_guard lock(s.mu);
      --s.unfinished;
      ++s.finished;
      s.cv.notify_all();
    }
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    gst_object_unref(s.pipeline);
    std::lock_guard lock(s.mu);
    s.stopped = true;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
  std::optional<std::uint64_t> gave_up_at_;  // `finished` when a wait last ran out
};

// Every question the main loop asks the pipeline (its position, duration,
// volume, picture size) is answered on this thread, and the main loop waits
// for the answer only briefly. A query takes playbin's own lock and the
// sinks' locks, which a streaming thread can hold for as long as it likes
// (while it waits for the main loop, or stalls on a damaged file) although
// no state change or seek is in flight: asked on the main loop, it would
// stop the window's input and drawing until then. An answer that does not
// come within the wait leaves the main loop with the last one it had, and no
// new question is asked until the one out has been answered, so a stuck
// pipeline costs the main loop one wait, not one for each question.
class PipelineReader {
 public:
  using Question = std::function<void(GstElement*)>;

  explicit PipelineReader(GstElement* pipeline) : s_(std::make_shared<Shared>()) {
    s_->pipeline = GST_ELEMENT(gst_object_ref(pipeline));
    std::thread([s = s_] { run(*s); }).detach();
  }
  ~PipelineReader() {
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
    }
    s_->cv.notify_all();
  }
  PipelineReader(const PipelineReader&) = delete;
  PipelineReader& operator=(const PipelineReader&) = delete;

  // Whether `question` has run within `wait`; false at once while the last
  // one is still out.
  bool ask(Question question, std::chrono::milliseconds wait) {
    std::unique_lock lock(s_->mu);
    if (s_->question) return false;
    s_->question = std::move(question);
    const std::uint64_t mine = ++s_->asked;
    s_->cv.notify_all();
    return s_->cv.wait_for(lock, wait, [&] { return s_->answered >= mine; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Question question;  // the one out, until it has been answered
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    bool stopping = false;
    GstElement* pipeline = nullptr;  // a reference of its own
  };

  static void run(Shared& s) {
    for (;;) {
      Question question;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stopping || s.question; });
        if (!s.question) break;
        question = s.question;
      }
      question(s.pipeline);
      std::lock_guard lock(s.mu);
      s.question = nullptr;
      ++s.answered;
      s.cv.notify_all();
    }
    gst_object_unref(s.pipeline);
  }

  std::shared_ptr<Shared> s_;
};

bool ensure_gstreamer() {
  static const bool ready = [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      kGstLog.error("GStreamer cannot start: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
      return false;
    }
    return true;
  }();
  return ready;
}

GstNativePlayer::GstNativePlayer(const std::string& path, GstElement* video_sink, GstElement* audio_sink,
                                 GMainContext* context, std::function<void(const std::string&)> on_error,
                                 bool start_now, std::chrono::milliseconds load_deadline)
    : on_error_(std::move(on_error)), context_(context), load_deadline_(load_deadline) {
  arrivals_ = std::make_shared<Arrivals>();
  pipeline_ = make_element("playbin");
  if (!pipeline_) {
    for (GstElement* e : {video_sink, audio_sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    failed_ = true;
    return;
  }
  gst_object_ref_sink(pipeline_);
  worker_ = std::make_unique<PipelineWorker>(pipeline_);
  reader_ = std::make_unique<PipelineReader>(pipeline_);
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &error);
  if (uri) {
    g_object_set(pipeline_, "uri", uri, nullptr);
    g_free(uri);
    // The header is read as the source is made, on the worker's thread:
    // the file may sit on a slow disk, and the main loop never waits for it.
    g_signal_connect_data(
        pipeline_, "source-setup",
        G_CALLBACK(+[](GstElement*, GstElement* source, gpointer data) {
          const std::string& file = *static_cast<std::string*>(data);
          if (const std::optional<HeaderPatch> patch = file_header_repair(file)) {
            kGstLog.info("The player reads {} with its damaged LIST chunk's length mended", file);
            patch_source(source, *patch);
          }
        }),
        new std::string(path), [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
        static_cast<GConnectFlags>(0));
  }
  video_sink_ = video_sink ? video_sink : fake_sink();
  if (video_sink_) g_object_set(pipeline_, "video-sink", video_sink_, nullptr);
  if (audio_sink) g_object_set(pipeline_, "audio-sink", audio_sink, nullptr);
  // At other rates than 1 the voice keeps its pitch.
  GstElement* tempo = make_element("scaletempo");
  if (tempo) g_object_set(pipeline_, "audio-filter", tempo, nullptr);
  // The picture's and the sound's way in, where a seek's data arrives.
  Arrivals::watch(video_sink_, arrivals_);
  Arrivals::watch(tempo ? tempo : audio_sink, arrivals_);
  GstBus* bus = gst_element_get_bus(pipeline_);
  watch_ = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(watch_, G_SOURCE_FUNC(+&GstNativePlayer::on_bus), this, nullptr);
  g_source_attach(watch_, context);
  if (!uri) {
    std::string text = error ? error->message : "not a file path";
    g_clear_error(&error);
    fail(text);
    return;
  }
  if (start_now) start();
}

void GstNativePlayer::start() {
  if (started_ || !pipeline_ || failed_) return;
  started_ = true;
  // A file that never reaches its first frame (a sink left waiting in
  // preroll) is given up on: reported, and its pipeline stopped.
  load_timer_ = g_timeout_source_new(static_cast<guint>(load_deadline_.count()));
  g_source_set_callback(load_timer_, G_SOURCE_FUNC(+&GstNativePlayer::on_load_deadline), this, nullptr);
  g_source_attach(load_timer_, context_);
  const GstState state = want_playing_ ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  worker_->post([state](GstElement* pipeline) {
    // The bus carries the reason of a refusal; it is read there.
    if (gst_element_set_state(pipeline, state) == GST_STATE_CHANGE_FAILURE) {
      kGstLog.debug("The player's pipeline refused to start");
    }
  });
}

void GstNativePlayer::set_state(GstState state) {
  if (worker_) worker_->post([state](GstElement* pipeline) { gst_element_set_state(pipeline, state); });
}

GstNativePlayer::~GstNativePlayer() {
  release_pipeline();
  *alive_ = false;
}

void GstNativePlayer::cancel_load_timer() {
  if (!load_timer_) return;
  g_source_destroy(load_timer_);
  g_source_unref(load_timer_);
  load_timer_ = nullptr;
}

void GstNativePlayer::release_pipeline() {
  cancel_load_timer();
  if (tick_) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    tick_ = nullptr;
  }
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
  }
  reader_.reset();
  if (worker_) {
    // Never on this thread: it is the main loop's.
    worker_.reset();
    pipeline_ = nullptr;
    video_sink_ = nullptr;
  }
}

gboolean GstNativePlayer::on_load_deadline(gpointer p) {
  auto* self = static_cast<GstNativePlayer*>(p);
  g_source_unref(self->load_timer_);
  self->load_timer_ = nullptr;
  if (!self->prerolled_ && !self->failed_) {
    kGstLog.warn("The player's pipeline did not load within {} ms", self->load_deadline_.count());
    self->fail(fmt::format("The file did not load within {} s", (self->load_deadline_.count() + 999) / 1000));
    self->release_pipeline();
  }
  return G_SOURCE_REMOVE;
}

void GstNativePlayer::fail(const std::string& message) {
  if (failed_) return;
  failed_ = true;
  if (on_error_) on_error_(message);
}

gboolean GstNativePlayer::on_bus(GstBus*, GstMessage* message, gpointer p) {
  auto* self = static_cast<GstNativePlayer*>(p);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      self->fail(text);
      break;
    }
    case GST_MESSAGE_EOS:
      // An end carries the number of the seek whose segment ended. One of a
      // segment a later seek replaced (it can reach the bus after that seek
      // has landed), or one while a seek still waits to be sent, would pause
      // the range just asked for.
      if ((self->seek_seqnum_ != GST_SEQNUM_INVALID && gst_message_get_seqnum(message) != self->seek_seqnum_) ||
          self->pending_seek_ || self->pending_rate_) {
        kGstLog.debug("The player set aside an end of stream (seek {}, the end's {}, a seek waiting: {})",
                      self->seek_seqnum_, gst_message_get_seqnum(message), self->pending_seek_ || self->pending_rate_);
        break;
      }
      self->reached_end();
      break;
    case GST_MESSAGE_SEGMENT_DONE:
      // The end of a range that another follows, unless a later seek has
      // replaced its segment.
      if (!self->segment_ || self->pending_seek_ || self->pending_rate_ ||
          (self->seek_seqnum_ != GST_SEQNUM_INVALID && gst_message_get_seqnum(message) != self->seek_seqnum_)) {
        kGstLog.debug("The player set aside a segment's done (seek {}, the done's {})", self->seek_seqnum_,
                      gst_message_get_seqnum(message));
        break;
      }
      self->next_range();
      break;
    case GST_MESSAGE_ASYNC_DONE:
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(self->pipeline_)) break;
      if (self->seeking_to_ && !self->arrivals_->reached(self->flush_seqnum_)) {
        // Ready after a pause or an earlier seek: the seek in flight is still to land.
        kGstLog.debug("The player set aside a ready that came before seek {} reached the sinks", self->flush_seqnum_);
        break;
      }
      kGstLog.debug("The player's pipeline is ready{}",
                    self->seeking_to_ ? fmt::format(" at {:.3f} s", *self->seeking_to_) : "");
      // Loaded, or a seek has landed: what was asked meanwhile goes now
      // (a flushing seek sent while another is in flight can be lost).
      self->prerolled_ = true;
      self->cancel_load_timer();
      if (self->seeking_to_) self->landed_rate_ = self->sent_rate_;
      self->seeking_to_.reset();
      if (self->pending_seek_ || self->pending_rate_) {
        double to = self->pending_seek_ ? *self->pending_seek_ : self->position().value_or(0);
        self->pending_seek_.reset();
        self->pending_rate_ = false;
        self->seek_to(to);
      } else if (const double at = self->position().value_or(0);
                 !self->segment_ && at >= (self->stop_ ? *self->stop_ : self->duration()) - kRangeEdge) {
        // Landed on the stop or the file's end itself: its end of stream may
        // have come while the seek was in flight, and was set aside above.
        self->reached_end();
      }
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void GstNativePlayer::reached_end() {
  // Seen already (in the position, or the end of stream came twice).
  if (eos_) return;
  kGstLog.debug("The player reached the end of {}", stop_ ? fmt::format("the range to {:.3f} s", *stop_) : "the file");
  eos_ = true;
  // The end of a range: paused where it stopped (the position stays at the
  // stop), so a later play can go on from there; at the end of the last
  // kept range a play starts again at the first. The pipeline, paused after
  // its end of stream, may answer with the start of the last audio buffer
  // it played (tens of milliseconds before the stop on a loaded machine),
  // so the stop itself (the file's end for a range past it) is the
  // position until the next seek.
  if (stop_) {
    const double end = duration();
    ended_at_ = std::isfinite(end) ? std::min(*stop_, end) : *stop_;
    want_playing_ = false;
    set_state(GST_STATE_PAUSED);
    if (limit_) {
      limit_.reset();
      range_.reset();
    } else if (!kept_.empty()) {
      plan_ended_ = true;
    }
  }
  report();
}

void GstNativePlayer::play() {
  if (!pipeline_) return;
  kGstLog.debug("The player plays (at the end: {}, of the plan: {})", eos_, plan_ended_);
  want_playing_ = true;
  if (!kept_.empty()) {
    if (plan_ended_) {
      place(kept_.front().first);
    } else if (!range_ || eos_) {
      // Between two ranges (a seek landed there) or past a range's end.
      const double at = current_time();
      place(std::isfinite(at) ? at : 0);
    }
  } else if (eos_) {
    // Past the end of a range: on from where it stopped, to the file's end;
    // at the file's end: from its start again.
    const double at = current_time();
    const bool file_end = !stop_;
    seek_exact(file_end || !std::isfinite(at) ? 0 : at);
  }
  if (started_) set_state(GST_STATE_PLAYING);
  start_ticks();
}

void GstNativePlayer::set_position_observer(std::function<void(double, double)> observer) {
  on_position_ = std::move(observer);
  if (want_playing_) start_ticks();
}

void GstNativePlayer::start_ticks() {
  if (tick_ || !on_position_ || !pipeline_) return;
  tick_ = g_timeout_source_new(kTickMs);
  g_source_set_callback(tick_, G_SOURCE_FUNC(+&GstNativePlayer::on_tick), this, nullptr);
  g_source_attach(tick_, context_);
}

gboolean GstNativePlayer::on_tick(gpointer p) {
  auto* self = static_cast<GstNativePlayer*>(p);
  self->end_if_past_stop();
  self->report();
  if (self->want_playing_ && !self->eos_ && !self->failed_) return G_SOURCE_CONTINUE;
  // Stopped: reported once more above, and no longer asked.
  g_source_unref(self->tick_);
  self->tick_ = nullptr;
  return G_SOURCE_REMOVE;
}

// On a loaded machine the end of stream of a range played at rate 2 can
// fail to reach the bus: the position stands at the range's stop, or past
// the file's end goes on with the clock, and the player would play on. The
// ticks take a position at or past the stop, asked of the pipeline itself
// while no seek is in flight, as that end.
void GstNativePlayer::end_if_past_stop() {
  if (!want_playing_ || eos_ || failed_ || segment_ || seeking_to_ || pending_seek_ || pending_rate_) return;
  if (!prerolled_ || !can_ask()) return;
  const double end = stop_ ? *stop_ : duration();
  if (!std::isfinite(end)) return;
  const std::optional<std::optional<double>> asked = ask<std::optional<double>>(query_position);
  if (!asked || !*asked) return;
  const double at = **asked;
  if (at < end - kRangeEdge) return;
  kGstLog.debug("The player's position {:.3f} s is at its end {:.3f} s before an end of stream", at, end);
  reached_end();
}

void GstNativePlayer::report() {
  if (!on_position_ || !pipeline_ || failed_) return;
  const double at = current_time();
  on_position_(std::isfinite(at) ? at : 0, rate());
}

void GstNativePlayer::pause() {
  if (!pipeline_) return;
  kGstLog.debug("The player pauses");
  want_playing_ = false;
  if (started_) set_state(GST_STATE_PAUSED);
}

double GstNativePlayer::rate() {
  if (!want_playing_ || eos_ || failed_) return 0.0;
  // The rate of the last seek that landed (scaletempo hides the rate from
  // the segments downstream of it, so a segment query cannot tell).
  return landed_rate_;
}

void GstNativePlayer::set_rate(double rate) {
  if (!pipeline_ || !(rate > 0)) return;
  kGstLog.debug("The player's rate: {}", rate);
  rate_ = rate;
  if (!prerolled_ || seeking_to_) {
    // A seek in flight was sent at the old rate: it goes again at the new
    // one to the same place once it lands (where the pipeline stands
    // meanwhile is no answer: it may still be at the old place, or at 0).
    if (seeking_to_ && !pending_seek_) pending_seek_ = *seeking_to_;
    pending_rate_ = true;
    return;
  }
  seek_to(position().value_or(0));
}

bool GstNativePlayer::can_ask() { return pipeline_ && worker_ && worker_->idle(kAskWait); }

template <class T>
std::optional<T> GstNativePlayer::ask(std::function<T(GstElement*)> question) {
  if (!reader_ || !can_ask()) return std::nullopt;
  // Written by the reader, read here only once it has answered in time.
  auto answer = std::make_shared<std::optional<T>>();
  const bool answered = reader_->ask(
      [answer, question = std::move(question)](GstElement* pipeline) { *answer = question(pipeline); }, kAskWait);
  if (!answered) return std::nullopt;
  return *answer;
}

std::optional<double> GstNativePlayer::query_position(GstElement* pipeline) {
  gint64 ns = 0;
  if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &ns) || ns < 0) return std::nullopt;
  return static_cast<double>(ns) / GST_SECOND;
}

double GstNativePlayer::volume() {
  if (!pipeline_) return 0;
  const std::optional<double> v = ask<double>([](GstElement* pipeline) {
    gdouble got = 0;
    g_object_get(pipeline, "volume", &got, nullptr);
    return static_cast<double>(got);
  });
  if (v) last_volume_ = *v;
  return last_volume_;
}

void GstNativePlayer::set_volume(double volume) {
  if (!pipeline_) return;
  last_volume_ = volume;
  // Always through the worker, in the order asked: a setting handed to the
  // reader that did not answer in time could run after a later one and undo it.
  worker_->post([volume](GstElement* pipeline) {
    g_object_set(pipeline, "volume", static_cast<gdouble>(volume), nullptr);
  });
}

std::optional<double> GstNativePlayer::position() {
  if (!pipeline_) return std::nullopt;
  // While the worker changes the pipeline's state or seeks, or while the
  // pipeline does not answer, the last answer.
  const std::optional<std::optional<double>> at = ask<std::optional<double>>(query_position);
  if (at && *at) last_position_ = **at;
  return last_position_;
}

double GstNativePlayer::current_time() {
  if (pending_seek_) return *pending_seek_;
  if (seeking_to_) return *seeking_to_;
  if (eos_ && ended_at_) return *ended_at_;
  return position().value_or(NAN);
}

void GstNativePlayer::seek_exact(double seconds) {
  if (!pipeline_ || failed_) return;
  kGstLog.debug("The player is asked to seek to {:.3f} s", seconds);
  limit_.reset();
  plan_ended_ = false;
  // Playing the kept ranges, a seek between two goes on at the next one.
  if (!kept_.empty() && want_playing_) return place(seconds);
  stop_.reset();
  segment_ = false;
  range_.reset();
  // Paused, it lands where it was asked; inside a kept range its segment
  // is that range's, so a play goes on from there without another seek.
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (seconds >= kept_[i].first - kRangeEdge && seconds < kept_[i].second - kRangeEdge) {
      range_ = i;
      stop_ = kept_[i].second;
      segment_ = i + 1 < kept_.size();
      break;
    }
  }
  seek_with_stop(seconds);
}

void GstNativePlayer::play_range(double start, double stop) {
  if (!pipeline_ || failed_) return;
  limit_ = std::pair{start, stop};
  if (plan().empty()) {
    // Nothing of it is kept: it stands at its start.
    limit_.reset();
    pause();
    seek_exact(start);
    return;
  }
  want_playing_ = true;
  place(start);
  if (started_) set_state(GST_STATE_PLAYING);
  start_ticks();
}

void GstNativePlayer::set_ranges(std::vector<std::pair<double, double>> kept) {
  kept = sorted_apart(std::move(kept));
  if (kept == kept_) return;
  kept_ = std::move(kept);
  kGstLog.debug("The player keeps to {} ranges", kept_.size());
  plan_ended_ = false;
  if (!pipeline_ || failed_) return;
  // The segment playing carries the old ranges' stop: a seek where it is.
  const double at = current_time();
  seek_exact(std::isfinite(at) ? at : 0);
}

std::vector<std::pair<double, double>> GstNativePlayer::plan() const {
  if (!limit_) return kept_;
  if (kept_.empty()) return {*limit_};
  std::vector<std::pair<double, double>> out;
  for (const auto& [start, end] : kept_) {
    const double a = std::max(start, limit_->first), b = std::min(end, limit_->second);
    if (b > a + kRangeEdge) out.emplace_back(a, b);
  }
  return out;
}

void GstNativePlayer::place(double at) {
  const std::vector<std::pair<double, double>> ranges = plan();
  if (ranges.empty()) return;
  std::size_t i = 0;
  while (i < ranges.size() && at >= ranges[i].second - kRangeEdge) ++i;
  if (i == ranges.size()) {
    i = 0;  // past the last range: from the first again
    at = ranges[0].first;
  }
  range_ = i;
  stop_ = ranges[i].second;
  segment_ = i + 1 < ranges.size();
  plan_ended_ = false;
  seek_with_stop(std::max(at, ranges[i].first));
}

void GstNativePlayer::next_range() {
  const std::vector<std::pair<double, double>> ranges = plan();
  if (!range_ || *range_ + 1 >= ranges.size()) return reached_end();
  const std::size_t i = *range_ + 1;
  range_ = i;
  stop_ = ranges[i].second;
  segment_ = i + 1 < ranges.size();
  // No flush: what the sinks hold of the range before plays out, and the
  // next range's data follows it in the same running time.
  auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_ACCURATE | (segment_ ? GST_SEEK_FLAG_SEGMENT : 0));
  const double start = ranges[i].first;
  GstEvent* seek = gst_event_new_seek(rate_, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                                      static_cast<gint64>(std::llround(start * GST_SECOND)), GST_SEEK_TYPE_SET,
                                      static_cast<gint64>(std::llround(*stop_ * GST_SECOND)));
  const guint32 seqnum = gst_event_get_seqnum(seek);
  seek_seqnum_ = seqnum;
  kGstLog.debug("The player goes on to the range at {:.3f} s (seek {})", start, seqnum);
  std::shared_ptr<GstEvent> event(seek, gst_event_unref);
  worker_->post([event, seqnum, start, context = context_, alive = alive_, self = this](GstElement* pipeline) {
    if (gst_element_send_event(pipeline, gst_event_ref(event.get()))) return;
    // Not taken: the next range by a flushing seek instead.
    kGstLog.warn("The player could not go on to the range at {:.3f} s without a flush", start);
    invoke_on(context, [seqnum, start, alive, self] {
      if (!*alive || self->seek_seqnum_ != seqnum) return;
      self->seek_with_stop(start);
    });
  });
}

void GstNativePlayer::seek_with_stop(double seconds) {
  eos_ = false;
  ended_at_.reset();
  if (!prerolled_ || seeking_to_) {
    pending_seek_ = seconds;
    return;
  }
  seek_to(seconds);
}

void GstNativePlayer::seek_to(double seconds) {
  const auto at = static_cast<gint64>(std::llround(seconds * GST_SECOND));
  const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE |
                                               (segment_ ? GST_SEEK_FLAG_SEGMENT : 0));
  // A stop set anew on every seek: the range's, or none (the file's end).
  const gint64 stop =
      stop_ ? static_cast<gint64>(std::llround(*stop_ * GST_SECOND)) : static_cast<gint64>(GST_CLOCK_TIME_NONE);
  GstEvent* seek = gst_event_new_seek(rate_, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, at, GST_SEEK_TYPE_SET, stop);
  const guint32 seqnum = gst_event_get_seqnum(seek);
  kGstLog.debug("The player seeks to {:.3f} s (seek {}, rate {}, stop {}, segment {})", seconds, seqnum, rate_,
                stop_ ? fmt::format("{:.3f}", *stop_) : "none", segment_);
  seek_seqnum_ = seqnum;
  flush_seqnum_ = seqnum;
  seeking_to_ = seconds;
  sent_rate_ = rate_;
  eos_ = false;
  ended_at_.reset();
  // Sent by the worker; a seek no element took is taken back here, on the
  // main context, unless a later one has replaced it or the player is gone.
  // Held until sent (or dropped with the worker's queue).
  std::shared_ptr<GstEvent> event(seek, gst_event_unref);
  worker_->post([event, seqnum, seconds, context = context_, alive = alive_, self = this](GstElement* pipeline) {
    if (gst_element_send_event(pipeline, gst_event_ref(event.get()))) return;
    kGstLog.warn("The player could not seek to {:.3f} s", seconds);
    invoke_on(context, [seqnum, alive, self] {
      if (!*alive || self->seek_seqnum_ != seqnum) return;
      self->seeking_to_.reset();
      self->seek_seqnum_ = GST_SEQNUM_INVALID;
    });
  });
}

double GstNativePlayer::duration() {
  if (!pipeline_ || !prerolled_) return NAN;
  const std::optional<std::optional<double>> asked = ask<std::optional<double>>([](GstElement* pipeline) {
    gint64 ns = 0;
    if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &ns) || ns < 0) return std::optional<double>{};
    return std::optional<double>{static_cast<double>(ns) / GST_SECOND};
  });
  if (!asked) return last_duration_;
  if (!*asked) return NAN;
  last_duration_ = **asked;
  return last_duration_;
}

std::pair<double, double> GstNativePlayer::presentation_size() {
  if (!pipeline_ || !prerolled_) return {0, 0};
  // Known once the first frame is ready: the pad is asked through playbin's
  // own lock, which its streaming threads hold while they wait for the main
  // loop (the GTK sink makes its widget there), so the state read while it
  // plays never asks again.
  if (last_size_.first > 0 && last_size_.second > 0) return last_size_;
  const std::optional<std::pair<double, double>> asked = ask<std::pair<double, double>>([](GstElement* pipeline) {
    GstPad* pad = nullptr;
    g_signal_emit_by_name(pipeline, "get-video-pad", 0, &pad);
    std::pair<double, double> size{0, 0};
    if (!pad) return size;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      int w = 0, h = 0, par_n = 1, par_d = 1;
      if (s && gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
        if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d) || par_n <= 0 || par_d <= 0) {
          par_n = par_d = 1;
        }
        size = {static_cast<double>(w) * par_n / par_d, static_cast<double>(h)};
      }
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    return size;
  });
  if (!asked) return last_size_;
  const std::pair<double, double> size = *asked;
  last_size_ = size;
  return size;
}

namespace {

// A window without a display: a size, and the frame last set in it.
class HeadlessHostView final : public shell::PlayerHostView {
 public:
  explicit HeadlessHostView(std::pair<double, double> size) : size_(size) {}
  std::pair<double, double> bounds() override { return size_; }
  void set_layer_frame(double, double, double, double) override {}
  void set_player(shell::NativePlayer*) override {}
  void remove_from_window() override {}

 private:
  std::pair<double, double> size_;
};

// The main thread of the harness's player: a GLib loop of its own.
class HeadlessPlayerPlatform final : public shell::PlayerPlatform {
 public:
  explicit HeadlessPlayerPlatform(std::function<std::optional<std::pair<double, double>>(std::string_view)> size)
      : window_size_(std::move(size)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::mutex started_mutex;
    std::condition_variable started;
    bool running = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      {
        std::lock_guard lock(started_mutex);
        running = true;
      }
      started.notify_one();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(started_mutex);
    started.wait(lock, [&] { return running; });
  }
  ~HeadlessPlayerPlatform() override {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Status queue_on_main(std::function<void()> work) override {
    invoke_on(context_, std::move(work));
    return {};
  }
  bool on_main_thread() override { return std::this_thread::get_id() == thread_.get_id(); }
  Result<std::unique_ptr<shell::PlayerHostView>> create_host_view(std::string_view label) override {
    auto size = window_size_(label);
    if (!size) return Error{fmt::format("Window not found: {}", label)};
    return std::unique_ptr<shell::PlayerHostView>(std::make_unique<HeadlessHostView>(*size));
  }
  std::unique_ptr<shell::NativePlayer> create_player(const std::string& path,
                                                     std::function<void(const std::string&)> on_error) override {
    // No picture and no sound: the harness plays on the pipeline's clock.
    return std::make_unique<GstNativePlayer>(path, fake_sink(), fake_sink(), context_, std::move(on_error));
  }

 private:
  std::function<std::optional<std::pair<double, double>>(std::string_view)> window_size_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<shell::PlayerPlatform> make_headless_player_platform(
    std::function<std::optional<std::pair<double, double>>(std::string_view label)> window_size) {
  if (!ensure_gstreamer()) return nullptr;
  return std::make_shared<HeadlessPlayerPlatform>(std::move(window_size));
}

}  // namespace brelvo::platform
