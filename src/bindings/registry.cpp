/*
 * Holds the untemplated half of the registry. A registration passes through check, which looks the
 * name up in the command table and compares the body's parameter shapes with it, and only a body
 * that passes reaches install. A refusal leaves a text in faults_ and a log line instead of
 * throwing, so one bad registration does not stop the others.
 */
#include "bindings/registry.hpp"

#include <fmt/core.h>

#include "common/log.hpp"

namespace brelvo::bindings {
namespace {

inline constexpr log::Target kLog{"brelvo::bindings"};

}  // namespace

Reply Reply::failure_text(std::string_view text) { return failure(json::write_record(std::string(text))); }

const AppContext& CommandContext::app() const {
  // Stands in when the call carries no context, so bodies can use the reference without testing
  // for null.
  static const AppContext empty;
  return app_.context ? *app_.context : empty;
}

namespace detail {

std::string missing_state_text(std::string_view command) {
  return fmt::format("command {} needs a managed state that the shell has not registered", command);
}

Reply failed_body_reply(std::string_view command, const char* what) {
  kLog.error("command {} failed: {}", command, what);
  return Reply::failure_text(fmt::format("command {} failed: {}", command, what));
}

}  // namespace detail

std::string snake_case_name(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char ch : key) {
    // Only ASCII capitals are split off, one at a time: "fileID" becomes "file_i_d", and a leading
    // capital gives a leading underscore.
    if (ch >= 'A' && ch <= 'Z') {
      out += '_';
      out += static_cast<char>(ch - 'A' + 'a');
    } else {
      out += ch;
    }
  }
  return out;
}

std::shared_ptr<const Registry::Entry> Registry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

const CommandSpec* Registry::check(std::string_view name, const std::vector<detail::ParamShape>& params) {
  auto refuse = [this, name](std::string why) -> const CommandSpec* {
    faults_.push_back(fmt::format("command {}: {}", name, why));
    kLog.error("{}", faults_.back());
    return nullptr;
  };
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return refuse("no such command in the command table");
  if (entries_.count(spec->name) != 0) return refuse("a body is registered already");

  std::size_t states = 0;
  std::vector<const detail::ParamShape*> args;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const detail::ParamShape& p = params[i];
    if (p.context) {
      // Index 0 is the only place for the context, so a second one is refused here too.
      if (i != 0) return refuse("the command context must be the first parameter");
    } else if (p.state) {
      ++states;
    } else if (!p.supported) {
      return refuse(fmt::format("parameter {} has a type that no argument kind takes", i + 1));
    } else {
      args.push_back(&p);
    }
  }
  if (spec->state == StateKind::kNone && states != 0) return refuse("the command receives no managed state");
  if (spec->state != StateKind::kNone && states != 1) return refuse("the body must take the command's managed state");
  if (args.size() != spec->args.size()) {
    return refuse(fmt::format("the body takes {} arguments, the command has {}", args.size(), spec->args.size()));
  }
  return spec;
}

void Registry::install(std::shared_ptr<const Entry> entry) {
  std::string_view name = entry->spec->name;
  // The key is a view of the spec's name, so the spec has to outlive the map. emplace would keep
  // an older entry, but check has already refused duplicates.
  entries_.emplace(name, std::move(entry));
}

}  // namespace brelvo::bindings
