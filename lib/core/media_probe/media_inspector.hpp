// The one place that talks to MediaInfoLib: opens a file by its UTF-8 path
// and returns the fields the probe reads, per track of the general, video
// and audio kinds. False when the library cannot open the file.
#pragma once

#include <string>

#include "core/media_probe/media_probe.hpp"

namespace brelvo::media_probe::detail {

bool inspect_media_file(const std::string& utf8_path, InspectorTracks& out);

}  // namespace brelvo::media_probe::detail
