/*
 * Measures a video run frame by frame and turns the figures into log lines and shared counters,
 * with optional dumps of frames and datagrams to disk. The centre is handed_off(), which takes the
 * timestamps t0 to t4 of one frame, feeds the shared counters and the current window, and has the
 * window reported once it has lasted three seconds. The frame count and the previous hand-off time
 * advance only there, and dump_frame() names its first files by that count. The refresh letters in
 * the first-seconds line depend on encode_requested() having been called for each frame asked of
 * the encoder.
 */
#include "stream_host/media/stream_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "platform/atomic_bounds.hpp"
#include "platform/byte_order.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "stream_encode/sps.hpp"
#include "core/hex.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBusyAnswers = 30;
constexpr auto kBusyTime = 2s;
constexpr auto kFirstSeconds = 3s;
constexpr auto kWindow = 3s;

std::uint32_t us_between(StreamDiagnostics::Clock::time_point a, StreamDiagnostics::Clock::time_point b) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  if (us <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(us, std::numeric_limits<std::uint32_t>::max()));
}

std::string fixed1(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Drops trailing zeros, so 20.0 prints as "20" and 12.5 as "12.5".
std::string shortest(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Each NAL unit of an Annex-B frame, from after its start code to the next start code or the end.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> f) {
  std::vector<std::span<const std::uint8_t>> out;
  auto start_code_at = [&](std::size_t i) { return i + 2 < f.size() && f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1; };
  // Stops at three zeros as well as at 00 00 01, so the extra leading zero of a four-byte start
  // code is not taken as the tail of the unit before it.
  auto unit_end = [&](std::size_t i) {
    for (; i + 2 < f.size(); ++i) {
      if (f[i] == 0 && f[i + 1] == 0 && (f[i + 2] == 1 || f[i + 2] == 0)) return i;
    }
    return f.size();
  };
  for (std::size_t i = 0; i + 2 < f.size(); ++i) {
    if (!start_code_at(i)) continue;
    const std::size_t begin = i + 3;
    const std::size_t end = unit_end(begin);
    out.push_back(f.subspan(begin, end - begin));
    // The loop's own increment then lands exactly on the end of the unit. For 00 00 00 01 67 AA 00
    // 00 00 01 68 the first unit begins at 4 and ends at 6, the search resumes at 6, finds the
    // next start code at 7 and yields 68 as the second unit.
    i = end == f.size() ? end : end - 1;
  }
  return out;
}

}  // namespace

// Joins neighbouring entries with the same letter into one run: 0 I, 1 P, 2 P, 3 P, 4 R becomes
// "0:I 1-3:P 4:R". Only the first and last index of a run are printed, so a jump in the numbering
// inside a run does not show.
std::string first_seconds_runs(std::span<const std::pair<std::uint32_t, char>> entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j + 1 < entries.size() && entries[j + 1].second == entries[i].second) ++j;
    if (!out.empty()) out += ' ';
    out += std::to_string(entries[i].first);
    if (j > i) {
      out += '-';
      out += std::to_string(entries[j].first);
    }
    out += ':';
    out += entries[i].second;
    i = j + 1;
  }
  return out;
}

StreamDiagnostics::DumpSettings StreamDiagnostics::dump_settings_from_environment() {
  DumpSettings d;
  if (auto folder = platform::env_var_exact("QUORBLEND_DUMP_FRAMES")) d.folder = platform::path_from_utf8(*folder);
  if (auto seconds = platform::env_var_exact("QUORBLEND_DUMP_SESSION")) d.session_seconds = parse_session_seconds(*seconds);
  return d;
}

// Accepts one optional plus sign and digits only; "+12" gives 12, while "1s" and an empty text
// give 0, which leaves the session dump off.
std::uint32_t StreamDiagnostics::parse_session_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nine digits reach 999999999 at most, which fits in 32 bits, so the multiplication below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

