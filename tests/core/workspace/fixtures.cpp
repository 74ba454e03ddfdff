/*
 * Makes small media files by running ffmpeg and records what the workspace commands ask of the
 * application's windows. make_clip and make_audio only build argument lists; run_ffmpeg runs them
 * and turns a failure into a test failure. RecordingShell appends its commands to one list in call
 * order and answers with success, apart from one fs grant that a test can choose to refuse. A
 * mutex guards that list against calls from several threads.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace brelvo::testing_ws {

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::run_capture(argv);
  // An error here means no process ran; a run that ended badly is caught by the status check below
  // and reports ffmpeg's own stderr.
  if (!out) {
    ADD_FAILURE() << "ffmpeg did not start: " << out.error();
    return false;
  }
  if (!out->status.success()) {
    ADD_FAILURE() << "ffmpeg failed: " << out->stderr_text;
    return false;
  }
  return true;
}

bool make_clip(const std::filesystem::path& out, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-f",       "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
                                   "-f",       "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                   "-shortest"};
  args.insert(args.end(), extra.begin(), extra.end());
  // ffmpeg applies output options to the next output named, so the path goes last, after the
  // caller's codec options.
  args.push_back(out.string());
  return run_ffmpeg(args);
}

bool make_audio(const std::filesystem::path& out) {
  return run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", out.string()});
}

Status RecordingShell::allow_fs_scope_directory(const std::filesystem::path& d) {
  std::lock_guard lock(mu_);
  calls_.push_back("fs:" + d.string());
  // The call is already recorded, so calls() shows a refused grant too; an empty setting refuses
  // nothing.
  if (!fail_fs_scope_for.empty() && d.string() == fail_fs_scope_for) return err("scope refused");
  return ok_status();
}
Status RecordingShell::allow_asset_scope_directory(const std::filesystem::path& d) {
  std::lock_guard lock(mu_);
  calls_.push_back("asset:" + d.string());
  return ok_status();
}
Status RecordingShell::show_main_window() {
  std::lock_guard lock(mu_);
  calls_.push_back("show:main");
  return ok_status();
}
Status RecordingShell::hide_main_window() {
  std::lock_guard lock(mu_);
  calls_.push_back("hide:main");
  return ok_status();
}
Status RecordingShell::create_workspace_selector_window() {
  std::lock_guard lock(mu_);
  calls_.push_back("create:selector");
  selector_open = true;
  return ok_status();
}
bool RecordingShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return label == commands::workspace::kWorkspaceSelectorWindowLabel && selector_open;
}
Status RecordingShell::close_window(std::string_view label) {
  std::lock_guard lock(mu_);
  calls_.push_back("close:" + std::string(label));
  selector_open = false;
  return ok_status();
}
std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace brelvo::testing_ws
