/*
 * Keeps one long-lived helper process per client and matches its JSON-line replies to waiting
 * requests by id. A request starts the child if needed, registers a slot in the pending map,
 * writes its line to the child's stdin and waits on the slot; a detached reader thread decodes
 * stdout and fills the slots. When the child ends, stalls or is replaced for another model,
 * whoever removes it from the record fails the requests still pending. A failed attempt is
 * repeated once unless its error is final. State shared with the reader lives in
 * SidecarClient::Shared, guarded by two mutexes with a fixed order.
 */
#include "core/audio_analysis/sidecar.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/resources.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "locales/locales.hpp"

namespace brelvo::audio_analysis {
namespace fs = std::filesystem;
namespace {

const log::Target kSidecarLog{"brelvo::audio_analysis::sidecar"};
constexpr const char* kSidecarConcurrency = "2";

}  // namespace

namespace sidecar_detail {

// A one-shot reply slot: a reply, an error text, or closed without a value.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, like the two values below. Done with neither reply nor error means the slot was
  // closed.
  bool done = false;
  std::optional<SidecarReply> reply;
  std::optional<std::string> error;
};

// The first delivery wins and later ones are dropped, so a reply and a failure may race for one
// slot without overwriting each other.
void deliver(Slot& slot, std::optional<SidecarReply> reply, std::optional<std::string> error) {
  {
    std::lock_guard lock(slot.m);
    if (slot.done) return;
    slot.done = true;
    slot.reply = std::move(reply);
    slot.error = std::move(error);
  }
  slot.cv.notify_all();
}

// The child in use, with the model it was started for; a request for a different model path makes
// it obsolete.
struct Running {
  fs::path model;
  std::shared_ptr<process::Child> child;
  std::uint32_t pid = 0;
};

// An exit with code 1 reads "exit code Some(1), signal None"; a child ended by signal 9 reads
// "exit code None, signal Some(9)".
std::string optional_int(int value, bool present) {
  return present ? fmt::format("Some({})", value) : std::string("None");
}

}  // namespace sidecar_detail

// Held by shared_ptr because the detached reader threads use it too and may outlive the client
// object.
struct SidecarClient::Shared {
  SidecarKind kind;
  ReplyDecoder decode;
  SidecarSettings settings;

  std::mutex running_mu;  // taken before pending_mu, never after it
  std::optional<sidecar_detail::Running> running;

  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<sidecar_detail::Slot>> pending;

  std::string error(std::string_view name, std::string_view detail) const {
    return sidecar_error(kind.area, name, detail);
  }

  // Empties the pending map and gives every slot the text.
  void fail_pending(const std::string& text) {
    // The map is swapped out under the lock and the slots are filled after it, so pending_mu is
    // never held while a slot's own mutex is taken.
    std::map<std::string, std::shared_ptr<sidecar_detail::Slot>> taken;
    {
      std::lock_guard lock(pending_mu);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) sidecar_detail::deliver(*slot, std::nullopt, text);
  }

