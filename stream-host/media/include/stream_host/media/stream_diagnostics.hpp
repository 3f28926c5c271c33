// What the video thread tells about its stream while it runs: a statistics pair about every three
// seconds, the frame types of the first three seconds, how long a keyframe the device asked for took,
// the first frame's sequence header, and an encoder that stops delivering. For debugging it writes frames and datagrams to files, chosen by
// QUORBLEND_DUMP_FRAMES (a folder) and QUORBLEND_DUMP_SESSION (seconds of the whole stream). All of it is per run, on
// the video thread, except the first-frame figures and the dumps, which the encode stage calls for the frame
// it holds (the video thread calls nothing here meanwhile); the lines leave through the run's log callback.

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_host/stream/media_control.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {

class StreamDiagnostics {
 public:
  using Clock = std::chrono::steady_clock;
  using LogLine = std::function<void(std::string)>;

  struct Setup {
    Clock::time_point run_start;
    std::uint32_t requested_fps = 60;
    // Progressive intra refresh as the encoder was opened (period 0: off).
    std::uint32_t intra_refresh_period = 0;
    std::uint32_t intra_refresh_frames = 0;
  };

  // One frame: T0 capture step, T1 before composing, T2 encode returned, T3 packetised, T4 handed to the
  // sender; `queued`, the part of T1..T2 the composed frame waited for the encode stage to take it
  // (the frame before was still being encoded), which the compose+encode figure leaves out.
  struct Times {
    Clock::time_point t0, t1, t2, t3, t4;
    Clock::duration queued{0};
  };

  struct HandOff {
    Times times;
    VideoFrameKind kind = VideoFrameKind::Other;
    std::uint32_t frame_index = 0;
    std::size_t encoded_bytes = 0;
    std::uint32_t target_kbps = 0;
    std::uint64_t deferred_requests = 0;  // held back by the 200 ms rule since the last hand-off
  };

  // Where frames are dumped, from the environment as it is when a run is set up.
  struct DumpSettings {
    std::optional<std::filesystem::path> folder;  // QUORBLEND_DUMP_FRAMES
    std::uint32_t session_seconds = 0;            // QUORBLEND_DUMP_SESSION; 0: no session dump
  };
  static DumpSettings dump_settings_from_environment();
  // "+10" and "10" are ten seconds; anything but an optional "+" and digits is 0.
  static std::uint32_t parse_session_seconds(std::string_view text);

  StreamDiagnostics(Setup setup, VideoControl& video, SenderStats& sender, LogLine log, DumpSettings dumps);
  ~StreamDiagnostics();
  StreamDiagnostics(const StreamDiagnostics&) = delete;
  StreamDiagnostics& operator=(const StreamDiagnostics&) = delete;

  // Whether dump_frame reads datagrams at all: only while a dump folder is set.
  bool reads_datagrams() const { return dumps_.folder.has_value() || session_dump_ != nullptr; }

  // Every frame, on its plain datagrams before sealing: the first five frames, one frame of each kind
  // and the session dump, when the environment asks for them.
  void dump_frame(std::span<const std::uint8_t> encoded, const FrameDatagrams& datagrams, bool keyframe,
                  std::uint32_t frame_index, Clock::time_point now);

  // The encode call of this iteration asked (or did not ask) for a keyframe.
  void encode_requested(bool keyframe);
  // A busy answer; the error text once the encoder has delivered nothing for 30 answers and 2 s.
  std::optional<std::string> encoder_busy(Clock::time_point now);
  void encoder_delivered() { busy_count_ = 0; }

  // The first frame of the run: its sequence header described (H.264 and HEVC; codec 0 and 1).
  void first_frame(std::uint8_t codec, std::span<const std::uint8_t> frame);
  // The first frame's FEC layout, from its plain datagrams in send order.
  void first_frame_fec(std::size_t encoded_bytes, const FrameDatagrams& datagrams);
  // After every hand-off: the first seconds, the keyframe delay, the statistics window. True when a
  // statistics window ended with this frame (its two lines were sent).
  bool handed_off(const HandOff& frame);

 private:
  void report_window(Clock::time_point now, std::uint32_t target_kbps);
  // The running figures of the video record, at every hand-off.
  void publish_figures(const HandOff& frame, std::uint32_t encode_us);

  void dump_named(const std::string& name, std::span<const std::uint8_t> encoded, const FrameDatagrams& datagrams);
  void close_session_dump(std::uint32_t frame_index);

  Setup setup_;
  DumpSettings dumps_;
  std::uint64_t frames_before_ = 0;  // frames handed off before the current one
  bool want_key_ = true, want_multi_block_key_ = true, want_difference_ = true;
  struct SessionDump {
    std::ofstream frames, datagrams;
    std::vector<char> frames_buffer, datagrams_buffer;
    std::uint64_t bytes = 0;
  };
  std::unique_ptr<SessionDump> session_dump_;
  VideoControl& video_;
  SenderStats& sender_;
  LogLine log_;

  std::uint32_t busy_count_ = 0;
  Clock::time_point first_busy_;
  std::uint64_t frames_since_key_request_ = 0;
  std::optional<Clock::time_point> previous_t4_;
  std::uint32_t last_encode_us_ = 0;

  struct Entry {
    std::uint32_t index;
    char letter;
  };
  std::vector<Entry> first_seconds_;
  bool first_seconds_reported_ = false;

  struct Window {
    Clock::time_point start;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t deferred = 0;
    std::uint64_t long_gaps = 0;
    std::uint32_t max_gap_us = 0;
    std::uint32_t worst_capture_us = 0, worst_encode_us = 0, worst_packetise_us = 0, worst_iteration_us = 0;
  } window_;
};

// "1-3:I 4-180:P": consecutive letters merged into runs of frame indices.
std::string first_seconds_runs(std::span<const std::pair<std::uint32_t, char>> entries);

}  // namespace quorblend::host
