// The road of a call from a page: the invoke key, the access list for
// plug-in commands, the own-origin rule for application commands, then the
// shell's own plug-in commands or the command dispatcher.
#include <fmt/format.h>

#include "bindings/dispatch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "lib/plugin_commands.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kIpcLog{"brelvo::ipc"};

void answer(bindings::Responder& r, bool ok, const nlohmann::json& v) {
  r.send(ok ? bindings::Reply::success(json::to_string(v)) : bindings::Reply::failure(json::to_string(v)));
}

}  // namespace

void route_front_end_call(ShellApp& app, FrontEndCall call) {
  if (!call.key_ok) {
    kIpcLog.warn("Dropped a call without the invoke key from window {}", call.window);
    return;  // no answer
  }
  context::CallOrigin origin{call.window, call.webview, call.local_origin};
  if (call.command.starts_with("plugin:")) {
    if (Status s = app.context->access.check_plugin_command(call.command, origin); !s) {
      answer(call.responder, false, s.error());
      return;
    }
    // The access list grants only declared keys, so a call that passed it
    // names a row.
    const context::PluginCommandRow* row = context::find_plugin_command(call.command);
    if (row == nullptr || !run_plugin_command(app, row->command, call)) {
      std::string_view name = row != nullptr ? row->name : std::string_view(call.command);
      answer(call.responder, false, fmt::format("Command {} not found", name));
    }
    return;
  }
  // Application commands reach the data and the disk: only the
  // application's own pages in its own windows may send them.
  if (!context::application_command_allowed(origin)) {
    answer(call.responder, false, context::not_allowed_text(call.command));
    return;
  }
  bindings::Invocation inv;
  inv.command = std::move(call.command);
  inv.payload = json::Value(std::move(call.args));
  inv.responder = std::move(call.responder);
  inv.app = bindings::AppHandle{&app.app_context, &app.state};
  bindings::handle_invocation(*app.commands, std::move(inv));
}

void DesktopEventSink::emit_json(std::string_view event, std::string_view payload_json) {
  {
    // emit_all only posts to the event loop, so the lock is held briefly.
    std::lock_guard lock(mutex_);
    if (desktop_) desktop_->emit_all(event, payload_json);
  }
  if (observer) observer(event, nlohmann::json::parse(payload_json, nullptr, false));
}

void DesktopEventSink::attach(Desktop* desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = desktop;
}

}  // namespace brelvo::shell
