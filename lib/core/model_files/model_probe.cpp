/*
 * Finds out what kind of model a file is by reading its GGUF header and then, for most kinds,
 * opening it with the engine that would run it. probe_model_file starts a child process, sends it
 * a JSON request on standard input and waits for a "probe" event under a deadline.
 * probe_request_of and probe_event_json are the child's side of that exchange, and
 * probe_model_file_here does the check in the calling process. The header's architecture and keys
 * choose the engine, and the first match decides.
 */
#include "core/model_files/model_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/audio_analysis/sidecar.hpp"
#include "core/model_files/gguf_header.hpp"
#include "firered_vad.h"
#include "locales/locales.hpp"
#include "orvikasr.h"
#include "orvikembed.h"
#include "speaker_embed.h"

namespace brelvo::model_files {
namespace fs = std::filesystem;

namespace {

constexpr log::Target kProbeLog{"brelvo::model_files::probe"};
constexpr std::size_t kCapturedStderrBytes = 64 * 1024;
// The child's answer holds a kind and a family, or the engine's reason for
// refusing the file, which may quote its path and a few of its names.
constexpr std::size_t kProbeLineBytes = 1024 * 1024;

std::string probe_name(const fs::path& path) { return text::from_utf8_lossy(path.filename().native()); }

std::string probe_message(std::string_view name, locales::Args args) {
  return locales::message_with_args("model_files.error." + std::string(name), args);
}

// Keeps one line of the reason, and puts a catalogue text in place of an empty one so that the
// message never ends in nothing.
std::string open_failed(const std::string& name, std::string_view family, std::string_view reason) {
  const std::string why = text::first_line(reason);
  return probe_message("open_failed", {{"name", name},
                                       {"family", std::string(family)},
                                       {"error", why.empty() ? locales::message("model_files.error.no_reason") : why}});
}

// Runs `open` with descriptor 2 pointed at a private file and answers what
// was written there (the engine prints its reasons on standard error). The
// text goes on to the real standard error too, so the parent's log keeps it.
template <class Open>
std::string with_stderr_captured(Open&& open) {
  // Descriptor 2 belongs to the whole process, so anything other threads print while `open` runs
  // is captured as well. `open` runs exactly once on each path: if the capture cannot be set up,
  // it runs without it and the answer is empty.
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "brelvo-probe-XXXXXX").string();
  if (ec) pattern = "/tmp/brelvo-probe-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    open();
    return {};
  }
  ::unlink(pattern.c_str());
  // Text buffered earlier must go to the real standard error first, or it would end up in the
  // capture.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    ::close(fd);
    open();
    return {};
  }
  open();
  // Pushes out what `open` left in the buffer while descriptor 2 still points at the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Keeps the end of the output, since callers look for the reason in the last line. Of 100000
  // bytes written, reading starts at 34464 and returns the last 65536.
  const off_t from = size > static_cast<off_t>(kCapturedStderrBytes) ? size - static_cast<off_t>(kCapturedStderrBytes) : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  const ssize_t got = ::pread(fd, out.data(), out.size(), from);
  ::close(fd);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stderr);
  return out;
}

bool has_key_prefix(const GgufHeader& h, std::string_view prefix) {
  for (const std::string& k : h.keys) {
    if (k.starts_with(prefix)) return true;
  }
  return false;
}

// The sound-event tagger and the emotion classifier load in the analysis
// helper, as the features run them.
Result<ModelProbe> check_with_helper(const fs::path& path, const std::string& name, std::string_view mode,
                                     std::string_view kind, std::string family) {
  auto helper = audio_analysis::locate_helper_beside_executable();
  if (!helper) return err(probe_message("helper_missing", {{"name", name}, {"error", helper.error()}}));
  // The helper ends with this child, which the application may kill.
  process::Options options;
  options.die_with_parent = true;
  // Its answer is a line or two; more than this is not the helper's.
  options.stdout_limit_bytes = 1024 * 1024;
  auto out = process::run_capture({helper->string(), "--model", path.string(), std::string(mode)}, options);
  if (!out) return err(open_failed(name, family, out.error()));
  if (!out->status.success()) {
    // The helper's reason is taken from the first line of its standard output; the last line of
    // standard error serves only if that is empty.
    std::string why = text::first_line(out->stdout_text);
    if (why.empty()) why = text::last_line(out->stderr_text);
    return err(open_failed(name, family, why));
  }
  return ModelProbe{std::string(kind), std::move(family)};
}

