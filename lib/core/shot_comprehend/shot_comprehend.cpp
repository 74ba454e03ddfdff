/*
 * Turns video frames into a checked description by way of a native vision-language model. A
 * session is loaded once: options are checked, two model files are located, and the loader opens
 * the context. Frames are then decoded to RGB, described in one native call, and the reply is
 * parsed and normalised against fixed label lists. A single shot is held to a grammar and read
 * strictly, while a whole file runs without a grammar and is read leniently. Progress runs on one
 * scale across both halves: loading covers 0 to 50, decoding 50 to 60, and the model call and
 * checks the rest.
 */
#include "core/shot_comprehend/shot_comprehend.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/image/rgb_image.hpp"
#include "core/shot_comprehend/text_fields.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"
#include "orvikembed.h"

namespace brelvo::shot_comprehend {

namespace fs = std::filesystem;

// The JSON forms: a shot's five fields strictly, a file's four leniently.
BRELVO_JSON_RECORD_STRICT(VideoUnderstanding, json::field<&Self::summary>("summary"),
                          json::field<&Self::scene>("scene"), json::field<&Self::primary_action>("primary_action"),
                          json::field<&Self::shot_size>("shot_size"), json::field<&Self::ocr_text>("ocr_text"));
// No grammar shapes the reply for a file, so a field the model leaves out takes its default
// instead of failing the whole read.
BRELVO_JSON_RECORD(FileVideoUnderstanding, json::field<&Self::summary>("summary").or_default(),
                   json::field<&Self::content_type>("content_type").or_default(),
                   json::field<&Self::categories>("categories").or_default(),
                   json::field<&Self::scenes>("scenes").or_default());

namespace {

inline constexpr log::Target kLog{"shot_comprehend"};
inline constexpr std::string_view kLabel = "[LFM2.5-VL]";
// Upper bound for one shot request; the file-level entry point has its own, lower limit of ten.
inline constexpr std::size_t kMaxShotFrames = 64;

// These labels are repeated in the scene-primary rule of the grammar below. A label added only
// here could never be generated under that grammar, and one added only there would be normalised
// to "unknown".
constexpr std::array<std::string_view, 23> kShotScenes{
    "office", "meeting_room", "living_room", "bedroom", "kitchen", "restaurant", "cafe", "street",
    "road", "beach", "forest", "mountain", "studio", "stage", "classroom", "shop",
    "factory", "vehicle", "airport", "station", "hospital", "sports_field", "unknown"};
// Kept equal to the shot-size rule of the grammar, and named one by one in the prompt text, so a
// new size has to go into all three.
constexpr std::array<std::string_view, 8> kShotSizes{"extreme_wide", "wide", "full", "medium",
                                                     "medium_close_up", "close_up", "extreme_close_up", "unknown"};
// Keys are compared with the lowered text and again with its slug, so they must be lower case.
// "medium_shot" also catches "Medium Shot", and "closeup" covers the spelling that has no gap to
// turn into an underscore.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kShotSizeAliases{
    {{"medium_shot", "medium"}, {"mediumshot", "medium"}, {"中景", "medium"}, {"closeup", "close_up"}}};
// "other" is an ordinary label the model may choose. A value that is off this list becomes
// "unknown", which is not a member.
constexpr std::array<std::string_view, 18> kContentTypes{
    "talking_head", "interview", "conversation", "podcast", "speech", "presentation",
    "tutorial", "screen_recording", "vlog", "documentary", "news", "movie_tv",
    "animation", "gaming", "music", "commercial", "surveillance", "other"};
constexpr std::array<std::string_view, 26> kCategories{
    "business", "technology", "education", "finance", "sports", "travel", "food", "fashion", "beauty",
    "lifestyle", "entertainment", "music", "gaming", "automotive", "nature", "city", "architecture", "animal",
    "health", "fitness", "culture", "art", "science", "history", "product", "event"};
// Wider than the examples given in the file prompt: the model may answer with a scene the prompt
// does not mention, such as "harbor" or "bridge", and only the ones listed here, like "bridge",
// survive.
constexpr std::array<std::string_view, 50> kFileScenes{
    "office", "meeting_room", "classroom", "studio", "home", "living_room", "bedroom", "kitchen",
    "bathroom", "restaurant", "cafe", "bar", "shop", "supermarket", "mall", "hotel",
    "gym", "hospital", "laboratory", "factory", "warehouse", "workshop", "stage", "auditorium",
    "exhibition", "airport", "station", "vehicle_interior", "street", "city", "building_exterior", "residential_area",
    "parking_lot", "park", "plaza", "sports_field", "stadium", "playground", "road", "bridge",
    "countryside", "farm", "forest", "mountain", "grassland", "desert", "beach", "ocean",
    "lake", "river"};

// The limits of 50, 12 and 50 characters stated to the model are enforced again by the grammar's
// string rules, and for the summary and action by the cuts in normalize_understanding. Change them
// together.
constexpr std::string_view kShotFields =
    "summary: '用一句不超过 50 个中文字概括主要主体、行为和物理场景；只描述可直接确认的视觉事实，不猜测身份、关系、原因或未显示的上下文。"
    "不要描述字幕或说话转录；与内容相关的屏幕叠加文字、角标或水印可在必要时概括。'\n"
    "scene: '主要物理场景，使用预定义英文枚举；无法可靠判断时使用 unknown。'\n"
    "primary_action: '画面主要可见动作，使用不超过 12 个中文字的短语；无法可靠判断时输出 unknown。'\n"
    "shot_size: '景别，只能选择以下英文枚举：extreme_wide（人物很小、环境占绝大多数）、wide（人物和宽广环境）、full（人物全身）、"
    "medium（人物腰部或膝部以上）、medium_close_up（人物胸部或肩部以上）、close_up（头肩或脸部占画面主要部分）、"
    "extreme_close_up（仅脸部局部、眼睛或嘴等细节）。不要默认输出 medium；画面以头肩或脸部为主时必须输出 close_up。无法判断时输出 unknown。'\n"
    "ocr_text: '画面中可直接读到的文字，最多 50 个中文字；不要把人物说话内容当作 OCR，没有可读文字时输出空字符串。'\n";

// Fixes the key order and makes all five fields mandatory, which is what the strict record reader
// relies on. The string rules count an escape such as \n as one character. Whitespace is capped at
// 16 per gap so the model cannot spend its token budget on blanks.
constexpr std::string_view kShotGrammar =
    "root ::= object\n"
    "object ::= \"{\" ws \"\\\"summary\\\"\" ws \":\" ws summary-string \",\" ws \"\\\"scene\\\"\" ws \":\" ws "
    "scene-primary \",\" ws \"\\\"primary_action\\\"\" ws \":\" ws action-string \",\" ws \"\\\"shot_size\\\"\" ws "
    "\":\" ws shot-size \",\" ws \"\\\"ocr_text\\\"\" ws \":\" ws ocr-string \"}\" ws\n"
    "scene-primary ::= (\"\\\"office\\\"\" | \"\\\"meeting_room\\\"\" | \"\\\"living_room\\\"\" | \"\\\"bedroom\\\"\" | "
    "\"\\\"kitchen\\\"\" | \"\\\"restaurant\\\"\" | \"\\\"cafe\\\"\" | \"\\\"street\\\"\" | \"\\\"road\\\"\" | "
    "\"\\\"beach\\\"\" | \"\\\"forest\\\"\" | \"\\\"mountain\\\"\" | \"\\\"studio\\\"\" | \"\\\"stage\\\"\" | "
    "\"\\\"classroom\\\"\" | \"\\\"shop\\\"\" | \"\\\"factory\\\"\" | \"\\\"vehicle\\\"\" | \"\\\"airport\\\"\" | "
    "\"\\\"station\\\"\" | \"\\\"hospital\\\"\" | \"\\\"sports_field\\\"\" | \"\\\"unknown\\\"\") ws\n"
    "shot-size ::= (\"\\\"extreme_wide\\\"\" | \"\\\"wide\\\"\" | \"\\\"full\\\"\" | \"\\\"medium\\\"\" | "
    "\"\\\"medium_close_up\\\"\" | \"\\\"close_up\\\"\" | \"\\\"extreme_close_up\\\"\" | \"\\\"unknown\\\"\") ws\n"
    "summary-string ::= \"\\\"\" string-char{0,50} \"\\\"\" ws\n"
    "action-string ::= \"\\\"\" string-char{0,12} \"\\\"\" ws\n"
    "ocr-string ::= \"\\\"\" string-char{0,50} \"\\\"\" ws\n"
    "string-char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" hex hex hex hex)\n"
    "hex ::= [0-9a-fA-F]\n"
    "ws ::= [ \\t\\n\\r]{0,16}\n";

