/*
 * Assembles the start-up context and brings the result, or the failure, back from a helper thread.
 * build_context joins the configuration, the asset table, package data and the permission
 * authority, and throws if parse_semver rejects the version. build_context_on_large_stack hands a
 * ThreadJob to run_job, joins the thread and turns what was stored there into a Result, so such a
 * throw ends as an Error.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace brelvo::context {
namespace {

// Takes plain decimal only: "0" passes, while "01", "+1", trailing characters and a value too
// large for unsigned fail.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

struct ThreadJob {
  const std::function<ApplicationContext()>* make;
  std::optional<ApplicationContext> result;
  std::string error;
};

// An exception that left a thread's start routine would terminate the process, so it is caught
// here and kept as text.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.emplace((*job->make)());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut first because it may hold a '-': "1.2.3+a-b" has build "a-b" and no pre.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) || !parse_number(core.substr(d2 + 1), v.patch)) {
    return Error{"invalid semantic version: " + std::string(text)};
  }
  return v;
}

ApplicationContext build_context(FrontendAssetTable assets) {
  ApplicationContext ctx;
  ctx.config = build_configuration();
  // Copies views only; the arrays behind them must outlive the context.
  ctx.assets = std::make_unique<FrontendAssetTable>(assets);
  ctx.package.name = ctx.config.product_name;
  Result<SemanticVersion> version = parse_semver(ctx.config.version);
  if (!version) throw std::runtime_error(version.error());
  ctx.package.version = *version;
  ctx.package.authors = "you";
  ctx.package.description = "Desktop app";
  ctx.package.crate_name = ctx.config.product_name;
  ctx.access = RuntimeAuthority(build_permission_manifests(), build_access_list());
  return ctx;
}

const std::string& release_name() {
  static const std::string name = std::string(kProductName) + "@" + build_configuration().version;
  return name;
}

Result<ApplicationContext> build_context_on_large_stack(const std::function<ApplicationContext()>& make) {
  ThreadJob job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{"unable to create thread with 8MiB stack"};
  // The name has 15 characters, the most Linux allows.
  pthread_setname_np(thread, "gen-app-context");
  // The thread uses job and make through pointers, so this frame must not end, nor job be read,
  // before the join.
  pthread_join(thread, nullptr);
  if (!job.result) return Error{job.error};
  return std::move(*job.result);
}

}  // namespace brelvo::context
