// The records the front end exchanges with the DaVinci commands, and the
// clip-insert parameters sent to the plug-in. Times are seconds in the
// source media (subtitles the plug-in maps back: seconds on its timeline).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/server/socket_server.hpp"

namespace brelvo::server {

struct DavinciSubtitle {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
};
BRELVO_JSON_RECORD(DavinciSubtitle, json::field<&Self::start_seconds>("startSeconds"),
                   json::field<&Self::end_seconds>("endSeconds"), json::field<&Self::text>("text"));

struct DavinciClip {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  std::vector<DavinciSubtitle> subtitles;
};
BRELVO_JSON_RECORD(DavinciClip, json::field<&Self::start_seconds>("startSeconds"),
                   json::field<&Self::end_seconds>("endSeconds"), json::field<&Self::text>("text"),
                   json::field<&Self::subtitles>("subtitles").or_default());

struct DavinciTimelineHighlight {
  std::string clip_path;
  double in_seconds = 0.0;
  double out_seconds = 0.0;
};
BRELVO_JSON_RECORD(DavinciTimelineHighlight, json::field<&Self::clip_path>("clipPath"),
                   json::field<&Self::in_seconds>("inSeconds"), json::field<&Self::out_seconds>("outSeconds"));

struct DavinciCreateTimelineRequest {
  std::string name;
  std::vector<DavinciTimelineHighlight> highlights;
};
BRELVO_JSON_RECORD(DavinciCreateTimelineRequest, json::field<&Self::name>("name"),
                   json::field<&Self::highlights>("highlights"));

struct DavinciInsertClipsRequest {
  std::string source_file_path;
  std::vector<DavinciClip> clips;
  bool compact_timeline = true;
  bool auto_add_subtitles = false;
};
BRELVO_JSON_RECORD(DavinciInsertClipsRequest, json::field<&Self::source_file_path>("sourceFilePath"),
                   json::field<&Self::clips>("clips"), json::field<&Self::compact_timeline>("compactTimeline").or_default(),
                   json::field<&Self::auto_add_subtitles>("autoAddSubtitles").or_default());

BRELVO_JSON_RECORD(SocketSendResult, json::field<&Self::client_count>("clientCount"),
                   json::field<&Self::clip_count>("clipCount"));
BRELVO_JSON_ENUM(DavinciConnectionStatus, {DavinciConnectionStatus::kConnected, "connected"},
                 {DavinciConnectionStatus::kDisconnected, "disconnected"});

// The plug-in's file paths as the editor's system writes them: an
// extended-length prefix removed (\\?\UNC\ becomes \\, \\?\ is dropped).
std::string strip_verbatim_prefix(std::string_view path);

// The subtitle files for the plug-in live in a private folder of the
// application's data folder (0700, this user's), never in the shared
// temporary folder where another user could take the name first. A file is
// removed once the plug-in has acknowledged its import; what a failed import
// or a killed process left is swept at the next start.
inline constexpr std::string_view kSubtitleFolderName = "davinci-subtitles";
std::filesystem::path subtitle_directory(const std::filesystem::path& data_dir);
// Removes the ".srt" files of `dir` (when it is this user's folder, not a
// link); returns how many.
std::size_t sweep_subtitle_files(const std::filesystem::path& dir);
// The latest timeline second a mapped subtitle may end at (100 hours).
inline constexpr double kMaxTimelineSeconds = 360000.0;

// Timeline creation: the request checked, then one "create_timeline"
// message to every ready plug-in; no reply is awaited.
Result<SocketSendResult> create_timeline(SocketServerState& server, const DavinciCreateTimelineRequest& request);

// Clip sending, in groups of 10: broadcast when subtitles are not asked for;
// otherwise each group as a request to the longest-connected plug-in, whose
// replies map the subtitles onto its timeline, then one SRT file (written
// in `subtitle_dir`, private, mode 0600) imported with "import_subtitles".
// Blocks while the plug-in answers; one send at a time.
Result<SocketSendResult> send_insert_clips(SocketServerState& server, const DavinciInsertClipsRequest& request,
                                           const std::filesystem::path& subtitle_dir);

// The SRT text of subtitles given in timeline seconds: each cut into
// clauses at break punctuation, its time shared among them by length.
Result<std::string> build_subtitle_srt(const std::vector<DavinciSubtitle>& subtitles);
bool is_subtitle_break_punctuation(char32_t c);
// 01:02:03,500
std::string format_srt_timestamp(double seconds);

}  // namespace brelvo::server
