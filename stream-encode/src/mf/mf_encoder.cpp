/*
 * Encodes textures or in-memory NV12 pictures through a Media Foundation transform, in hardware or
 * software. open_mf_encoder starts the platform and tries the enumerated candidates in turn;
 * CandidateOpening configures one and its parts move into MfEncoder, which then owes the
 * platform's shutdown. Each encode feeds one input and tries to take one output, and queued
 * timestamps pair outputs with earlier inputs when the transform lags. An asynchronous transform
 * speaks through events, which MfEventThread pumps into a queue and await_announcement turns into
 * counts. The transform must be shut down before that thread is joined.
 */
#include "mf/mf_encoder.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backends.hpp"
#include "platform/threads.hpp"
#include "stream_encode/annexb.hpp"

namespace quorblend::encode::mf {

namespace {

void* run_body(void* arg) {
  // Takes over the heap copy made by start_thread, so the callable and its captures are freed when
  // the body ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// std::thread cannot ask for a stack size; POSIX threads can, on Linux and on mingw-w64's winpthreads.
std::optional<std::function<void()>> MfPlatform::start_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, stack_bytes);
  // pthread_create passes a single pointer, so the callable moves to the heap. A started thread
  // owns it through run_body; it is deleted here only when no thread started.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, run_body, owned);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    delete owned;
    return std::nullopt;
  }
  // Call the joiner exactly once: joining a POSIX thread twice is undefined, and never joining it
  // keeps its resources held.
  return std::function<void()>([thread] { pthread_join(thread, nullptr); });
}

// Shared by the pump thread and the encoder's side. lock guards the queue and both flags:
// sender_gone means no more events will be queued, receiver_gone tells the pump to stop queuing.
struct MfEventThread::State {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::uint32_t> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

MfEventThread::MfEventThread(MfPlatform& platform, std::shared_ptr<MfEventSource> source)
    : state_(std::make_shared<State>()) {
  join_ = platform.start_thread(kEventThreadStack, [state = state_, source = std::move(source)] {
    platform::set_current_thread_name("quorblend-mf-eventos");
    for (;;) {
      // Blocks without holding the lock, so wait can drain the queue meanwhile.
      const std::optional<std::uint32_t> type = source->next_event();
      if (!type) break;
      std::lock_guard lock(state->lock);
      if (state->receiver_gone) break;
      state->queue.push_back(*type);
      state->ready.notify_one();
    }
    // Either break has already released the lock taken inside the loop, so locking again cannot
    // deadlock. The flag wakes a waiter that would otherwise sleep until its deadline.
    std::lock_guard lock(state->lock);
    state->sender_gone = true;
    state->ready.notify_one();
  });
  if (!join_) {
    // Without a pump every wait fails at once.
    std::lock_guard lock(state_->lock);
    state_->sender_gone = true;
  }
}

// The flag cannot wake a pump blocked in next_event; it is looked at only after an event arrives.
// The owner must therefore shut the transform down first, or this join can wait without end.
MfEventThread::~MfEventThread() {
  {
    std::lock_guard lock(state_->lock);
    state_->receiver_gone = true;
  }
  if (join_) (*join_)();
}

// The queue is checked whatever ended the wait, so events queued before the pump stopped are still
// handed out, oldest first. Nothing is returned only when the queue is empty, after a timeout or
// once the pump has ended.
std::optional<std::uint32_t> MfEventThread::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->lock);
  state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->sender_gone; });
  if (state_->queue.empty()) return std::nullopt;
  const std::uint32_t type = state_->queue.front();
  state_->queue.pop_front();
  return type;
}

// Returns true with at least one announcement of the wanted kind counted, and does not use it up:
// encode lowers the count itself, for an input only after ProcessInput succeeded, so a failed
// attempt keeps its credit. Without a pump, or past the deadline, the result is false.
bool await_announcement(MfEventThread* events, EventCounts& counts, bool input,
                        std::chrono::steady_clock::time_point deadline) {
  std::uint32_t& have = input ? counts.input_credits : counts.pending_outputs;
  std::uint32_t& other = input ? counts.pending_outputs : counts.input_credits;
  const std::uint32_t wanted = input ? kNeedInputEvent : kHaveOutputEvent;
  const std::uint32_t counted = input ? kHaveOutputEvent : kNeedInputEvent;
  if (have > 0) return true;
  for (;;) {
    const auto type = events != nullptr ? events->wait(deadline) : std::nullopt;
    if (!type) return false;
    if (*type == wanted) break;
    // Keeps an event of the other kind for a later call. If output is awaited and the queue holds
    // 601 then 602, the first becomes an input credit and the second ends the wait, so the next
    // encode need not wait for input. Other event types are dropped.
    if (*type == counted) ++other;
  }
  have = 1;
  return true;
}

