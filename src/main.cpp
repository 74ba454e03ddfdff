// Brelvo's process entry: the transcription worker or the desktop application.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/process.hpp"
#include "common/process_locale.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "core/worker/run_folder.hpp"
#include "lib/entry.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main(int argc, char** argv) {
  // Before either role runs: file names with accents, CJK or emoji reach
  // the libraries that convert them through the C library.
  brelvo::process_locale::init_from_environment();
  // A file-size limit met while saving fails that save, never the process.
  brelvo::process::fail_writes_past_file_size_limit();
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<size_t>(argc));
  if (auto code = brelvo::shell::run_transcription_worker_if_requested(args)) return *code;
  // Static, so that it is destroyed only after the run time has finished
  // the work still posted when the event loop ends (which may call it).
  static auto platform = brelvo::platform::make_gtk_platform();
  const int code = brelvo::shell::run(
      args, *platform, [] { return brelvo::context::build_context(brelvo::context::embedded_frontend_assets()); });
  // The clean-up has run and every store writes through at once; work still
  // running on the run time's threads would meet the static objects being
  // destroyed under it, so the process ends here without destroying them,
  // taking the temporary folders of that work with it.
  (void)brelvo::worker::remove_own_temporary_folders();
  std::fflush(nullptr);
  std::_Exit(code);
}
