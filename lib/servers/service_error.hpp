// What a web service answered, made fit to store, log or show.
//
// A service may echo the request it got (the bearer token, a supplier's key,
// the signed address of an upload) and may answer with megabytes where a
// short message was expected. Every text taken from a reply into an error
// goes through `service_error_text`: each secret the request carried is
// replaced by "***" first, the control characters a terminal or a page
// would act on are removed, then the text is cut to a few KB at a character
// boundary, so a cut never leaves half a secret behind.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace brelvo::servers {

// The most of a service's text an error keeps (bytes, before the ellipsis).
inline constexpr std::size_t kServiceErrorBytes = 4096;

// The shortest text treated as a secret (shorter ones are left alone).
inline constexpr std::size_t kShortestSecret = 6;

// `text` with every copy of each secret replaced by "***". A secret is also
// found in its form-encoded and JSON-escaped forms.
std::string redact_secrets(std::string text, std::span<const std::string_view> secrets);
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// `text` cut at a UTF-8 character boundary to at most `max` bytes, with "…"
// after a cut.
std::string clip_service_text(std::string text, std::size_t max = kServiceErrorBytes);

// Redacted, control and bidirectional formatting characters removed
// (`text::outside_text`), then clipped.
std::string service_error_text(std::string text, std::span<const std::string_view> secrets,
                               std::size_t max = kServiceErrorBytes);
std::string service_error_text(std::string text, std::initializer_list<std::string_view> secrets,
                               std::size_t max = kServiceErrorBytes);

}  // namespace brelvo::servers
