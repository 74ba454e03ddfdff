// The parent's half of the media probe in a child (see media_probe.hpp):
// the configured child, and the inspector's tracks read from one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"

namespace brelvo::media_probe {

// A path as the probe's messages show it.
inline std::string shown_media_path(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

// What `configure_probe_child` set last; none: probes run in place.
std::optional<ProbeChild> configured_probe_child();

std::string probe_request_json(const std::filesystem::path& path, std::uint64_t address_space_bytes);

// The inspector's tracks of `path` from a child: true with `out` filled,
// false when the inspector cannot open the file. Errors: the time limit
// ("media_probe.error.timed_out"), the watch's own error unchanged, and a
// child that failed or gave no answer ("media_probe.error.probe_failed").
Result<bool> inspect_in_child(const ProbeChild& launch, const std::filesystem::path& path, const ProbeWatch& watch,
                              InspectorTracks& out);

}  // namespace brelvo::media_probe
