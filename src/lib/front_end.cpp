// The road of a call from a page: the invoke key, the access list for
// plug-in commands, the own-origin rule for application commands, then the
// shell's own plug-in commands or the command dispatcher.
#include <fmt/format.h>

#include "bindings/dispatch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kLog{"brelvo::ipc"};

void answer(bindings::Responder& r, bool ok, const nlohmann::json& v) {
  r.send(ok ? bindings::Reply::success(v.dump()) : bindings::Reply::failure(v.dump()));
}

std::string target_label(const FrontEndCall& call) {
  auto it = call.args.find("label");
  if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  return call.window;
}

// The shell plug-in commands this desktop offers; false when `name` is not
// one of them.
bool run_plugin_command(ShellApp& app, std::string_view plugin, std::string_view name, FrontEndCall& call) {
  Desktop& d = *app.desktop;
  auto status = [&](Status s) {
    if (s) answer(call.responder, true, nullptr);
    else answer(call.responder, false, s.error());
  };
  if (plugin == "event") {
    if (name == "listen" || name == "unlisten") {
      answer(call.responder, true, nullptr);  // every page hears every event; the client filters
      return true;
    }
    if (name == "emit" || name == "emit_to") {
      auto ev = call.args.find("event");
      if (ev == call.args.end() || !ev->is_string()) {
        answer(call.responder, false, "missing event name");
        return true;
      }
      nlohmann::json payload = call.args.value("payload", nlohmann::json());
      if (name == "emit_to") {
        d.emit_to(target_label(call), ev->get<std::string>(), payload.dump());
      } else {
        app.events.emit(ev->get<std::string>(), payload);
      }
      answer(call.responder, true, nullptr);
      return true;
    }
    return false;
  }
  if (plugin == "app") {
    if (name == "name") answer(call.responder, true, app.context->package.name);
    else if (name == "version") answer(call.responder, true, app.context->config.version);
    else if (name == "identifier") answer(call.responder, true, app.context->config.identifier);
    else return false;
    return true;
  }
  if (plugin == "dialog" && name == "open") {
    // Only the folder chooser: {"options": {"directory": true, "title": …}}.
    nlohmann::json options = call.args.value("options", nlohmann::json::object());
    if (!options.is_object() || !options.value("directory", false)) return false;
    std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
    auto responder = std::make_shared<bindings::Responder>(std::move(call.responder));
    d.choose_folder(call.window, title, [responder](Result<std::optional<std::string>> chosen) {
      if (!chosen) answer(*responder, false, chosen.error());
      else if (*chosen) answer(*responder, true, **chosen);
      else answer(*responder, true, nullptr);
    });
    return true;
  }
  if (plugin == "deep-link" && name == "issue_auth_state") {
    answer(call.responder, true, app.pending_auth->states.issue());
    return true;
  }
  if (plugin == "window") {
    std::string label = target_label(call);
    if (name == "show") status(d.show(label));
    else if (name == "hide") status(d.hide(label));
    else if (name == "set_focus") status(d.focus(label));
    else if (name == "close") status(d.close(label));
    else if (name == "is_visible") {
      auto v = d.is_visible(label);
      if (v) answer(call.responder, true, *v);
      else answer(call.responder, false, v.error());
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

void route_front_end_call(ShellApp& app, FrontEndCall call) {
  if (!call.key_ok) {
    kLog.warn("Dropped a call without the invoke key from window {}", call.window);
    return;  // no answer
  }
  context::CallOrigin origin{call.window, call.webview, call.local_origin};
  if (call.command.starts_with("plugin:")) {
    if (Status s = app.context->access.check_plugin_command(call.command, origin); !s) {
      answer(call.responder, false, s.error());
      return;
    }
    std::string_view rest = std::string_view(call.command).substr(7);
    std::size_t bar = rest.find('|');
    std::string_view plugin = rest.substr(0, bar);
    std::string_view name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (!run_plugin_command(app, plugin, name, call)) {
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
  if (desktop) desktop->emit_all(event, payload_json);
  if (observer) observer(event, nlohmann::json::parse(payload_json, nullptr, false));
}

}  // namespace brelvo::shell