// The limits of 100 characters, 3 categories and 5 scenes are only requests here, as this prompt
// runs without a grammar; normalize_file_understanding applies them to the reply.
constexpr std::string_view kFileFields =
    "summary: '用一句不超过 100 个中文字概括整个视频中可见的主要内容；只描述视觉事实。'\n"
    "content_type: '内容形式，只能使用 talking_head、interview、conversation、podcast、speech、presentation、tutorial、"
    "screen_recording、vlog、documentary、news、movie_tv、animation、gaming、music、commercial、surveillance 或 other。'\n"
    "categories: '题材数组，最多 3 个。每项只能使用 business、technology、education、finance、sports、travel、food、"
    "fashion、beauty、lifestyle、entertainment、music、gaming、automotive、nature、city、architecture、animal、health、"
    "fitness、culture、art、science、history、product 或 event。'\n"
    "scenes: '物理场景数组，最多 5 个。每项使用已见的英文场景代码，例如 office、meeting_room、classroom、studio、home、"
    "street、city、park、restaurant、shop、sports_field、stage、vehicle_interior、airport、station、beach、forest、"
    "mountain 或 unknown。'\n";

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// A path or text as a C string: invalid UTF-8 replaced, a NUL refused.
Result<std::string> c_text(std::string_view raw, std::string_view field) {
  // A C string ends at its first NUL, so text with one inside would reach the native library
  // silently shortened.
  if (raw.find('\0') != std::string_view::npos) {
    return err(locales::message_with_args("shot_comprehend.error.interior_nul", {{"field", std::string(field)}}));
  }
  return text::from_utf8_lossy(raw);
}