StreamDiagnostics::StreamDiagnostics(Setup setup, VideoControl& video, SenderStats& sender, LogLine log, DumpSettings dumps)
    : setup_(setup), dumps_(std::move(dumps)), video_(video), sender_(sender), log_(std::move(log)) {
  window_.start = setup_.run_start;
  // The session dump needs both a folder and a non-zero length; a folder alone still enables the
  // single-frame dumps.
  if (dumps_.folder && dumps_.session_seconds != 0) {
    std::error_code ec;
    std::filesystem::create_directories(*dumps_.folder, ec);
    auto d = std::make_unique<SessionDump>();
    d->frames_buffer.resize(1 << 20);
    d->datagrams_buffer.resize(1 << 20);
    // The buffers are installed before the files are opened, because a standard library may ignore
    // the request on a file already open. The streams go on using this memory, so it must stay in
    // place as long as they do.
    d->frames.rdbuf()->pubsetbuf(d->frames_buffer.data(), static_cast<std::streamsize>(d->frames_buffer.size()));
    d->datagrams.rdbuf()->pubsetbuf(d->datagrams_buffer.data(), static_cast<std::streamsize>(d->datagrams_buffer.size()));
    d->frames.open(*dumps_.folder / "sesion.frames", std::ios::binary | std::ios::trunc);
    d->datagrams.open(*dumps_.folder / "sesion.dgrams", std::ios::binary | std::ios::trunc);
    if (d->frames && d->datagrams) session_dump_ = std::move(d);  // otherwise off for the run, silently
  }
}

StreamDiagnostics::~StreamDiagnostics() = default;  // the streams flush and close

namespace {

// A little-endian u32 appended to a dump.
template <class Out>
void append_le32(Out& out, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  platform::put_le32(b, 0, v);
  if constexpr (std::is_same_v<Out, std::string>) {
    out.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    out.write(reinterpret_cast<const char*>(b.data()), 4);
  }
}
// Pads on the left to the given width. A longer number is kept whole and pushes the columns after
// it to the right.
std::string right(std::uint64_t v, int width) {
  std::string t = std::to_string(v);
  return t.size() >= static_cast<std::size_t>(width) ? t : std::string(static_cast<std::size_t>(width) - t.size(), ' ') + t;
}

constexpr std::uint64_t kSessionDumpLimit = 512ull << 20;

}  // namespace

void StreamDiagnostics::dump_frame(std::span<const std::uint8_t> encoded, const FrameDatagrams& datagrams, bool keyframe,
                                   std::uint32_t frame_index, Clock::time_point now) {
  if (dumps_.folder) {
    std::error_code ec;
    // The first frames go to f0.bin up to f4.bin. The number only moves in handed_off(), so a
    // second call before that rewrites the same file.
    if (frames_before_ < 5) {
      std::filesystem::create_directories(*dumps_.folder, ec);
      std::ofstream f(*dumps_.folder / ("f" + std::to_string(frames_before_) + ".bin"), std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    }
    // The top two bits of byte 27 hold the index of the last block, hence the added one: 0x90 has
    // 2 there, which means 3 blocks. A missing or short first datagram counts as one block.
    const std::uint32_t blocks = datagrams.empty() || datagrams.plain(0).size() < 28 ? 1 : ((datagrams.plain(0)[27] >> 6) & 3) + 1;
    // The first keyframe goes to "clave" even if it has several blocks; the multi-block sample
    // then waits for a later keyframe. Each flag is cleared before writing, so a failed dump is
    // not tried again.
    if (keyframe && want_key_) {
      want_key_ = false;
      dump_named("clave", encoded, datagrams);
    } else if (keyframe && blocks > 1 && want_multi_block_key_) {
      want_multi_block_key_ = false;
      dump_named("clave-multibloque", encoded, datagrams);
    } else if (!keyframe && datagrams.size() >= 4 && want_difference_) {
      want_difference_ = false;
      dump_named("diferencia", encoded, datagrams);
    }
  }
  if (session_dump_) {
    // Both limits are tested before writing, so the total can pass 512 MiB by the size of one
    // frame's records. Once closed, the null pointer makes later frames skip this part.
    if (now - setup_.run_start >= std::chrono::seconds(dumps_.session_seconds) || session_dump_->bytes >= kSessionDumpLimit) {
      close_session_dump(frame_index);
      return;
    }
    auto& d = *session_dump_;
    // A frame record is its index, its length and its bytes; a datagram record is only length and
    // bytes. A frame of 1000 bytes in two datagrams of 600 therefore adds 8 + 1000 + 2 * 604 =
    // 2216 bytes to the total.
    append_le32(d.frames, frame_index);
    append_le32(d.frames, static_cast<std::uint32_t>(encoded.size()));
    d.frames.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    std::uint64_t bytes = 8 + encoded.size();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const auto g = datagrams.plain(i);
      append_le32(d.datagrams, static_cast<std::uint32_t>(g.size()));
      d.datagrams.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size()));
      bytes += 4 + g.size();
    }
    d.bytes += bytes;
    // A failed record is let go; the streams carry on with the next one.
    d.frames.clear();
    d.datagrams.clear();
  }
}

