// Timelines and clips sent to the DaVinci Resolve plug-in over the socket
// server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/server/davinci_records.hpp"
#include "locales/locales.hpp"

namespace brelvo::server {
namespace fs = std::filesystem;
namespace {

// Both of this file's log lines go out under this target: the warning for a send that stopped part
// way, and the note of each subtitle file written.
constexpr log::Target kSendLog{"brelvo::server::davinci"};
// Bounds the size of one message and the work one reply answers for: 23 clips go out as groups of
// 10, 10 and 3.
constexpr std::size_t kClipsPerMessage = 10;
// The most pieces the plug-in may map one sent subtitle line to.
constexpr std::size_t kMappedPiecesPerSubtitle = 4;

std::string send_msg(std::string_view key) { return locales::message(key); }

// Start may be 0 but end must be strictly later, so 0 to 0 fails. The finite checks matter because
// an infinite end would otherwise pass the comparison.
bool finite_range(double start, double end) {
  return std::isfinite(start) && std::isfinite(end) && start >= 0.0 && end > start;
}

// Joins the text by hand so that the keys come out as id, method, params, with the method name and
// the params still escaped by the JSON writer. The caller supplies a fresh id for each message.
template <class T>
std::string request_text(std::uint32_t id, std::string_view method, const T& params) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":" + std::to_string(id) + ",\"method\":" + json::write_record(std::string(method)) +
         ",\"params\":" + json::write_record(params) + "}";
  return out;
}

// The clip-insert parameters of one broadcast message, in declared order.
struct AppendHighlightsParams {
  std::string source_file_path;
  std::vector<DavinciClip> clips;
  bool compact_timeline = true;
  bool auto_add_subtitles = false;
};
BRELVO_JSON_RECORD(AppendHighlightsParams, json::field<&Self::source_file_path>("sourceFilePath"),
                   json::field<&Self::clips>("clips"), json::field<&Self::compact_timeline>("compactTimeline"),
                   json::field<&Self::auto_add_subtitles>("autoAddSubtitles"));

// Clamps before narrowing: a bare cast would turn 4294967296 into 0, while this gives 4294967295.
std::uint32_t saturate(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu)); }

// A folder for the subtitle files that only this user can reach: created
// 0700 when missing; an existing one must be a real folder (no link) owned
// by this user that nobody else may write to.
bool private_folder(const fs::path& dir) {
  // EEXIST is no failure here, because the checks below decide whether what is already there will
  // do. mkdir makes one level only, so the parent has to exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails S_ISDIR. Mode 0755 passes, 0775
  // does not.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  return true;
}