// The result is in bits. In software the floor is fifteen frames: 6,000,000 bits per second at
// 60/1 is 100,000 bits a frame, so 1,500,000. The cap from kMaxFrameBytes is applied last and wins
// over the floor.
std::uint32_t mf_buffer_size(const EncoderSettings& s, std::uint32_t bitrate, bool hardware) {
  std::uint64_t bits = vbv_buffer_bits(bitrate, s.fps_num, s.fps_den, s.vbv_percent);
  if (!hardware) {
    // Microsoft's software H.264 encoder stalls with a buffer under about fifteen frames.
    const std::uint64_t fifteen = std::uint64_t{bitrate} * std::max<std::uint32_t>(s.fps_den, 1) /
                                  std::max<std::uint32_t>(s.fps_num, 1) * 15;
    bits = std::max(bits, std::min<std::uint64_t>(fifteen, 0xFFFFFFFFu));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, kMaxFrameBytes * 8ull));
}

namespace {

TypeGuid codec_subtype(Codec codec) {
  switch (codec) {
    case Codec::H264: return TypeGuid::H264;
    case Codec::Hevc: return TypeGuid::Hevc;
    case Codec::Av1: return TypeGuid::Av1;
  }
  return TypeGuid::H264;
}

// Media Foundation stores sizes and rates as two 32-bit halves of one attribute, the first in the
// high half: 1920 and 1080 give 0x0000078000000438.
std::uint64_t pack(std::uint32_t high, std::uint32_t low) { return (std::uint64_t{high} << 32) | low; }

// One candidate while it is being opened, and the encoder's parts once it passed.
struct Candidate {
  Candidate() = default;
  // The destructor below would suppress the implicit moves, so they are asked for. A moved-from
  // candidate has null pointers, and its destructor shuts nothing down.
  Candidate(Candidate&&) = default;
  Candidate& operator=(Candidate&&) = default;
  // A candidate dropped with its event pump running: shutting the transform down is what makes the
  // pump's waiting GetEvent fail, so the thread can be joined.
  ~Candidate() {
    if (events && transform) transform->shutdown();
  }

  std::unique_ptr<MfTransform> transform;
  std::shared_ptr<MfDeviceManager> manager;
  // Declared after transform so that it is destroyed first: the join happens after the shutdown in
  // the destructor's body and while the transform still exists.
  std::unique_ptr<MfEventThread> events;
  bool async = false;
  bool codec_api = false;
  bool provides_samples = false;
  std::uint32_t output_buffer_size = 0;
  bool slices = false;
  std::vector<std::string> rejected;
};

class MfEncoder final : public VideoEncoder {
 public:
  MfEncoder(std::shared_ptr<MfPlatform> platform, std::shared_ptr<MfDevice> device, Candidate c, bool hardware,
            std::string name, const EncoderSettings& settings)
      : platform_(std::move(platform)), device_(std::move(device)), c_(std::move(c)), hardware_(hardware), name_(std::move(name)),
        settings_(settings) {
    caps_.slices = c_.slices;
    caps_.dynamic_bitrate = true;
    read_sequence_header();
  }

  ~MfEncoder() override {
    (void)c_.transform->process_message(TransformMessage::EndOfStream);
    // Shutting the transform down makes the pump's next_event fail, so the reset can join the
    // thread. With events empty, ~Candidate does not shut the transform down a second time.
    c_.transform->shutdown();
    c_.events.reset();
    platform_->shutdown();
  }

  BackendKind kind() const override { return hardware_ ? BackendKind::MfHardware : BackendKind::MfSoftware; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }

  EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) override {
    // An empty slot would only fail later, inside the transform, with a less useful error.
    if (!texture || (texture->native() == nullptr && texture->cpu_pixels().empty())) {
      detail_ = "register_input " + std::to_string(index) + ": sin textura";
      return std::unexpected(EncodeError::invalid_config());
    }
    // A picture in memory is copied as it is: it must be this stream's NV12 picture.
    const TextureDesc desc = texture->desc();
    if (!texture->cpu_pixels().empty() &&
        (desc.format != TextureFormat::Nv12 || desc.width != settings_.width || desc.height != settings_.height ||
         texture->cpu_pixels().size() != tight_picture_size(desc))) {
      detail_ = "register_input " + std::to_string(index) + ": la imagen en memoria no es NV12 de " +
                std::to_string(settings_.width) + "x" + std::to_string(settings_.height);
      return std::unexpected(EncodeError::invalid_config());
    }
    // Slots may be registered in any order: index 2 first leaves 0 and 1 null, and encode refuses
    // those. Registering an index again replaces its texture.
    if (inputs_.size() <= index) inputs_.resize(index + 1);
    inputs_[index] = std::move(texture);
    return {};
  }

  EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) override;

  EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    // An unchanged rate returns without touching the transform. A new one is stored only after the
    // transform accepted it, so settings() keeps the old rate after a refusal; a refused buffer
    // size is not an error here.
    if (bitrate == settings_.bitrate) return {};
    if (auto r = set_codec_value(CodecProperty::MeanBitRate, bitrate); !r) return r;
    (void)set_codec_value(CodecProperty::BufferSize, mf_buffer_size(settings_, bitrate, hardware_));
    settings_.bitrate = bitrate;
    return {};
  }
  EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }
  EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                      std::uint8_t min_qp) override {
    // Stored before the call because mf_buffer_size reads vbv_percent from settings_. Only that
    // value reaches the transform, as a new buffer size; the other two are just kept.
    settings_.vbv_percent = vbv_percent;
    settings_.aq_threshold_kbps = aq_threshold_kbps;
    settings_.min_qp = min_qp;
    return set_codec_value(CodecProperty::BufferSize, mf_buffer_size(settings_, settings_.bitrate, hardware_));
  }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override {
    std::string out = "Media Foundation: " + (name_.empty() ? std::string("sin nombre") : name_) + " (" +
                      (hardware_ ? "en la tarjeta" : "por software") + ")";
    std::vector<std::string> merged;
    // Merges only neighbouring repeats, so the labels keep the order in which the settings were
    // refused.
    for (const std::string& label : c_.rejected) {
      if (merged.empty() || merged.back() != label) merged.push_back(label);
    }
    if (!merged.empty()) {
      out += " · no aceptó: ";
      for (std::size_t i = 0; i < merged.size(); ++i) out += (i ? ", " : "") + merged[i];
    }
    return out;
  }
  EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }

 private:
  EncodeResult<void> set_codec_value(CodecProperty property, std::uint32_t value) {
    if (!c_.codec_api) return std::unexpected(EncodeError::invalid_config());
    if (const HResult hr = c_.transform->codec_set_value(property, codec_value(property, value)); failed(hr)) {
      detail_ = "SetValue: " + platform_->error_text(hr);
      return std::unexpected(EncodeError::system(hr));
    }
    return {};
  }

  // A failed read leaves the earlier header_ in place.
  void read_sequence_header() {
    if (auto header = c_.transform->sequence_header()) header_ = std::move(*header);
  }

  EncodeResult<std::unique_ptr<MfBuffer>> software_copy(void* texture);
  EncodeResult<std::unique_ptr<MfBuffer>> memory_copy(std::span<const std::uint8_t> picture);
  EncodedFrame assemble(std::vector<std::uint8_t> output, bool key, std::uint64_t timestamp);

  std::shared_ptr<MfPlatform> platform_;
  std::shared_ptr<MfDevice> device_;
  // Initialised from device_, so it must stay declared after it.
  std::shared_ptr<ContextLock> context_lock_ = device_->context_lock();
  Candidate c_;
  bool hardware_;
  std::string name_;
  EncoderSettings settings_;
  EncoderCaps caps_;
  std::string detail_;
  std::vector<std::uint8_t> header_;
  std::vector<std::shared_ptr<Texture>> inputs_;
  std::deque<std::uint64_t> pending_timestamps_;
  // Hardware: the own texture of each frame the transform still holds, oldest first (beside
  // pending_timestamps_); a slot is copied into again only once its frame came out.
  std::deque<std::size_t> held_slots_;
  std::uint64_t frames_ = 0;
  EventCounts counts_;
};

// Joins the two ways a creation can fail: an HRESULT, or a success code with an empty pointer,
// which becomes system(0). A result that passes holds a non-null pointer.
template <class T>
EncodeResult<std::unique_ptr<T>> made(std::expected<std::unique_ptr<T>, HResult> r) {
  if (!r) return std::unexpected(EncodeError::system(r.error()));
  if (!*r) return std::unexpected(EncodeError::system(0));
  return std::move(*r);
}