std::string frame_error(const fs::path& path, std::string_view why) {
  return locales::message_with_args("shot_comprehend.error.load_frame",
                                    {{"path", path_text(path)}, {"error", std::string(why)}});
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view shot_fields_yaml() { return kShotFields; }
std::string_view shot_json_grammar() { return kShotGrammar; }
std::string_view file_fields_yaml() { return kFileFields; }
std::span<const std::string_view> shot_scenes() { return kShotScenes; }
std::span<const std::string_view> shot_sizes() { return kShotSizes; }
std::span<const std::pair<std::string_view, std::string_view>> shot_size_aliases() { return kShotSizeAliases; }
std::span<const std::string_view> file_content_types() { return kContentTypes; }
std::span<const std::string_view> file_categories() { return kCategories; }
std::span<const std::string_view> file_scenes() { return kFileScenes; }

// ---- the native context ----

Result<std::unique_ptr<Lfm25vlContext>> Lfm25vlContext::load(const fs::path& model, const fs::path& mmproj,
                                                             std::int32_t threads) {
  BRELVO_TRY(std::string m, c_text(model.native(), "path"));
  BRELVO_TRY(std::string p, c_text(mmproj.native(), "path"));
  orvikembed_lfm25vl* ctx = orvikembed_lfm25vl_init(m.c_str(), p.c_str(), threads);
  // With no context to ask, the reason comes from the library-wide error. It goes to the log only;
  // the returned error names the path.
  if (ctx == nullptr) {
    const char* why = orvikembed_last_error();
    kLog.warn("The vision-language model did not load: path={}, reason={}", m, why != nullptr ? why : "");
    return err(locales::message_with_args("shot_comprehend.error.load_model", {{"path", m}}));
  }
  return std::unique_ptr<Lfm25vlContext>(new Lfm25vlContext(ctx));
}

Lfm25vlContext::~Lfm25vlContext() { orvikembed_lfm25vl_free(static_cast<orvikembed_lfm25vl*>(ctx_)); }

Result<std::string> Lfm25vlContext::describe(std::span<const NativeFrame> frames, std::string_view fields_yaml,
                                             const std::optional<std::string>& json_grammar,
                                             std::int32_t max_tokens) {
  BRELVO_TRY(std::string schema, c_text(fields_yaml, "fields_yaml"));
  std::optional<std::string> grammar;
  // A blank grammar counts as none, so the native call receives a null pointer rather than an
  // empty grammar.
  if (json_grammar && !text::trim(*json_grammar).empty()) {
    BRELVO_TRY(std::string g, c_text(*json_grammar, "json_grammar"));
    grammar = std::move(g);
  }
  std::vector<orvikembed_frame> native;
  // Only pixel pointers are copied, so the buffers behind the frames must stay alive until the
  // native call returns.
  for (const NativeFrame& f : frames) native.push_back({f.pixels, f.width, f.height, f.stride, f.channels});
  auto* ctx = static_cast<orvikembed_lfm25vl*>(ctx_);
  const char* reply = orvikembed_lfm25vl_describe_frames(ctx, native.data(), static_cast<std::int32_t>(native.size()),
                                                         schema.c_str(), grammar ? grammar->c_str() : nullptr,
                                                         max_tokens);
  if (reply == nullptr) {
    const char* why = orvikembed_lfm25vl_last_error(ctx);
    const std::string message =
        why != nullptr ? text::from_utf8_lossy(why) : locales::message("shot_comprehend.error.unknown_native");
    return err(locales::message_with_args("shot_comprehend.error.inference", {{"error", message}}));
  }
  const std::string_view out(reply);
  // Unlike the inputs and the error text, a reply with broken UTF-8 is refused rather than
  // repaired, so the parsers after it work on text the model really produced.
  if (!text::is_valid_utf8(out)) {
    return err(locales::message_with_args("shot_comprehend.error.invalid_utf8",
                                          {{"error", "the reply is not valid UTF-8"}}));
  }
  return std::string(out);
}

DescriberLoader native_loader() {
  // Wraps the native context as a Describer, the interface the session works with, so a caller can
  // pass another loader without touching the session code.
  return [](const fs::path& model, const fs::path& mmproj, std::int32_t threads) -> Result<std::unique_ptr<Describer>> {
    BRELVO_TRY(std::unique_ptr<Lfm25vlContext> ctx, Lfm25vlContext::load(model, mmproj, threads));
    return std::unique_ptr<Describer>(std::move(ctx));
  };
}

// ---- checks, files, progress ----

Status validate_session_options(const ShotComprehendOptions& o) {
  // Zero threads is accepted and handed to the loader unchanged, whereas zero tokens is refused
  // because it would leave no room for a reply.
  if (text::trim(o.fields_yaml).empty() || o.threads < 0 || o.max_tokens <= 0) {
    return err(locales::message("shot_comprehend.error.invalid_options"));
  }
  return ok_status();
}

Status validate_frame_count(std::size_t count) {
  if (count == 0) return err(locales::message("shot_comprehend.error.frames_empty"));
  if (count > kMaxShotFrames) return err(locales::message("shot_comprehend.error.too_many_frames"));
  return ok_status();
}

Result<fs::path> resolve_model_file(const AppContext* app, const std::optional<fs::path>& explicit_path,
                                    std::string_view file_name, std::vector<std::string> env_vars,
                                    std::vector<fs::path> extra_folders, std::string_view not_found_key) {
  // An explicit path is final: if it is not a regular file the call fails with the given key and
  // never falls back to the search. The error_code overload keeps a file system error from
  // throwing, so it ends as "not found" too.
  if (explicit_path) {
    std::error_code ec;
    if (!fs::is_regular_file(*explicit_path, ec)) {
      return err(locales::message_with_args(not_found_key, {{"path", path_text(*explicit_path)}}));
    }
    return *explicit_path;
  }
  worker::ModelPathRequest request = worker::model_file_request(app, file_name, kLabel, std::move(env_vars));
  // The extra folders go in front of the roots already in the request, keeping their own order, so
  // they rank first among the extra roots.
  request.extra_roots.insert(request.extra_roots.begin(), extra_folders.begin(), extra_folders.end());
  auto found = worker::find_model_path(request);
  if (!found) return err(locales::message_with_args(not_found_key, {{"path", std::string(file_name)}}));
  return *found;
}

Result<fs::path> resolve_mmproj_path(const AppContext* app, const std::optional<fs::path>& explicit_path,
                                     const fs::path& model) {
  // The model's own folder is passed as an extra root, so a projector file stored beside the model
  // is found even when the model came from an explicit path.
  return resolve_model_file(app, explicit_path, kVisionMmprojFile, {"BRELVO_LFM25VL_MMPROJ", "LFM25VL_MMPROJ"},
                            {model.parent_path()}, "shot_comprehend.error.mmproj_not_found");
}

void report_progress(const ProgressCallback& progress, ShotComprehendStage stage, std::uint8_t percent,
                     std::uint64_t current, std::uint64_t total, std::string_view message_key) {
  const std::string message = locales::message_with_args(
      message_key, {{"current", std::to_string(current)}, {"total", std::to_string(total)}});
  // The log line is written for every step, with or without a callback. Percentages are chosen by
  // the callers; nothing here checks that they rise.
  kLog.info("Video understanding progress: stage={}, current={}, total={}, message={}", static_cast<int>(stage),
            current, total, message);
  if (progress) progress({message, current, total, stage, percent});
}

// Decodes every path first and builds the frame views afterwards. The views point into `keep`,
// which the caller owns and must neither change nor destroy while the frames are in use. The first
// frame that cannot be read ends the call, so the result has one frame for each path, in the same
// order.
Result<std::vector<NativeFrame>> native_frames(std::span<const fs::path> paths, const ProgressCallback& progress,
                                               std::vector<std::vector<std::uint8_t>>& keep) {
  struct Decoded {
    std::uint32_t width, height;
  };
  std::vector<Decoded> sizes;
  keep.clear();
  const std::size_t n = paths.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const fs::path& p = paths[i - 1];
    // The extension is checked in lower case before the file is opened, so "A.PNG" passes and
    // "a.jpg" is refused without a decode.
    std::string ext = text::to_lower(path_text(p.extension()));
    if (ext != ".png") return err(frame_error(p, "unsupported image format (PNG is read)"));
    auto img = image::read_png_rgb(p);
    if (!img) return err(frame_error(p, img.error()));
    sizes.push_back({img->width, img->height});
    keep.push_back(std::move(img->rgb));
    // Maps the decoded share onto 50 to 60 in whole numbers: with four frames the reports are 52,
    // 55, 57 and 60.
    const auto pct = static_cast<std::uint8_t>(50 + std::min(i, n) * 10 / n);
    report_progress(progress, ShotComprehendStage::LoadingFrames, pct, i, n, "shot_comprehend.progress.loading_frames");
  }
  std::vector<NativeFrame> frames;
  constexpr std::uint64_t kMax = 0x7fffffff;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [w, h] = sizes[i];
    // The native frame takes signed 32-bit sizes, and the row stride is three bytes per pixel. The
    // product is taken in 64 bits so it cannot wrap before the comparison; the widest row that
    // passes is 715827882 pixels. The casts below depend on this check.
    if (w > kMax || h > kMax || std::uint64_t{w} * 3 > kMax) {
      return err(locales::message_with_args("shot_comprehend.error.invalid_dimensions",
                                            {{"width", std::to_string(w)}, {"height", std::to_string(h)}}));
    }
    frames.push_back({keep[i].data(), static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                      static_cast<std::int32_t>(w * 3), 3});
  }
  return frames;
}

