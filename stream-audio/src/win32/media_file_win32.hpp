#pragma once
// The music file's reading loop on its own, so it can be driven by a reader other than the system's.

#include <windows.h>
#include <mfreadwrite.h>

#include <cstddef>
#include <expected>
#include <vector>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio::os {

// Reads the reader's first audio stream, already set to 32-bit float frames of `channels` channels, into
// `out` (one sample a frame, the mean of its channels) until the end of the stream or once `max_samples`
// are held. A sample that cannot be read, or a buffer that cannot be made contiguous or locked, means the
// file cannot be decoded: UnsupportedFormat.
std::expected<void, AudioError> read_music_samples(IMFSourceReader& reader, UINT32 channels, std::size_t max_samples,
                                                   std::vector<float>& out);

}  // namespace quorblend::audio::os
