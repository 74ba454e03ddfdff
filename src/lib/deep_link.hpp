// Authentication callbacks of the "brelvo" scheme (brelvo://auth/callback?
// ...) arriving as launch arguments or from a second launch, kept for the
// front end until it takes them.
//
// A callback is kept only when its "state" query value is one the sign-in
// issued (`AuthStates::issue`) and has not been used: a link that another
// program opens cannot plant a sign-in. Each state is good for one callback.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::shell {

class Desktop;

inline constexpr std::string_view kAuthCallbackEvent = "auth-callback-received";

// The first argument that, trimmed, begins with "brelvo://" and parses as a
// URL with host "auth" and path "/callback"; its normalised text.
std::optional<std::string> find_app_scheme_url(std::span<const std::string> args);

// The value of query parameter `name` (percent-decoded), or none.
std::optional<std::string> query_value(std::string_view url, std::string_view name);

class AuthStates {
 public:
  // A new random one-time state value (32 hex digits).
  std::string issue();
  // True once for an issued state; the state is used up.
  bool consume(std::string_view state);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> open_;
};

struct PendingAuthCallbackState {
  std::mutex mu;
  std::optional<std::string> url;
  AuthStates states;
};

// Keeps `url` when its state is open (a warning otherwise); true when kept.
bool store_pending_auth_callback(PendingAuthCallbackState& pending, const std::string& url);
// Stores, then emits "auth-callback-received" with the URL to every window.
void handle_auth_callback_url(PendingAuthCallbackState& pending, Desktop* desktop, const std::string& url);
std::optional<std::string> take_pending_auth_callback_url(PendingAuthCallbackState& pending);

// A second launch: its callback URL, if any, then the selector (else main)
// gets focus and is un-minimised.
void single_instance_callback(PendingAuthCallbackState& pending, Desktop& desktop, std::span<const std::string> args);

}  // namespace brelvo::shell
