// The application's side of the analysis helper program "zeb-onnx": one
// long-lived helper child per analysis kind, one JSON request per line on its
// standard input, one JSON reply per line on its standard output, replies
// matched to requests by id.
//
// A request makes at most two attempts. The child is started on first use
// with "--model M --concurrency 2 <subcommand>", kept for later requests of
// the same model, and replaced when another model is asked for. A reader
// thread per child delivers replies; when the child's output ends, a line
// does not decode, or the child exits, the child is killed and reaped and
// every outstanding request of the kind fails at once (each then retries
// once, on one new child). A request without a reply within the time-out
// ends with the time-out text, and the child that stayed silent is killed
// and reaped too, so a hung helper never serves the next request. Every
// error is a catalogue text of the kind's area.
//
// Locks: the running lock (held across the spawn and the write of a whole
// request line) is always taken before the pending lock; waiting for a reply
// holds neither, so requests of several callers overlap on one child.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::audio_analysis {

// What differs between the two kinds.
struct SidecarKind {
  std::string subcommand;           // "serve", "serve-emotion"
  std::string area;                 // message-key area: "soundevents", "emotion"
  std::string model_change_detail;  // "model path changed"
  std::string log_name;             // "zeb-onnx", "zeb-onnx emotion"
};

// One decoded reply line: `id` as it came, the helper's error text, and the
// kind's result record (absent when `has_result` is false).
struct SidecarReply {
  json::Value id;
  std::optional<std::string> error;
  bool has_result = false;
  std::any result;
};
// Decodes one standard-output line as the kind's reply; an error text when
// the line is not such a reply.
using ReplyDecoder = std::function<Result<SidecarReply>(std::string_view line)>;

inline constexpr std::chrono::seconds kSidecarTimeout{1800};

struct SidecarSettings {
  // The helper program; the default is "zeb-onnx" beside the executable.
  std::function<Result<std::filesystem::path>()> locate_program;
  std::chrono::milliseconds timeout = kSidecarTimeout;
};

// The catalogue text of `<area>.error.<name>` with `{{error}}` = detail.
std::string sidecar_error(std::string_view area, std::string_view name, std::string_view detail);

// "zeb-onnx" in the folder of the running executable.
Result<std::filesystem::path> locate_helper_beside_executable();

class SidecarClient {
 public:
  SidecarClient(SidecarKind kind, ReplyDecoder decode, SidecarSettings settings = {});
  ~SidecarClient();
  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;

  // Runs one request: `line_for(id)` writes the request record (compact
  // JSON, first key "id") for the attempt's id; `inference_failed(text)`
  // makes the final text of a reply carrying the helper's error. The result
  // is the reply's `result` record. Blocks.
  Result<std::any> request(const std::function<Result<std::string>(const std::string& id)>& line_for,
                           const std::filesystem::path& model,
                           const std::function<std::string(std::string_view helper_error)>& inference_failed);

  // The pid of the child serving `model`, started when none is.
  Result<std::uint32_t> ensure_started(const std::filesystem::path& model);
  // Drops a pending request; its waiter sees a closed slot.
  void remove_pending(const std::string& id);
  // The running child's pid, for tests.
  std::optional<std::uint32_t> running_pid() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace brelvo::audio_analysis
