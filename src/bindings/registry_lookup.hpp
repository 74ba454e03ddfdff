// The registry of command bodies as its readers see it: find a body by name,
// count them, read the refused registrations. Registering a body needs
// bindings/registry.hpp, which holds the templates that check, run and
// describe it; the shell, the dispatcher and the list of command groups need
// only this.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bindings/command_table.hpp"
#include "bindings/invocation.hpp"
#include "types/command_registry.hpp"

namespace brelvo::bindings {

namespace detail {
struct ParamShape;

// One call as the dispatcher hands it to a registered body.
struct CallData {
  std::string_view command;
  const Payload& payload;
  const AppHandle& app;
};
}  // namespace detail

class Registry {
 public:
  struct Entry {
    const CommandSpec* spec = nullptr;
    std::function<Reply(const detail::CallData&)> run;
    std::function<types::CommandDescription(types::NamedTypeCollection&)> describe;
  };

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  template <class F>
  void add(std::string_view name, F body, std::string_view documentation = {});

  // The body registered for the name, or null.
  std::shared_ptr<const Entry> find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  // Registrations that were refused, one text each.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  // The table's command when the body fits it; null after recording why not.
  const CommandSpec* check(std::string_view name, const std::vector<detail::ParamShape>& params);
  void install(std::shared_ptr<const Entry> entry);

  std::unordered_map<std::string_view, std::shared_ptr<const Entry>> entries_;
  std::vector<std::string> faults_;
};

}  // namespace brelvo::bindings
