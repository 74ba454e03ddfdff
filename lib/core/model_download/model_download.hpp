// Signed download addresses of model files: the path of a file on the
// maker's delivery host is checked, the maker's service is asked for a
// signed address, and the answer is accepted only as an https address on
// the trusted download host (its port included) with exactly the requested
// path. What is returned is the checked address in its serialised form,
// never the reply's raw text. The token and the signed address never reach
// the log; messages come from the catalogue in the current locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::model_download {

// The profile key of the trusted delivery host: "host" or "host:port"
// (port 443 when none is written).
inline constexpr std::string_view kTrustedHostKey = "MODEL_DOWNLOAD_HOST";

struct CdnUrlApiResponse {
  bool success = false;
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> error;
};
BRELVO_JSON_RECORD(CdnUrlApiResponse, json::field<&Self::success>("success"), json::field<&Self::url>("url"),
                   json::field<&Self::message>("message"), json::field<&Self::error>("error"));

// Trimmed; at least "/model/", no "?" or "#", no "." or ".." segment, no
// backslash or control character.
Result<std::string> normalize_file_path(std::string_view path);
Result<std::string> get_public_api_base_url();
Status build_http_client();
// The error text of a rejected request (status as "403 Forbidden").
std::string extract_api_error(std::string_view body, std::string_view status);
// The checked, serialised signed address, or the message why not.
Result<std::string> parse_signed_url(std::string_view body, std::string_view normalized_path);

// The whole request (the command's body).
Result<std::string> get_signed_model_download_url(const std::string& file_path, const std::string& api_token);

}  // namespace brelvo::model_download