// ---- the session ----

Result<ShotComprehendSession> ShotComprehendSession::load_with_progress(const ShotComprehendOptions& options,
                                                                        const ProgressCallback& progress,
                                                                        const AppContext* app,
                                                                        const DescriberLoader& loader) {
  // The steps run from cheap to costly: options, then both file lookups, then the model load. A
  // bad option or a missing file is thus reported before any model memory is taken.
  BRELVO_CHECK(validate_session_options(options));
  report_progress(progress, ShotComprehendStage::ResolvingModels, 0, 0, 2, "shot_comprehend.progress.resolving_models");
  BRELVO_TRY(fs::path model, resolve_model_file(app, options.model_path, kVisionModelFile,
                                                {"BRELVO_LFM25VL_MODEL", "LFM25VL_MODEL"}, {},
                                                "shot_comprehend.error.model_not_found"));
  BRELVO_TRY(fs::path mmproj, resolve_mmproj_path(app, options.mmproj_path, model));
  report_progress(progress, ShotComprehendStage::ResolvingModels, 10, 2, 2, "shot_comprehend.progress.resolved_models");
  report_progress(progress, ShotComprehendStage::LoadingModel, 35, 0, 1, "shot_comprehend.progress.loading_model");
  // An empty loader selects the native one.
  const DescriberLoader load = loader ? loader : native_loader();
  BRELVO_TRY(std::unique_ptr<Describer> ctx, load(model, mmproj, options.threads));
  report_progress(progress, ShotComprehendStage::LoadingModel, 50, 1, 1, "shot_comprehend.progress.model_loaded");
  ShotComprehendSession s;
  s.context_ = std::move(ctx);
  s.model_path_ = std::move(model);
  s.mmproj_path_ = std::move(mmproj);
  s.fields_yaml_ = options.fields_yaml;
  s.json_grammar_ = options.json_grammar;
  s.max_tokens_ = options.max_tokens;
  return s;
}