Result<ModelProbe> probe_embedding_model(const fs::path& path, const std::string& name, const std::string& arch) {
  const std::string p = path.string();
  if (arch == "clip-vision") {
    orvikembed_vit* vit = orvikembed_vit_init(p.c_str(), 1);
    if (vit == nullptr) return err(open_failed(name, arch, orvikembed_last_error()));
    orvikembed_vit_free(vit);
    return ModelProbe{std::string(kClipImage), arch};
  }
  if (arch == "scrfd" || arch == "arcface") {
    orvikembed_face_model* face = orvikembed_face_init(p.c_str(), 1);
    if (face == nullptr) return err(open_failed(name, arch, orvikembed_last_error()));
    // One entry point opens both face models: a dimension of 0 marks the detector, any other the
    // recognizer. It has to be asked before the model is freed.
    const bool detector = orvikembed_face_dim(face) == 0;
    orvikembed_face_free(face);
    return ModelProbe{std::string(detector ? kFaceDetector : kFaceRecognizer), arch};
  }
  orvikembed_ctx* ctx = orvikembed_init(p.c_str(), 1);
  if (ctx == nullptr) return err(open_failed(name, arch, orvikembed_last_error()));
  // Whether a text model is a reranker is the engine's answer, not read from the architecture, so
  // "bert" and "bert-rerank" take the same path. Only "clip-text" is decided by its name, below.
  const bool reranker = orvikembed_is_reranker(ctx) == 1;
  orvikembed_free(ctx);
  if (arch == "clip-text") return ModelProbe{std::string(kClipText), arch};
  return ModelProbe{std::string(reranker ? kReranker : kTextEmbedding), arch};
}

Result<ModelProbe> probe_engine_model(const fs::path& path, const std::string& name, const std::string& backend) {
  // A backend without capabilities is refused before the costly opening of the file.
  const std::int32_t caps = orvikasr_backend_capabilities(backend.c_str());
  if (caps <= 0) return err(probe_message("not_runnable", {{"name", name}, {"family", backend}}));
  // On the CPU with two threads: only whether it opens matters.
  const orvikasr_session_params params{2, 2, 0, 0, 1, 0};
  orvikasr_session* session = nullptr;
  const std::string reason = with_stderr_captured(
      [&] { session = orvikasr_session_open_with_params(path.c_str(), backend.c_str(), &params); });
  if (session == nullptr) return err(open_failed(name, backend, text::last_line(reason)));
  // Asked before the session is closed. The session may name another backend than the one
  // detected; if it names none, the detected one stays.
  std::string family = orvikasr_session_backend(session);
  orvikasr_session_close(session);
  if (family.empty()) family = backend;
  // One capability bit separates the two kinds: a backend that gives CTC logits is reported as an
  // alignment model, any other as a recognizer.
  return ModelProbe{std::string((caps & ORVIKASR_BACKEND_CTC_LOGITS) ? kAlignment : kRecognizer), family};
}

// The engine's models that open through entry points of their own.
template <class Init, class Free>
Result<ModelProbe> probe_own_entry(const fs::path& path, const std::string& name, std::string_view kind,
                                   std::string family, Init init, Free release) {
  // The context types differ from engine to engine, so they pass through as void*. init and
  // release must belong together, because release casts back to the type that init made.
  void* ctx = nullptr;
  const std::string reason = with_stderr_captured([&] { ctx = init(path.c_str()); });
  if (ctx == nullptr) return err(open_failed(name, family, text::last_line(reason)));
  release(ctx);
  return ModelProbe{std::string(kind), std::move(family)};
}

}  // namespace

// The kind is part of the message key, so a new kind needs its own entry in the catalogue.
std::string kind_text(std::string_view kind) { return locales::message("model_files.kind." + std::string(kind)); }

