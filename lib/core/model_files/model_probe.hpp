// What a model file the user has is, found by opening it with the part that
// would run it: the speech engine's session (its family detection from the
// file's architecture) for recognisers and alignment models, the engine's
// speaker and voice-activity models, the embedding library for the text,
// image, face and vision-language models, and the analysis helper
// ("zeb-onnx --model M check") for the sound-event and emotion models.
//
// `probe_model_file` does it in a child: this executable started again as
// "orvikasr-worker" with a probe request, so that a file the engine cannot
// read never touches the application's memory, and the engine's own reason
// (what it prints on standard error) comes back in the error. The child runs
// `probe_model_file_here`. Every refusal is a catalogue text naming the file
// and why ("model_files.error.*").
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::model_files {

// The kinds of model the features run. Each required model file names the
// kind it must be (`RequiredModelStatus::kind`).
inline constexpr std::string_view kRecognizer = "recognizer";
inline constexpr std::string_view kAlignment = "alignment";
inline constexpr std::string_view kVoiceActivity = "voice_activity";
inline constexpr std::string_view kSpeakerEmbedding = "speaker_embedding";
inline constexpr std::string_view kTextEmbedding = "text_embedding";
inline constexpr std::string_view kReranker = "reranker";
inline constexpr std::string_view kClipText = "clip_text";
inline constexpr std::string_view kClipImage = "clip_image";
inline constexpr std::string_view kFaceDetector = "face_detector";
inline constexpr std::string_view kFaceRecognizer = "face_recognizer";
inline constexpr std::string_view kVisionLanguage = "vision_language";
inline constexpr std::string_view kVisionProjector = "vision_projector";
inline constexpr std::string_view kMultimodalEmbedding = "multimodal_embedding";
inline constexpr std::string_view kMultimodalProjector = "multimodal_projector";
inline constexpr std::string_view kSoundEvents = "sound_events";
inline constexpr std::string_view kEmotions = "emotions";

struct ModelProbe {
  std::string kind;    // one of the kinds above
  std::string family;  // the engine's backend name ("qwen3"), else the file's architecture ("bert")
};
BRELVO_JSON_RECORD(ModelProbe, json::field<&Self::kind>("kind"), json::field<&Self::family>("family"));

// The catalogue name of a kind in the current locale ("speech recognition").
std::string kind_text(std::string_view kind);

// Opens the file in this process (the worker child's half); messages name
// it `shown_name` (the name the user knows it by; empty: its own). Points
// descriptor 2 at a private file while the engine opens it, to read the
// engine's reason: only for a process of its own.
Result<ModelProbe> probe_model_file_here(const std::filesystem::path& path, const std::string& shown_name = {});

// What the parent starts and how long it waits.
struct ProbeLaunch {
  std::filesystem::path executable;  // empty: this process's own executable
  std::chrono::seconds deadline{600};
};

// Opens the file in a child; see above.
Result<ModelProbe> probe_model_file(const std::filesystem::path& path, const std::string& shown_name = {},
                                    const ProbeLaunch& launch = {});

// The worker's probe request ({"probe_model_path": PATH, "probe_model_name":
// NAME}), when `input` is one.
struct ProbeRequest {
  std::string path;
  std::string name;
};
std::optional<ProbeRequest> probe_request_of(std::string_view input);
std::string probe_request_json(const std::filesystem::path& path, const std::string& shown_name);
// The probe's event line: {"type":"probe","ok":true,"probe":{...}} or
// {"type":"probe","ok":false,"error":TEXT}.
std::string probe_event_json(const Result<ModelProbe>& probe);

}  // namespace brelvo::model_files
