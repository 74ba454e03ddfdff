// Video content described by the vision-language model of the embedding
// library: a session (options, the two model files, loading, frames, the
// native description call, progress), shot-level understanding (a fixed field
// schema and a JSON grammar; the reply read strictly and normalised to fixed
// vocabularies) and whole-file understanding (a schema of its own, no
// grammar, the reply taken out of code fences or surrounding prose and read
// leniently).
//
// Every failure is a catalogue message in the user's language. Loading and
// description block their thread; a session serves one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace brelvo {
struct AppContext;
}

namespace brelvo::shot_comprehend {

// The vision-language model and its projector, found by the model search.
inline constexpr std::string_view kVisionModelFile = "LFM2.5-VL-3B-Q4_K_M.gguf";
inline constexpr std::string_view kVisionMmprojFile = "mmproj-LFM2.5-VL-3B-Q8_0.gguf";

// The default field schema of a shot, its grammar and the file-level schema.
std::string_view shot_fields_yaml();
std::string_view shot_json_grammar();
std::string_view file_fields_yaml();

// Vocabularies.
std::span<const std::string_view> shot_scenes();
std::span<const std::string_view> shot_sizes();
std::span<const std::pair<std::string_view, std::string_view>> shot_size_aliases();
std::span<const std::string_view> file_content_types();
std::span<const std::string_view> file_categories();
std::span<const std::string_view> file_scenes();

struct ShotComprehendOptions {
  std::string fields_yaml = std::string(shot_fields_yaml());
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> mmproj_path;
  std::optional<std::string> json_grammar = std::string(shot_json_grammar());
  std::int32_t threads = 0;
  std::int32_t max_tokens = 512;
};

enum class ShotComprehendStage : std::uint8_t {
  ResolvingModels = 0,
  LoadingFrames = 1,
  LoadingModel = 2,
  UnderstandingVideo = 3,
  ValidatingResult = 4,
  NormalizingResult = 5,
  Completed = 6,
};

struct ShotComprehendProgress {
  std::string message;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  ShotComprehendStage stage = ShotComprehendStage::ResolvingModels;
  std::uint8_t percent = 0;
};
using ProgressCallback = std::function<void(const ShotComprehendProgress&)>;

struct VideoUnderstanding {
  std::string summary;
  std::string scene;
  std::string primary_action;
  std::string shot_size;
  std::string ocr_text;
  bool operator==(const VideoUnderstanding&) const = default;
};

struct ShotComprehendResult {
  std::string raw_reply;
  std::string normalized_json;
  VideoUnderstanding understanding;
  std::filesystem::path model_path;
  std::filesystem::path mmproj_path;
  std::size_t frame_count = 0;
};

struct FileVideoUnderstanding {
  std::string summary;
  std::string content_type;
  std::vector<std::string> categories;
  std::vector<std::string> scenes;
  bool operator==(const FileVideoUnderstanding&) const = default;
};

// One decoded frame as the library takes it; points into an image the
// caller keeps alive.
struct NativeFrame {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::int32_t channels = 3;
};

// What describes frames: the library's context, or a scripted stand-in in
// the tests of the callers.
class Describer {
 public:
  virtual ~Describer() = default;
  virtual Result<std::string> describe(std::span<const NativeFrame> frames, std::string_view fields_yaml,
                                       const std::optional<std::string>& json_grammar, std::int32_t max_tokens) = 0;
};

// The owned native context, released with orvikembed_lfm25vl_free.
class Lfm25vlContext final : public Describer {
 public:
  static Result<std::unique_ptr<Lfm25vlContext>> load(const std::filesystem::path& model,
                                                      const std::filesystem::path& mmproj, std::int32_t threads);
  ~Lfm25vlContext() override;
  Lfm25vlContext(const Lfm25vlContext&) = delete;
  Lfm25vlContext& operator=(const Lfm25vlContext&) = delete;
  Result<std::string> describe(std::span<const NativeFrame> frames, std::string_view fields_yaml,
                               const std::optional<std::string>& json_grammar, std::int32_t max_tokens) override;