EncodeResult<std::unique_ptr<MfBuffer>> MfEncoder::software_copy(void* texture) {
  // Copy, map, read and unmap as one sequence on the shared context.
  ContextSection section(context_lock_.get());
  const auto mapped = device_->map_copy(texture);
  if (!mapped) {
    if (mapped.error().no_staging) return std::unexpected(EncodeError::invalid_config());
    return std::unexpected(EncodeError::system(mapped.error().hr));
  }
  // Unmaps on every return below. It is declared after section, so it runs first and the unmap
  // still happens inside the context's section.
  struct Unmap {
    MfDevice& device;
    ~Unmap() { device.unmap(); }
  } unmap{*device_};
  const std::uint32_t w = settings_.width, h = settings_.height;
  const std::uint32_t size = w * h * 3 / 2;
  auto buffer = made(platform_->create_memory_buffer(size));
  if (!buffer) return buffer;
  auto locked = (*buffer)->lock();
  if (!locked) return std::unexpected(EncodeError::system(locked.error()));
  std::uint8_t* out = locked->data();
  const std::uint8_t* in = mapped->data;
  // Luma rows, then the interleaved chroma rows that follow them in the mapping, packed to `w` bytes.
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out + std::size_t{y} * w, in + std::size_t{y} * mapped->row_pitch, w);
  // Chroma row y is row h + y of the mapping, whose rows are row_pitch bytes apart. For 1920x1080
  // with a pitch of 2048, chroma starts at byte 2,211,840 of the mapping but at 2,073,600 of the
  // packed buffer.
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::memcpy(out + std::size_t{w} * h + std::size_t{y} * w, in + std::size_t{h + y} * mapped->row_pitch, w);
  }
  (*buffer)->unlock();
  if (const HResult hr = (*buffer)->set_current_length(size); failed(hr)) return std::unexpected(EncodeError::system(hr));
  return buffer;
}

// A picture the compositor already read back into memory (a device that draws into no NV12 target):
// into a buffer of the transform's, whatever kind of transform it is.
EncodeResult<std::unique_ptr<MfBuffer>> MfEncoder::memory_copy(std::span<const std::uint8_t> picture) {
  const auto size = static_cast<std::uint32_t>(picture.size());
  auto buffer = made(platform_->create_memory_buffer(size));
  if (!buffer) return buffer;
  auto locked = (*buffer)->lock();
  if (!locked) return std::unexpected(EncodeError::system(locked.error()));
  // A locked span shorter than the picture would be written past its end, so it is refused, and
  // the buffer is unlocked on this path too.
  if (locked->size() < picture.size()) {
    (*buffer)->unlock();
    return std::unexpected(EncodeError::system(0));
  }
  std::memcpy(locked->data(), picture.data(), picture.size());
  (*buffer)->unlock();
  if (const HResult hr = (*buffer)->set_current_length(size); failed(hr)) return std::unexpected(EncodeError::system(hr));
  return buffer;
}

// The order matters: delimiters are stripped, missing parameter sets go in front of a key frame so
// that a decoder can start there, and the slice offsets come last, because the insertion moves
// every slice by header_.size() bytes. An empty header_ is read once more before use.
EncodedFrame MfEncoder::assemble(std::vector<std::uint8_t> output, bool key, std::uint64_t timestamp) {
  EncodedFrame f;
  f.data = strip_access_unit_delimiters(output, settings_.codec);
  if (key && settings_.codec != Codec::Av1 && !has_parameter_set(f.data, settings_.codec)) {
    if (header_.empty()) read_sequence_header();
    f.data.insert(f.data.begin(), header_.begin(), header_.end());
  }
  f.slice_offsets = vcl_nal_offsets(f.data, settings_.codec);
  f.timestamp = timestamp;
  f.frame_type = key ? FrameType::Key : FrameType::Predicted;
  return f;
}

