// The media probe in a child process: the request and answer lines, the
// child's half (the inspector under an address-space limit) and the
// parent's (a time limit, the caller's watch, the child killed on every way
// out).
#include "core/media_probe/probe_child.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/media_probe/media_inspector.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::media_probe {
namespace {

constexpr log::Target kProbeChildLog{"brelvo::media_probe::child"};
constexpr std::string_view kRequestKey = "probe_media_path";
constexpr std::string_view kAnswerType = "media_probe";
// The answer lists a file's tracks with their fields and tags; tags carry a
// title, a comment or lyrics, not megabytes.
constexpr std::size_t kAnswerLineBytes = std::size_t{16} << 20;

struct ProbeChildCell {
  std::mutex mu;
  std::optional<ProbeChild> child;
};

ProbeChildCell& probe_child_cell() {
  static ProbeChildCell cell;
  return cell;
}

json::Value tracks_value(const std::vector<InspectorTrack>& tracks) {
  json::Value out = json::Value::array();
  for (const InspectorTrack& t : tracks) {
    json::Value one = json::Value::object();
    for (const auto& [k, v] : t) one[k] = text::from_utf8_lossy(v);
    out.push_back(std::move(one));
  }
  return out;
}

// At most `kMaxTracks` tracks of at most `kMaxFields` string fields each:
// the answer of a child is outside input too.
constexpr std::size_t kMaxTracks = 1024;
constexpr std::size_t kMaxFields = 64;

bool read_tracks_value(const json::Value& v, std::vector<InspectorTrack>& out) {
  if (!v.is_array() || v.size() > kMaxTracks) return false;
  for (const json::Value& one : v) {
    if (!one.is_object() || one.size() > kMaxFields) return false;
    InspectorTrack track;
    for (auto it = one.begin(); it != one.end(); ++it) {
      if (!it.value().is_string()) return false;
      track[it.key()] = it.value().get<std::string>();
    }
    out.push_back(std::move(track));
  }
  return true;
}

// Files the probe gave up on (its time limit passed), by path, size and
// modification time: a file that keeps the inspector busy costs its time
// limit once, and later probes answer the same error at once until the file
// changes. Bounded, the oldest entry forgotten first.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
struct GivenUp {
  FileStamp stamp;
  Error error;
};
constexpr std::size_t kMaxGivenUp = 256;

struct GivenUpCell {
  std::mutex mu;
  std::map<std::string, GivenUp> files;
  std::deque<std::string> order;
};

GivenUpCell& given_up_cell() {
  static GivenUpCell cell;
  return cell;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uintmax_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<Error> remembered_give_up(const fs::path& path, const std::optional<FileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  GivenUpCell& cell = given_up_cell();
  std::lock_guard lock(cell.mu);
  auto it = cell.files.find(path.native());
  if (it == cell.files.end() || !(it->second.stamp == *stamp)) return std::nullopt;
  return it->second.error;
}

void remember_give_up(const fs::path& path, const std::optional<FileStamp>& stamp, const Error& error) {
  if (!stamp) return;
  GivenUpCell& cell = given_up_cell();
  std::lock_guard lock(cell.mu);
  auto [it, added] = cell.files.insert_or_assign(path.native(), GivenUp{*stamp, error});
  if (!added) return;
  cell.order.push_back(path.native());
  while (cell.order.size() > kMaxGivenUp) {
    cell.files.erase(cell.order.front());
    cell.order.pop_front();
  }
}

std::string probe_failed(const fs::path& path, const std::string& why) {
  return locales::message_with_args("media_probe.error.probe_failed",
                                    {{"path", shown_media_path(path)}, {"error", why}});
}

}  // namespace

void configure_probe_child(std::optional<ProbeChild> child) {
  ProbeChildCell& cell = probe_child_cell();
  std::lock_guard lock(cell.mu);
  cell.child = std::move(child);
}

std::optional<ProbeChild> configured_probe_child() {
  ProbeChildCell& cell = probe_child_cell();
  std::lock_guard lock(cell.mu);
  return cell.child;
}

std::optional<ProbeChild> own_probe_child() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    kProbeChildLog.warn("Media files are probed in place: this executable's path is unknown ({})", ec.message());
    return std::nullopt;
  }
  ProbeChild child;
  child.executable = std::move(exe);
  if (const char* seconds = std::getenv(std::string(kProbeChildDeadlineEnv).c_str()); seconds && *seconds) {
    char* end = nullptr;
    const long long n = std::strtoll(seconds, &end, 10);
    if (end != seconds && *end == '\0' && n > 0 && n <= 24 * 3600) child.deadline = std::chrono::seconds(n);
  }
  return child;
}

std::string probe_request_json(const fs::path& path, std::uint64_t address_space_bytes) {
  json::Value v = json::Value::object();
  v[std::string(kRequestKey)] = text::from_utf8_lossy(path.native());
  v["address_space_bytes"] = address_space_bytes;
  return json::to_string(v);
}

