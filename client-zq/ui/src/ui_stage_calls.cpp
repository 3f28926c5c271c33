// The page's speaker test: the chosen output's channel count, one speaker at a time (into the running
// session's sound when there is one, else on this PC), the continuous stage with its moving source,
// and the tags of the music file.
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/guarded.hpp"
#include "platform/threads.hpp"
#include "stream_audio/endpoints.hpp"
#include "stream_audio/stage.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/state/host_shared.hpp"
#include "ui_calls.hpp"
#include "ui_local_file.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_query.hpp"

namespace quorblend::zq {
namespace {

using audio::StageShared;

constexpr std::uint32_t kDefaultToneMs = 900;
constexpr float kDefaultStageGain = 0.6f;
// Together with the pause below this bounds the wait in stop_stage: 60 checks of 10 ms, so about
// 600 ms before it gives up on the stage's ended flag.
constexpr int kStopChecks = 60;
constexpr std::chrono::milliseconds kStopCheckPause{10};
constexpr std::string_view kStageThreadName = "quorblend-escenario";

// The stage that plays now.
platform::Guarded<std::shared_ptr<StageShared>>& stage_slot() {
  static platform::Guarded<std::shared_ptr<StageShared>> slot;
  return slot;
}
// Starts and stops one after another, so a start never finds the stage another start has just put in.
std::mutex& stage_order() {
  static std::mutex mutex;
  return mutex;
}

std::string_view channel_name(std::uint32_t ch) {
  static constexpr std::string_view kNames[] = {"FL", "FR", "C", "LFE", "BL", "BR", "SL", "SR"};
  return ch < std::size(kNames) ? kNames[ch] : "?";
}

// Reads the setting afresh on each call, so a newly chosen output counts from the next tone or
// stage. An empty setting gives nullopt. The callers here run it on the blocking pool.
std::optional<std::string> output_device() {
  std::string id = load_user_config().host_audio_device;
  if (id.empty()) return std::nullopt;
  return id;
}

// 0..1 as thousandths.
std::uint32_t thousandths(float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * 1000.0f); }

// Tries to put the tone into the running session's sound. False means nothing was sent, and the
// caller then plays it on this PC.
bool play_tone_over_session(RunningHost* handle, std::uint32_t ch, std::uint32_t ms) {
  if (!handle) return false;
  host::HostShared& shared = *handle->shared;
  std::shared_ptr<host::SessionAudio> audio;
  {
    // The lock covers just the copy of the pointer; that copy keeps the session's audio alive
    // through the request below, even if the session ends meanwhile.
    auto slot = shared.session_audio.lock();
    if (slot.poisoned() || !*slot) return false;
    audio = *slot;
  }
  if (!audio->control) return false;
  const std::uint32_t channels = host::current_stream_snapshot(shared).audio_channels;
  // The page counts channels from 0: in a stereo session 0 and 1 pass, and 3 falls back to this
  // PC.
  if (ch >= channels) return false;
  log_message("prueba de altavoces: tono de 660 Hz POR EL CABLE, solo canal " + std::to_string(ch) + " (" +
              std::string(channel_name(ch)) + "), " + std::to_string(ms) + " ms, en una sesión de " +
              std::to_string(channels) + " canales");
  // The session counts channels from 1, so page channel 1 goes out as 2.
  host::request_stream_test_tone(*audio->control, ch + 1, ms);
  return true;
}

// The caller holds stage_order(). With no stage in the slot this does nothing, so it can be called
// before every start.
void stop_stage() {
  std::shared_ptr<StageShared> stage;
  {
    auto slot = stage_slot().lock();
    if (slot.poisoned()) return;
    // Taken out before the wait, so state and the other operations see no stage from here on, even
    // while its thread is still ending.
    stage = std::exchange(*slot, nullptr);
  }
  if (!stage) return;
  stage->stop.store(true);
  // A stage thread that takes longer is left to end by itself.
  for (int i = 0; i < kStopChecks && !stage->ended.load(); ++i) std::this_thread::sleep_for(kStopCheckPause);
}

// The thread of the stage that plays (or played last): the next start, and the program's end, stop its
// stage and wait for it, so no stage thread runs on into the program's end.
struct StageThread {
  std::thread thread;
  StageThread() = default;
  StageThread(const StageThread&) = delete;
  StageThread& operator=(const StageThread&) = delete;
  void join() {
    // Assigning to a std::thread that is still joinable ends the program, so start_stage calls
    // this before it puts in a new thread.
    if (thread.joinable()) thread.join();
  }
  // If an earlier stop already emptied the slot, that stage has its stop flag set, and the join
  // just waits for its thread.
  ~StageThread() {
    std::lock_guard order(stage_order());
    stop_stage();
    join();
  }
};
StageThread& stage_thread() {
  // First reached from start_stage after stage_order() and stage_slot() have made their statics.
  // Statics are destroyed in reverse order, so the mutex and the slot still exist when this
  // destructor uses them.
  static StageThread owner;
  return owner;
}

enum class StageSource { Sweep, Sub, File };

std::string start_stage(StageSource source, std::string path, float gain, bool fixed) {
  std::lock_guard order(stage_order());
  // The old stage ends before the request is checked, so a start refused below, for example for a
  // bad path, leaves nothing playing.
  stop_stage();
  stage_thread().join();
  audio::StageRequest request;
  request.device_id = output_device();
  if (source == StageSource::File) {
    // Only a regular file on this PC: a URL or a share would make the PC fetch and parse it.
    if (!local_regular_file(path)) return error_json("audio.error.unsupportedFormat");
    auto music = audio::load_music_file(path);
    if (!music) return error_json(audio::error_key(music.error()));
    request.music = std::move(music->samples);
    request.music_rate = music->rate;
  }
  // The thread and the page's operations share this object. Level and layout are stored before the
  // thread starts, so it begins with the asked values.
  auto stage = std::make_shared<StageShared>();
  stage->level.store(thousandths(gain));
  stage->fixed_layout.store(fixed);
  request.shared = stage;
  request.sweep = source == StageSource::Sub;
  request.lfe = source == StageSource::Sub;
  // Starting a thread can throw. The stage enters the slot after this block, so a failed start
  // leaves the slot empty.
  try {
    stage_thread().thread = std::thread([request = std::move(request)]() mutable {
      platform::set_current_thread_name(kStageThreadName);
      audio::speaker_test_output(std::move(request));
    });
  } catch (const std::system_error&) {
    return error_json("audio.error.unavailable");
  }
  (void)stage_slot().replace(stage);
  return "{\"ok\":true,\"paused\":false}";
}

// A slot that cannot be read counts as no stage. The returned pointer keeps the stage alive for
// the caller even if a stop empties the slot.
std::shared_ptr<StageShared> current_stage() { return stage_slot().copy().value_or(nullptr); }

std::string raw_decoded(std::string_view query, std::string_view prefix) {
  const auto raw = query_piece_value(query, prefix);
  return raw ? percent_decode(*raw) : std::string();
}

std::string flag(bool b) { return b ? "true" : "false"; }

// Handles the operations other than start and stop. It sets the stage's atomics without taking
// stage_order(), so it does not wait behind a start that is loading a file.
std::string stage_operation(UiCall call) {
  const std::string_view q = call.query;
  const std::string op = raw_decoded(q, "op=");
  if (op == "state") {
    // A stage that ended by itself stays in the slot and is reported with playing false; no stage
    // at all is still an ok answer here, unlike in the operations below.
    auto stage = current_stage();
    if (!stage) return "{\"ok\":true,\"playing\":false,\"paused\":false}";
    return "{\"ok\":true,\"playing\":" + flag(!stage->ended.load()) + ",\"paused\":" + flag(stage->pause.load()) + "}";
  }
  auto stage = current_stage();
  if (op == "pause") {
    if (!stage) return ok_json(false);
    const auto v = query_float(q, "v=");
    // With a value, above 0.5 pauses and the rest resumes, so repeating the call changes nothing.
    // Without one the call toggles.
    const bool paused = v ? *v > 0.5f : !stage->pause.load();
    stage->pause.store(paused);
    return "{\"ok\":true,\"paused\":" + flag(paused) + "}";
  }
  if (op == "rewind") {
    if (!stage) return ok_json(false);
    // Set before the pause is lifted, so a thread that sees the stage resumed can also see the
    // restart.
    stage->restart.store(true);
    stage->pause.store(false);
    return "{\"ok\":true,\"paused\":false}";
  }
  if (op == "move") {
    const auto x = query_float(q, "x=");
    const auto y = query_float(q, "y=");
    if (!stage || !x || !y) return ok_json(false);
    // Out-of-range positions are clamped, not refused: x=1.7 is stored as 1000 and y=-2 as 0.
    stage->x.store(thousandths(*x));
    stage->y.store(thousandths(*y));
    return ok_json(true);
  }
  if (op == "gain") {
    const auto v = query_float(q, "v=");
    if (!stage || !v) return ok_json(false);
    stage->level.store(thousandths(*v));
    return ok_json(true);
  }
  if (op == "point") {
    if (!stage) return ok_json(false);
    stage->fixed_layout.store(raw_decoded(q, "v=") == "fixed");
    return ok_json(true);
  }
  return ok_json(false);
}

}  // namespace

