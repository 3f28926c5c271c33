// The music file's reading loop against a recording reader: the system's source reader hands out
// samples of float frames, then a failure or the end of the stream. A file that breaks off mid-way is a
// file that cannot be decoded, not a failure of the system.
#include <gtest/gtest.h>
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "media_file_win32.hpp"

namespace quorblend::audio::os {
namespace {

// MF_E_INVALID_STREAM_DATA: the reader met data its decoder cannot read.
constexpr HRESULT kInvalidStreamData = static_cast<HRESULT>(0xC00D36CBu);

// A buffer of float frames; its Lock can be made to fail.
class FakeBuffer final : public IMFMediaBuffer {
 public:
  FakeBuffer(std::vector<float> frames, bool lock_fails) : frames_(std::move(frames)), lock_fails_(lock_fails) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaBuffer)) {
      *out = static_cast<IMFMediaBuffer*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max_length, DWORD* length) override {
    if (lock_fails_) return E_FAIL;
    *data = reinterpret_cast<BYTE*>(frames_.data());
    if (max_length) *max_length = bytes();
    if (length) *length = bytes();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
    *length = bytes();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override {
    *length = bytes();
    return S_OK;
  }

 private:
  DWORD bytes() const { return static_cast<DWORD>(frames_.size() * sizeof(float)); }
  std::vector<float> frames_;
  bool lock_fails_;
  ULONG refs_ = 1;
};

// One step of the reader: a sample made of one buffer, the end of the stream, or a failure.
struct ReadStep {
  HRESULT result = S_OK;
  std::vector<float> frames;
  bool end = false;
  bool lock_fails = false;
};
ReadStep frames(std::vector<float> values) { return {S_OK, std::move(values), false, false}; }
ReadStep fails(HRESULT hr) { return {hr, {}, false, false}; }
ReadStep end_of_stream() { return {S_OK, {}, true, false}; }
ReadStep unlockable(std::vector<float> values) { return {S_OK, std::move(values), false, true}; }

// What the reader reports of its stream once a type was set: 0 leaves the attribute unset.
struct ReportedFormat {
  UINT32 channels = 0;
  UINT32 rate = 0;
  bool channels_set = false;
  bool rate_set = false;
};

// A source reader that reads (each ReadSample call takes the next step and is recorded) and, when given
// a format, takes a media type and reports that format as its current one.
class FakeReader final : public IMFSourceReader {
 public:
  explicit FakeReader(std::deque<ReadStep> steps, std::optional<ReportedFormat> format = std::nullopt)
      : steps_(std::move(steps)), format_(format) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD index, IMFMediaType** type) override {
    if (!format_ || !type || index != static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM)) return E_NOTIMPL;
    IMFMediaType* made = nullptr;
    if (FAILED(MFCreateMediaType(&made)) || !made) return E_OUTOFMEMORY;
    made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    made->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    if (format_->channels_set) made->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, format_->channels);
    if (format_->rate_set) made->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, format_->rate);
    *type = made;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD index, DWORD* reserved, IMFMediaType* type) override {
    if (!format_ || reserved != nullptr || type == nullptr) return E_NOTIMPL;
    GUID subtype{};
    if (index != static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        subtype != MFAudioFormat_Float) {
      return MF_E_INVALIDMEDIATYPE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadSample(DWORD index, DWORD flags, DWORD* actual, DWORD* sample_flags, LONGLONG* time,
                                       IMFSample** sample) override {
    reads.push_back(index);
    if (flags != 0 || actual != nullptr || time != nullptr || sample_flags == nullptr || sample == nullptr) {
      return E_INVALIDARG;
    }
    *sample_flags = 0;
    *sample = nullptr;
    if (steps_.empty()) return E_UNEXPECTED;  // read past the end
    ReadStep step = std::move(steps_.front());
    steps_.pop_front();
    if (FAILED(step.result)) return step.result;
    if (step.end) {
      *sample_flags = MF_SOURCE_READERF_ENDOFSTREAM;
      return S_OK;
    }
    IMFSample* made = nullptr;
    if (FAILED(MFCreateSample(&made)) || !made) return E_OUTOFMEMORY;
    auto* buffer = new FakeBuffer(std::move(step.frames), step.lock_fails);
    const HRESULT added = made->AddBuffer(buffer);
    buffer->Release();
    if (FAILED(added)) {
      made->Release();
      return added;
    }
    *sample = made;  // the caller's reference
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD, REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }

  std::vector<DWORD> reads;

 private:
  std::deque<ReadStep> steps_;
  std::optional<ReportedFormat> format_;
};

HRESULT WINAPI no_media_type(IMFMediaType** type) {
  *type = nullptr;
  return E_OUTOFMEMORY;
}

TEST(MusicFileReading, stereo_frames_become_their_mean_until_the_end_of_the_stream) {
  FakeReader reader({frames({1.0f, 0.0f, 0.5f, 0.5f}), frames({-1.0f, 1.0f}), end_of_stream()});
  std::vector<float> out;
  ASSERT_TRUE(read_music_samples(reader, 2, 1000, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(reader.reads, (std::vector<DWORD>(3, static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM))));
}

TEST(MusicFileReading, a_file_that_breaks_off_is_an_unsupported_format_not_a_system_failure) {
  struct Case {
    std::string name;
    std::deque<ReadStep> steps;
  };
  const std::vector<Case> cases = {
      {"the first read fails", {fails(kInvalidStreamData)}},
      {"a read after good samples fails", {frames({0.25f}), fails(kInvalidStreamData)}},
      {"any failing read", {frames({0.25f}), fails(E_FAIL)}},
      {"a buffer cannot be locked", {frames({0.25f}), unlockable({0.5f})}},
  };
  for (const auto& c : cases) {
    FakeReader reader(c.steps);
    std::vector<float> out;
    const auto read = read_music_samples(reader, 1, 1000, out);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), (AudioError{AudioErrorKind::UnsupportedFormat, 0})) << c.name;
    EXPECT_EQ(to_text(read.error()), "audio.error.unsupportedFormat") << c.name;
  }
}