void StreamDiagnostics::close_session_dump(std::uint32_t frame_index) {
  // Read before the reset, which destroys the record and closes its files.
  const std::uint64_t bytes = session_dump_->bytes;
  session_dump_.reset();
  log_("volcado de sesión cerrado: " + std::to_string(bytes / 1048576) + " MB en " + std::to_string(frame_index) + " fotogramas");
}

// Writes the encoded frame, then its datagrams, then a readable table. It stops at the first
// failure with one log line, so the files already written stay on disk.
void StreamDiagnostics::dump_named(const std::string& name, std::span<const std::uint8_t> encoded,
                                   const FrameDatagrams& datagrams) {
  const auto& folder = *dumps_.folder;
  auto fail = [&](const std::string& why) { log_("no se pudo volcar «" + name + "»: " + why); };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  auto write_file = [&](const std::string& file, std::string_view bytes) {
    std::ofstream f(folder / file, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the check that follows also catches a write that
    // fails only at that point.
    f.close();
    return static_cast<bool>(f);
  };
  if (!write_file(name + ".bin", std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()))) {
    return fail("no se pudo escribir " + name + ".bin");
  }
  std::string dgrams;
  std::string text = "fotograma " + name + "\nbytes del codificador: " + std::to_string(encoded.size()) +
                     "\ndatagramas: " + std::to_string(datagrams.size()) +
                     "\nformato de .dgrams: por cada datagrama, longitud u32 LE y sus bytes\n\n"
                     "nº  tam   rtpSeq  streamPacketIdx  frameIdx  flags  multiFecBlocks(bloque/último)  fecInfo(n/idx/pct)\n";
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto g = datagrams.plain(i);
    append_le32(dgrams, static_cast<std::uint32_t>(g.size()));
    dgrams.append(reinterpret_cast<const char*>(g.data()), g.size());
    // The table reads header bytes up to 31. A shorter datagram is still stored in .dgrams but
    // gets no row.
    if (g.size() < 32) continue;
    const std::uint32_t fec = platform::get_le32(g, 28);
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02x", g[24]);
    // The sequence number is big-endian while the 32-bit fields are little-endian. The last word
    // packs n in its top ten bits, the index in the next ten and the percentage in the eight after
    // that: 0x02803140 prints as 10/3/20. Byte 27 prints as block and last block, so 0x90 gives
    // 1/2.
    text += right(i, 4) + right(g.size(), 6) + right((std::uint32_t{g[2]} << 8) | g[3], 8) + right(platform::get_le32(g, 16) >> 8, 17) +
            right(platform::get_le32(g, 20), 10) + std::string(6 - std::strlen(flags), ' ') + flags + ' ' +
            std::to_string((g[27] >> 4) & 3) + "/" + std::to_string((g[27] >> 6) & 3) + right(fec >> 22, 28) + "/" +
            std::to_string((fec >> 12) & 0x3FF) + "/" + std::to_string((fec >> 4) & 0xFF) + "\n";
  }
  if (!write_file(name + ".dgrams", dgrams)) return fail("no se pudo escribir " + name + ".dgrams");
  if (!write_file(name + ".txt", text)) return fail("no se pudo escribir " + name + ".txt");
  const std::uint32_t blocks = datagrams.empty() || datagrams.plain(0).size() < 28 ? 1 : ((datagrams.plain(0)[27] >> 6) & 3) + 1;
  log_("volcado «" + name + "»: " + std::to_string(encoded.size()) + " bytes, " + std::to_string(datagrams.size()) +
       " datagramas, " + std::to_string(blocks) + " bloque(s) → " + platform::path_to_utf8(folder));
}

void StreamDiagnostics::encode_requested(bool keyframe) {
  // The requested keyframe itself counts as 1 and the frame after it as 2; handed_off() places
  // frames in the refresh wave with this count.
  frames_since_key_request_ = keyframe ? 1 : frames_since_key_request_ + 1;
}

