// The application context the desktop shell is built from: configuration,
// the embedded front end, package information, the permission catalogues
// and the front-end access list. Made once at start-up by `build_context`
// from constant data, on a thread of its own with an 8 MiB stack
// (`build_context_on_large_stack`).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "context/access_list.hpp"
#include "context/assets.hpp"
#include "context/configuration.hpp"
#include "context/permissions.hpp"

namespace brelvo::context {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]".
Result<SemanticVersion> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct ApplicationContext {
  AppConfiguration config;
  std::unique_ptr<FrontendAssetTable> assets;
  PackageInfo package;
  // The plug-ins' permission catalogues and the front-end access list.
  RuntimeAuthority access;
};

// Throws on a broken constant (a version that does not parse).
ApplicationContext build_context(FrontendAssetTable assets);

// The crash-reporting release text, "brelvo@2.7.1"; made once per process.
const std::string& release_name();

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Runs `make` on a new thread named "gen-app-context" with an 8 MiB stack
// and waits for it. Errors: "unable to create thread with 8MiB stack", or
// the text of what `make` threw.
Result<ApplicationContext> build_context_on_large_stack(const std::function<ApplicationContext()>& make);

}  // namespace brelvo::context
