/*
 * Finds a sign-in callback among launch arguments, checks its one-time state and holds its URL
 * until the front end takes it. A second launch runs the whole path: search, state check, storing,
 * event, then raising a window. The open states and the pending URL each have their own mutex, and
 * the two are never held together. A state must be issued before its callback arrives, or the URL
 * is dropped.
 */
#include "lib/deep_link.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "lib/desktop.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kDeepLinkLog{"brelvo::deep_link"};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or has a non-hex digit is copied as it stands, so decoding cannot
// fail: "a%20b+c%2" gives "a b c%2".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> find_app_scheme_url(std::span<const std::string> args) {
  for (const std::string& raw : args) {
    std::string_view arg = text::trim(raw);
    constexpr std::string_view kPrefix = "brelvo://";
    if (!arg.starts_with(kPrefix)) continue;
    std::string_view rest = arg.substr(kPrefix.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string host(rest.substr(0, end));
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (host != "auth") continue;
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    std::size_t q = tail.find_first_of("?#");
    std::string_view path = tail.substr(0, q);
    if (path != "/callback") continue;
    bool bad = false;
    for (char c : arg) bad = bad || static_cast<unsigned char>(c) <= 0x20;
    if (bad) continue;
    return "brelvo://auth" + std::string(tail);
  }
  return std::nullopt;
}

// Pairs are split before decoding, so an escaped "&" stays inside its value. The first match wins,
// and a name without "=" yields an empty string, which differs from none.
std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    // Needed to end the loop: npos + 1 wraps to 0, so the last pair would never be removed.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string AuthStates::issue() {
  unsigned char bytes[16];
  // A failed or short read gives an empty string and opens no state; consume refuses an empty
  // state as well.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string s;
  for (unsigned char b : bytes) s += fmt::format("{:02x}", b);
  std::lock_guard lock(mu_);
  open_.insert(s);
  return s;
}

// Lookup and erase share one lock, so two callbacks racing with the same state cannot both
// succeed.
bool AuthStates::consume(std::string_view state) {
  std::lock_guard lock(mu_);
  auto it = open_.find(state);
  if (state.empty() || it == open_.end()) return false;
  open_.erase(it);
  return true;
}

bool store_pending_auth_callback(PendingAuthCallbackState& pending, const std::string& url) {
  std::optional<std::string> state = query_value(url, "state");
  if (!state || !pending.states.consume(*state)) {
    kDeepLinkLog.warn("Ignoring auth callback URL without a valid sign-in state");
    return false;
  }
  std::lock_guard lock(pending.mu);
  // Replaces an earlier URL that has not been taken yet.
  pending.url = url;
  return true;
}

void handle_auth_callback_url(PendingAuthCallbackState& pending, Desktop* desktop, const std::string& url) {
  if (!store_pending_auth_callback(pending, url)) return;
  // Sent after the URL is stored and its lock released, so a page that reacts at once can already
  // take it. Without a desktop the URL simply waits.
  if (desktop) desktop->emit_all(kAuthCallbackEvent, json::to_string(json::Value(url)));
}

std::optional<std::string> take_pending_auth_callback_url(PendingAuthCallbackState& pending) {
  std::lock_guard lock(pending.mu);
  std::optional<std::string> out = std::move(pending.url);
  // A moved-from optional still holds a value, so without this reset the next take would return a
  // leftover string instead of none.
  pending.url.reset();
  return out;
}

void single_instance_callback(PendingAuthCallbackState& pending, Desktop& desktop, std::span<const std::string> args) {
  if (auto url = find_app_scheme_url(args)) handle_auth_callback_url(pending, &desktop, *url);
  // The window is raised even when the launch carried no callback or its state was refused.
  std::string_view label = desktop.has_window("workspace-selector") ? "workspace-selector"
                           : desktop.has_window("main")             ? "main"
                                                                    : "";
  if (label.empty()) return;
  (void)desktop.focus(label);
  (void)desktop.unminimize(label);
}

}  // namespace brelvo::shell
