// Recognition on one shared engine session per (model path, backend, GPU
// flag), kept in a process-wide cache, so that the worker's recognition
// lanes load the model once. The engine does not serialise calls on a
// session; `SharedOrvikAsrSession` holds its own lock around every engine
// call together with the reading and freeing of its result.
//
// `RecognitionSession` is the narrow interface the pipeline recognises
// through; `SessionProvider` hands sessions out. The engine-backed provider
// is `engine_sessions()`; tests give scripted ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

struct orvikasr_session;

namespace brelvo::worker {

class RecognitionSession {
 public:
  virtual ~RecognitionSession() = default;
  // The backend the engine opened (the requested name when it reports none).
  virtual const std::string& backend() const = 0;
  // The trimmed, non-empty segment texts joined with "\n"; "" for no samples.
  virtual Result<std::string> transcribe_text(std::span<const float> samples, std::string_view language) = 0;
  // Segments with the engine's own word times, in seconds.
  virtual Result<std::vector<transcript::Segment>> transcribe_segments(std::span<const float> samples,
                                                                       std::string_view language) = 0;
  virtual Status set_hotwords(const std::vector<std::string>& hotwords) = 0;
};

struct SessionProvider {
  std::function<Result<std::shared_ptr<RecognitionSession>>(const std::filesystem::path& model,
                                                            const std::string& backend, bool use_gpu)>
      get;
  std::function<void(const std::filesystem::path& model, const std::string& backend, bool use_gpu)> clear;
};

// The process-wide engine session cache.
SessionProvider engine_sessions();

class SharedOrvikAsrSession final : public RecognitionSession {
 public:
  SharedOrvikAsrSession(orvikasr_session* handle, std::string backend)
      : handle_(handle), backend_(std::move(backend)) {}
  ~SharedOrvikAsrSession() override;
  SharedOrvikAsrSession(const SharedOrvikAsrSession&) = delete;
  SharedOrvikAsrSession& operator=(const SharedOrvikAsrSession&) = delete;

  const std::string& backend() const override { return backend_; }
  Result<std::string> transcribe_text(std::span<const float> samples, std::string_view language) override;
  Result<std::vector<transcript::Segment>> transcribe_segments(std::span<const float> samples,
                                                               std::string_view language) override;
  Status set_hotwords(const std::vector<std::string>& hotwords) override;

 private:
  orvikasr_session* handle_;
  std::string backend_;
  std::mutex mutex_;
};

Result<std::shared_ptr<SharedOrvikAsrSession>> get_or_create_shared_orvikasr_session(const std::filesystem::path& model,
                                                                                     const std::string& backend,
                                                                                     bool use_gpu);
void clear_shared_orvikasr_session(const std::filesystem::path& model, const std::string& backend, bool use_gpu);
// How many sessions the cache holds (tests).
size_t shared_orvikasr_session_count();

// Null gives ""; invalid UTF-8 becomes U+FFFD.
std::string string_from_engine_text(const char* text);

// Trimmed entries, without empty ones, ones holding a comma or a NUL, and
// repeats; input order kept.
std::vector<std::string> normalize_orvikasr_hotwords(const std::optional<std::vector<std::string>>& hotwords);
// Joins with "," and hands them to the session with the boost 2.0.
Status configure_orvikasr_hotwords(RecognitionSession& session, const std::vector<std::string>& hotwords);

int get_orvikasr_parallel_capacity(std::string_view backend);
int calculate_orvikasr_parallel_count(size_t blocks, std::string_view backend, double total_duration);
int calculate_wav2vec2_parallel_count(size_t blocks, double total_duration);

// A RIFF WAVE file as 16 kHz mono float samples (channels averaged, other
// rates resampled linearly).
Result<std::vector<float>> load_audio_as_mono_16k_f32(const std::filesystem::path& path);
// The media inspector's duration in seconds, or
// `transcript.error.audio_duration_unavailable`.
Result<double> get_audio_duration(const std::filesystem::path& path);

}  // namespace brelvo::worker
