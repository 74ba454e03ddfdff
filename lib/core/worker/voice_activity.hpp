// The application-side voice-activity helpers (shared with media indexing
// and the speaker steps): the WAV loader with its own error texts, speech
// ranges of a WAV file through the FireRed detector, an energy detector that
// needs no model, the detector model search, a WAV-only duration probe, and
// the "get-vads-progress" / "get-vads-log" reporters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker::get_vads {

// "WAV 打开失败: {}" when the file cannot be read as WAV, "WAV 通道数为零"
// for a header without channels.
Result<std::vector<float>> load_audio_as_mono_16k_f32(const std::filesystem::path& path);
// The model is looked up with the application's model folders when `app` is
// given; a missing model fails before the audio is read. The file is read a
// block at a time (kVadBlockSamples), never whole, with the spans of the one
// pass over all its samples.
Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(const std::filesystem::path& path,
                                                                        const AppContext* app = nullptr);
// Mean absolute amplitude per 20 ms frame against an adaptive threshold;
// runs of at least 10 voiced frames, closed by 10 silent ones.
std::vector<std::pair<double, double>> detect_energy_segments(std::span<const float> samples);
// The detector model (environment overrides, then the shared model search),
// or the search's text naming "firered-vad.gguf" and the folders searched.
Result<std::filesystem::path> find_firered_vad_model(const AppContext* app = nullptr);
// WAV files only: "VAD 目前仅支持 WAV 格式，当前文件扩展名：{}".
Result<double> get_audio_duration(const std::filesystem::path& path);
void emit_progress(const AppContext* app, uint32_t percent);
void emit_log(const AppContext* app, std::string_view level, std::string_view message);

}  // namespace brelvo::worker::get_vads