Result<ShotComprehendResult> ShotComprehendSession::comprehend_frames_with_progress(std::span<const fs::path> frames,
                                                                                    const ProgressCallback& progress,
                                                                                    bool* unreadable) {
  // The flag is cleared before anything can fail and set only when the reply does not parse. A
  // caller can therefore tell a bad model answer from a frame, inference or serialising error.
  if (unreadable != nullptr) *unreadable = false;
  BRELVO_CHECK(validate_frame_count(frames.size()));
  // Owns the pixels that `native` points at, so it must live past the describe call.
  std::vector<std::vector<std::uint8_t>> keep;
  BRELVO_TRY(std::vector<NativeFrame> native, native_frames(frames, progress, keep));
  const std::uint64_t n = frames.size();
  report_progress(progress, ShotComprehendStage::UnderstandingVideo, 60, 0, n,
                  "shot_comprehend.progress.understanding_video");
  BRELVO_TRY(std::string reply, context_->describe(native, fields_yaml_, json_grammar_, max_tokens_));
  report_progress(progress, ShotComprehendStage::UnderstandingVideo, 90, n, n,
                  "shot_comprehend.progress.video_understood");
  report_progress(progress, ShotComprehendStage::ValidatingResult, 94, 0, 1,
                  "shot_comprehend.progress.validating_result");
  auto parsed = parse_understanding(reply);
  if (!parsed) {
    if (unreadable != nullptr) *unreadable = true;
    return err(locales::message_with_args("shot_comprehend.error.invalid_json", {{"error", parsed.error()}}));
  }
  report_progress(progress, ShotComprehendStage::NormalizingResult, 97, 0, 1,
                  "shot_comprehend.progress.normalizing_result");
  // The stored JSON is written from the normalised values, so it agrees with the struct in the
  // result, while the raw reply is returned beside them. Serialising has to come before the
  // return, which moves `u` away.
  VideoUnderstanding u = normalize_understanding(std::move(*parsed));
  auto written = serialize_understanding(u);
  if (!written) {
    return err(locales::message_with_args("shot_comprehend.error.serialize_result", {{"error", written.error()}}));
  }
  report_progress(progress, ShotComprehendStage::Completed, 100, 1, 1, "shot_comprehend.progress.completed");
  return ShotComprehendResult{std::move(reply), std::move(*written), std::move(u), model_path_, mmproj_path_,
                              frames.size()};
}