TEST(MusicFileReading, stops_once_the_cap_is_held_keeping_the_last_buffer_whole) {
  FakeReader reader({frames({0.1f, 0.2f, 0.3f}), frames({0.4f, 0.5f, 0.6f}), fails(kInvalidStreamData)});
  std::vector<float> out;
  ASSERT_TRUE(read_music_samples(reader, 1, 4, out));
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(reader.reads.size(), 2u);
}

// What the reader reports of the stream it was set to: a channel count it leaves unset or at 0 counts as
// one channel, a rate it leaves unset or at 0 as 48000 Hz; without a media type to ask with, the music
// is unavailable rather than a failure of the system.
TEST(MusicFileReading, the_readers_format_with_its_gaps_filled_and_no_media_type_as_unavailable) {
  struct Case {
    std::string name;
    ReportedFormat format;
    std::vector<float> frames;
    std::vector<float> samples;
    float rate;
  };
  const std::vector<Case> cases = {
      {"stereo at 44.1 kHz", {2, 44100, true, true}, {1.0f, 0.0f, 0.5f, 0.5f}, {0.5f, 0.5f}, 44100.0f},
      {"no channel count", {0, 44100, false, true}, {0.25f, 0.5f}, {0.25f, 0.5f}, 44100.0f},
      {"a channel count of 0", {0, 22050, true, true}, {0.25f, 0.5f}, {0.25f, 0.5f}, 22050.0f},
      {"no rate", {1, 0, true, false}, {0.75f}, {0.75f}, 48000.0f},
      {"a rate of 0", {1, 0, true, true}, {0.75f}, {0.75f}, 48000.0f},
  };
  for (const auto& c : cases) {
    FakeReader reader({frames(c.frames), end_of_stream()}, c.format);
    const auto music = read_music_from_reader(reader, MFCreateMediaType, 1000);
    ASSERT_TRUE(music) << c.name << ": " << to_text(music.error());
    EXPECT_EQ(music->samples, c.samples) << c.name;
    EXPECT_EQ(music->rate, c.rate) << c.name;
  }
  FakeReader reader({frames({0.5f}), end_of_stream()}, ReportedFormat{1, 48000, true, true});
  const auto refused = read_music_from_reader(reader, no_media_type, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AudioError{AudioErrorKind::Unavailable, 0}));
  EXPECT_TRUE(reader.reads.empty());
}

}  // namespace
}  // namespace quorblend::audio::os
