#pragma once
// An encoder of the simulated PC that breaks on cue: it passes its first frames to a real encoder (the
// simulated PC's libavcodec transform) and then fails every call with an error, or stops delivering
// (answers busy for ever), or refuses every texture, or throws from its encode call. Installed in place of a back end with
// encode::sim::set_backend, so the pipeline opens it by its order like any other. It can also behave as
// a hardware encoder would: answer busy now and then, take frame-rate changes, invalidate reference
// frames, refuse to be opened again, or take its time over each frame; what it was asked is recorded,
// and so is every call that came while one of its encodes was still running (an encoder object is
// used by one thread at a time).

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"

namespace quorblend::host::test {

struct EncoderScript {
  enum class Breakdown { Fails, Stalls, RefusesTexture, Throws, Never };
  Breakdown breakdown = Breakdown::Fails;
  std::uint32_t good_frames = 0;          // frames delivered before it breaks down
  encode::BackendKind kind = encode::BackendKind::MfHardware;
  std::string description = "codificador que se rompe";
  std::uint32_t busy_every = 0;           // every n-th encode call answers busy without taking the picture
  bool takes_frame_rate = false;          // frame-rate changes succeed (a Media Foundation one refuses them)
  bool invalidates = false;               // offers reference-frame invalidation and accepts every range
  std::uint32_t opens_allowed = 0;        // opens after which every further open fails (0: no limit)
  std::size_t pad_frames_to = 0;          // frames grow to at least this many bytes (H.264 filler data)
  std::chrono::milliseconds encode_time{0};  // each encode call takes at least this long
};

// What the scripted encoders of one back end were asked, across reopenings.
struct EncoderRecord {
  mutable std::mutex mutex;
  std::vector<std::uint64_t> delivered;  // the request timestamps of the frames delivered
  std::vector<std::pair<std::uint64_t, std::uint64_t>> invalidations;
  std::vector<std::uint32_t> frame_rates;
  std::set<unsigned> inputs_encoded;     // the input indices encode calls named
  int opens = 0;
  std::atomic<int> encoding{0};          // encode calls running now
  std::atomic<int> calls_during_encode{0};  // calls (and closings) that came while an encode ran
  std::atomic<int> encodes_finished{0};
};

class ScriptedEncoder final : public encode::VideoEncoder {
 public:
  ScriptedEncoder(std::unique_ptr<encode::VideoEncoder> inner, EncoderScript script, std::shared_ptr<std::atomic<int>> calls,
                  std::shared_ptr<EncoderRecord> record)
      : inner_(std::move(inner)), script_(std::move(script)), calls_(std::move(calls)), record_(std::move(record)) {
    caps_ = inner_->caps();
    if (script_.invalidates) caps_.ref_pic_invalidation = true;
  }
  ~ScriptedEncoder() override { check_idle(); }
  encode::BackendKind kind() const override { return script_.kind; }
  const encode::EncoderCaps& caps() const override { return caps_; }
  const encode::EncoderSettings& settings() const override { return inner_->settings(); }
  encode::EncodeResult<void> register_input(unsigned index, std::shared_ptr<encode::Texture> texture) override {
    check_idle();
    if (script_.breakdown == EncoderScript::Breakdown::RefusesTexture) {
      detail_ = "formato no admitido";
      return std::unexpected(encode::EncodeError::invalid_config());
    }
    return inner_->register_input(index, std::move(texture));
  }
  encode::EncodeResult<encode::EncodedFrame> encode(unsigned index, const encode::EncodeRequest& request) override {
    if (record_->encoding.fetch_add(1) != 0) record_->calls_during_encode++;
    struct Running {
      EncoderRecord& record;
      ~Running() {
        record.encoding--;
        record.encodes_finished++;
      }
    } running{*record_};
    {
      std::lock_guard lock(record_->mutex);
      record_->inputs_encoded.insert(index);
    }
    if (script_.encode_time.count() > 0) std::this_thread::sleep_for(script_.encode_time);
    const int call = calls_->fetch_add(1) + 1;
    if (script_.busy_every != 0 && call % static_cast<int>(script_.busy_every) == 0) {
      return std::unexpected(encode::EncodeError::busy());
    }
    if (script_.breakdown != EncoderScript::Breakdown::Never && delivered_ >= script_.good_frames) {
      if (script_.breakdown == EncoderScript::Breakdown::Stalls) return std::unexpected(encode::EncodeError::busy());
      if (script_.breakdown == EncoderScript::Breakdown::Throws) throw std::runtime_error("el controlador lanzó una excepción");
      detail_ = "la sesión del controlador se cayó";
      return std::unexpected(encode::EncodeError::backend(7));
    }
    auto frame = inner_->encode(index, request);
    if (frame && frame->data.size() + 6 < script_.pad_frames_to) {
      // A filler-data unit, which decoders skip: start code, type 12, 0xFF bytes, the stop bit.
      const std::uint8_t head[] = {0, 0, 0, 1, 12};
      frame->data.insert(frame->data.end(), std::begin(head), std::end(head));
      frame->data.resize(script_.pad_frames_to - 1, 0xFF);
      frame->data.push_back(0x80);
    }
    if (frame) {
      delivered_++;
      std::lock_guard lock(record_->mutex);
      record_->delivered.push_back(request.timestamp);
    }
    return frame;
  }
  encode::EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    check_idle();
    return inner_->set_bitrate(bitrate);
  }
  encode::EncodeResult<void> set_frame_rate(std::uint32_t n, std::uint32_t d) override {
    check_idle();
    if (!script_.takes_frame_rate) return inner_->set_frame_rate(n, d);
    std::lock_guard lock(record_->mutex);
    record_->frame_rates.push_back(n);
    return {};
  }
  encode::EncodeResult<void> set_rate_control(std::uint32_t vbv, std::uint32_t aq, std::uint8_t qp) override {
    check_idle();
    return inner_->set_rate_control(vbv, aq, qp);
  }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override { return script_.description; }
  encode::EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
    check_idle();
    if (!script_.invalidates) return inner_->invalidate_ref_frames(first, last);
    std::lock_guard lock(record_->mutex);
    record_->invalidations.emplace_back(first, last);
    return {};
  }

 private:
  void check_idle() {
    if (record_->encoding.load() != 0) record_->calls_during_encode++;
  }

  std::unique_ptr<encode::VideoEncoder> inner_;
  EncoderScript script_;
  encode::EncoderCaps caps_;
  std::shared_ptr<std::atomic<int>> calls_;
  std::shared_ptr<EncoderRecord> record_;
  std::uint32_t delivered_ = 0;
  std::string detail_;
};

// Puts the scripted encoder in place of `script.kind` until the object goes; the calls it answered
// are counted.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(EncoderScript script) : kind_(script.kind) {
    encode::sim::set_backend(kind_, [script, calls = calls_, record = record_](encode::GpuDevice& device,
                                                                               const encode::EncoderSettings& s)
                                        -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      {
        std::lock_guard lock(record->mutex);
        if (script.opens_allowed != 0 && record->opens >= static_cast<int>(script.opens_allowed)) {
          return std::unexpected(encode::EncodeError::invalid_config());
        }
        record->opens++;
      }
      auto inner = encode::open_encoder_backend(encode::BackendKind::MfSoftware, device, s);
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<ScriptedEncoder>(std::move(*inner), script, calls, record);
    });
  }
  ~ScriptedBackend() { encode::sim::set_backend(kind_, {}); }
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;
  int calls() const { return calls_->load(); }
  const EncoderRecord& record() const { return *record_; }

 private:
  encode::BackendKind kind_;
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<EncoderRecord> record_ = std::make_shared<EncoderRecord>();
};

}  // namespace quorblend::host::test
