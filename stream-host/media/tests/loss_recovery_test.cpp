// Loss recovery of a video run: the repair share, the 200 ms keyframe spacing, invalidations merged,
// applied or answered with a keyframe, and the decisions put back when the encoder is busy.

#include <gtest/gtest.h>

#include "stream_host/media/loss_recovery.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = LossRecovery::Clock;

// An encoder that only answers invalidations: it keeps `window` frames back and records each call.
class InvalidatingEncoder final : public encode::VideoEncoder {
 public:
  explicit InvalidatingEncoder(std::uint64_t window) : window_(window) {}
  encode::BackendKind kind() const override { return encode::BackendKind::MfSoftware; }
  const encode::EncoderCaps& caps() const override { return caps_; }
  const encode::EncoderSettings& settings() const override { return settings_; }
  encode::EncodeResult<void> register_input(unsigned, std::shared_ptr<encode::Texture>) override { return {}; }
  encode::EncodeResult<encode::EncodedFrame> encode(unsigned, const encode::EncodeRequest&) override {
    return std::unexpected(encode::EncodeError::busy());
  }
  encode::EncodeResult<void> set_bitrate(std::uint32_t) override { return {}; }
  encode::EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override { return {}; }
  encode::EncodeResult<void> set_rate_control(std::uint32_t, std::uint32_t, std::uint8_t) override { return {}; }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override { return "prueba"; }
  encode::EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
    calls.emplace_back(first, last);
    if (last - first + 1 > window_) {
      detail_ = "rango de " + std::to_string(last - first + 1) + " fotogramas";
      return std::unexpected(encode::EncodeError::invalid_config());
    }
    return {};
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;

 private:
  std::uint64_t window_;
  encode::EncoderCaps caps_;
  encode::EncoderSettings settings_;
  std::string detail_;
};

void report_loss(VideoControl& v, std::uint32_t first, std::uint32_t last) {
  // As the control-stream receiver merges a report into a pending one.
  std::lock_guard lock(v.invalidation_mutex);
  if (v.invalidation_pending) {
    first = std::min(first, v.invalidation_first);
    last = std::max(last, v.invalidation_last);
  }
  v.invalidation_pending = true;
  v.invalidation_first = first;
  v.invalidation_last = last;
}

struct VideoRun {
  explicit VideoRun(RepairMode mode, std::uint64_t window = 16)
      : encoder(window), loss(video, mode, [this](std::string l) { lines.push_back(std::move(l)); }, Clock::now()) {}
  // One iteration of the frame loop up to the hand-off; the returned kind is the packet headers'.
  VideoFrameKind frame(Clock::time_point now, encode::FrameType returned_when_not_key = encode::FrameType::Predicted) {
    loss.update_repair_percent(now);
    loss.decide_keyframe(now);
    loss.apply_invalidation(encoder, next_index);
    const auto returned = loss.keyframe_now() ? encode::FrameType::Key : returned_when_not_key;
    const auto kind = loss.report_invalidation_outcome(returned);
    loss.handed_off(returned == encode::FrameType::Key, now);
    ++next_index;
    return kind;
  }
  VideoControl video;
  InvalidatingEncoder encoder;
  std::vector<std::string> lines;
  LossRecovery loss;
  std::uint32_t next_index = 1;
};

TEST(LossRecovery, repair_share_is_limited_and_logged_only_when_it_changes) {
  struct Case {
    std::uint32_t request;
    std::uint32_t expected;
    bool logged;
  };
  const Case cases[] = {{20, 20, false}, {0, 5, true}, {3, 5, false}, {80, 60, true}, {60, 60, false}, {33, 33, true}};
  VideoRun r(RepairMode::Keyframe);
  for (const auto& c : cases) {
    r.lines.clear();
    r.video.fec_percent = c.request;
    r.loss.update_repair_percent(Clock::now());
    EXPECT_EQ(r.loss.repair_percent(), c.expected) << c.request;
    EXPECT_EQ(r.video.fec_percent_in_force, c.expected) << c.request;
    if (c.logged) {
      ASSERT_EQ(r.lines.size(), 1u) << c.request;
      EXPECT_EQ(r.lines[0], "reparación: " + std::to_string(c.expected) + " % (la pide el cliente)");
    } else {
      EXPECT_TRUE(r.lines.empty()) << c.request;
    }
  }
}