Result<std::string> ShotComprehendSession::describe_file_frames_with_progress(std::span<const fs::path> frames,
                                                                              const ProgressCallback& progress) {
  std::vector<std::vector<std::uint8_t>> keep;
  BRELVO_TRY(std::vector<NativeFrame> native, native_frames(frames, progress, keep));
  const std::uint64_t n = frames.size();
  report_progress(progress, ShotComprehendStage::UnderstandingVideo, 60, 0, n,
                  "shot_comprehend.progress.understanding_video");
  // The session's own grammar is ignored on this path, and the reply goes back as raw text.
  // Parsing is left to the caller and takes place after the 100 percent report.
  BRELVO_TRY(std::string reply, context_->describe(native, fields_yaml_, std::nullopt, max_tokens_));
  report_progress(progress, ShotComprehendStage::UnderstandingVideo, 95, n, n,
                  "shot_comprehend.progress.video_understood");
  report_progress(progress, ShotComprehendStage::Completed, 100, 1, 1, "shot_comprehend.progress.completed");
  return reply;
}

// ---- reading and normalising ----

Result<VideoUnderstanding> parse_understanding(std::string_view reply) {
  return json::read_record<VideoUnderstanding>(reply);
}

// Counts code points, not bytes, by reading each lead byte's length, so a cut never splits a valid
// character. With k = 2, "中文a" steps 3 and 3 bytes and keeps "中文". The final clamp covers a last
// character whose bytes are incomplete.
std::string cut_chars(std::string_view text, std::size_t k) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < k; ++count) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