std::optional<std::string> StreamDiagnostics::encoder_busy(Clock::time_point now) {
  if (busy_count_ == 0) first_busy_ = now;
  ++busy_count_;
  // Both limits must be reached: thirty answers within half a second say nothing, and neither do
  // twenty-nine over three seconds. After that each further busy answer returns a text, with the
  // time counted from the first one.
  if (busy_count_ < kBusyAnswers || now - first_busy_ < kBusyTime) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - first_busy_).count();
  return "no entrega fotogramas desde hace " + std::to_string(ms) + " ms (" + std::to_string(busy_count_) + " intentos)";
}

// Looks for the first unit that parses as an SPS, using the H.264 parser for codec 0 and the HEVC
// one for codec 1, and logs what it says about reordering. A frame without a readable SPS still
// produces a line saying so.
void StreamDiagnostics::first_frame(std::uint8_t codec, std::span<const std::uint8_t> frame) {
  if (codec > 1) return;  // AV1 carries no SPS
  std::optional<std::string> text;
  if (frame.size() >= 4) {
    for (auto unit : nal_units(frame)) {
      auto info = codec == 0 ? encode::parse_h264_sps(unit) : encode::parse_hevc_sps(unit);
      if (info) {
        text = encode::describe_sps_reordering(info);
        break;
      }
    }
  }
  log_("vídeo: " + text.value_or("no se pudo leer el SPS del primer fotograma clave"));
}

void StreamDiagnostics::first_frame_fec(std::size_t encoded_bytes, const FrameDatagrams& datagrams) {
  if (datagrams.empty()) return;
  const auto first = datagrams.plain(0);
  std::uint32_t word = 0;
  // A first datagram too short for this field leaves the word at zero, so the line shows n=0 and
  // pct=0 instead of reading past the end.
  if (first.size() >= 32) {
    word = std::uint32_t{first[28]} | std::uint32_t{first[29]} << 8 | std::uint32_t{first[30]} << 16 |
           std::uint32_t{first[31]} << 24;
  }
  const std::uint32_t k = word >> 22;
  const std::uint32_t pct = (word >> 4) & 0xFF;
  std::string heads;
  // Shows the first k datagrams and up to four after them, bounded by what exists: with k at 10
  // and 13 datagrams, all 13 are shown.
  const std::size_t shown = std::min<std::size_t>(k + 4, datagrams.size());
  std::vector<ConstByteSpan> packets;
  packets.reserve(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) packets.push_back(datagrams.plain(i));
  for (std::size_t i = 0; i < shown; ++i) {
    if (!heads.empty()) heads += ' ';
    const auto d = datagrams.plain(i);
    // Prints at most eight bytes from offset 32 on; a datagram that ends there has nothing to
    // show.
    if (d.size() > 32) heads += encode_hex_upper(d.subspan(32, std::min<std::size_t>(8, d.size() - 32)));
  }
  log_("first frame fec: " + std::to_string(encoded_bytes) + " bytes, n=" + std::to_string(k) + " pct=" +
       std::to_string(pct) + " datagrams=" + std::to_string(datagrams.size()) + " sizes=" + std::to_string(first.size()) +
       " heads(d0..,p0..)=" + heads + fec_selfcheck_text(packets));
}

namespace {

// The fields are updated one after another, so a reader on another thread can briefly see the
// count ahead of the sum.
void add_sample(VideoControl::TimeSeries& series, std::uint32_t us) {
  series.count[0].fetch_add(1);
  series.count[1].fetch_add(1);
  series.sum_us.fetch_add(us);
  platform::lower_atomic(series.min_us, us);
  platform::raise_atomic(series.max_us, us);
}

}  // namespace

// Must run before handed_off() stores the new hand-off time, since the gap is measured from the
// previous frame. Slots 7 to 9 hold the count, sum and long cases of the gaps; slots 10 to 12 hold
// the count, sum and maximum of the encode times.
void StreamDiagnostics::publish_figures(const HandOff& f, std::uint32_t encode_us) {
  const auto& t = f.times;
  video_.last_encode_us = encode_us;
  video_.last_compose_to_send_us = us_between(t.t1, t.t4);
  video_.encoded_bytes_sent += f.encoded_bytes;
  video_.counters[0] += 1;
  video_.counters[1] += f.encoded_bytes;
  if (f.kind == VideoFrameKind::Key) {
    ++video_.keyframes_sent;
    ++video_.counters[2];
  }
  // These three are copies of running totals kept elsewhere, so they are assigned and not added
  // to.
  video_.counters[3] = video_.capture_repeats.load();
  video_.counters[5] = video_.invalidations_applied.load();
  video_.counters[6] = video_.invalidations_by_keyframe.load();
  add_sample(video_.encode_times, encode_us);
  video_.counters[10] += 1;
  video_.counters[11] += encode_us;
  if (encode_us > video_.counters[12]) video_.counters[12] = encode_us;
  // The per-second stage figures of the session's stream report.
  platform::raise_atomic(video_.stage_time_max_us, encode_us);
  video_.stage_time_sum_us += encode_us;
  ++video_.stage_time_samples;
  if (previous_t4_) {
    const std::uint32_t gap = us_between(*previous_t4_, t.t4);
    add_sample(video_.handoff_gaps, gap);
    video_.counters[7] += 1;
    video_.counters[8] += gap;
    // A gap is long when it exceeds one and a half frame periods: at 60 fps the period is about
    // 16667 us and the limit 25000 us. A requested rate of 0 is treated as 1 to keep the division
    // valid.
    if (gap > 1.5 * (1e6 / std::max<std::uint32_t>(setup_.requested_fps, 1))) {
      ++video_.handoff_gaps.above;
      ++video_.counters[9];
    }
  }
}

