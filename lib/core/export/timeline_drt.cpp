// The DRT export: the timeline as xmeml and a short Lua script in a private
// folder, run by DaVinci Resolve's script runner. Resolve writes the DRT to a
// fresh hidden name beside the output (by its plain path: Resolve may run
// where this process's descriptors cannot be reached), which is moved onto
// the output through the held folder only when the runner succeeded and the
// file is there, so a file left by an earlier export never passes for this
// one.
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/export/timeline_export.hpp"
#include "locales/locales.hpp"
#include "core/worker/run_folder.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;

// As much of the script host's output as a failure message can use.
constexpr std::size_t kRunnerOutputBytes = 64 * 1024;

std::string drt_text(std::string_view key, const locales::Args& args = {}) {
  return locales::message_with_args(key, args);
}

std::string_view trim_runner_output(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string runner_failed(std::string_view why) {
  return drt_text("export_timeline.error.resolve_export_failed", {{"error", std::string(why)}});
}

}  // namespace

std::string lua_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += fmt::format("\\{:03}", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string render_resolve_script(const fs::path& xml_path, const fs::path& output_path) {
  std::string s;
  s += "local resolve = Resolve()\n";
  s += "if resolve == nil then error(\"BRELVO_RESOLVE_UNAVAILABLE\") end\n";
  s += "local project_manager = resolve:GetProjectManager()\n";
  s += "local project = project_manager and project_manager:GetCurrentProject()\n";
  s += "if project == nil then error(\"BRELVO_RESOLVE_PROJECT_UNAVAILABLE\") end\n";
  s += "local media_pool = project:GetMediaPool()\n";
  s += "local previous_timeline = project:GetCurrentTimeline()\n";
  s += "local timeline = media_pool:ImportTimelineFromFile(" + lua_string_literal(xml_path.string()) + ")\n";
  s += "if timeline == nil then error(\"BRELVO_RESOLVE_XML_IMPORT_FAILED\") end\n";
  s += "local exported = timeline:Export(" + lua_string_literal(output_path.string()) + ", resolve.EXPORT_DRT)\n";
  s += "if previous_timeline ~= nil then project:SetCurrentTimeline(previous_timeline) end\n";
  s += "media_pool:DeleteTimelines({timeline})\n";
  s += "if not exported then error(\"BRELVO_RESOLVE_DRT_EXPORT_FAILED\") end\n";
  return s;
}

Status export_drt_with_resolve(const export_guard::OutputFile& out, const TimelineInput& in,
                               const fs::path& fuscript) {
  std::error_code ec;
  if (!fs::is_regular_file(fuscript, ec)) return err(drt_text("export_timeline.error.resolve_not_installed"));

  auto folder = worker::create_owned_temp_folder(worker::kResolveExportPrefix);
  if (!folder.ok()) {
    return err(drt_text("export_timeline.error.write_failed",
                        {{"path", path_text(fs::temp_directory_path(ec))}, {"error", folder.error()}}));
  }
  const std::string id = uuid::new_v4();
  const fs::path xml_path = *folder / ("brelvo-" + id + ".xml");
  const fs::path script_path = *folder / ("brelvo-" + id + ".lua");
  // The output's path is resolved and absolute: Resolve would read a
  // relative one against its own folder.
  const std::string fresh_name = "." + out.path().filename().string() + "." + id + ".drt";
  const fs::path fresh = out.plain_path(fresh_name);

  for (const auto& [path, text] :
       {std::pair{xml_path, render_xmeml(in)}, std::pair{script_path, render_resolve_script(xml_path, fresh)}}) {
    if (const auto failure = files::replace_file(path, text, 0600)) {
      return err(
          drt_text("export_timeline.error.write_failed", {{"path", path_text(path)}, {"error", failure->message}}));
    }
  }

  process::Options options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  // Resolve's output only explains a failure: its end is all a message
  // shows, and a script host that prints without end must not fill memory.
  options.stdout_limit_bytes = kRunnerOutputBytes;
  options.keep_stdout_tail = true;
  auto child = process::Child::spawn({fuscript.string(), "-l", "lua", script_path.string()}, options);
  if (!child.ok()) return err(runner_failed(child.error()));
  auto status = child->wait();
  const std::string out_text = child->read_to_end().value_or(std::string());
  const std::string err_text = child->stderr_tail();
  if (!status.ok()) {
    out.discard(fresh_name);
    return err(runner_failed(status.error()));
  }
  if (!status->success() || !out.holds_bytes(fresh_name)) {
    out.discard(fresh_name);
    const auto shown = text::from_utf8_lossy(err_text);
    auto why = std::string(trim_runner_output(shown));
    if (why.empty()) why = trim_runner_output(text::from_utf8_lossy(out_text));
    if (why.empty()) why = status->success() ? "no DRT file was written" : status->text();
    return err(runner_failed(why));
  }
  return out.commit(fresh_name);
}

}  // namespace brelvo::export_timeline
