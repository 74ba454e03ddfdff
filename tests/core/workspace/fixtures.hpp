// Helpers of the workspace suite: media made by ffmpeg, a recording shell.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/workspace/workspace_shell.hpp"

namespace brelvo::testing_ws {

// Runs ffmpeg with `args` after "-y -loglevel error"; fails the test on error.
bool run_ffmpeg(const std::vector<std::string>& args);

// A 1 s clip of a test pattern and a tone at a tiny size, in the container
// the extension picks.
bool make_clip(const std::filesystem::path& out, const std::vector<std::string>& extra = {});
bool make_audio(const std::filesystem::path& out);

class RecordingShell final : public commands::workspace::WorkspaceShell {
 public:
  Status allow_fs_scope_directory(const std::filesystem::path& d) override;
  Status allow_asset_scope_directory(const std::filesystem::path& d) override;
  Status show_main_window() override;
  Status hide_main_window() override;
  Status create_workspace_selector_window() override;
  bool has_window(std::string_view label) override;
  Status close_window(std::string_view label) override;

  std::vector<std::string> calls() const;
  bool selector_open = false;
  std::string fail_fs_scope_for;  // a path whose fs grant fails

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace brelvo::testing_ws