// The control stream counts the client's loss reports; the share in force follows them, each change
// logged once and published for the session's stream report, with the key frames' share beside it.
TEST(LossRecovery, loss_reports_raise_the_share_in_force_and_quiet_lowers_it) {
  VideoRun fresh(RepairMode::Keyframe);
  const auto t0 = Clock::now();
  // A request before the run's first frame went out reports no loss.
  fresh.video.loss_reports = 1;
  EXPECT_EQ(fresh.frame(t0), VideoFrameKind::Key);
  EXPECT_TRUE(fresh.lines.empty());
  EXPECT_EQ(fresh.video.fec_percent_in_force, 20u);
  fresh.video.loss_reports = 3;
  fresh.loss.update_repair_percent(t0 + 1s);
  EXPECT_EQ(fresh.lines, std::vector<std::string>{"vídeo: reparación 20 % → 30 % (pérdidas: 2 en 10 s)"});
  EXPECT_EQ(fresh.video.fec_percent_in_force, 30u);
  EXPECT_EQ(fresh.video.key_fec_percent_in_force, 45u);
  EXPECT_EQ(fresh.loss.repair_percent(), 30u);
  EXPECT_EQ(fresh.loss.key_repair_percent(), 45u);
  fresh.lines.clear();
  fresh.loss.update_repair_percent(t0 + 5s);
  EXPECT_TRUE(fresh.lines.empty());
  fresh.loss.update_repair_percent(t0 + 11s);
  EXPECT_EQ(fresh.lines, std::vector<std::string>{"vídeo: reparación 30 % → 25 % (pérdidas: ninguna en 10 s)"});
  EXPECT_EQ(fresh.video.fec_percent_in_force, 25u);
}

TEST(LossRecovery, keyframe_requests_wait_for_200_ms_after_the_last_keyframe) {
  VideoRun r(RepairMode::Keyframe);
  const auto t0 = Clock::now();
  // The first frame is a keyframe whatever the flag says, and the flag stays raised.
  EXPECT_EQ(r.frame(t0), VideoFrameKind::Key);
  EXPECT_TRUE(r.video.keyframe_wanted);
  // The pending request of the session start: held back until 200 ms after the first keyframe.
  // Three requests in the first 50 ms change nothing: one keyframe comes, at 200 ms.
  std::uint64_t deferred = 0;
  for (int ms = 16; ms < 200; ms += 16) {
    if (ms < 50) r.video.keyframe_wanted = true;
    EXPECT_EQ(r.frame(t0 + std::chrono::milliseconds(ms)), VideoFrameKind::Other) << ms;
    ++deferred;
  }
  EXPECT_EQ(r.loss.take_deferred_requests(), deferred);
  EXPECT_EQ(r.loss.take_deferred_requests(), 0u);
  EXPECT_EQ(r.frame(t0 + 200ms), VideoFrameKind::Key);  // 200 ms itself is not less than 200 ms
  EXPECT_FALSE(r.video.keyframe_wanted);
  EXPECT_EQ(r.frame(t0 + 216ms), VideoFrameKind::Other);
  EXPECT_TRUE(r.lines.empty());
}

// With the control stream's round trip measured, a request is held back only while it can still be a
// repeat for the loss the last keyframe answered: for the round trip and 60 ms. A later one follows a new
// loss (often the keyframe itself) and is served at once.
TEST(LossRecovery, keyframe_requests_wait_only_a_round_trip_once_it_is_measured) {
  struct Case {
    std::uint32_t rtt_ms;
    int asked_at_ms;  // after the last keyframe
    int served_at_ms;
  };
  const Case cases[] = {{10, 80, 80}, {10, 30, 70}, {0, 16, 64}, {300, 50, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "round trip " << c.rtt_ms << " ms, asked at " << c.asked_at_ms << " ms");
    VideoRun r(RepairMode::Keyframe);
    r.video.control_rtt_ms = c.rtt_ms;
    const auto t0 = Clock::now();
    r.video.keyframe_wanted = false;
    EXPECT_EQ(r.frame(t0), VideoFrameKind::Key);
    int served = -1;
    bool asked = false;
    for (int ms = 16; ms <= 400 && served < 0; ms += 16) {
      if (!asked && ms >= c.asked_at_ms) asked = r.video.keyframe_wanted = true;
      if (r.frame(t0 + std::chrono::milliseconds(ms)) == VideoFrameKind::Key) served = ms;
    }
    // Frames come every 16 ms: the first frame at or after the time the request may be served.
    EXPECT_GE(served, c.served_at_ms);
    EXPECT_LT(served, std::max(c.served_at_ms, c.asked_at_ms) + 16);
  }
}

