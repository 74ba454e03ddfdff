/*
 * Turns progress, log messages and results into JSON text and carries events to whoever is
 * listening. The builders only return strings; write_worker_event adds the line feed and writes to
 * g_event_fd, which begins as standard output and is swapped by claim_event_stream under the same
 * mutex. The emit functions choose between an application context and that stream, while
 * result_event_json leaves the sending to its caller. The claim belongs before other code prints,
 * since text already written to descriptor 1 shares the stream with the events.
 */
#include "core/worker/protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brelvo::worker {
namespace {

// Whether this process is the worker: set once by the worker main, never
// reset, and the only thing the reporting calls go by.
std::atomic<bool> ORVIKASR_WORKER_JSONL_MODE{false};
// Guards g_event_fd and g_claimed, and is held for a whole line, so the descriptor cannot change
// between two partial writes.
std::mutex g_event_mutex;
// Starting at standard output keeps events flowing when the claim has not run or could not
// duplicate the descriptor.
int g_event_fd = STDOUT_FILENO;
bool g_claimed = false;

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string progress_event_json(int value) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("progress");
  w.key("value");
  w.i64(value);
  w.end_object();
  return out;
}

std::string log_event_json(std::string_view level, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("log");
  w.key("level");
  w.string(level);
  w.key("message");
  w.string(message);
  w.end_object();
  return out;
}

// Both outcomes carry the same keys, with null for the one that does not apply, so a reader can
// look up "transcript" and "error" without testing "ok" first.
std::string result_event_json(const Result<transcript::Transcript>& outcome) {
  std::string out = R"({"type":"result","ok":)";
  if (outcome) {
    out += "true,\"transcript\":";
    out += json::write_record(*outcome);
    out += ",\"error\":null}";
  } else {
    out += "false,\"transcript\":null,\"error\":";
    // The writer appends to the text already in `out`, so the message lands as a quoted JSON
    // string right after the "error" key.
    json::Writer w(out);
    w.string(outcome.error());
    out += "}";
  }
  return out;
}

void claim_event_stream() {
  std::lock_guard lock(g_event_mutex);
  if (g_claimed) return;
  // Text still buffered in stdout must leave before the redirection, or it would come out on
  // standard error later.
  std::fflush(stdout);
  // The minimum of 3 keeps the duplicate off the three standard descriptors, and close-on-exec
  // keeps it out of programs this process executes.
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  g_event_fd = fd;
  dup2(STDERR_FILENO, STDOUT_FILENO);
  g_claimed = true;
}

Status write_worker_event(std::string_view event_json) {
  std::string line(event_json);
  line += '\n';
  std::lock_guard lock(g_event_mutex);
  size_t done = 0;
  // write may accept only part of the line; `done` marks where the next call resumes, and an
  // interrupted call is repeated without moving it.
  while (done < line.size()) {
    ssize_t n = ::write(g_event_fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("写入 worker 输出失败：{}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

void set_worker_jsonl_mode(bool on) { ORVIKASR_WORKER_JSONL_MODE.store(on); }
bool worker_jsonl_mode() { return ORVIKASR_WORKER_JSONL_MODE.load(); }

// An application context takes precedence over worker mode, so one report never goes both ways. A
// failed event write is dropped.
void emit_progress(const AppContext* app, int value) {
  if (app) {
    app->emit("transcription-progress", nlohmann::json(value));
    return;
  }
  if (worker_jsonl_mode()) (void)write_worker_event(progress_event_json(value));
}

// The standard error copy comes first and is made on every route, even when the application has no
// event sink.
void emit_log(const AppContext* app, std::string_view level, std::string_view message) {
  write_stderr(fmt::format("[{}] {}\n", level, message));
  if (app) {
    if (app->events) app->events->emit_json("transcription-log", log_payload_json(level, message));
    return;
  }
  if (worker_jsonl_mode()) (void)write_worker_event(log_event_json(level, message));
}

std::string log_payload_json(std::string_view level, std::string_view message) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("level");
  w.string(level);
  w.key("message");
  w.string(message);
  w.key("timestamp");
  w.string(rfc3339_utc_now());
  w.end_object();
  return payload;
}

// A signal is appended only from 1 to 126: 9 adds ", signal=9", while 0 or 127 adds nothing.
std::string format_worker_exit_status(const process::ExitStatus& status) {
  std::string out = "status=" + status.text();
  if (status.signal >= 1 && status.signal <= 126) out += fmt::format(", signal={}", status.signal);
  return out;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // 0 s and -1, which becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // The shortest exact group of digits is chosen: 250000000 ns prints ".250", 250000 prints
  // ".000250" and 1500 prints ".000001500".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

}  // namespace brelvo::worker