// Maps free text to one allowed label. Aliases are tried on the trimmed, lowered text, then on its
// slug, and only then is the slug looked up in the list. "Medium Shot" misses the first pass,
// becomes "medium_shot", and the second pass gives "medium".
std::string normalize_label(std::string_view raw, std::span<const std::string_view> allowed,
                            std::span<const std::pair<std::string_view, std::string_view>> aliases) {
  const std::string lowered = text::to_lower(text::trim(raw));
  // This early pass is the only one that can match "中景": the slug keeps ASCII letters and digits
  // alone, so it would be empty.
  for (const auto& [key, value] : aliases) {
    if (lowered == key) return std::string(value);
  }
  std::string slug;
  bool gap = false;
  for (char c : lowered) {
    if (is_ascii_alnum(c)) {
      // The underscore is added only when another letter or digit follows, so a run of other
      // characters gives one underscore and none lead or trail: "Meeting - Room!" becomes
      // "meeting_room".
      if (gap && !slug.empty()) slug += '_';
      gap = false;
      slug += c;
    } else {
      gap = true;
    }
  }
  for (const auto& [key, value] : aliases) {
    if (slug == key) return std::string(value);
  }
  for (std::string_view a : allowed) {
    if (slug == a) return slug;
  }
  // Returned even when the list has no such entry; normalize_label_list uses it as the sign to
  // drop an item.
  return "unknown";
}

VideoUnderstanding normalize_understanding(VideoUnderstanding u) {
  VideoUnderstanding out;
  out.summary = cut_chars(text::trim(u.summary), 50);
  out.scene = normalize_label(u.scene, kShotScenes);
  out.primary_action = cut_chars(text::trim(u.primary_action), 12);
  // An empty action gets the same word the prompt asks for when nothing can be told, while the
  // summary may stay empty.
  if (out.primary_action.empty()) out.primary_action = "unknown";
  out.shot_size = normalize_label(u.shot_size, kShotSizes, kShotSizeAliases);
  out.ocr_text = clean_model_text_field(u.ocr_text);
  return out;
}