 private:
  explicit Lfm25vlContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

using DescriberLoader = std::function<Result<std::unique_ptr<Describer>>(
    const std::filesystem::path& model, const std::filesystem::path& mmproj, std::int32_t threads)>;
// The loader of the library's context.
DescriberLoader native_loader();

class ShotComprehendSession {
 public:
  // `app` gives the model search its folders (may be null); an empty loader
  // is the native one.
  static Result<ShotComprehendSession> load_with_progress(const ShotComprehendOptions& options,
                                                          const ProgressCallback& progress,
                                                          const AppContext* app = nullptr,
                                                          const DescriberLoader& loader = {});
  // A reply that does not read fails with shot_comprehend.error.invalid_json
  // and sets *unreadable (when given) to true.
  Result<ShotComprehendResult> comprehend_frames_with_progress(std::span<const std::filesystem::path> frames,
                                                               const ProgressCallback& progress,
                                                               bool* unreadable = nullptr);
  Result<std::string> describe_file_frames_with_progress(std::span<const std::filesystem::path> frames,
                                                         const ProgressCallback& progress);
  const std::filesystem::path& model_path() const { return model_path_; }

 private:
  std::unique_ptr<Describer> context_;
  std::filesystem::path model_path_;
  std::filesystem::path mmproj_path_;
  std::string fields_yaml_;
  std::optional<std::string> json_grammar_;
  std::int32_t max_tokens_ = 512;
};

Status validate_session_options(const ShotComprehendOptions& options);
Status validate_frame_count(std::size_t count);

Result<std::filesystem::path> resolve_model_file(const AppContext* app,
                                                 const std::optional<std::filesystem::path>& explicit_path,
                                                 std::string_view file_name, std::vector<std::string> env_vars,
                                                 std::vector<std::filesystem::path> extra_folders,
                                                 std::string_view not_found_key);
Result<std::filesystem::path> resolve_mmproj_path(const AppContext* app,
                                                  const std::optional<std::filesystem::path>& explicit_path,
                                                  const std::filesystem::path& model);

// The translated message (with {current} and {total}) logged, then handed to
// the callback (which may be empty). Never fails.
void report_progress(const ProgressCallback& progress, ShotComprehendStage stage, std::uint8_t percent,
                     std::uint64_t current, std::uint64_t total, std::string_view message_key);

// Frame loading shared by both levels: each file decoded as RGB (PNG),
// progress 50 + floor(min(i, n) × 10 / n) after frame i of n.
Result<std::vector<NativeFrame>> native_frames(std::span<const std::filesystem::path> paths,
                                               const ProgressCallback& progress, std::vector<std::vector<std::uint8_t>>& keep);

// The strict reading of a shot reply; the error is the JSON reader's message.
Result<VideoUnderstanding> parse_understanding(std::string_view reply);
VideoUnderstanding normalize_understanding(VideoUnderstanding u);
Result<std::string> serialize_understanding(const VideoUnderstanding& u);

std::string normalize_label(std::string_view raw, std::span<const std::string_view> allowed,
                            std::span<const std::pair<std::string_view, std::string_view>> aliases = {});
// The first `max` distinct known labels of `items` in order.
std::vector<std::string> normalize_label_list(std::span<const std::string> items,
                                              std::span<const std::string_view> allowed, std::size_t max);

// The first k Unicode characters of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t k);

// Whole-file understanding of 1 to 10 key frames.
Result<FileVideoUnderstanding> comprehend_file_video_frames_with_progress(
    std::span<const std::filesystem::path> frames, const ProgressCallback& progress, const AppContext* app = nullptr,
    const DescriberLoader& loader = {});
// The JSON text taken out of a reply: code fence lines dropped, or the span
// from the first "{" to the last "}".
std::string extract_reply_json(std::string_view reply);
Result<FileVideoUnderstanding> parse_file_video_understanding(std::string_view reply);
FileVideoUnderstanding normalize_file_understanding(FileVideoUnderstanding u);

}  // namespace brelvo::shot_comprehend
