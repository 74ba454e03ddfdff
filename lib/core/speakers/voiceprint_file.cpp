/*
 * Turns a voiceprint record into JSON text and back, leaving the key checks and the key order to
 * the record declaration it uses.
 */
#include "core/speakers/voiceprint_file.hpp"

#include <nlohmann/json.hpp>

#include "core/stores/pretty_json.hpp"

namespace brelvo::speakers {

Result<GenericSpeakerVoiceprintProfile> read_voiceprint_file(std::string_view text) {
  return json::read_record<GenericSpeakerVoiceprintProfile>(text);
}

std::string write_voiceprint_file(const GenericSpeakerVoiceprintProfile& profile) {
  return stores::to_pretty_string(json::to_ordered_value(profile));
}

}  // namespace brelvo::speakers