EncodeResult<EncodedFrame> MfEncoder::encode(unsigned index, const EncodeRequest& request) {
  if (index >= inputs_.size() || !inputs_[index]) return std::unexpected(EncodeError::invalid_config());
  const std::shared_ptr<Texture> input = inputs_[index];
  void* texture = input->native();
  // Busy here means the frame was not taken. Busy after ProcessInput means that it was, and that
  // its output is left for a later call.
  if (c_.async && !await_announcement(c_.events.get(), counts_, true, std::chrono::steady_clock::now() + kEventWait)) {
    return std::unexpected(EncodeError::busy());
  }
  if (request.force_keyframe) (void)set_codec_value(CodecProperty::ForceKeyFrame, 1);
  auto sample = made(platform_->create_sample());
  if (!sample) return std::unexpected(sample.error());
  // Finds the lowest slot that no held frame uses: 2 when 0 and 1 are held, 0 when only 1 is. It
  // enters held_slots_ only after ProcessInput succeeded, so a failed call leaves it free.
  std::size_t slot = 0;
  while (std::find(held_slots_.begin(), held_slots_.end(), slot) != held_slots_.end()) ++slot;
  // Starts as an error; each of the three branches below replaces it.
  EncodeResult<std::unique_ptr<MfBuffer>> buffer = std::unexpected(EncodeError::system(0));
  // The software transform reads memory: a picture already there is taken as it is; a hardware one
  // takes its texture where there is one.
  const std::span<const std::uint8_t> picture = input->cpu_pixels();
  const bool texture_input = texture != nullptr && (hardware_ || picture.empty());
  if (!texture_input) {
    buffer = memory_copy(picture);
  } else if (hardware_) {
    // The context's section covers just the GPU copy and ends with the lambda, before the surface
    // buffer is made.
    const auto own = [&] {
      ContextSection section(context_lock_.get());
      return device_->copy_to_own(texture, slot);
    }();
    if (!own) return std::unexpected(EncodeError::system(own.error()));
    if (!*own) return std::unexpected(EncodeError::system(0));
    buffer = made(platform_->create_surface_buffer(*own));
  } else {
    buffer = software_copy(texture);
  }
  if (!buffer) return std::unexpected(buffer.error());
  // In units of 100 ns, rounded down: 60/1 gives 166,666. Sample times count from frames_;
  // request.timestamp never enters the transform and is matched to its output through
  // pending_timestamps_.
  const std::int64_t duration = std::int64_t{std::max<std::uint32_t>(settings_.fps_den, 1)} * 10'000'000 /
                                std::max<std::uint32_t>(settings_.fps_num, 1);
  // All three calls run, in this order, before the first result is looked at; the loop then
  // returns the first failure.
  for (const HResult hr : {(*sample)->add_buffer(**buffer), (*sample)->set_time(static_cast<std::int64_t>(frames_) * duration),
                           (*sample)->set_duration(duration)}) {
    if (failed(hr)) return std::unexpected(EncodeError::system(hr));
  }
  buffer->reset();
  if (const HResult hr = c_.transform->process_input(**sample); failed(hr)) {
    detail_ = "ProcessInput: " + platform_->error_text(hr);
    return std::unexpected(EncodeError::system(hr));
  }
  // The bookkeeping changes only now that the input was taken. A synchronous transform has no
  // credits, hence the test for 0.
  if (counts_.input_credits > 0) --counts_.input_credits;
  ++frames_;
  pending_timestamps_.push_back(request.timestamp);
  if (hardware_ && texture_input) held_slots_.push_back(slot);
  if (c_.async) {
    if (!await_announcement(c_.events.get(), counts_, false, std::chrono::steady_clock::now() + kEventWait)) {
      return std::unexpected(EncodeError::busy());
    }
    if (counts_.pending_outputs > 0) --counts_.pending_outputs;
  }
  for (;;) {
    std::unique_ptr<MfSample> offered;
    // Made anew on each pass, since a stream change can alter provides_samples between passes.
    if (!c_.provides_samples) {
      auto out_sample = made(platform_->create_sample());
      if (!out_sample) return std::unexpected(out_sample.error());
      auto out_buffer = made(platform_->create_memory_buffer(c_.output_buffer_size));
      if (!out_buffer) return std::unexpected(out_buffer.error());
      if (const HResult hr = (*out_sample)->add_buffer(**out_buffer); failed(hr)) {
        return std::unexpected(EncodeError::system(hr));
      }
      offered = std::move(*out_sample);
    }
    std::unique_ptr<MfSample> provided;
    const HResult hr = c_.transform->process_output(offered.get(), provided);
    MfSample* produced = provided ? provided.get() : offered.get();
    // The transform wants a new output type before it hands out the frame. The sequence header and
    // the sample flag may differ under that type, so both are read again before the loop asks once
    // more.
    if (hr == kStreamChange) {
      if (const HResult e = c_.transform->renegotiate_output_type(); failed(e)) return std::unexpected(EncodeError::system(e));
      read_sequence_header();
      const auto info = c_.transform->output_stream_info();
      if (!info) return std::unexpected(EncodeError::system(info.error()));
      c_.provides_samples = (info->flags & kProvidesSamples) != 0;
      continue;
    }
    // The input's timestamp and slot stay queued. If frame A ends here, the next call feeds B, and
    // the output it gets is paired with A's timestamp, the oldest one.
    if (hr == kNeedMoreInput) return std::unexpected(EncodeError::busy());
    // Compared with kOk instead of using failed(), so any other success code is also reported as
    // an error.
    if (hr != kOk) {
      detail_ = "ProcessOutput: " + platform_->error_text(hr);
      return std::unexpected(EncodeError::system(hr));
    }
    if (produced == nullptr) return std::unexpected(EncodeError::busy());
    const bool key = produced->clean_point();
    auto output = produced->contiguous_bytes();
    if (!output) return std::unexpected(EncodeError::system(output.error()));
    std::uint64_t timestamp = request.timestamp;
    if (!pending_timestamps_.empty()) {
      timestamp = pending_timestamps_.front();
      pending_timestamps_.pop_front();
    }
    if (!held_slots_.empty()) held_slots_.pop_front();
    return assemble(std::move(*output), key, timestamp);
  }
}

