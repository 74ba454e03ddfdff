// The client of the maker's online transcription service: the audio of a
// media file (or of a time range of it) as a small MP3 made by ffmpeg, a task
// registered with the service, an upload slot, the upload to the storage the
// slot names, and the transcription request whose answer is returned.
//
// The account token goes only to the service base (same scheme, host and
// port), and only over https or to a loopback host; the storage upload
// carries no token and is refused unless it goes over https or to a loopback
// host. No redirect is followed. The temporary MP3 lives in a private (0700)
// folder named after the process, removed on every way out of the call and,
// after a kill, by the next start's sweep of dead runs' folders. A failure's text
// never carries a credential of the exchange (the token, the storage
// slot's token, its signed address) and is cut to a few KB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/remote_transcribe/options.hpp"
#include "core/workspace/workspace_file.hpp"
#include "servers/http_client.hpp"

namespace brelvo::remote_transcription {

// The text of `remote_transcription.failed` with `detail` as its error.
std::string failure(std::string_view detail);

// The temporary MP3: "brelvo-remote-<uuid>.mp3" inside a private folder of
// its own ("brelvo_remote_audio_<pid>_XXXXXX" in the temporary root, which
// the next start sweeps once this process is gone); dropping it removes
// both.
class TemporaryAudio {
 public:
  static Result<TemporaryAudio> create();
  const std::filesystem::path& path() const { return path_; }

 private:
  TemporaryAudio(files::TempDir dir, std::filesystem::path path) : dir_(std::move(dir)), path_(std::move(path)) {}
  files::TempDir dir_;
  std::filesystem::path path_;
};

// The payload of one service reply ({"success":true,"result":...}) or a
// failure text naming `error`, `message` or the status code.
Result<json::Value> read_api_response(const servers::HttpResponse& response);

// The text parts of the transcription request, in order.
std::vector<std::pair<std::string, std::string>> transcription_form(const remote_transcribe::RemoteTranscriptionOptions& options,
                                                                    std::string_view task_id,
                                                                    std::string_view upload_key, double duration,
                                                                    const std::vector<std::string>& hot_words);

// Seconds in the shortest decimal that reads back the same, never with an
// exponent (12.5, 3, 0.25).
std::string seconds_text(double seconds);

// The ffmpeg arguments after the program name; ffmpeg reads the checked
// file's canonical path.
std::vector<std::string> ffmpeg_arguments(const brelvo::workspace::WorkspaceFile& media,
                                          const remote_transcribe::RemoteTranscriptionOptions& options,
                                          const std::filesystem::path& output);

struct TranscribeRequest {
  std::filesystem::path ffmpeg_path;
  std::string base_url;  // the service base, without trailing "/"
  std::string token;
  std::vector<std::string> hot_words;
  double duration = 0.0;
  remote_transcribe::RemoteTranscriptionOptions options;
  std::function<void(std::uint32_t)> progress;  // 1, 5, 15, 80
  // Set by the task when it is paused or aborted: ffmpeg is killed, a
  // request under way stops, and the call fails with `cancelled_text()`.
  const std::atomic<bool>* cancel = nullptr;
  // Per request: task start, upload slot, upload, transcription.
  struct Timeouts {
    std::chrono::milliseconds start{30000};
    std::chrono::milliseconds slot{30000};
    std::chrono::milliseconds upload{300000};
    std::chrono::milliseconds transcribe{2700000};
  } timeouts;
};

// The failure text of a call stopped through its cancel flag.
std::string cancelled_text();

// The transcription payload of `media`, or one failure text.
Result<json::Value> transcribe(const brelvo::workspace::WorkspaceFile& media, const TranscribeRequest& request);

}  // namespace brelvo::remote_transcription