// Opens the model in the calling process, so a crash in an engine ends that process;
// probe_model_file puts a child in between. The cheap header checks come first, so a file that is
// no model never reaches an engine.
Result<ModelProbe> probe_model_file_here(const fs::path& path, const std::string& shown_name) {
  const std::string name = shown_name.empty() ? probe_name(path) : shown_name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return err(probe_message("not_a_file", {{"name", name}}));
  auto header = read_gguf_header(path);
  if (!header) {
    // Matches the exact text that walk_source returns for a wrong magic; any other header error is
    // reported as damage.
    if (header.error() == "not a GGUF file") return err(probe_message("not_gguf", {{"name", name}}));
    return err(probe_message("damaged", {{"name", name}, {"error", header.error()}}));
  }
  // A missing architecture becomes an empty text, which matches none of the names below and
  // selects the last message at the end.
  const std::string arch = header->architecture.value_or("");
  // A file can have a complete header and no tensors, and then there is nothing to run.
  if (header->counts.tensors == 0) return err(probe_message("no_weights", {{"name", name}}));

  if (arch == "audio-tagger") return check_with_helper(path, name, "check", kSoundEvents, arch);
  // Tested by key and ahead of the remaining architecture names, so a file with emotion labels
  // goes to the emotion check whatever its architecture says, unless it is "audio-tagger".
  if (header->has_key("emotion.labels")) {
    return check_with_helper(path, name, "check-emotion", kEmotions, arch.empty() ? "wav2vec2" : arch);
  }
  if (arch == "bert" || arch == "bert-rerank" || arch == "clip-text" || arch == "clip-vision" || arch == "scrfd" ||
      arch == "arcface") {
    return probe_embedding_model(path, name, arch);
  }
  // The vision-language model is two files that open only together; each
  // is known by its architecture, and the pair is opened when it is used.
  if (arch == "lfm2") return ModelProbe{std::string(kVisionLanguage), arch};
  if (arch == "siglip-vision") return ModelProbe{std::string(kVisionProjector), arch};
  // So is the multimodal embedder (its language model and its vision tower).
  if (arch == "qwen35") return ModelProbe{std::string(kMultimodalEmbedding), arch};
  if (arch == "qwen35-vision") return ModelProbe{std::string(kMultimodalProjector), arch};

  std::array<char, 128> backend{};
  std::int32_t detected = 0;
  const std::string unreadable = with_stderr_captured([&] {
    detected = orvikasr_detect_backend_from_gguf(path.c_str(), backend.data(), static_cast<std::int32_t>(backend.size()));
  });
  // A positive result means that the engine has written a backend name into the buffer. Of the
  // others only -2 ends the check; the rest go on to the key prefixes below.
  if (detected > 0) return probe_engine_model(path, name, backend.data());
  // The header reads, but the engine's reader refuses the file (its tensor
  // table or data are cut short).
  if (detected == -2) {
    const std::string why = text::last_line(unreadable);
    return err(probe_message("damaged", {{"name", name},
                                         {"error", why.empty() ? locales::message("model_files.error.no_reason") : why}}));
  }
  // These models are recognised by the prefix of their metadata keys, whatever their architecture,
  // and only after the detection above has found no backend.
  if (has_key_prefix(*header, "voicedetect.")) {
    return probe_own_entry(
        path, name, kSpeakerEmbedding, "wespeaker", [](const char* p) -> void* { return wespeaker_init(p, 1); },
        [](void* c) { wespeaker_free(static_cast<wespeaker_context*>(c)); });
  }
  if (has_key_prefix(*header, "titanet.")) {
    return probe_own_entry(
        path, name, kSpeakerEmbedding, "titanet", [](const char* p) -> void* { return titanet_init(p, 1); },
        [](void* c) { titanet_free(static_cast<titanet_context*>(c)); });
  }
  if (has_key_prefix(*header, "firered_vad.")) {
    return probe_own_entry(
        path, name, kVoiceActivity, "firered_vad", [](const char* p) -> void* { return firered_vad_init(p); },
        [](void* c) { firered_vad_free(static_cast<firered_vad_context*>(c)); });
  }
  if (!arch.empty()) return err(probe_message("unknown_architecture", {{"name", name}, {"architecture", arch}}));
  return err(probe_message("no_architecture", {{"name", name}}));
}

// Answers none for input that is not a JSON object with a text path. The name is optional: if it
// is missing or not a text it stays empty, and probe_model_file_here then uses the file's own
// name.
std::optional<ProbeRequest> probe_request_of(std::string_view input) {
  auto v = json::parse(input);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("probe_model_path");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  ProbeRequest out{it->get<std::string>(), {}};
  if (auto n = v->find("probe_model_name"); n != v->end() && n->is_string()) out.name = n->get<std::string>();
  return out;
}

std::string probe_request_json(const fs::path& path, const std::string& shown_name) {
  json::Value v = json::Value::object();
  v["probe_model_path"] = text::from_utf8_lossy(path.native());
  v["probe_model_name"] = shown_name;
  return json::to_string(v);
}

std::string probe_event_json(const Result<ModelProbe>& probe) {
  json::Value v = json::Value::object();
  v["type"] = "probe";
  // "ok" tells the reader which of "probe" and "error" is present. probe_model_file looks for
  // these same names, so they must change together.
  v["ok"] = probe.ok();
  if (probe) {
    v["probe"] = json::to_value(*probe);
  } else {
    v["error"] = probe.error();
  }
  return json::to_string(v);
}