std::optional<std::string> answer_probe_request(std::string_view input) {
  auto v = json::parse(input);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(std::string(kRequestKey));
  if (it == v->end() || !it->is_string()) return std::nullopt;
  const std::string path = it->get<std::string>();
  if (auto limit = v->find("address_space_bytes"); limit != v->end() && limit->is_number_unsigned()) {
    const std::uint64_t bytes = limit->get<std::uint64_t>();
    const rlimit r{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_AS, &r) != 0) kProbeChildLog.warn("The probe's address-space limit could not be set");
  }
  json::Value answer = json::Value::object();
  answer["type"] = std::string(kAnswerType);
  InspectorTracks tracks;
  bool opened = false;
  try {
    opened = detail::inspect_media_file(path, tracks);
  } catch (const std::bad_alloc&) {
    answer["ok"] = false;
    answer["error"] = "out of memory";
    return json::to_string(answer);
  } catch (const std::exception& e) {
    answer["ok"] = false;
    answer["error"] = text::from_utf8_lossy(e.what());
    return json::to_string(answer);
  }
  answer["ok"] = true;
  answer["opened"] = opened;
  if (opened) {
    answer["general"] = tracks_value(tracks.general);
    answer["video"] = tracks_value(tracks.video);
    answer["audio"] = tracks_value(tracks.audio);
  }
  return json::to_string(answer);
}

Result<bool> inspect_in_child(const ProbeChild& launch, const fs::path& path, const ProbeWatch& watch,
                              InspectorTracks& out) {
  // Stamped before the probe: a file changed while it ran is probed again.
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (std::optional<Error> known = remembered_give_up(path, stamp)) return *known;
  process::Options options;
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.die_with_parent = true;
  options.stderr_tail_bytes = 4096;
  auto spawned = process::Child::spawn({launch.executable.string(), "orvikasr-worker"}, options);
  if (!spawned) return err(probe_failed(path, spawned.error()));
  process::Child child = std::move(*spawned);

  // The answer is read on a thread of its own; this thread keeps the time
  // and asks the watch, and kills the child when either says stop.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<json::Value> answer;
  // What the reader could not do (out of memory): let out of its thread it
  // would end the process.
  std::optional<std::string> unread;
  std::thread reader([&] {
    try {
      if (Status w = child.write_stdin(probe_request_json(path, launch.address_space_bytes)); w) {
        child.close_stdin();
        while (auto line = child.read_line(kAnswerLineBytes)) {
          if (!*line) {
            unread = line->error();
            child.kill();
            break;
          }
          auto v = json::parse(text::trim(**line));
          if (v && v->is_object() && v->value("type", json::Value()) == std::string(kAnswerType)) answer = std::move(*v);
        }
      }
      (void)child.wait();
    } catch (const std::bad_alloc&) {
      // Not waited for here: the wait would take the rest of its output
      // too. It is killed, and reaped when it goes.
      unread = "out of memory";
      child.kill();
    } catch (const std::exception& e) {
      unread = text::from_utf8_lossy(e.what());
      child.kill();
    }
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });

  const auto started = std::chrono::steady_clock::now();
  std::optional<Error> stopped;
  std::exception_ptr thrown;
  bool gave_up = false;
  {
    std::unique_lock lock(mu);
    while (!finished) {
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) break;
      if (std::chrono::steady_clock::now() - started >= launch.deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(launch.deadline).count();
        stopped = err(locales::message_with_args(
            "media_probe.error.timed_out", {{"path", shown_media_path(path)}, {"seconds", std::to_string(seconds)}}));
        gave_up = true;
      } else if (watch) {
        lock.unlock();
        // A watch that throws ends the probe like one that says stop, and
        // its exception reaches the caller once the reader is joined.
        try {
          Status s = watch();
          if (!s) stopped = err(s.error());
        } catch (...) {
          thrown = std::current_exception();
        }
        lock.lock();
      }
      if (stopped || thrown) {
        child.kill();
        cv.wait(lock, [&] { return finished; });
      }
    }
  }
  reader.join();
  if (thrown) std::rethrow_exception(thrown);
  if (unread && !stopped) return err(probe_failed(path, *unread));
  if (stopped) {
    kProbeChildLog.warn("The probe of {} was stopped: {}", shown_media_path(path), stopped->message);
    if (gave_up) remember_give_up(path, stamp, *stopped);
    return *stopped;
  }
  if (!answer) {
    auto status = child.try_wait();
    std::string why = status ? status->text() : std::string("no answer");
    if (const std::string line = text::last_line(child.stderr_tail()); !line.empty()) why += ": " + line;
    return err(probe_failed(path, why));
  }
  if (answer->value("ok", json::Value()) != true) {
    const json::Value e = answer->value("error", json::Value());
    return err(probe_failed(path, e.is_string() ? e.get<std::string>() : std::string("no answer")));
  }
  if (answer->value("opened", json::Value()) != true) return false;
  if (!read_tracks_value(answer->value("general", json::Value::array()), out.general) ||
      !read_tracks_value(answer->value("video", json::Value::array()), out.video) ||
      !read_tracks_value(answer->value("audio", json::Value::array()), out.audio)) {
    return err(probe_failed(path, "unreadable answer"));
  }
  return true;
}

}  // namespace brelvo::media_probe
