// What the shell's logic needs of the desktop platform: windows by label,
// monitors, the pointer, events to the web views, the global-shortcut
// facility and process exit. The GTK layer (src/platform/gtk) implements
// it; tests use a recording fake. Every call runs on the main thread unless
// it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace brelvo::shell {

// Physical pixels.
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
};

// A web-view window; sizes in logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // path on the application origin, "quick-pane.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool center = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual Result<std::pair<double, double>> cursor_position() = 0;
  virtual Status set_inner_size(std::string_view label, double width, double height) = 0;
  virtual Status set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // To the pages of every window (from any thread); the payload is compact
  // JSON text, passed on as written.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  // Runs `work` on the main thread and waits for it (from any thread; runs
  // at once on the main thread).
  virtual void run_on_main(const std::function<void()>& work) = 0;

  // The system's folder chooser over window `label`; `done` gets the chosen
  // folder, or none when the user cancelled. Runs on the main thread and
  // returns at once; `done` is called later, from the event loop.
  using FolderChosen = std::function<void(Result<std::optional<std::string>>)>;
  virtual void choose_folder(std::string_view label, std::string_view title, FolderChosen done) {
    (void)label;
    (void)title;
    done(Error{"this desktop has no folder dialog"});
  }
  // The system's file chooser: open (files, or folders with `directory`)
  // or save. `done` gets the chosen paths, or none when cancelled; called
  // later, from the event loop.
  struct FileDialog {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  };
  using FilesChosen = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
  virtual void file_dialog(std::string_view label, const FileDialog& options, FilesChosen done) {
    (void)label;
    (void)options;
    done(Error{"this desktop has no file dialog"});
  }
  // A message box with one button ("message") or two ("ask": Yes/No,
  // "confirm": Ok/Cancel); `done` gets whether the first button was chosen.
  struct MessageDialog {
    enum class Buttons { kOk, kYesNo, kOkCancel };
    Buttons buttons = Buttons::kOk;
    std::string title, message;
    std::string kind = "info";  // "info", "warning" or "error"
    std::string ok_label, cancel_label;
  };
  virtual void message_dialog(std::string_view label, const MessageDialog& dialog,
                              std::function<void(Result<bool>)> done) {
    (void)label;
    (void)dialog;
    done(Error{"this desktop has no message dialog"});
  }
  // The clipboard's text; none when it holds no text.
  virtual Result<std::optional<std::string>> read_clipboard_text() { return Error{"this desktop has no clipboard"}; }
  virtual Status write_clipboard_text(std::string_view text) {
    (void)text;
    return Error{"this desktop has no clipboard"};
  }
  // A system notification through the session's notification service.
  virtual Status notify(std::string_view title, std::string_view body) {
    (void)title;
    (void)body;
    return Error{"this desktop has no notification service"};
  }
  // Size (logical pixels) and state of a window, for the saved window state.
  struct WindowGeometry {
    int width = 0, height = 0;
    bool maximized = false, fullscreen = false, decorated = true;
  };
  virtual Result<WindowGeometry> window_geometry(std::string_view label) {
    (void)label;
    return Error{"this desktop cannot read window geometry"};
  }
  virtual Status apply_window_geometry(std::string_view label, const WindowGeometry& g) {
    (void)label;
    (void)g;
    return Error{"this desktop cannot change window geometry"};
  }
  // Ends the event loop with `code` after the exit event.
  virtual void exit(int code) = 0;
};

// The platform's global-shortcut facility.
class ShortcutFacility {
 public:
  virtual ~ShortcutFacility() = default;
  // Success, or the parse error's text.
  virtual Status parse(std::string_view accelerator) = 0;
  virtual Status register_accelerator(std::string_view accelerator, std::function<void(bool pressed)> on_event) = 0;
  virtual Status unregister_accelerator(std::string_view accelerator) = 0;
};

}  // namespace brelvo::shell