// Runs the check in a child, so an engine that crashes, hangs or uses up memory takes the child
// down and not the caller.
Result<ModelProbe> probe_model_file(const fs::path& path, const std::string& shown_name, const ProbeLaunch& launch) {
  const std::string name = shown_name.empty() ? probe_name(path) : shown_name;
  fs::path exe = launch.executable;
  if (exe.empty()) {
    std::error_code ec;
    // With no executable given, the running program starts itself again in its worker role.
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(probe_message("probe_failed", {{"name", name}, {"error", ec.message()}}));
  }
  process::Options options;
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  auto spawned = process::Child::spawn({exe.string(), "orvikasr-worker"}, options);
  if (!spawned) return err(probe_message("probe_failed", {{"name", name}, {"error", spawned.error()}}));
  process::Child child = std::move(*spawned);

  // A child that neither answers nor ends within the deadline is killed.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // Holds `child` by reference, so it must be stopped before `child` is moved from or destroyed.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value: true once `finished` is set, even if that happened
    // before the wait began, and false when the deadline passes. The kill also ends a read_line or
    // wait that is blocked on the child.
    if (!cv.wait_for(lock, launch.deadline, [&] { return finished; })) child.kill();
  });
  // Stopped and joined on every way out, an exception's too: a joinable
  // thread destroyed ends the process.
  struct WatchdogStop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& watchdog;
    // Declared after everything it refers to, and after `child`, so it is destroyed first, while
    // they all still exist.
    ~WatchdogStop() { stop(); }
    void stop() {
      // Makes a second call harmless, since the destructor runs after the explicit stops.
      if (!watchdog.joinable()) return;
      {
        // The lock is held only for the flag. The watchdog needs the same mutex to wake up, so
        // joining while holding it would never end.
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
      watchdog.join();
    }
  } stop_watchdog{mu, cv, finished, watchdog};

  // Empty means that the child gave no usable answer, which is different from an answer that holds
  // an error.
  std::optional<Result<ModelProbe>> answer;
  std::optional<decltype(child.wait())> status;
  try {
    if (Status w = child.write_stdin(probe_request_json(path, name)); w) {
      // Gives the child the end of its input, so it does not wait for more.
      child.close_stdin();
      while (auto line = child.read_line(kProbeLineBytes)) {
        if (!*line) {
          // An answer this long is no answer: the child goes with the rest.
          child.kill();
          answer = Result<ModelProbe>(err(probe_message("probe_failed", {{"name", name}, {"error", line->error()}})));
          break;
        }
        auto v = json::parse(text::trim(**line));
        // Lines that are not a probe event are passed over, so other output on the same stream
        // does no harm. Reading goes on after an answer, and a later one replaces it.
        if (!v || !v->is_object() || v->value("type", json::Value()) != "probe") continue;
        if (v->value("ok", json::Value()) == true) {
          auto probe = json::from_value<ModelProbe>(v->value("probe", json::Value()));
          // A success event whose probe cannot be decoded leaves the answer as it was; if there is
          // none, the exit status explains the failure below.
          if (probe) answer = std::move(*probe);
        } else if (auto e = v->find("error"); e != v->end() && e->is_string()) {
          answer = Result<ModelProbe>(err(e->get<std::string>()));
        }
      }
    }
    // The watchdog is still running here, so a child that closes its output but does not end is
    // also killed at the deadline.
    status = child.wait();
  } catch (const std::bad_alloc&) {
    // Memory that runs out while the answer is read fails the check; the
    // child goes (killed, reaped) with its unread output.
    stop_watchdog.stop();
    { process::Child gone = std::move(child); }
    return err(probe_message("probe_failed", {{"name", name}, {"error", "out of memory"}}));
  }
  stop_watchdog.stop();
  const std::string stderr_text = child.stderr_tail();
  if (!text::trim(stderr_text).empty()) kProbeLog.info("model check of {}: standard error:\n{}", name, stderr_text);
  // An answer counts whatever the exit status is, so a child that fails while shutting down does
  // not undo its result.
  if (answer) return std::move(*answer);
  // Without an answer, the reason is how the child ended, or why waiting for it failed, followed
  // by its last line on standard error if there is one.
  std::string why = *status ? (*status)->text() : status->error();
  if (const std::string line = text::last_line(stderr_text); !line.empty()) why += ": " + line;
  return err(probe_message("probe_failed", {{"name", name}, {"error", why}}));
}

}  // namespace brelvo::model_files