// One candidate through the steps of the opening; the error carries the detail for the note.
struct CandidateError {
  EncodeError error;
  std::string detail;
};

// Keeps references, the settings included, so it must not outlive the arguments of
// open_mf_encoder. One object serves all candidates in turn; what belongs to one of them lives in
// its Candidate.
class CandidateOpening {
 public:
  CandidateOpening(MfPlatform& platform, MfDevice& device, bool hardware, const EncoderSettings& s)
      : platform_(platform), device_(device), hardware_(hardware), s_(s) {}

  std::expected<Candidate, CandidateError> open(MfActivate& activate);

 private:
  std::unexpected<CandidateError> fail(const char* label, HResult hr) {
    return std::unexpected(CandidateError{EncodeError::system(hr), std::string(label) + ": " + platform_.error_text(hr)});
  }
  static std::unexpected<CandidateError> unavailable(const char* detail) {
    return std::unexpected(CandidateError{EncodeError::unavailable(), detail});
  }
  void set_codec_properties(Candidate& c);
  std::optional<CandidateError> set_media_type(Candidate& c, bool output);

  MfPlatform& platform_;
  MfDevice& device_;
  bool hardware_;
  const EncoderSettings& s_;
};

// No refusal here ends the opening: the label goes into rejected, which describe shows later. The
// speed value maps presets 1 to 7 onto 0 to 96 in steps of 16, so 4 gives 48; larger presets count
// as 7, and 0 gives 0.
void CandidateOpening::set_codec_properties(Candidate& c) {
  const auto set = [&](const char* label, CodecProperty property, std::uint32_t value) {
    // A success code such as S_FALSE from IsSupported goes on to the setting.
    if (failed(c.transform->codec_is_supported(property)) ||
        failed(c.transform->codec_set_value(property, codec_value(property, value)))) {
      c.rejected.push_back(label);
      return false;
    }
    return true;
  };
  const std::uint32_t fps_num = std::max<std::uint32_t>(s_.fps_num, 1), fps_den = std::max<std::uint32_t>(s_.fps_den, 1);
  // One hour of frames: 60/1 gives 216,000, and 60000/1001 gives 216,000,000 / 1001 = 215,784. The
  // 64-bit product is capped before the division so that the result fits 32 bits.
  const std::uint64_t gop_frames = std::uint64_t{fps_num} * 3600;
  const std::uint32_t gop = (gop_frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(gop_frames)) / fps_den;
  set("CBR", CodecProperty::RateControlMode, 0);
  set("tasa", CodecProperty::MeanBitRate, s_.bitrate);
  set("búfer", CodecProperty::BufferSize, mf_buffer_size(s_, s_.bitrate, hardware_));
  set("baja latencia", CodecProperty::LowLatency, 1);
  set("sin B", CodecProperty::BPictureCount, 0);
  set("GOP", CodecProperty::GopSize, gop);
  set("velocidad", CodecProperty::QualityVsSpeed, s_.preset == 0 ? 0 : (std::min<std::uint32_t>(s_.preset, 7) - 1) * 16);
  if (s_.codec != Codec::Av1) set("QP máximo", CodecProperty::MaxQp, 51);
  if (s_.ref_frames != 0) set("referencias", CodecProperty::MaxNumRefFrame, s_.ref_frames);
  // The size is sent only if the mode was accepted, and c.slices is true only if both were. A
  // height of 1080 makes 68 rows of 16 lines, so 4 slices take (68 + 3) / 4 = 17 rows each.
  if (s_.slices >= 2 && set("slices", CodecProperty::SliceControlMode, 2)) {
    const std::uint32_t rows = (s_.height + 15) / 16;
    c.slices = set("slices", CodecProperty::SliceControlSize, std::max<std::uint32_t>((rows + s_.slices - 1) / s_.slices, 1));
  }
}