// The SRT text in a new file of its own in `dir`: created exclusively,
// mode 0600, never through a link.
Result<fs::path> write_subtitle_file(const fs::path& dir, std::string_view srt) {
  auto failed = [] { return Error{send_msg("socket.error.subtitle_write_failed")}; };
  // The parent comes first: mkdir could not make `dir` without it, and others who may write to the
  // parent could swap `dir` for something else.
  if (!private_folder(dir.parent_path()) || !private_folder(dir)) return failed();
  const fs::path path = dir / (uuid::new_v4() + ".srt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  std::size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so `done` moves on by what was taken and the next round
  // sends the rest. EINTR only repeats the call. Empty text skips the loop and leaves an empty
  // file.
  while (done < srt.size()) {
    const ssize_t n = ::write(fd, srt.data() + done, srt.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so its result counts as part of the write.
  if (::close(fd) != 0) ok = false;
  // A half-written file is removed, so the caller gets either a path to the whole text or an error
  // with nothing left to clean up.
  if (!ok) {
    ::unlink(path.c_str());
    return failed();
  }
  return path;
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  // The UNC form must be tested first, since the shorter prefix matches it too:
  // `\\?\UNC\host\share` becomes `\\host\share`, and `\\?\C:\a` becomes `C:\a`.
  if (path.starts_with(R"(\\?\UNC\)")) return std::string(R"(\\)") + std::string(path.substr(8));
  if (path.starts_with(R"(\\?\)")) return std::string(path.substr(4));
  return std::string(path);
}

fs::path subtitle_directory(const fs::path& data_dir) { return data_dir / kSubtitleFolderName; }

// Removes regular .srt files directly inside `dir` and returns how many went. A missing folder, a
// link or another user's folder gives 0. A file that cannot be removed is passed over and not
// counted.
std::size_t sweep_subtitle_files(const fs::path& dir) {
  std::size_t removed = 0;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".srt") continue;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Checks every highlight before sending, so one bad entry means nothing goes out. The single
// message goes to all ready clients without waiting for a reply.
Result<SocketSendResult> create_timeline(SocketServerState& server, const DavinciCreateTimelineRequest& request) {
  if (text::trim(request.name).empty()) return Error{send_msg("socket.error.timeline_name_empty")};
  if (request.highlights.empty()) return Error{send_msg("socket.error.clips_empty")};
  for (const DavinciTimelineHighlight& h : request.highlights) {
    if (text::trim(h.clip_path).empty() || !h.clip_path.starts_with('/')) {
      return Error{send_msg("socket.error.source_path_invalid")};
    }
    if (!finite_range(h.in_seconds, h.out_seconds)) return Error{send_msg("socket.error.clip_range_invalid")};
  }
  const std::string text = request_text(server.next_request_id(), "create_timeline", request);
  return server.require_connected_client(text, request.highlights.size());
}

// Without subtitles the groups are broadcast to all ready clients and no reply is awaited. With
// them, one client gets each group as a request, and its replies say where the lines landed on the
// timeline; those lines then go into one SRT file for it to import.
Result<SocketSendResult> send_insert_clips(SocketServerState& server, const DavinciInsertClipsRequest& request,
                                           const fs::path& subtitle_dir) {
  const std::string_view source = text::trim(request.source_file_path);
  if (source.empty() || !source.starts_with('/')) return Error{send_msg("socket.error.source_path_invalid")};
  if (request.clips.empty()) return Error{send_msg("socket.error.clips_empty")};
  for (const DavinciClip& c : request.clips) {
    if (!finite_range(c.start_seconds, c.end_seconds)) return Error{send_msg("socket.error.clip_range_invalid")};
    for (const DavinciSubtitle& s : c.subtitles) {
      // A line must lie within its own clip, edges included: for a clip from 10 to 20, a line from
      // 10 to 12 passes and one from 9.5 to 12 does not. Blank text is refused as well.
      if (!std::isfinite(s.start_seconds) || !std::isfinite(s.end_seconds) || !(s.start_seconds < s.end_seconds) ||
          s.start_seconds < c.start_seconds || s.end_seconds > c.end_seconds || text::trim(s.text).empty()) {
        return Error{send_msg("socket.error.clip_range_invalid")};
      }
    }
  }

  // Held until return, reply waits included, so the groups of two inserts on one server never
  // interleave. Taken after the checks, so a bad request fails without queueing.
  std::lock_guard send_guard(server.send_lock());
  const std::string path = strip_verbatim_prefix(request.source_file_path);
  std::vector<std::vector<DavinciClip>> groups;
  for (std::size_t i = 0; i < request.clips.size(); i += kClipsPerMessage) {
    const auto end = std::min(request.clips.size(), i + kClipsPerMessage);
    groups.emplace_back(request.clips.begin() + static_cast<std::ptrdiff_t>(i),
                        request.clips.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // A failure after some groups went in says how many clips the plug-in
  // already has: nothing is taken back.
  std::uint64_t delivered = 0;
  // Reads `delivered` by reference, so the message carries the count at the moment of failure.
  // With nothing delivered the plain error is returned.
  auto failed_part_way = [&](const std::string& error) -> Error {
    if (delivered == 0) return Error{error};
    kSendLog.warn("DaVinci clip send failed after {} of {} clips: {}", delivered, request.clips.size(), error);
    return Error{locales::message_with_args("socket.error.partially_delivered",
                                            {{"error", error},
                                             {"delivered", std::to_string(delivered)},
                                             {"total", std::to_string(request.clips.size())}})};
  };

  if (!request.auto_add_subtitles) {
    std::uint32_t clients = 0;
    std::uint64_t clips = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      AppendHighlightsParams params{path, groups[g], request.compact_timeline, false};
      auto sent = server.require_connected_client(request_text(server.next_request_id(), "append_highlights", params),
                                                  groups[g].size());
      if (!sent) return failed_part_way(sent.error());
      // The same clients receive every group, so the largest count is kept rather than a sum: two
      // clients and three groups report 2, not 6.
      clients = std::max(clients, sent->client_count);
      clips += sent->clip_count;
      delivered += groups[g].size();
      if (g + 1 < groups.size()) std::this_thread::yield();
    }
    return SocketSendResult{clients, saturate(clips)};
  }

  const std::vector<std::uint64_t> ready = server.ready_clients();
  if (ready.empty()) return Error{send_msg("socket.error.plugin_not_connected")};
  // All groups and the import stay with this one client, as the timeline id comes from its
  // replies. If it disconnects, the next request fails instead of moving to another client.
  const std::uint64_t client = ready.front();
  std::optional<std::string> timeline_id;
  std::vector<DavinciSubtitle> collected;
  for (const std::vector<DavinciClip>& group : groups) {
    json::Value params = json::Value::object();
    params["sourceFilePath"] = path;
    params["clips"] = json::to_value(group);
    params["compactTimeline"] = request.compact_timeline;
    params["autoAddSubtitles"] = true;
    // The first group names no timeline; later ones name the one the first reply gave, so that all
    // groups land together.
    if (timeline_id) params["timelineId"] = *timeline_id;
    auto reply = server.send_plugin_request(client, "append_highlights", params);
    if (!reply) return failed_part_way(reply.error());
    const json::Value& result = *reply;
    auto mapping_invalid = [&] { return failed_part_way(send_msg("socket.error.subtitle_mapping_invalid")); };
    auto inserted = result.find("inserted");
    // The count must be an integer equal to the group's size, so 10.0 or 9 for ten clips is
    // refused. Unsigned values are compared unsigned, since a huge one read as signed could turn
    // negative.
    if (inserted == result.end() || !inserted->is_number_integer() ||
        (inserted->is_number_unsigned() ? inserted->get<std::uint64_t>() != group.size()
                                        : inserted->get<std::int64_t>() != static_cast<std::int64_t>(group.size()))) {
      return mapping_invalid();
    }
    // The plug-in says the group went in: whatever fails from here on, the
    // user hears that it is there.
    delivered += group.size();
    auto id = result.find("timelineId");
    // A later reply naming another timeline is refused, because the collected lines are imported
    // into a single one.
    if (id == result.end() || !id->is_string() || id->get<std::string>().empty() ||
        (timeline_id && *timeline_id != id->get<std::string>())) {
      return mapping_invalid();
    }
    auto mapped = result.find("timelineSubtitles");
    if (mapped == result.end()) return mapping_invalid();
    auto subtitles = json::from_value<std::vector<DavinciSubtitle>>(*mapped);
    if (!subtitles) return mapping_invalid();
    std::size_t asked = 0;
    for (const DavinciClip& c : group) asked += c.subtitles.size();
    // What the plug-in maps must be usable whole: a line may be cut where a
    // clip ends, never multiplied, and each lies on the timeline's clock.
    if (asked > 0 && subtitles->empty()) return mapping_invalid();
    // Three lines asked for allow at most twelve pieces. A group without subtitles allows none, so
    // its reply must hold an empty list.
    if (subtitles->size() > kMappedPiecesPerSubtitle * asked) return mapping_invalid();
    for (const DavinciSubtitle& sub : *subtitles) {
      if (!std::isfinite(sub.start_seconds) || !std::isfinite(sub.end_seconds) || sub.start_seconds < 0 ||
          sub.end_seconds > kMaxTimelineSeconds || !(sub.start_seconds < sub.end_seconds)) {
        return mapping_invalid();
      }
    }
    // Kept only once the whole reply has passed, so the lines collected so far all belong to this
    // timeline.
    timeline_id = id->get<std::string>();
    collected.insert(collected.end(), subtitles->begin(), subtitles->end());
  }
  const SocketSendResult done{1, saturate(request.clips.size())};
  // No group had subtitles, so there is nothing to import and no file is written.
  if (collected.empty()) return done;
  auto srt = build_subtitle_srt(collected);
  // All clips are in by now, so this failure and the next report the full count as delivered.
  if (!srt) return failed_part_way(srt.error());
  auto file = write_subtitle_file(subtitle_dir, *srt);
  if (!file) return failed_part_way(file.error());
  kSendLog.info("DaVinci subtitle file written: {}", file->string());
  json::Value import = json::Value::object();
  import["filePath"] = strip_verbatim_prefix(text::from_utf8_lossy(file->string()));
  import["timelineId"] = *timeline_id;
  auto imported = server.send_plugin_request(client, "import_subtitles", import);
  if (!imported) {
    // The plug-in may still be reading it after a time-out: the next start
    // sweeps the folder.
    return Error{locales::message_with_args("socket.error.subtitle_import_failed", {{"error", imported.error()}})};
  }
  // Imported: the plug-in has read it.
  std::error_code ec;
  // A failed delete is ignored: the import has succeeded, and a leftover file does not change the
  // result.
  fs::remove(*file, ec);
  return done;
}

}  // namespace brelvo::server
