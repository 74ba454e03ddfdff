#include "bindings/registry.hpp"

#include <fmt/core.h>

#include "common/log.hpp"

namespace brelvo::bindings {
namespace {

inline constexpr log::Target kLog{"brelvo::bindings"};

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::kText:
      return "text";
    case ArgKind::kOptionalText:
      return "optional text";
    case ArgKind::kInt32:
      return "int32";
    case ArgKind::kOptionalInt32:
      return "optional int32";
    case ArgKind::kUint32:
      return "uint32";
    case ArgKind::kFloat64:
      return "float64";
    case ArgKind::kBool:
      return "bool";
    case ArgKind::kOptionalBool:
      return "optional bool";
    case ArgKind::kTextList:
      return "list of text";
    case ArgKind::kInt32List:
      return "list of int32";
    case ArgKind::kNamed:
      return "named type";
    case ArgKind::kNamedList:
      return "list of a named type";
    case ArgKind::kOptionalNamed:
      return "optional named type";
    case ArgKind::kJson:
      return "JSON value";
  }
  return "?";
}

std::string shape_text(ArgKind kind, std::string_view type_name) {
  if (type_name.empty()) return std::string(kind_name(kind));
  return fmt::format("{} {}", kind_name(kind), type_name);
}

}  // namespace

Reply Reply::failure_text(std::string_view text) { return failure(json::write_record(std::string(text))); }

const AppContext& CommandContext::app() const {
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgSpec& want = spec->args[i];
    if (args[i]->kind != want.kind || args[i]->type_name != want.type_name) {
      return refuse(fmt::format("argument {} is {}, the body takes {}", want.key, shape_text(want.kind, want.type_name),
                                shape_text(args[i]->kind, args[i]->type_name)));
    }
  }
  return spec;
}

void Registry::install(std::shared_ptr<const Entry> entry) {
  std::string_view name = entry->spec->name;
  entries_.emplace(name, std::move(entry));
}

}  // namespace brelvo::bindings
