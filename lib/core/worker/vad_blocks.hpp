// Speech spans and recognition blocks: spans from the request or from the
// FireRed detector (engine/include/firered_vad.h: over samples in memory,
// or over a file's samples read a block at a time), merged into blocks of at
// most a given length, each cut into its own WAV file; the clean-up of a
// block's recognised text; the re-recognition of a block that came back
// empty in pieces cut between its spans; and the single-span recognition of
// the Japanese parakeet model.
//
// The detector's model file is taken from ZEBONE_FIRERED_VAD_MODEL_PATH,
// ZEBONE_VAD_MODEL_PATH or VAD_MODEL_PATH, else "firered-vad.gguf" is looked
// up by the model search every model kind shares (`find_model_file` of
// model_resolution.hpp). The parent resolves it with the application's
// folders and hands the path to the worker in ZEBONE_FIRERED_VAD_MODEL_PATH.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/session.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

using BlockFiles = std::vector<std::pair<std::filesystem::path, double>>;

inline constexpr int64_t kMaxVadSamples = 2147483647;

inline constexpr std::string_view kFireRedVadModelFile = "firered-vad.gguf";
inline constexpr std::string_view kFireRedVadModelEnv = "ZEBONE_FIRERED_VAD_MODEL_PATH";
// The fewest samples of 16 kHz audio that give the detector one frame;
// the detector refuses a shorter input.
inline constexpr std::size_t kFireRedVadFirstFrameSamples = 241;

// Not found: the search's text naming the file and the folders searched.
Result<std::filesystem::path> find_firered_vad_model_file(const AppContext* app = nullptr);

Result<std::vector<transcript::VadSegment>> run_firered_vad(std::span<const float> samples,
                                                            const AppContext* app = nullptr);
Result<std::vector<transcript::VadSegment>> detect_firered_vad_segments(std::span<const float> samples,
                                                                        const AppContext* app = nullptr);

// Samples of 16 kHz audio read a block at a time, so a long recording is
// never held whole: three minutes of floats (11 MB) per block.
inline constexpr std::size_t kVadBlockSamples = 16000 * 180;
// Fills the span from the front with the next samples: their count, 0 at the end.
using SampleBlocks = std::function<Result<std::size_t>(std::span<float>)>;
// The spans run_firered_vad gives over the `total` samples `next` yields, read
// `block` at a time: the detector holds only the context its frames need.
Result<std::vector<transcript::VadSegment>> run_firered_vad_blocks(std::uint64_t total, const SampleBlocks& next,
                                                                   const AppContext* app = nullptr,
                                                                   std::size_t block = kVadBlockSamples);
// Runs a detection, and once more after a failure or an exception (the
// engine's fault is logged); a missing model is no engine fault and is
// returned at once.
Result<std::vector<transcript::VadSegment>> detect_with_one_retry(
    const AppContext* app, const std::function<Result<std::vector<transcript::VadSegment>>()>& run);
Result<std::vector<transcript::VadSegment>> resolve_vad_time_segments(
    const std::optional<std::vector<transcript::VadSegment>>& request_spans, const std::filesystem::path& audio);
Status ensure_vad_segments_present(const std::vector<transcript::VadSegment>& spans);
std::vector<transcript::VadSegment> merge_vad_segments_for_alignment(const std::vector<transcript::VadSegment>& spans,
                                                                     double max_block_seconds);
std::string format_vad_boundaries(const std::vector<transcript::VadSegment>& spans);
// Block files go to `out_dir` (the run's private folder).
Result<std::pair<BlockFiles, std::vector<transcript::VadSegment>>> split_audio_by_vad_for_alignment(
    const AppContext* app, const std::filesystem::path& audio,
    const std::optional<std::vector<transcript::VadSegment>>& request_spans, double max_block_seconds,
    const std::filesystem::path& out_dir);
void cleanup_temp_audio_segments(const BlockFiles& files, const std::filesystem::path& source_audio);

// The spans with start >= block start - 0.15 and end <= block end + 0.15.
std::vector<transcript::VadSegment> member_spans(const std::vector<transcript::VadSegment>& spans, double start,
                                                 double end);

std::string strip_moss_diarize_tags(std::string_view text);
std::string normalize_orvikasr_block_text(std::string_view text, std::string_view backend, std::string_view language,
                                          const std::vector<std::string>& hotwords);
void clear_illusion_native_segments(std::vector<transcript::Segment>& segments, std::string_view language,
                                    const std::vector<std::string>& hotwords);

struct FallbackOutcome {
  std::string text;
  size_t recognitions = 0;
};
Result<FallbackOutcome> transcribe_empty_vad_block_with_split_fallback(
    RecognitionSession& session, std::span<const float> block_samples, const std::vector<transcript::VadSegment>& spans,
    std::string_view language, std::string_view backend, double block_start, double block_end,
    const std::vector<std::string>& hotwords);

struct SingleSpanRecord {
  std::string text;
  std::vector<transcript::Segment> segments;
  double start = 0.0;
  double end = 0.0;
};
Result<std::vector<SingleSpanRecord>> collect_single_vad_transcripts(const AppContext* app, RecognitionSession& session,
                                                                     std::span<const float> samples,
                                                                     const std::vector<transcript::VadSegment>& spans,
                                                                     std::string_view language, bool native_timings);

}  // namespace brelvo::worker