asio::awaitable<UiReply> stage_call(UiCall call) {
  const std::string_view q = call.query;
  switch (call.route) {
    case UiRoute::HostSpeakers: {
      auto count = [] {
        const auto device = output_device();
        return audio::query_endpoint_channel_count(device.value_or(std::string()));
      };
      const std::uint32_t channels = co_await on_blocking_pool(call.pool, std::move(count));
      co_return UiReply::json("{\"channels\":" + std::to_string(channels) + "}");
    }
    case UiRoute::HostTone: {
      const std::uint32_t ch = query_u32(q, "ch").value_or(0);
      const std::uint32_t ms = query_u32(q, "ms").value_or(kDefaultToneMs);
      const auto handle = call.bus.host->running_host.current();
      // Needs no blocking pool: it takes a short lock and posts a request. The local fallback
      // below reads the settings and opens an output, so it goes to the pool.
      const bool wire = play_tone_over_session(handle.get(), ch, ms);
      if (!wire) {
        auto local = [ch, ms] { return audio::start_test_tone({output_device().value_or(std::string()), ch, ms}); };
        const audio::ToneStart started = co_await on_blocking_pool(call.pool, std::move(local));
        // A burst that did not start is not reported as played: the page learns why.
        if (started == audio::ToneStart::Busy) {
          co_return UiReply::json("{\"ok\":false,\"error\":\"host.room.toneBusy\"}");
        }
        if (started == audio::ToneStart::NoThread) {
          co_return UiReply::json("{\"ok\":false,\"error\":\"audio.error.system\"}");
        }
      }
      co_return UiReply::json(std::string("{\"ok\":true,\"wire\":") + (wire ? "true" : "false") + "}");
    }
    case UiRoute::HostStage: {
      const std::string op = raw_decoded(q, "op=");
      try {
        if (op == "start") {
          const std::string src = raw_decoded(q, "src=");
          // A missing or unknown src plays the sweep.
          const StageSource source = src == "sub" ? StageSource::Sub : src == "file" ? StageSource::File : StageSource::Sweep;
          const float gain = query_float(q, "gain=").value_or(kDefaultStageGain);
          const bool fixed = raw_decoded(q, "point=") == "fixed";
          auto start = [source, path = raw_decoded(q, "path="), gain, fixed]() mutable {
            return start_stage(source, std::move(path), gain, fixed);
          };
          co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(start)));
        }
        if (op == "stop") {
          // On the pool because it may wait for another start to finish and then about 600 ms for
          // the stage itself.
          auto stop = [] {
            std::lock_guard order(stage_order());
            stop_stage();
          };
          co_await on_blocking_pool(call.pool, std::move(stop));
          co_return UiReply::json(ok_json(true));
        }
      } catch (const std::exception&) {
        co_return UiReply::json(ok_json(false));
      }
      co_return UiReply::json(stage_operation(call));
    }
    case UiRoute::HostTags: {
      auto read = [path = raw_decoded(q, "path=")]() -> std::string {
        // Checked before the file is opened, as in start_stage, so a URL or a share is refused
        // without being read.
        const auto file = local_regular_file(path);
        if (!file) return ok_json(false);
        const auto tags = audio::read_id3_tags(*file);
        if (!tags) return ok_json(false);
        return "{\"ok\":true,\"title\":" + json_quote(tags->title) + ",\"artist\":" + json_quote(tags->artist) +
               ",\"cover\":" + flag(tags->picture.has_value()) + "}";
      };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(read)));
    }
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