Result<std::string> serialize_understanding(const VideoUnderstanding& u) { return json::write_record(u); }

std::vector<std::string> normalize_label_list(std::span<const std::string> items,
                                              std::span<const std::string_view> allowed, std::size_t max) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    // The limit counts kept labels, so unknown and repeated items use up no place. With a limit of
    // 3, "Sports", "sports", "xyz", "Music" gives sports and music, in the order of first
    // appearance.
    if (out.size() >= max) break;
    std::string label = normalize_label(item, allowed);
    if (label == "unknown" || std::find(out.begin(), out.end(), label) != out.end()) continue;
    out.push_back(std::move(label));
  }
  return out;
}

// Strips what a model tends to put around JSON when no grammar holds it back. A reply that opens
// with a code fence loses its fence lines; otherwise the span from the first "{" to the last "}"
// is taken, so "Result: {...} done" yields the object. Nothing is validated here: text without
// braces is passed on trimmed, and the record reader reports the error.
std::string extract_reply_json(std::string_view reply) {
  const std::string_view t = text::trim(reply);
  if (t.starts_with("```")) {
    std::string out;
    bool first = true;
    std::size_t at = 0;
    while (at <= t.size()) {
      const std::size_t nl = t.find('\n', at);
      const std::string_view line = t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      // Any line that starts with a fence is dropped whole, including a language tag such as
      // "json" after it. The remaining lines are joined again with single newlines.
      if (!text::trim_start(line).starts_with("```")) {
        if (!first) out += '\n';
        out += line;
        first = false;
      }
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return out;
  }
  const std::size_t open = t.find('{');
  const std::size_t close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(t.substr(open, close - open + 1));
  }
  return std::string(t);
}

Result<FileVideoUnderstanding> parse_file_video_understanding(std::string_view reply) {
  return json::read_record<FileVideoUnderstanding>(extract_reply_json(reply));
}

FileVideoUnderstanding normalize_file_understanding(FileVideoUnderstanding u) {
  FileVideoUnderstanding out;
  out.summary = cut_chars(text::trim(u.summary), 100);
  // A missing content type arrives as an empty string and ends up as "unknown".
  out.content_type = normalize_label(u.content_type, kContentTypes);
  out.categories = normalize_label_list(u.categories, kCategories, 3);
  out.scenes = normalize_label_list(u.scenes, kFileScenes, 5);
  return out;
}

Result<FileVideoUnderstanding> comprehend_file_video_frames_with_progress(std::span<const fs::path> frames,
                                                                         const ProgressCallback& progress,
                                                                         const AppContext* app,
                                                                         const DescriberLoader& loader) {
  // Checked before the session is loaded, so a wrong count costs no model load. This is the only
  // count check on the file path, since describe_file_frames_with_progress does none.
  if (frames.empty() || frames.size() > 10) {
    return err(locales::message_with_args("shot_comprehend.error.invalid_frame_count",
                                          {{"count", std::to_string(frames.size())}}));
  }
  ShotComprehendOptions options;
  options.fields_yaml = std::string(kFileFields);
  options.json_grammar.reset();
  // The session is local, so its context is released on every return below, including the error
  // ones.
  BRELVO_TRY(ShotComprehendSession session, ShotComprehendSession::load_with_progress(options, progress, app, loader));
  BRELVO_TRY(std::string reply, session.describe_file_frames_with_progress(frames, progress));
  auto parsed = parse_file_video_understanding(reply);
  if (!parsed) {
    // Logs only the length of the reply, which keeps the described content out of the log.
    kLog.warn("File video understanding returned an invalid structured result: raw_length={}", reply.size());
    return err(locales::message_with_args("shot_comprehend.error.invalid_result", {{"error", parsed.error()}}));
  }
  return normalize_file_understanding(std::move(*parsed));
}

}  // namespace brelvo::shot_comprehend
