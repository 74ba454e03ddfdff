// The JianYing draft: draft_content.json and draft_meta_info.json, zipped in
// memory with libarchive and written through the guard's output.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/export/timeline_export.hpp"
#include "core/stores/pretty_json.hpp"
#include "locales/locales.hpp"

namespace brelvo::export_timeline {
namespace {

using Jy = nlohmann::json;

// Wraps a technical reason in the catalogue's text for a failed archive, so the caller of the
// export gets a localised message.
std::string archive_failed(std::string_view why) {
  return locales::message_with_args("export_timeline.error.jianying_archive_failed", {{"error", std::string(why)}});
}

// The draft counts time in whole microseconds, so 1.5 seconds becomes 1500000. Ranges are not
// snapped to the media's frames here.
std::int64_t microseconds(double seconds) {
  return static_cast<std::int64_t>(text::round_half_away_from_zero(seconds * 1000000.0));
}

// Only the letters a to f change; digits and hyphens pass through as they are.
std::string upper_uuid() {
  std::string id = uuid::new_v4();
  for (auto& c : id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return id;
}

// Gives each key an array of its own, so the draft holds an empty list for a kind of item it does
// not use instead of lacking the key.
Jy empty_lists(std::initializer_list<const char*> keys) {
  Jy o = Jy::object();
  for (const char* k : keys) o[k] = Jy::array();
  return o;
}

// The draft carries this same object twice, as `platform` and as `last_modified_platform`;
// building both here keeps them equal.
Jy platform_object() {
  return {{"app_id", 3704},    {"app_source", "lv"}, {"app_version", "5.9.0"}, {"device_id", ""}, {"hard_disk_id", ""},
          {"mac_address", ""}, {"os", ""},           {"os_version", ""}};
}

// Compares by cross-multiplying, which avoids floating-point tolerance, and in 64 bits, so 32-bit
// sizes cannot overflow. 1920 x 1080 gives 17280 on both sides and is "16:9"; 1920 x 1088 gives
// 17280 against 17408, matches no case and is "original".
std::string canvas_ratio(std::uint64_t w, std::uint64_t h) {
  if (w * 9 == h * 16) return "16:9";
  if (h * 9 == w * 16) return "9:16";
  if (w == h) return "1:1";
  return "original";
}

// Builds one clip of the track and moves `position`, the running end of the timeline, past it. The
// caller passes the same variable for each range in order, which is what places the clips end to
// end.
Jy jianying_video_segment(const std::string& material_id, const TimeRange& r, std::int64_t& position) {
  // The length is rounded once and used for both the source and the target range, so the two
  // always agree, as a speed of 1.0 requires. Since start and length are rounded separately, start
  // plus length can differ by a microsecond from the rounded end.
  const std::int64_t d = microseconds(r.end - r.start);
  // nlohmann::json makes an object of a braced list only if every element is a pair that begins
  // with a string; a row of another shape would turn the whole list into an array.
  Jy s = {
      {"cartoon", false},
      {"clip",
       {{"alpha", 1.0},
        {"flip", {{"horizontal", false}, {"vertical", false}}},
        {"rotation", 0.0},
        {"scale", {{"x", 1.0}, {"y", 1.0}}},
        {"transform", {{"x", 0.0}, {"y", 0.0}}}}},
      {"common_keyframes", Jy::array()},
      {"enable_adjust", true},
      {"enable_color_curves", true},
      {"enable_color_wheels", true},
      {"enable_lut", true},
      {"enable_smart_color_adjust", false},
      {"extra_material_refs", Jy::array()},
      {"group_id", ""},
      {"hdr_settings", nullptr},
      {"id", upper_uuid()},
      {"intensifies_audio", false},
      {"is_placeholder", false},
      {"is_tone_modify", false},
      {"keyframe_refs", Jy::array()},
      {"last_nonzero_volume", 1.0},
      {"material_id", material_id},
      {"render_index", 0},
      {"responsive_layout",
       {{"enable", false},
        {"horizontal_pos_layout", 0},
        {"size_layout", 0},
        {"target_follow", ""},
        {"vertical_pos_layout", 0}}},
      {"reverse", false},
      {"source_timerange", {{"duration", d}, {"start", microseconds(r.start)}}},
      {"speed", 1.0},
      {"target_timerange", {{"duration", d}, {"start", position}}},
      {"template_id", ""},
      {"template_scene", "default"},
      {"track_attribute", 0},
      {"track_render_index", 0},
      {"uniform_scale", {{"on", true}, {"value", 1.0}}},
      {"visible", true},
      {"volume", 1.0},
  };
  // Has to follow the object above, whose target start is the old position. For ranges 2.0 to 3.5
  // and 10.0 to 11.0 the targets start at 0 and 1500000, and the position ends at 2500000.
  position += d;
  return s;
}

// Lets a unique_ptr release the writer on every return, including the early ones after a failed
// call.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The write callback of libarchive: `client` is the string given to archive_write_open, and
// returning the full length reports that everything was taken. A smaller count would make
// libarchive offer the rest again.
la_ssize_t append_to_string(struct archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

// Builds the draft around a single material, the media file, which every segment refers to by
// `material_id`. The caller supplies both ids because the draft's id must also appear in the meta
// file.
json::Value build_jianying_draft_content(const TimelineInput& in, const std::string& draft_id,
                                         const std::string& material_id) {
  const auto& m = in.media;
  // Unknown dimensions, as with sound alone, fall back to a 1920 x 1080 canvas; the material is
  // given the same size.
  const std::uint32_t width = m.width.value_or(1920);
  const std::uint32_t height = m.height.value_or(1080);
  // Starts at zero and, once the loop has run, holds the sum of all segment lengths. The draft's
  // `duration` below is read from it, so the segments must be built first.
  std::int64_t position = 0;
  Jy segments = Jy::array();
  for (const auto& r : in.ranges) segments.push_back(jianying_video_segment(material_id, r, position));

  // The `id` here is what the segments name in their `material_id`. The file is given by its path,
  // not by the URL that the other formats use, and its duration is that of the whole media, not of
  // the cut.
  Jy material = {
      {"aigc_type", "none"},
      {"audio_fade", nullptr},
      {"category_id", ""},
      {"category_name", "local"},
      {"check_flag", 63487},
      {"crop",
       {{"lower_left_x", 0.0},
        {"lower_left_y", 1.0},
        {"lower_right_x", 1.0},
        {"lower_right_y", 1.0},
        {"upper_left_x", 0.0},
        {"upper_left_y", 0.0},
        {"upper_right_x", 1.0},
        {"upper_right_y", 0.0}}},
      {"crop_ratio", "free"},
      {"crop_scale", 1.0},
      {"duration", microseconds(m.duration)},
      {"extra_type_option", 0},
      {"formula_id", ""},
      {"freeze", nullptr},
      {"gameplay", nullptr},
      {"has_audio", m.has_audio},
      {"height", height},
      {"id", material_id},
      {"intensifies_audio_path", ""},
      {"local_id", ""},
      {"local_material_id", material_id},
      {"material_id", ""},
      {"material_name", in.clip_name},
      {"media_path", ""},
      {"path", in.media_path},
      {"picture_from", "none"},
      {"reverse_intensifies_audio_path", ""},
      {"reverse_path", ""},
      {"smart_motion", nullptr},
      {"source", 0},
      {"source_platform", 0},
      {"stable", nullptr},
      {"team_id", ""},
      {"type", "video"},
      {"video_algorithm",
       {{"algorithms", Jy::array()},
        {"deflicker", nullptr},
        {"motion_blur_config", nullptr},
        {"noise_reduction", nullptr},
        {"path", ""},
        {"time_range", nullptr}}},
      {"width", width},
  };
  // All kinds of material but "videos", which is filled in just after. A kind added here stays an
  // empty list.
  Jy materials = empty_lists({"audio_balances",
                              "audio_effects",
                              "audio_fades",
                              "audios",
                              "beats",
                              "canvases",
                              "chromas",
                              "color_curves",
                              "digital_humans",
                              "drafts",
                              "effects",
                              "flowers",
                              "green_screens",
                              "handwrites",
                              "hsl",
                              "images",
                              "log_color_wheels",
                              "loudnesses",
                              "manual_deformations",
                              "material_animations",
                              "material_colors",
                              "multi_language_refs",
                              "placeholders",
                              "plugin_effects",
                              "primary_color_wheels",
                              "realtime_denoises",
                              "shapes",
                              "smart_crops",
                              "sound_channel_mappings",
                              "speeds",
                              "stickers",
                              "tail_leaders",
                              "text_templates",
                              "texts",
                              "time_marks",
                              "transitions",
                              "video_effects",
                              "video_trackings",
                              "vocal_beautifys",
                              "vocal_separations"});
  // The explicit array call makes clear that this is a list of one material, not the material
  // itself.
  materials["videos"] = Jy::array({material});

  // The one track of the draft, holding the segments in the order of the ranges. It is declared as
  // video even when the media has only sound, to match the type of the material.
  const Jy track = {{"attribute", 0},          {"flag", 0},  {"id", upper_uuid()},
                    {"is_default_name", true}, {"name", ""}, {"segments", segments},
                    {"type", "video"}};
  const Jy config = {{"adjust_max_index", 1},
                     {"attachment_info", Jy::array()},
                     {"combination_max_index", 1},
                     {"export_range", nullptr},
                     {"extract_audio_last_index", 1},
                     {"lyrics_recognition_id", ""},
                     {"lyrics_sync", true},
                     {"lyrics_taskinfo", Jy::array()},
                     {"maintrack_adsorb", true},
                     {"material_save_mode", 1},
                     {"original_sound_last_index", 1},
                     {"record_audio_last_index", 1},
                     {"sticker_max_index", 1},
                     {"subtitle_recognition_id", ""},
                     {"subtitle_sync", true},
                     {"subtitle_taskinfo", Jy::array()},
                     {"system_font_list", Jy::array()},
                     {"use_float_render", false},
                     {"video_mute", false}};
  // The draft states a whole frame rate: 29.97 becomes 30 and 23.976 becomes 24. The lower bound
  // keeps a rate under one half from becoming 0. Segment times are in microseconds and do not
  // depend on it.
  const auto fps = static_cast<std::int64_t>(std::max(1.0, text::round_half_away_from_zero(m.fps)));
  return {
      {"canvas_config",
       {{"background", nullptr}, {"height", height}, {"ratio", canvas_ratio(width, height)}, {"width", width}}},
      {"color_space", 0},
      {"config", config},
      {"cover", nullptr},
      {"create_time", 0},
      {"duration", position},
      {"extra_info", nullptr},
      {"fps", fps},
      {"free_render_index_mode_on", false},
      {"group_container", nullptr},
      {"id", draft_id},
      {"is_drop_frame_timecode", false},
      {"keyframe_graph_list", Jy::array()},
      {"keyframes",
       empty_lists({"adjusts", "audios", "effects", "filters", "handwrites", "stickers", "texts", "videos"})},
      {"last_modified_platform", platform_object()},
      {"materials", materials},
      {"name", in.timeline_name},
      {"new_version", "110.0.0"},
      {"platform", platform_object()},
      {"relationships", Jy::array()},
      {"tracks", Jy::array({track})},
      {"update_time", 0},
      {"version", 360000},
  };
}

// The companion record of the draft. Its id, name and duration repeat those of the content, so
// they have to come from the same export; `duration_us` is in microseconds like the content's own.
json::Value build_jianying_meta_info(const TimelineInput& in, const std::string& draft_id, std::int64_t duration_us) {
  return {{"draft_cloud_capcut_purchase_info", ""},
          {"draft_cloud_last_action_download", false},
          {"draft_cloud_purchase_info", ""},
          {"draft_cloud_template_id", ""},
          {"draft_cloud_tutorial_info", ""},
          {"draft_cloud_videocut_purchase_info", ""},
          {"draft_cover", "draft_cover.jpg"},
          {"draft_fold_path", ""},
          {"draft_id", draft_id},
          {"draft_name", in.timeline_name},
          {"draft_root_path", ""},
          {"draft_timeline_materials_size_", 0},
          {"tm_draft_create", 0},
          {"tm_draft_modified", 0},
          {"tm_duration", duration_us}};
}

// Packs the two documents into a zip held in a string. Any libarchive result other than complete
// success, warnings included, ends the work with an error, so no partial archive is returned.
Result<std::string> jianying_archive_bytes(const std::string& content, const std::string& meta) {
  // Declared before the writer so that it is destroyed after it: freeing a writer that is still
  // open may close it, and closing calls back into this string.
  std::string bytes;
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return err(std::string("out of memory"));
  // Copies the text out of the writer, so the message outlives it. libarchive may have no text for
  // a failure, which is why null is handled.
  const auto fault = [&]() -> std::string {
    const char* s = archive_error_string(a.get());
    return s != nullptr ? s : "archive error";
  };
  // The order matters: the zip option addresses the format chosen just before it, and all settings
  // must be in place before the archive is opened. A last block of 1 byte means the end is not
  // padded to a full block.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &bytes, nullptr, &append_to_string, nullptr) != ARCHIVE_OK) {
    return err(fault());
  }
  // Taken once so that both entries carry the same modification time.
  const std::time_t now = std::time(nullptr);
  // The loop holds pointers, so the documents are not copied.
  for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"draft_content.json", &content},
                                   std::pair<const char*, const std::string*>{"draft_meta_info.json", &meta}}) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                 &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size belongs to the entry's header and must be set before that is written; libarchive
    // does not accept data beyond it.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data->size()));
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return err(fault());
    // The return value is a byte count, or negative on failure, so comparing it with the full size
    // catches errors and short writes alike.
    if (archive_write_data(a.get(), data->data(), data->size()) != static_cast<la_ssize_t>(data->size())) {
      return err(fault());
    }
  }
  // Closing writes the zip's central directory. It must happen before `bytes` is returned, and
  // explicitly, since a failure inside the deleter would go unnoticed.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return err(fault());
  return bytes;
}

// Makes fresh ids for each export, builds both documents and the archive in memory, and only then
// touches the output, so a failure in packing writes nothing.
Status write_jianying_draft(const export_guard::OutputFile& out, const TimelineInput& in) {
  const std::string draft_id = upper_uuid();
  const std::string material_id = upper_uuid();
  const auto content = build_jianying_draft_content(in, draft_id, material_id);
  // The duration is read back from the finished content instead of being summed again from the
  // ranges, which keeps the two files equal to the microsecond.
  const auto meta = build_jianying_meta_info(in, draft_id, content.at("duration").get<std::int64_t>());
  auto bytes = jianying_archive_bytes(stores::to_pretty_string(content), stores::to_pretty_string(meta));
  // Only packing errors get the archive message; the status of the write itself is passed on
  // unchanged.
  if (!bytes.ok()) return err(archive_failed(bytes.error()));
  return out.write(*bytes);
}

}  // namespace brelvo::export_timeline