// Builds and sets one direction's type. The attributes up to the interlace mode are required, and
// the first failure skips the rest; the profile and colour attributes may be refused without
// effect on the opening.
std::optional<CandidateError> CandidateOpening::set_media_type(Candidate& c, bool output) {
  auto type = platform_.create_media_type();
  if (!type || !*type) return fail("MFCreateMediaType", type ? 0 : type.error()).error();
  MfMediaType& t = **type;
  const auto must = [&](HResult hr, const char* out_label, const char* in_label) -> std::optional<CandidateError> {
    if (!failed(hr)) return std::nullopt;
    return fail(output ? out_label : in_label, hr).error();
  };
  const std::uint32_t fps_num = std::max<std::uint32_t>(s_.fps_num, 1), fps_den = std::max<std::uint32_t>(s_.fps_den, 1);
  std::optional<CandidateError> e;
  if (!e) e = must(t.set_guid(TypeAttribute::MajorType, TypeGuid::Video), "out major", "in major");
  if (!e) e = must(t.set_guid(TypeAttribute::Subtype, output ? codec_subtype(s_.codec) : TypeGuid::Nv12), "out subtype", "in subtype");
  if (!e) e = must(t.set_u64(TypeAttribute::FrameSize, pack(s_.width, s_.height)), "out size", "in size");
  if (!e) e = must(t.set_u64(TypeAttribute::FrameRate, pack(fps_num, fps_den)), "out rate", "in rate");
  if (!e && output) e = must(t.set_u32(TypeAttribute::AvgBitrate, s_.bitrate), "out bitrate", "");
  if (!e) e = must(t.set_u32(TypeAttribute::InterlaceMode, 2), "out interlace", "in interlace");
  if (e) return e;
  const std::uint32_t nominal = s_.full_range ? 1 : 2;
  const std::uint32_t transfer = s_.pq ? 15 : 5;
  const std::uint32_t matrix = s_.colour_space == ColourSpace::Bt601 ? 2 : s_.colour_space == ColourSpace::Bt709 ? 1 : 4;
  const std::uint32_t primaries = s_.colour_space == ColourSpace::Bt601 ? 5 : s_.colour_space == ColourSpace::Bt709 ? 2 : 9;
  if (output && s_.codec != Codec::Av1) (void)t.set_u32(TypeAttribute::Mpeg2Profile, s_.codec == Codec::H264 ? 100 : 1);
  (void)t.set_u32(TypeAttribute::NominalRange, nominal);
  (void)t.set_u32(TypeAttribute::YuvMatrix, matrix);
  (void)t.set_u32(TypeAttribute::Primaries, primaries);
  (void)t.set_u32(TypeAttribute::TransferFunction, transfer);
  if (output) {
    if (const HResult hr = c.transform->set_output_type(t); failed(hr)) return fail("SetOutputType", hr).error();
  } else if (const HResult hr = c.transform->set_input_type(t); failed(hr)) {
    return fail("SetInputType", hr).error();
  }
  return std::nullopt;
}

