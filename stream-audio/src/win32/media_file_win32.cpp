// The speaker test's music file through the Media Foundation source reader, decoded to 32-bit float and
// mixed down to one channel.

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstring>

#include "audio_os.hpp"
#include "com_calls.hpp"
#include "media_file_win32.hpp"
#include "platform/com_ptr.hpp"
#include "platform/media_foundation.hpp"

namespace quorblend::audio::os {

namespace {

using platform::ComPtr;

// Pairs a successful startup with exactly one shutdown; a failed startup is not followed by one.
// It keeps a reference to the function table, which has to outlive it.
struct MfSession {
  explicit MfSession(const platform::MediaFoundation& f) : mf(f), ok(SUCCEEDED(f.startup(MF_VERSION, MFSTARTUP_LITE))) {}
  ~MfSession() {
    if (ok) mf.shutdown();
  }
  const platform::MediaFoundation& mf;
  bool ok;
};

}  // namespace

// Sets the media type of the reader's first audio stream.
HRESULT select_reader_audio_type(IMFSourceReader* reader, IMFMediaType* type) {
  return reader->SetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM), nullptr, type);
}

std::expected<void, AudioError> read_music_samples(IMFSourceReader& reader, UINT32 channels, std::size_t max_samples,
                                                   std::vector<float>& out) {
  const AudioError undecodable{AudioErrorKind::UnsupportedFormat, 0};
  // The limit is tested only between buffers, so `out` can end up longer: a limit of 1000 with
  // buffers of 1024 frames gives 1024 samples.
  while (out.size() < max_samples) {
    DWORD flags = 0;
    ComPtr<IMFSample> sample;
    const HRESULT hr = reader.ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM), 0, nullptr, &flags,
                                         nullptr, sample.put());
    if (FAILED(hr)) return std::unexpected(undecodable);
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    // A successful read may bring no sample, for example at a gap in the stream; that is not the
    // end, so reading goes on.
    if (!sample) continue;
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put())) || !buffer) return std::unexpected(undecodable);
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) return std::unexpected(undecodable);
    // Needs at least one channel, or this divides by zero. Only whole frames count: 20 bytes of
    // stereo make 2 frames and the last 4 bytes are dropped.
    const std::size_t frames = length / (sizeof(float) * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (UINT32 c = 0; c < channels; ++c) {
        float v;
        // Copied bytewise because the buffer is a plain byte pointer with no promise of float
        // alignment.
        std::memcpy(&v, data + (i * channels + c) * sizeof(float), sizeof v);
        sum += v;
      }
      // The mean, not the sum, keeps the result within the range of the inputs: 0.5 and -0.1 give
      // 0.2.
      out.push_back(sum / static_cast<float>(channels));
    }
    // The data pointer is valid only up to here, which is why the samples are copied out first.
    buffer->Unlock();
  }
  return {};
}

std::expected<DecodedMusic, AudioError> decode_music_file(const std::filesystem::path& path, std::size_t max_samples) {
  // Found at run time: a Windows without Media Foundation still runs everything but the music file.
  const platform::MediaFoundation* calls = platform::media_foundation();
  if (calls == nullptr || calls->create_source_reader_from_url == nullptr) {
    return std::unexpected(AudioError{AudioErrorKind::NoMediaFoundation, 0});
  }
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  // Declared before the reader, so the reader is released first when the function returns and
  // shutdown runs after it. The returned music holds plain samples and does not depend on the
  // session.
  MfSession mf(*calls);
  if (!mf.ok) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  ComPtr<IMFSourceReader> reader;
  HRESULT hr = calls->create_source_reader_from_url(path.wstring().c_str(), nullptr, reader.put());
  if (FAILED(hr) || !reader) return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  return read_music_from_reader(*reader.get(), calls->create_media_type, max_samples);
}

std::expected<DecodedMusic, AudioError> read_music_from_reader(IMFSourceReader& reader,
                                                               HRESULT(WINAPI* create_media_type)(IMFMediaType**),
                                                               std::size_t max_samples) {
  ComPtr<IMFMediaType> wanted;
  if (FAILED(create_media_type(wanted.put())) || !wanted) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  // Only the major type and subtype are set, which leaves the channel count and rate to the file;
  // the reader brings in a decoder as needed.
  wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  wanted->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  HRESULT hr = select_reader_audio_type(&reader, wanted.get());
  if (FAILED(hr)) return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  ComPtr<IMFMediaType> actual;
  // Asked again after the request, since the full type now carries the channels and rate that the
  // samples will really have.
  hr = reader.GetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM), actual.put());
  if (FAILED(hr) || !actual) return std::unexpected(system_error(FAILED(hr) ? hr : E_POINTER));
  UINT32 channels = 0, rate = 0;
  // Unset leaves them at 0.
  (void)actual->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
  (void)actual->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  DecodedMusic out;
  out.rate = rate == 0 ? 48000.0f : static_cast<float>(rate);
  // Raising a count of 0 to 1 also keeps the frame size division in read_music_samples valid.
  if (auto read = read_music_samples(reader, std::max<UINT32>(channels, 1), max_samples, out.samples); !read) {
    return std::unexpected(read.error());
  }
  return out;
}

}  // namespace quorblend::audio::os
