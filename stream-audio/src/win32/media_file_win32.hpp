#pragma once
// The music file's reading on its own, so it can be driven by a reader other than the system's.

#include <windows.h>
#include <mfreadwrite.h>

#include <cstddef>
#include <expected>
#include <vector>

#include "audio_os.hpp"
#include "stream_audio/audio_error.hpp"

namespace quorblend::audio::os {

// Reads the reader's first audio stream, already set to 32-bit float frames of `channels` channels, into
// `out` (one sample a frame, the mean of its channels) until the end of the stream or once `max_samples`
// are held. A sample that cannot be read, or a buffer that cannot be made contiguous or locked, means the
// file cannot be decoded: UnsupportedFormat.
std::expected<void, AudioError> read_music_samples(IMFSourceReader& reader, UINT32 channels, std::size_t max_samples,
                                                   std::vector<float>& out);

// The music of an opened reader: asks for 32-bit float frames (a media type made with
// `create_media_type`, MFCreateMediaType in the program), takes the channel count and rate the reader
// then reports and reads the samples. No media type to be had: Unavailable. A channel count the reader
// leaves unset or at 0 is read as one channel, a rate it leaves unset or at 0 as 48000 Hz.
std::expected<DecodedMusic, AudioError> read_music_from_reader(IMFSourceReader& reader,
                                                               HRESULT(WINAPI* create_media_type)(IMFMediaType**),
                                                               std::size_t max_samples);

}  // namespace quorblend::audio::os