std::expected<Candidate, CandidateError> CandidateOpening::open(MfActivate& activate) {
  Candidate c;
  auto transform = activate.activate();
  if (!transform || !*transform) return fail("ActivateObject", transform ? 0 : transform.error());
  c.transform = std::move(*transform);
  bool d3d11_aware = false;
  if (c.transform->has_attributes()) {
    if (c.transform->get_attribute(TransformAttribute::Async) == 1u) {
      c.async = true;
      // An asynchronous transform refuses most calls until it is unlocked, so this comes before
      // the rest of the set-up.
      if (const HResult hr = c.transform->set_attribute(TransformAttribute::AsyncUnlock, 1); failed(hr)) {
        return fail("ASYNC_UNLOCK", hr);
      }
    }
    (void)c.transform->set_attribute(TransformAttribute::LowLatency, 1);
    d3d11_aware = c.transform->get_attribute(TransformAttribute::D3d11Aware) == 1u;
  }
  if (hardware_) {
    if (!d3d11_aware) return unavailable("la transformada no lee texturas D3D11");
    device_.protect_multithread();
    auto manager = platform_.create_device_manager();
    if (!manager) return fail("MFCreateDXGIDeviceManager", manager.error());
    if (!*manager) return unavailable("sin gestor DXGI");
    c.manager = std::move(*manager);
    if (const HResult hr = c.manager->reset_device(device_); failed(hr)) return fail("ResetDevice", hr);
    if (const HResult hr = c.transform->set_d3d_manager(*c.manager); failed(hr)) return fail("SET_D3D_MANAGER", hr);
  }
  c.codec_api = c.transform->has_codec_api();
  if (!c.codec_api) c.rejected.push_back("ICodecAPI");
  else set_codec_properties(c);
  // Output goes first: Media Foundation encoders generally accept an input type only once the
  // output type is set.
  for (const bool output : {true, false}) {
    if (auto e = set_media_type(c, output)) return std::unexpected(std::move(*e));
  }
  const auto info = c.transform->output_stream_info();
  if (!info) return fail("GetOutputStreamInfo", info.error());
  c.provides_samples = (info->flags & kProvidesSamples) != 0;
  // The raw NV12 size is the floor when the transform reports less: 3,110,400 bytes for 1920x1080.
  c.output_buffer_size = std::max<std::uint32_t>(info->size, s_.width * s_.height * 3 / 2);
  // The pump runs before streaming starts, so it is there for the first request for input. From
  // here on, a failed return relies on ~Candidate to shut the transform down and join the pump.
  if (c.async) {
    auto source = c.transform->event_source();
    if (!source) return unavailable("transformada asíncrona sin eventos");
    c.events = std::make_unique<MfEventThread>(platform_, std::move(source));
  }
  if (const HResult hr = c.transform->process_message(TransformMessage::BeginStreaming); failed(hr)) {
    return fail("BEGIN_STREAMING", hr);
  }
  if (const HResult hr = c.transform->process_message(TransformMessage::StartOfStream); failed(hr)) {
    return fail("START_OF_STREAM", hr);
  }
  if (!device_.has_immediate_context()) return fail("GetImmediateContext", 0);
  return c;
}

}  // namespace

// After a successful startup, each failed return shuts the platform down again; on success that
// duty passes to the encoder. The stored note is written only when no candidate could be opened.
EncodeResult<std::unique_ptr<VideoEncoder>> open_mf_encoder(std::shared_ptr<MfPlatform> shared_platform,
                                                            std::shared_ptr<MfDevice> shared_device, bool hardware,
                                                            const EncoderSettings& s) {
  MfPlatform& platform = *shared_platform;
  MfDevice& device = *shared_device;
  if (const HResult hr = platform.startup(); failed(hr)) return std::unexpected(EncodeError::system(hr));
  if (s.ten_bit) {
    platform.shutdown();
    return std::unexpected(EncodeError::invalid_config());
  }
  if (!hardware && s.codec != Codec::H264) {
    platform.shutdown();
    return std::unexpected(EncodeError::unsupported_codec(s.codec));
  }
  // The hardware search is limited to the caller's adapter when its LUID can be read, as the input
  // textures live on that device.
  const std::optional<std::uint64_t> luid = hardware ? device.adapter_luid() : std::nullopt;
  std::vector<std::unique_ptr<MfActivate>> candidates =
      platform.enumerate(hardware ? kEnumHardware : kEnumSoftware, s.codec, luid);
  CandidateOpening opening(platform, device, hardware, s);
  std::string note;
  // The first candidate that opens wins. note is overwritten by each failure, so it ends up
  // describing the last one.
  for (std::unique_ptr<MfActivate>& activate : candidates) {
    if (!activate) continue;
    auto candidate = opening.open(*activate);
    std::string name = activate->friendly_name();
    if (!candidate) {
      note = name + " (" + display_encode_error(candidate.error().error) + "): " + candidate.error().detail;
      activate->shutdown_object();
      continue;
    }
    return std::make_unique<MfEncoder>(std::move(shared_platform), std::move(shared_device), std::move(*candidate), hardware,
                                       std::move(name), s);
  }
  platform.shutdown();
  backend::set_mf_open_note(hardware, note);
  // Each failed candidate leaves a non-empty note, so an empty one means that none was found for
  // this codec.
  if (!note.empty()) return std::unexpected(EncodeError::backend(0));
  return std::unexpected(EncodeError::unsupported_codec(s.codec));
}

}  // namespace quorblend::encode::mf