  void remove_pending(const std::string& id) {
    std::shared_ptr<sidecar_detail::Slot> slot;
    {
      std::lock_guard lock(pending_mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    // Closing the slot wakes a waiter that would otherwise sit until its time-out.
    sidecar_detail::deliver(*slot, std::nullopt, std::nullopt);  // closed
  }

  // Takes the child with `pid` out of the record and kills it; true when it
  // was the recorded one. Call with running_mu held.
  bool take_out_locked(std::uint32_t pid) {
    // The pid test stops a late reader or a timed-out request from killing a newer child that has
    // since taken the old one's place.
    if (!running || running->pid != pid) return false;
    running->child->kill();
    running.reset();
    return true;
  }
};

// Area "emotion" with name "sidecar_write_failed" looks up the message
// "emotion.error.sidecar_write_failed".
std::string sidecar_error(std::string_view area, std::string_view name, std::string_view detail) {
  return locales::message_with_args(fmt::format("{}.error.{}", area, name), {{"error", std::string(detail)}});
}

Result<fs::path> locate_helper_beside_executable() {
  auto dir = bundled_resource_dir();
  if (!dir) return err("the folder of the running executable is unknown");
  fs::path program = *dir / "zeb-onnx";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return err(fmt::format("{} does not exist", program.string()));
  return program;
}

namespace {

// A reply holds the sound events or the emotions of one request's audio, a
// few records per second of it: hours of audio stay far below this.
constexpr std::size_t kReplyLineBytes = std::size_t{64} << 20;

// Runs on its own thread for one child until its output ends or a line cannot be read or decoded.
// A malformed line ends the child, because later lines could no longer be relied on to match
// requests; a missing string id or an unknown id only skips that line.
void read_responses(std::shared_ptr<SidecarClient::Shared> s, std::shared_ptr<process::Child> child,
                    std::uint32_t pid) {
  std::string reason = "stdout closed";
  bool ended_by_output = true;
  while (auto line = child->read_line(kReplyLineBytes)) {
    if (!*line) {
      reason = "invalid response: " + line->error();
      ended_by_output = false;
      break;
    }
    auto reply = s->decode(**line);
    if (!reply) {
      reason = "invalid response: " + reply.error();
      ended_by_output = false;
      break;
    }
    if (!reply->id.is_string()) {
      kSidecarLog.error("{} response has no string id", s->kind.log_name);
      continue;
    }
    const std::string id = reply->id.get<std::string>();
    std::shared_ptr<sidecar_detail::Slot> slot;
    {
      // The slot leaves the map before delivery, so a second reply with the same id is treated as
      // unknown.
      std::lock_guard lock(s->pending_mu);
      auto it = s->pending.find(id);
      if (it != s->pending.end()) {
        slot = std::move(it->second);
        s->pending.erase(it);
      }
    }
    if (!slot) {
      kSidecarLog.warn("Received {} response for unknown request: {}", s->kind.log_name, id);
      continue;
    }
    sidecar_detail::deliver(*slot, std::move(*reply), std::nullopt);
  }
  if (ended_by_output) {
    // The output ended: when the child has exited too, say how.
    for (int i = 0; i < 50; ++i) {
      // Output may close shortly before the exit status is available, so it is polled up to 50
      // times with 10 ms pauses, about half a second; after that the reason stays "stdout closed".
      if (auto status = child->try_wait()) {
        reason = fmt::format("exit code {}, signal {}", sidecar_detail::optional_int(status->code, status->signal == 0),
                             sidecar_detail::optional_int(status->signal, status->signal != 0));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool stopped = false;
  {
    std::lock_guard lock(s->running_mu);
    // False when another thread has already taken the child out. That thread then fails the
    // pending requests, and failing them here as well could hit requests meant for a newer child.
    stopped = s->take_out_locked(pid);
  }
  if (stopped) {
    kSidecarLog.error("{} sidecar stopped: pid={}, reason={}", s->kind.log_name, pid, reason);
    s->fail_pending(s->error("sidecar_terminated", reason));
  }
  child->kill();  // harmless when it has exited; the last owner reaps it
}

// Call with running_mu held. Returns the current child's pid when the model path is equal;
// otherwise it stops the old child, fails its pending requests and starts a new one. If the start
// fails, no child is recorded and the next call tries again.
Result<std::uint32_t> ensure_started_locked(const std::shared_ptr<SidecarClient::Shared>& s, const fs::path& model) {
  if (s->running && s->running->model == model) return s->running->pid;
  if (s->running) {
    s->take_out_locked(s->running->pid);
    s->fail_pending(s->error("sidecar_terminated", s->kind.model_change_detail));
  }
  auto program = s->settings.locate_program ? s->settings.locate_program() : locate_helper_beside_executable();
  if (!program) return err(s->error("sidecar_start_failed", program.error()));
  process::Options options;
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_tail_bytes = 4096;
  // The name is copied into the callback, which is still called after this function has returned.
  options.on_stderr_line = [name = s->kind.log_name](std::string_view line) {
    kSidecarLog.warn("{} stderr: {}", name, text::from_utf8_lossy(line));
  };
  auto spawned = process::Child::spawn(
      {program->string(), "--model", model.string(), "--concurrency", kSidecarConcurrency, s->kind.subcommand},
      options);
  if (!spawned) return err(s->error("sidecar_start_failed", spawned.error()));
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  s->running = sidecar_detail::Running{model, child, pid};
  kSidecarLog.info("Started {} sidecar: pid={}, concurrency={}, model={}", s->kind.log_name, pid, kSidecarConcurrency,
                   model.string());
  // The thread holds its own references to the shared state and the child, so it can be detached.
  std::thread(read_responses, s, child, pid).detach();
  return pid;
}

// Writes the whole line; a child that does not take it within the time-out
// is killed, which ends the write.
Status write_with_deadline(process::Child& child, std::string_view bytes, std::chrono::milliseconds timeout) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers a write that finishes before the watchdog starts waiting: it then
    // returns at once and kills nothing.
    if (!cv.wait_for(lock, timeout, [&] { return finished; })) child.kill();
  });
  Status written = child.write_stdin(bytes);
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  // Must be joined before returning, since the watchdog uses this function's locals by reference.
  watchdog.join();
  return written;
}

// Holds a value on success; otherwise the error text, with final telling the caller not to try
// again.
struct Attempt {
  std::optional<std::any> value;
  std::string error;
  bool final = false;
};

Attempt retryable(std::string text) { return Attempt{std::nullopt, std::move(text), false}; }
Attempt final_error(std::string text) { return Attempt{std::nullopt, std::move(text), true}; }

// One full round: start or reuse the child, register, write, wait. Faults of the process or
// protocol are retryable, while a time-out or an error reported by the helper itself is final.
Attempt attempt_once(const std::shared_ptr<SidecarClient::Shared>& s,
                     const std::function<Result<std::string>(const std::string&)>& line_for, const fs::path& model,
                     const std::function<std::string(std::string_view)>& inference_failed) {
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(s->running_mu);
    auto started = ensure_started_locked(s, model);
    if (!started) return retryable(started.error());
    pid = *started;
  }
  // A new id per attempt keeps a late reply to an earlier one from being taken for the answer to
  // this one.
  const std::string id = uuid::new_v4();
  auto line = line_for(id);
  if (!line) return retryable(s->error("sidecar_protocol_failed", line.error()));
  line->push_back('\n');
  auto slot = std::make_shared<sidecar_detail::Slot>();
  {
    std::lock_guard lock(s->pending_mu);
    // Registered before the line is written, or a fast reply could arrive while its id is still
    // unknown and be dropped.
    s->pending[id] = slot;
  }
  {
    std::unique_lock lock(s->running_mu);
    // running_mu was free while the line was built, so the child may have been stopped or
    // replaced; the pid tells whether it is still the same one.
    if (!s->running || s->running->pid != pid) {
      // The child went before the request was written: replaced for another
      // model, or stopped (its reader saw the output end).
      const bool replaced = s->running && s->running->model != model;
      lock.unlock();
      s->remove_pending(id);
      return retryable(s->error("sidecar_terminated", replaced ? s->kind.model_change_detail : "stdout closed"));
    }
    auto child = s->running->child;
    // Written with running_mu held, so lines of concurrent requests cannot mix in the pipe and the
    // child is not replaced halfway through.
    Status written = write_with_deadline(*child, *line, s->settings.timeout);
    if (!written) {
      lock.unlock();
      // This request's slot is removed first, so it returns its own write error while the other
      // pending requests get the general one.
      s->remove_pending(id);
      bool stopped = false;
      {
        std::lock_guard again(s->running_mu);
        stopped = s->take_out_locked(pid);
      }
      if (stopped) s->fail_pending(s->error("sidecar_terminated", "stdin closed"));
      return retryable(s->error("sidecar_write_failed", written.error()));
    }
  }
  std::unique_lock wait(slot->m);
  if (!slot->cv.wait_for(wait, s->settings.timeout, [&] { return slot->done; })) {
    wait.unlock();
    // Removed before the child is stopped, for the same reason as after a failed write. Other
    // requests waiting on this child fail with it and may retry on a new one.
    s->remove_pending(id);
    // A helper silent past the time-out is not trusted with the next request.
    bool stopped = false;
    {
      std::lock_guard lock(s->running_mu);
      stopped = s->take_out_locked(pid);
    }
    if (stopped) {
      const std::string detail = fmt::format(
          "no reply within {} seconds", std::chrono::duration_cast<std::chrono::seconds>(s->settings.timeout).count());
      kSidecarLog.error("{} sidecar stopped: pid={}, reason={}", s->kind.log_name, pid, detail);
      s->fail_pending(s->error("sidecar_terminated", detail));
    }
    return final_error(locales::message(s->kind.area + ".error.sidecar_timeout"));
  }
  if (slot->error) return retryable(*slot->error);
  if (!slot->reply) return retryable(s->error("sidecar_terminated", "stdout closed"));
  SidecarReply& reply = *slot->reply;
  // The helper did answer, so the request itself failed and repeating it is pointless; the
  // caller's function words the message.
  if (reply.error) return final_error(inference_failed(*reply.error));
  if (reply.has_result) return Attempt{std::move(reply.result), {}, true};
  return retryable(s->error("sidecar_protocol_failed", "response has neither result nor error"));
}

}  // namespace

SidecarClient::SidecarClient(SidecarKind kind, ReplyDecoder decode, SidecarSettings settings)
    : s_(std::make_shared<Shared>()) {
  s_->kind = std::move(kind);
  s_->decode = std::move(decode);
  s_->settings = std::move(settings);
}

// Killing the child ends the reader's input; the reader keeps its own reference to the shared
// state, so it may finish after the client is gone.
SidecarClient::~SidecarClient() {
  std::lock_guard lock(s_->running_mu);
  if (s_->running) s_->take_out_locked(s_->running->pid);
}

Result<std::any> SidecarClient::request(const std::function<Result<std::string>(const std::string& id)>& line_for,
                                        const fs::path& model,
                                        const std::function<std::string(std::string_view)>& inference_failed) {
  // At most two attempts: a retryable error in the first is logged and tried again, one in the
  // second is returned. The retry starts a new child only if the old one is gone or was started
  // for another model.
  for (int attempt = 1;; ++attempt) {
    Attempt a = attempt_once(s_, line_for, model, inference_failed);
    if (a.value) return std::move(*a.value);
    if (a.final || attempt == 2) return err(a.error);
    kSidecarLog.warn("{} request failed; restarting the sidecar once: {}", s_->kind.log_name, a.error);
  }
}

Result<std::uint32_t> SidecarClient::ensure_started(const fs::path& model) {
  std::lock_guard lock(s_->running_mu);
  return ensure_started_locked(s_, model);
}

void SidecarClient::remove_pending(const std::string& id) { s_->remove_pending(id); }

// Reports the recorded child, which may have exited already if its reader has not yet noticed.
std::optional<std::uint32_t> SidecarClient::running_pid() const {
  std::lock_guard lock(s_->running_mu);
  if (!s_->running) return std::nullopt;
  return s_->running->pid;
}

}  // namespace brelvo::audio_analysis
