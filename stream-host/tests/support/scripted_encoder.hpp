#pragma once
// An encoder of the simulated PC that breaks on cue: it passes its first frames to a real encoder (the
// simulated PC's libavcodec transform) and then fails every call with an error, or stops delivering
// (answers busy for ever), or refuses every texture. Installed in place of a back end with
// encode::sim::set_backend, so the pipeline opens it by its order like any other.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"

namespace quorblend::host::test {

struct EncoderScript {
  enum class Breakdown { Fails, Stalls, RefusesTexture };
  Breakdown breakdown = Breakdown::Fails;
  std::uint32_t good_frames = 0;          // frames delivered before it breaks down
  encode::BackendKind kind = encode::BackendKind::MfHardware;
  std::string description = "codificador que se rompe";
};

class ScriptedEncoder final : public encode::VideoEncoder {
 public:
  ScriptedEncoder(std::unique_ptr<encode::VideoEncoder> inner, EncoderScript script, std::shared_ptr<std::atomic<int>> calls)
      : inner_(std::move(inner)), script_(std::move(script)), calls_(std::move(calls)) {}
  encode::BackendKind kind() const override { return script_.kind; }
  const encode::EncoderCaps& caps() const override { return inner_->caps(); }
  const encode::EncoderSettings& settings() const override { return inner_->settings(); }
  encode::EncodeResult<void> register_input(unsigned index, std::shared_ptr<encode::Texture> texture) override {
    if (script_.breakdown == EncoderScript::Breakdown::RefusesTexture) {
      detail_ = "formato no admitido";
      return std::unexpected(encode::EncodeError::invalid_config());
    }
    return inner_->register_input(index, std::move(texture));
  }
  encode::EncodeResult<encode::EncodedFrame> encode(unsigned index, const encode::EncodeRequest& request) override {
    calls_->fetch_add(1);
    if (delivered_ >= script_.good_frames) {
      if (script_.breakdown == EncoderScript::Breakdown::Stalls) return std::unexpected(encode::EncodeError::busy());
      detail_ = "la sesión del controlador se cayó";
      return std::unexpected(encode::EncodeError::backend(7));
    }
    auto frame = inner_->encode(index, request);
    if (frame) delivered_++;
    return frame;
  }
  encode::EncodeResult<void> set_bitrate(std::uint32_t bitrate) override { return inner_->set_bitrate(bitrate); }
  encode::EncodeResult<void> set_frame_rate(std::uint32_t n, std::uint32_t d) override { return inner_->set_frame_rate(n, d); }
  encode::EncodeResult<void> set_rate_control(std::uint32_t vbv, std::uint32_t aq, std::uint8_t qp) override {
    return inner_->set_rate_control(vbv, aq, qp);
  }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override { return script_.description; }
  encode::EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
    return inner_->invalidate_ref_frames(first, last);
  }

 private:
  std::unique_ptr<encode::VideoEncoder> inner_;
  EncoderScript script_;
  std::shared_ptr<std::atomic<int>> calls_;
  std::uint32_t delivered_ = 0;
  std::string detail_;
};

// Puts the scripted encoder in place of `script.kind` until the object goes; the calls it answered
// are counted.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(EncoderScript script) : kind_(script.kind) {
    encode::sim::set_backend(kind_, [script, calls = calls_](encode::GpuDevice& device, const encode::EncoderSettings& s)
                                        -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      auto inner = encode::open_encoder_backend(encode::BackendKind::MfSoftware, device, s);
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<ScriptedEncoder>(std::move(*inner), script, calls);
    });
  }
  ~ScriptedBackend() { encode::sim::set_backend(kind_, {}); }
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;
  int calls() const { return calls_->load(); }

 private:
  encode::BackendKind kind_;
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorblend::host::test