// Takes in one finished frame and returns true only when it closed a window and the report was
// logged.
bool StreamDiagnostics::handed_off(const HandOff& f) {
  const auto& t = f.times;
  const std::uint32_t capture_us = us_between(t.t0, t.t1);
  // The time spent queued is left out of the encode figure: with t1 at 2 ms, 3 ms queued and t2 at
  // 9 ms, the result is 4 ms. The whole iteration still includes it.
  const std::uint32_t encode_us = us_between(t.t1 + t.queued, t.t2);
  const std::uint32_t packetise_us = us_between(t.t2, t.t3);
  const std::uint32_t iteration_us = us_between(t.t0, t.t4);
  last_encode_us_ = encode_us;
  const bool key = f.kind == VideoFrameKind::Key;

  // The frame types of the run's first three seconds.
  if (!first_seconds_reported_) {
    // The frame that crosses the three-second mark triggers the line but is not in it. A run that
    // ends earlier logs no such line.
    if (t.t4 - setup_.run_start >= kFirstSeconds) {
      std::vector<std::pair<std::uint32_t, char>> entries;
      entries.reserve(first_seconds_.size());
      for (const auto& e : first_seconds_) entries.emplace_back(e.index, e.letter);
      log_("vídeo, primeros 3 s (" + std::to_string(entries.size()) +
           " fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: " + first_seconds_runs(entries));
      first_seconds_.clear();
      first_seconds_.shrink_to_fit();
      first_seconds_reported_ = true;
    } else {
      // A keyframe or an invalidation answer takes precedence over the refresh wave. With a period
      // of 60 and 10 refresh frames, counts 60 to 69 give 'r' and 70 gives 'P' again.
      char letter = 'P';
      if (key) {
        letter = 'I';
      } else if (f.kind == VideoFrameKind::InvalidationAnswer) {
        letter = 'R';
      } else if (setup_.intra_refresh_period != 0 &&
                 frames_since_key_request_ % setup_.intra_refresh_period < setup_.intra_refresh_frames) {
        letter = 'r';
      }
      first_seconds_.push_back({f.frame_index, letter});
    }
  }

  // How long the keyframe the device asked for took, on the clock the request was stamped with.
  if (key && video_.request_clock) {
    std::optional<std::chrono::nanoseconds> asked;
    {
      std::lock_guard lock(video_.request_mutex);
      // The request is taken and cleared in one step under the lock, so the next keyframe does not
      // report it again. The log call happens after the lock is released.
      asked = std::exchange(video_.first_keyframe_request, std::nullopt);
    }
    if (asked) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(video_.request_clock->now() - *asked).count();
      log_("fotograma clave enviado " + std::to_string(std::max<long long>(since, 0)) +
           " ms después de que lo pidiera el móvil (" + std::to_string(f.encoded_bytes) + " bytes, nº " +
           std::to_string(frames_before_) + ")");
    }
  }

  publish_figures(f, encode_us);
  // The window.
  const double period_us = 1e6 / std::max<std::uint32_t>(setup_.requested_fps, 1);
  // The first frame of the run has no gap. The previous time survives a window change, so a gap
  // that spans two windows is counted in the later one.
  if (previous_t4_) {
    const std::uint32_t gap = us_between(*previous_t4_, t.t4);
    window_.max_gap_us = std::max(window_.max_gap_us, gap);
    if (gap > 1.5 * period_us) ++window_.long_gaps;
  }
  previous_t4_ = t.t4;
  ++frames_before_;
  ++window_.frames;
  window_.bytes += f.encoded_bytes;
  if (key) ++window_.keyframes;
  window_.deferred += f.deferred_requests;
  window_.worst_capture_us = std::max(window_.worst_capture_us, capture_us);
  window_.worst_encode_us = std::max(window_.worst_encode_us, encode_us);
  window_.worst_packetise_us = std::max(window_.worst_packetise_us, packetise_us);
  window_.worst_iteration_us = std::max(window_.worst_iteration_us, iteration_us);
  // Windows close only when a frame is handed off, so after a stall the window is longer than
  // three seconds and the rates are worked out over its real length.
  if (t.t4 - window_.start < kWindow) return false;
  report_window(t.t4, f.target_kbps);
  return true;
}

