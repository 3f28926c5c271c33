#pragma once
// A virtual audio cable: whatever is played into its render end comes out of its capture end as a
// microphone. The phone's microphone is played into the first cable found.

#include <optional>
#include <string_view>

#include "stream_audio/endpoints.hpp"

namespace quorblend::audio {

struct VirtualCable {
  AudioEndpoint render;
  AudioEndpoint capture;
};

// The name, with A-Z folded to a-z and every other byte unchanged, holds "cable", "virtual",
// "voicemeeter" or "vb-audio".
bool is_cable_name(std::string_view name);

// Both ends of a cable are one device seen from two sides, so a render end pairs with a capture end of
// the same name, or with the capture end whose name differs only in "Input" against "Output" (the way
// the common cable drivers name their two ends: "CABLE Input (VB-Audio Virtual Cable)" and
// "CABLE Output (VB-Audio Virtual Cable)"). The first render end in Windows' order that has a twin wins.
// None when either listing fails or no pair exists.
std::optional<VirtualCable> find_virtual_audio_cable();

// Whether a capture end's name answers a render end's name under the rule above.
bool cable_names_pair(std::string_view render_name, std::string_view capture_name);

}  // namespace quorblend::audio