TEST(LossRecovery, invalidation_outcomes_by_repair_mode) {
  struct Case {
    const char* name;
    RepairMode mode;
    std::uint64_t window;
    encode::FrameType returned;
    VideoFrameKind kind;
    std::string line;
    std::uint64_t applied, by_keyframe;
  };
  // Frames 1..20 have gone out; the client reports 10..12 and then 11..15 before the next frame.
  const Case cases[] = {
      {"applied, older references", RepairMode::ReferenceInvalidation, 16, encode::FrameType::Predicted,
       VideoFrameKind::InvalidationAnswer, "RFI: invalidadas 10..20 → recuperación sobre referencias anteriores a la pérdida (tipo 5)", 1, 0},
      {"applied, intra frame", RepairMode::ReferenceInvalidation, 16, encode::FrameType::Intra,
       VideoFrameKind::InvalidationAnswer, "RFI: invalidadas 10..20 → no quedaba referencia anterior: fotograma intra sin clave (tipo 5)", 1, 0},
      {"range too long", RepairMode::ReferenceInvalidation, 4, encode::FrameType::Predicted, VideoFrameKind::Key,
       "RFI: perdidos 10..15 → el codificador no pudo invalidarlos (rango de 11 fotogramas): fotograma clave", 0, 1},
      {"intra refresh run", RepairMode::IntraRefresh, 16, encode::FrameType::Predicted, VideoFrameKind::Key,
       "RFI: perdidos 10..15 → sin recuperación por referencias en esta sesión: fotograma clave", 0, 1},
      {"keyframe run", RepairMode::Keyframe, 16, encode::FrameType::Predicted, VideoFrameKind::Key,
       "RFI: perdidos 10..15 → sin recuperación por referencias en esta sesión: fotograma clave", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRun r(c.mode, c.window);
    const auto t0 = Clock::now();
    r.video.keyframe_wanted = false;
    for (int i = 0; i < 20; ++i) r.frame(t0 + std::chrono::milliseconds(16 * i));
    r.lines.clear();
    report_loss(r.video, 10, 12);
    report_loss(r.video, 11, 15);
    EXPECT_EQ(r.frame(t0 + 400ms, c.returned), c.kind);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(r.video.invalidations_applied, c.applied);
    EXPECT_EQ(r.video.invalidations_by_keyframe, c.by_keyframe);
    if (c.mode == RepairMode::ReferenceInvalidation) {
      EXPECT_EQ(r.encoder.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 20}}));
    } else {
      EXPECT_TRUE(r.encoder.calls.empty());
    }
    EXPECT_FALSE(r.video.invalidation_pending);
    r.lines.clear();
    EXPECT_EQ(r.frame(t0 + 416ms), VideoFrameKind::Other);  // one report, one answer
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(LossRecovery, a_keyframe_request_in_the_same_iteration_drops_the_range) {
  VideoRun r(RepairMode::ReferenceInvalidation);
  const auto t0 = Clock::now();
  r.video.keyframe_wanted = false;
  for (int i = 0; i < 30; ++i) r.frame(t0 + std::chrono::milliseconds(16 * i));
  report_loss(r.video, 25, 27);
  r.video.keyframe_wanted = true;
  EXPECT_EQ(r.frame(t0 + 600ms), VideoFrameKind::Key);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.encoder.calls.empty());
  EXPECT_EQ(r.video.invalidations_applied + r.video.invalidations_by_keyframe, 0u);
  EXPECT_FALSE(r.video.invalidation_pending);
}

TEST(LossRecovery, a_busy_encoder_gets_the_same_decisions_again) {
  VideoRun r(RepairMode::ReferenceInvalidation);
  const auto t0 = Clock::now();
  r.video.keyframe_wanted = false;
  for (int i = 0; i < 30; ++i) r.frame(t0 + std::chrono::milliseconds(16 * i));
  // A loss taken, then the encode call is busy: the range goes back, merged with a newer report.
  report_loss(r.video, 20, 22);
  r.loss.decide_keyframe(t0 + 500ms);
  r.loss.apply_invalidation(r.encoder, r.next_index);
  ASSERT_TRUE(r.loss.invalidated());
  report_loss(r.video, 24, 26);
  r.loss.put_back();
  {
    std::lock_guard lock(r.video.invalidation_mutex);
    EXPECT_TRUE(r.video.invalidation_pending);
    EXPECT_EQ(r.video.invalidation_first, 20u);
    EXPECT_EQ(r.video.invalidation_last, 26u);
  }
  EXPECT_FALSE(r.video.keyframe_wanted);
  EXPECT_EQ(r.frame(t0 + 516ms), VideoFrameKind::InvalidationAnswer);
  ASSERT_EQ(r.encoder.calls.size(), 2u);
  EXPECT_EQ(r.encoder.calls[1], (std::pair<std::uint64_t, std::uint64_t>{20, 30}));
  // A keyframe that could not be encoded is asked for again.
  r.video.keyframe_wanted = true;
  EXPECT_TRUE(r.loss.decide_keyframe(t0 + 800ms));
  r.loss.put_back();
  EXPECT_TRUE(r.video.keyframe_wanted);
}

TEST(LossRecovery, repair_mode_from_the_client_and_the_encoder) {
  EXPECT_EQ(choose_repair_mode(0, true, false), RepairMode::ReferenceInvalidation);
  EXPECT_EQ(choose_repair_mode(0, false, true), RepairMode::Keyframe);
  EXPECT_EQ(choose_repair_mode(1, true, true), RepairMode::IntraRefresh);
  EXPECT_EQ(choose_repair_mode(1, true, false), RepairMode::Keyframe);
  EXPECT_EQ(choose_repair_mode(4, true, true), RepairMode::Keyframe);
}

}  // namespace
}  // namespace quorblend::host