void StreamDiagnostics::report_window(Clock::time_point now, std::uint32_t target_kbps) {
  // The floor of one millisecond avoids dividing by zero. As an example, 180 frames and 7500000
  // bytes in 3 s give 60 fps and 20 Mb/s.
  const double elapsed = std::max(std::chrono::duration<double>(now - window_.start).count(), 0.001);
  const double fps = static_cast<double>(window_.frames) / elapsed;
  const double mbps = static_cast<double>(window_.bytes) * 8 / elapsed / 1e6;
  const double ideal_ms = 1000.0 / std::max<std::uint32_t>(setup_.requested_fps, 1);
  std::string line = "vídeo: " + fixed1(fps) + " fps reales (pedidos " + std::to_string(setup_.requested_fps) +
                     ") · hueco máx " + fixed1(window_.max_gap_us / 1000.0) + " ms (ideal " + fixed1(ideal_ms) + ", " +
                     std::to_string(window_.long_gaps) + " por encima de vez y media) · " + fixed1(mbps) +
                     " Mb/s efectivos (pedidos " + shortest(target_kbps / 1000.0) + ") · " +
                     std::to_string(window_.keyframes) + " IDR";
  if (window_.deferred != 0) line += " (" + std::to_string(window_.deferred) + " peticiones frenadas)";
  // The encode figure is that of the latest frame, cut to whole milliseconds, so 4900 us prints as
  // 4. The capture counts are read without being reset, so they are not per-window figures.
  line += " · encode " + std::to_string(last_encode_us_ / 1000) + " ms · imágenes nuevas " +
          std::to_string(video_.capture_new_images.load()) + " · repetidas " + std::to_string(video_.capture_repeats.load()) +
          " · solo cursor " + std::to_string(video_.capture_pointer_only.load()) + " · fotos GDI " +
          std::to_string(video_.capture_pictures.load());
  log_(std::move(line));

  // Each exchange takes the sender's figure and zeroes it, so the next report starts afresh. They
  // are separate steps while the sender runs on its own thread, so an image finishing in between
  // can have its sum and count land in different windows.
  const std::uint32_t max_send = sender_.max_send_us.exchange(0);
  const std::uint64_t age_sum = sender_.age_sum_us.exchange(0);
  const std::uint32_t age_count = sender_.age_count.exchange(0);
  const std::uint32_t max_age = sender_.max_age_us.exchange(0);
  // Microseconds become milliseconds per image: a sum of 60000 over 12 images gives 5.0. With no
  // images the mean is 0.
  const double mean_age = age_count == 0 ? 0.0 : static_cast<double>(age_sum) / 1000.0 / age_count;
  log_("vídeo (peor vuelta): captura " + fixed1(window_.worst_capture_us / 1000.0) + " · componer+codificar " +
       fixed1(window_.worst_encode_us / 1000.0) + " · trocear " + fixed1(window_.worst_packetise_us / 1000.0) +
       " · enviar " + fixed1(max_send / 1000.0) + " (en su hilo, a la vez que el siguiente) · vuelta entera " +
       fixed1(window_.worst_iteration_us / 1000.0) + " ms (el intervalo es " + fixed1(ideal_ms) +
       ") · edad de la imagen al salir del PC: media " + fixed1(mean_age) + " · máx " + fixed1(max_age / 1000.0) +
       " ms (" + std::to_string(age_count) + " imágenes)");
  window_ = Window{};
  // The next window starts at this frame and not at a fixed three-second mark, so a late report
  // does not shorten the one after it.
  window_.start = now;
}

}  // namespace quorblend::host
