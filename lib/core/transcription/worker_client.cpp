#include "core/transcription/worker_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/session.hpp"
#include "core/worker/vad_blocks.hpp"
#include "locales/locales.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;

namespace {

const log::Target kWorkerClientLog{"brelvo::transcription::worker"};
// Lines of the worker's standard error kept in an error text; all of it goes
// to the log.

std::string worker_lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err("获取当前程序路径失败：" + ec.message());
  return exe;
}

// Stops the child once the cancel flag is set, so that a silent child is
// not waited for: SIGTERM first (the worker removes its run folder on it),
// then SIGKILL when it has not ended within the grace period. Ends when the
// guard goes away.
class CancelWatcher {
 public:
  CancelWatcher(std::shared_ptr<std::atomic<bool>> cancel, process::Child& child) {
    if (!cancel) return;
    thread_ = std::thread([this, cancel = std::move(cancel), &child] {
      std::unique_lock lk(mu_);
      while (!done_) {
        if (cancel->load(std::memory_order_acquire)) {
          ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
          if (!cv_.wait_for(lk, kWorkerStopGrace, [this] { return done_; })) child.kill();
          return;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
    });
  }
  ~CancelWatcher() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct ResultEvent {
  bool ok = false;
  std::optional<transcript::Transcript> transcript;
  std::optional<std::string> error;
};

enum class EventKind { kNone, kProgress, kLog, kResult };

struct ParsedEvent {
  EventKind kind = EventKind::kNone;
  int progress = 0;
  std::string level, message;
  ResultEvent result;
};

ParsedEvent parse_event(std::string_view line) {
  ParsedEvent out;
  auto v = json::parse(line);
  if (!v || !v->is_object()) return out;
  auto type = v->find("type");
  if (type == v->end() || !type->is_string()) return out;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "progress") {
    auto value = v->find("value");
    if (value == v->end() || !value->is_number_integer()) return out;
    auto n = value->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return out;
    out.kind = EventKind::kProgress;
    out.progress = static_cast<int>(n);
  } else if (t == "log") {
    auto level = v->find("level");
    auto message = v->find("message");
    if (level == v->end() || !level->is_string() || message == v->end() || !message->is_string()) return out;
    out.kind = EventKind::kLog;
    out.level = level->get<std::string>();
    out.message = message->get<std::string>();
  } else if (t == "result") {
    auto ok = v->find("ok");
    if (ok == v->end() || !ok->is_boolean()) return out;
    out.result.ok = ok->get<bool>();
    if (auto tr = v->find("transcript"); tr != v->end() && !tr->is_null()) {
      auto parsed = json::from_value<transcript::Transcript>(*tr);
      if (!parsed) return out;
      out.result.transcript = std::move(*parsed);
    }
    if (auto e = v->find("error"); e != v->end() && !e->is_null()) {
      if (!e->is_string()) return out;
      out.result.error = e->get<std::string>();
    }
    out.kind = EventKind::kResult;
  }
  return out;
}

// The result event carries the whole transcript on one line: ten hours of
// speech, every word with its times, take about a tenth of this.
constexpr std::size_t kEventLineBytes = std::size_t{64} << 20;
// What the worker writes besides its events is kept for the log and the
// reason of a failure, its end only: a worker that chatters without end
// must not fill the memory.
constexpr std::size_t kStrayOutputBytes = std::size_t{1} << 20;

void keep_stray_line(std::string& kept, std::string_view line) {
  if (!kept.empty()) kept += '\n';
  kept += line;
  if (kept.size() > 2 * kStrayOutputBytes) kept.erase(0, kept.size() - kStrayOutputBytes);
}

}  // namespace

Result<transcript::Transcript> transcribe_via_worker(const WorkerClientRequest& request, const WorkerLaunch& launch) {
  const AppContext* app = request.app;

  // The model file: an existing file as given, else a name in the roots.
  std::string model_text(text::trim(request.model));
  if (model_text.empty()) model_text = kDefaultWorkerModelFile;
  fs::path model_path;
  std::error_code ec;
  if (fs::is_regular_file(model_text, ec)) {
    model_path = model_text;
  } else {
    BRELVO_TRY(fs::path found, worker::find_orvikasr_model_path_for_app(app, model_text));
    model_path = found;
  }
  (void)fs::status(model_path, ec);
  if (ec) {
    return err(locales::message_with_args("transcript.error.model_missing_named", {{"model", worker_lossy(model_path)}}));
  }

  BRELVO_TRY(fs::path alignment, worker::resolve_alignment_model_kind(app, request.language));
  std::fprintf(stderr, "[zebASR][model-debug] worker request alignment_model_path='%s'\n",
               worker_lossy(alignment).c_str());

  worker::OrvikAsrWorkerRequest wire;
  wire.audio_path = worker_lossy(request.audio_path);
  wire.model_path = worker_lossy(model_path);
  wire.alignment_model_path = worker_lossy(alignment);
  wire.backend = worker::infer_orvikasr_backend_for_file(model_path);
  wire.language = request.language;
  wire.use_gpu = request.use_gpu;
  wire.hotwords = worker::normalize_orvikasr_hotwords(request.hotwords);
  wire.vad_segments = request.vad_segments;
  std::fprintf(stderr, "[zebASR][model-debug] worker request model_path='%s', backend='%s'\n", wire.model_path.c_str(),
               wire.backend.c_str());

  fs::path exe = launch.executable;
  if (exe.empty()) {
    BRELVO_TRY(fs::path self, current_executable());
    exe = self;
  }

  process::Options options;
  if (!request.vad_segments) {
    // The worker finds the speech itself: with the detector model of this
    // application's search, or not at all.
    BRELVO_TRY(fs::path vad_model, worker::find_firered_vad_model_file(app));
    options.env.emplace_back(std::string(worker::kFireRedVadModelEnv), vad_model.string());
  }
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_tail_bytes = std::size_t{64} << 20;  // the whole text goes to the log
  auto spawned = process::Child::spawn({exe.string(), "orvikasr-worker"}, options);
  if (!spawned) {
    return err(locales::message_with_args("transcript.error.worker_start_failed", {{"error", spawned.error()}}));
  }
  process::Child child = std::move(*spawned);
  // From here on every return destroys `child`, which kills and reaps it.

  const std::string body = json::write_record(wire);
  if (Status w = child.write_stdin(body); !w) return err("写入 ZEB-ASR worker 请求失败：" + w.error());
  child.close_stdin();

  auto cancelled = [&] { return request.cancel && request.cancel->load(std::memory_order_acquire); };
  std::optional<ResultEvent> result;
  std::string other_lines;
  std::optional<std::string> unreadable;
  {
    CancelWatcher watcher(request.cancel, child);
    while (!cancelled()) {
      std::optional<Result<std::string>> line = child.read_line(kEventLineBytes);
      if (!line) break;
      if (!*line) {
        unreadable = line->error();
        break;
      }
      std::string trimmed(text::trim(**line));
      if (trimmed.empty()) continue;
      ParsedEvent ev = parse_event(trimmed);
      switch (ev.kind) {
        case EventKind::kNone:
          keep_stray_line(other_lines, trimmed);
          break;
        case EventKind::kProgress:
          if (app) {
            app->emit("transcription-progress", json::Value(ev.progress));
          } else {
            std::fprintf(stderr, "====转录中 %d%%====\n", ev.progress);
          }
          break;
        case EventKind::kLog:
          worker::emit_log(app, ev.level, ev.message);
          break;
        case EventKind::kResult:
          result = std::move(ev.result);
          break;
      }
    }
  }
  if (cancelled()) {
    (void)child.terminate(kWorkerStopGrace);
    return err(std::string(kTaskPaused));
  }

  if (unreadable) {
    child.kill();
    (void)child.wait();
    return err(locales::message_with_args("transcript.error.worker_failed", {{"error", *unreadable}}));
  }

  auto status = child.wait();
  if (!status) return err("等待 ZEB-ASR worker 退出失败：" + status.error());
  // The whole standard error and the stray output lines kept go to the log;
  // the error the user sees holds one line of what the worker said.
  const std::string full_stderr(text::trim(child.stderr_tail()));
  if (!full_stderr.empty()) kWorkerClientLog.info("worker standard error:\n{}", full_stderr);
  if (!other_lines.empty()) {
    kWorkerClientLog.info("worker output besides its events:\n{}", text::from_utf8_lossy(other_lines));
  }
  const std::string stderr_line = text::last_line(full_stderr);

  if (!result) {
    std::string why = stderr_line;
    if (why.empty() && !other_lines.empty()) why = text::last_line(text::from_utf8_lossy(other_lines));
    if (why.empty()) why = locales::message("model_files.error.no_reason");
    return err(locales::message_with_args("transcript.error.worker_crashed",
                                          {{"status", worker::format_worker_exit_status(*status)}, {"error", why}}));
  }
  if (result->ok) {
    if (!result->transcript) return err("ZEB-ASR worker 未返回转录结果");
    return std::move(*result->transcript);
  }
  std::string why = result->error ? text::first_line(*result->error) : std::string();
  if (why.empty()) why = stderr_line.empty() ? std::string("ZEB-ASR worker 转录失败") : stderr_line;
  return err(locales::message_with_args("transcript.error.worker_failed", {{"error", why}}));
}

}  // namespace brelvo::transcription
