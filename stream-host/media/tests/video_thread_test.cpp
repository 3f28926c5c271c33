// The video thread's rebuild and switch rules, the capture target choice and the pacing clock, on
// scripted pipeline results and a virtual clock.
#include <gtest/gtest.h>

#include <deque>

#include "stream_host/media/capture_target.hpp"
#include "stream_host/media/frame_clock.hpp"
#include "core/stream_priority.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
namespace pr = pipeline_result;

// What one scripted run of the video thread left behind. run_script fills displays and first_runs
// with one entry per pipeline run, then sorts the queued events into logs and errors in the order
// they were sent, and copies failed and stopped from the control at the end. The tests check only
// this struct.
struct Ran {
  std::vector<std::string> logs;
  std::vector<session_event::Error> errors;
  std::vector<std::string> displays;
  std::vector<bool> first_runs;
  bool failed = false;
  bool stopped = false;
};

// Runs the video thread's loop to its end on the calling thread, with a pipeline that plays one
// step of the script per run. The script needs a step for every run the loop will make, and its
// last step must be one that ends the loop, since nothing checks for an empty deque. `before`
// changes the control ahead of the first run, for requests that are already pending at that point.
Ran run_script(std::deque<std::function<PipelineResult()>> script, std::function<void(VideoControl&)> before = {}) {
  auto [tx, rx] = make_channel<SessionEvent>();
  VideoJob job;
  job.events = tx;
  job.control = std::make_shared<VideoControl>();
  if (before) before(*job.control);
  Ran ran;
  // The job is moved into the thread below, so this second reference is what lets the final flags
  // be read afterwards.
  auto control = job.control;
  VideoThreadOptions options;
  // This pause passes in real time, so it is kept short: the longest script rebuilds seven times.
  options.rebuild_pause = 1ms;
  // Stands in for the real priority change. Its text becomes the first log line of every run, so
  // the rebuild lines start at logs[1].
  options.raise_priority = [] { return std::string("hilo de vídeo: prueba"); };
  run_video_thread(
      std::move(job),
      [&](const StreamParams& p, const VideoRunContext& c) {
        ran.displays.push_back(p.capture_display);
        ran.first_runs.push_back(c.first_run);
        // The step leaves the script before it is called, so a step that throws is used up like
        // any other.
        auto step = std::move(script.front());
        script.pop_front();
        return step();
      },
      options);
  // The job carried its own sender away; this lets go of the one still held here before the queue
  // is drained.
  release_sender(tx);
  while (auto e = rx.try_receive()) {
    if (auto* l = std::get_if<session_event::Log>(&*e)) ran.logs.push_back(l->text);
    if (auto* er = std::get_if<session_event::Error>(&*e)) ran.errors.push_back(*er);
  }
  ran.failed = control->failed;
  ran.stopped = control->stopped;
  return ran;
}

TEST(VideoThread, a_stopped_run_sends_nothing) {
  auto ran = run_script({[] { return PipelineResult{pr::Stopped{}}; }});
  ASSERT_EQ(ran.logs.size(), 1u);
  EXPECT_EQ(ran.logs[0], "hilo de vídeo: prueba");
  EXPECT_TRUE(ran.errors.empty());
  EXPECT_FALSE(ran.failed);
}

// Six rebuilds in a row are allowed and the seventh failure is fatal. The seven log lines are
// therefore the priority line and "vez 1" to "vez 6"; the last failure adds an error and no log
// line. All seven runs did start, and only the first of them has first_run set.
TEST(VideoThread, seven_rebuilds_without_image_end_with_access_lost) {
  std::deque<std::function<PipelineResult()>> script;
  for (int i = 0; i < 7; ++i) script.push_back([] { return PipelineResult{pr::Failed{"capture.rebuild", "captura perdida"}}; });
  auto ran = run_script(std::move(script));
  ASSERT_EQ(ran.logs.size(), 7u);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(ran.logs[i], "vídeo: captura perdida; se rehacen captura, compositor y codificador sin cortar la sesión (vez " +
                              std::to_string(i) + ")");
  }
  ASSERT_EQ(ran.errors.size(), 1u);
  EXPECT_EQ(ran.errors[0].key, "capture.error.accessLost");
  EXPECT_EQ(ran.errors[0].detail, "captura perdida; rehecha 6 veces seguidas sin conseguir imagen");
  EXPECT_TRUE(ran.failed);
  EXPECT_TRUE(ran.stopped);
  EXPECT_EQ(ran.first_runs, (std::vector<bool>{true, false, false, false, false, false, false}));
}

TEST(VideoThread, a_run_that_delivered_images_starts_the_rebuild_count_again) {
  std::deque<std::function<PipelineResult()>> script;
  for (int i = 0; i < 6; ++i) script.push_back([] { return PipelineResult{pr::Failed{"capture.rebuild", "x"}}; });
  // Six failures have used up the allowance, so a seventh plain one would end in accessLost. The
  // true marks a run that delivered images, which makes this failure the first of a new count: its
  // line says "vez 1" and the loop goes on to the Stopped step.
  script.push_back([] { return PipelineResult{pr::Failed{"capture.rebuild", "x", true}}; });
  script.push_back([] { return PipelineResult{pr::Stopped{}}; });
  auto ran = run_script(std::move(script));
  EXPECT_TRUE(ran.errors.empty());
  EXPECT_NE(ran.logs.back().find("(vez 1)"), std::string::npos);
}

// The switch comes when six rebuilds are already counted, so it would be fatal if it counted as
// the seventh. Its line is logs[7], after the priority line and the six rebuild lines, and carries
// no "vez". The display set before the start is already used by the first run and is still in use
// on the last one.
TEST(VideoThread, switches_are_not_counted_and_take_the_pending_display) {
  std::deque<std::function<PipelineResult()>> script;
  for (int i = 0; i < 6; ++i) script.push_back([] { return PipelineResult{pr::Failed{"capture.rebuild", "x"}}; });
  script.push_back([] { return PipelineResult{pr::Failed{"capture.switch", "el aparato pide otra pantalla"}}; });
  script.push_back([] { return PipelineResult{pr::Stopped{}}; });
  auto ran = run_script(std::move(script), [](VideoControl& v) { v.switch_display = "\\\\.\\DISPLAY2"; });
  EXPECT_TRUE(ran.errors.empty());
  EXPECT_EQ(ran.logs[7], "vídeo: el aparato pide otra pantalla; se rehacen captura, compositor y codificador sin cortar la sesión");
  EXPECT_EQ(ran.displays.front(), "\\\\.\\DISPLAY2");
  EXPECT_EQ(ran.displays.back(), "\\\\.\\DISPLAY2");
}

// Each script holds a single step, so these outcomes must end the loop without a rebuild. An
// exception and a Panicked result give the same system error with "panic: " before the text, and a
// thrown value that is not a std::exception has only "?" to show. A Failed with a key that is
// neither rebuild nor switch passes its key and detail on unchanged.
TEST(VideoThread, panics_and_other_failures_are_one_fatal_error) {
  struct Case {
    std::function<PipelineResult()> step;
    std::string key, detail;
  };
  const Case cases[] = {
      {[]() -> PipelineResult { throw std::runtime_error("hilo de envío de vídeo"); }, "capture.error.system",
       "panic: hilo de envío de vídeo"},
      {[]() -> PipelineResult { throw 42; }, "capture.error.system", "panic: ?"},
      {[] { return PipelineResult{pr::Panicked{"boom"}}; }, "capture.error.system", "panic: boom"},
      {[] { return PipelineResult{pr::Failed{"encode.error.unavailable", "ningún codificador"}}; }, "encode.error.unavailable",
       "ningún codificador"},
  };
  for (const auto& c : cases) {
    auto ran = run_script({c.step});
    ASSERT_EQ(ran.errors.size(), 1u);
    EXPECT_EQ(ran.errors[0].key, c.key);
    EXPECT_EQ(ran.errors[0].detail, c.detail);
  }
}

// Judging by the lines, the three flags are: thread priority raised, multimedia task joined, task
// priority set. The system's message appears in brackets beside the task part that failed, and the
// two halves vary on their own: a thread can be at its highest priority without a task, or in the
// task at normal priority.
TEST(StreamPriority, the_lines_of_each_outcome) {
  EXPECT_EQ(stream_priority_line(StreamKind::Video, {true, true, true, ""}),
            "hilo de vídeo: tarea multimedia «Games», prioridad crítica · prioridad del hilo máxima");
  EXPECT_EQ(stream_priority_line(StreamKind::Audio, {true, true, true, ""}),
            "hilo de audio: tarea multimedia «Pro Audio», prioridad alta · prioridad del hilo máxima");
  EXPECT_EQ(stream_priority_line(StreamKind::Video, {true, false, false, "El servicio no existe."}),
            "hilo de vídeo: sin tarea multimedia «Games» (El servicio no existe.) · prioridad del hilo máxima");
  EXPECT_EQ(stream_priority_line(StreamKind::Video, {false, true, false, "Acceso denegado."}),
            "hilo de vídeo: tarea multimedia «Games» (sin su prioridad crítica: Acceso denegado.) · prioridad del hilo "
            "normal (Windows no la subió)");
}

// Takes the adapter first and the output second. By default the output is on the desktop and
// belongs to a hardware adapter.
capture::CaptureOutput out(std::string adapter, std::string name, bool attached = true, bool software = false) {
  capture::CaptureOutput o;
  o.adapter_name = std::move(adapter);
  o.output_name = std::move(name);
  o.attached = attached;
  o.software_adapter = software;
  return o;
}

TEST(CaptureTarget, the_seven_reasons_and_their_lines) {
  // The software adapter comes first on purpose of the last case: with nothing asked, the choice
  // must pass over it and take Intel. DISPLAY3 is off the desktop, so it can't be captured.
  const std::vector<capture::CaptureOutput> outputs = {out("Basic", "\\\\.\\DISPLAY9", true, true),
                                                       out("Intel", "\\\\.\\DISPLAY1"), out("NVIDIA", "\\\\.\\DISPLAY2"),
                                                       out("NVIDIA", "\\\\.\\DISPLAY3", false)};
  const std::vector<capture::GpuAdapter> adapters = {{"Basic", 0, 0, 0, true}, {"Intel", 1, 0x8086, 1, false},
                                                     {"NVIDIA", 2, 0x10DE, 1, false}, {"AMD", 3, 0x1002, 0, false}};
  struct Case {
    std::string display, gpu;
    std::string line;
  };
  // The requested monitor wins over the chosen adapter, and even a software adapter is accepted
  // when its monitor is named. If that monitor is missing, the adapter choice applies, then the
  // first usable output. Both names match whatever their case, and spaces after the monitor's name
  // are ignored. AMD and Matrox both fall back to Intel but need different lines: one is in the PC
  // without a monitor, the other is absent.
  const Case cases[] = {
      {"\\\\.\\display2  ", "", "gráfica: «NVIDIA», que tiene \\\\.\\DISPLAY2, el monitor que pidió el aparato"},
      {"\\\\.\\DISPLAY2", "Intel",
       "gráfica: «NVIDIA» y no «Intel», la elegida: el aparato pidió \\\\.\\DISPLAY2, que está en esa (la captura va con su monitor)"},
      {"\\\\.\\DISPLAY9", "", "gráfica: «Basic», que tiene \\\\.\\DISPLAY9, el monitor que pidió el aparato"},
      {"\\\\.\\DISPLAY7", "NVIDIA", "gráfica: «NVIDIA» con \\\\.\\DISPLAY2: el monitor que pidió el aparato (\\\\.\\DISPLAY7) no está"},
      {"", "nvidia", "gráfica: «NVIDIA», la elegida en el panel (\\\\.\\DISPLAY2)"},
      {"", "AMD",
       "gráfica: «Intel» (\\\\.\\DISPLAY1); la elegida, «AMD», no tiene monitores encendidos. En un portátil Windows da la "
       "imagen por una sola: para transmitir con «AMD», pon Quorblend en «Alto rendimiento» en Configuración → Pantalla → Gráficos"},
      {"", "Matrox", "gráfica: «Intel» (\\\\.\\DISPLAY1); la elegida, «Matrox», no está en este PC"},
      {"", "", "gráfica: «Intel», que tiene \\\\.\\DISPLAY1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_target_line(choose_capture_target(c.display, c.gpu, outputs, adapters)), c.line) << c.display << "/" << c.gpu;
  }
  // A software output is not a last resort: if it is the only one and nobody named it, there is no
  // target.
  EXPECT_EQ(capture_target_line(choose_capture_target("", "", {out("Basic", "\\\\.\\DISPLAY9", true, true)}, {})),
            "gráfica: no hay ningún monitor encendido que capturar");
}

// A virtual clock: waits jump to their deadline, sleeps advance the time.
struct VirtualTime {
  // 1000 s in nanoseconds, which keeps the vblank times recorded before it positive.
  std::int64_t now = 1'000'000'000'000;
  // The callbacks hold a pointer to this object, so it must stay in place and outlive the clock
  // that uses them.
  FrameClockIo io() {
    FrameClockIo io;
    io.now_ns = [this] { return now; };
    // A deadline already past leaves the time as it is; the clock never runs backwards.
    io.wait_until = [this](std::int64_t d) { now = std::max(now, d); };
    io.sleep = [this](std::chrono::nanoseconds d) { now += d.count(); };
    return io;
  }
};

TEST(FrameClock, refresh_measurement_table) {
  // Turns gaps into the absolute times measure_refresh takes, starting at 0, so n gaps give n + 1
  // times.
  auto hist = [](std::vector<std::int64_t> gaps) {
    std::vector<std::int64_t> h{0};
    for (auto g : gaps) h.push_back(h.back() + g);
    return h;
  };
  EXPECT_EQ(measure_refresh({0, 1}), std::nullopt);
  // The gaps add up to 50'000'000, and a third of that without its fraction is 16'666'666.
  EXPECT_EQ(measure_refresh(hist({16'666'667, 16'666'667, 16'666'666})), 16'666'666);
  // 50 ms (20 Hz) is the longest refresh accepted; one nanosecond more gives no measurement.
  EXPECT_EQ(measure_refresh(hist({50'000'000, 50'000'000})), 50'000'000);
  EXPECT_EQ(measure_refresh(hist({50'000'001, 50'000'001})), std::nullopt);
  EXPECT_EQ(measure_refresh(hist({1'900'000, 1'900'000})), std::nullopt);
  EXPECT_EQ(measure_refresh(hist({16'666'667, 33'333'333, 16'666'667})), std::nullopt);  // a dropped vblank
}

struct Tied {
  std::uint32_t fps;
  std::int64_t refresh_ns;
  std::string line;
};

TEST(FrameClock, tie_to_the_refresh_or_keep_its_own_rhythm) {
  const Tied cases[] = {
      {60, 16'666'667, "vídeo: ritmo atado al refresco de \\\\.\\DISPLAY1 (60.00 Hz): un fotograma cada 1 refresco(s), 60.00 fps"},
      {30, 16'666'667, "vídeo: ritmo atado al refresco de \\\\.\\DISPLAY1 (60.00 Hz): un fotograma cada 2 refresco(s), 30.00 fps"},
      {60, 16'683'350, "vídeo: ritmo atado al refresco de \\\\.\\DISPLAY1 (59.94 Hz): un fotograma cada 1 refresco(s), 59.94 fps"},
      {60, 6'944'444, "vídeo: \\\\.\\DISPLAY1 refresca a 144.00 Hz, que no es múltiplo de 60 fps: el vídeo sigue su propio reloj"},
      {120, 16'666'667, "vídeo: \\\\.\\DISPLAY1 refresca a 60.00 Hz, que no es múltiplo de 120 fps: el vídeo sigue su propio reloj"},
  };
  for (const auto& c : cases) {
    VirtualTime t;
    capture::VblankClock vb{"\\\\.\\DISPLAY1"};
    // Ten evenly spaced vblanks, the last one a period before now, so the clock can decide on its
    // very first tick.
    for (int i = 0; i < 10; ++i) vb.shared->record(t.now - (10 - i) * c.refresh_ns);
    std::vector<std::string> logs;
    FrameClock clock(c.fps, vb, t.io(), [&](std::string l) { logs.push_back(std::move(l)); });
    std::atomic<bool> stop{false}, pause{false};
    ASSERT_EQ(clock.wait_for_tick(stop, pause), FrameClock::Tick::Go);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.line);
  }
}

TEST(FrameClock, late_ticks_skip_to_the_grid_and_no_refresh_is_said_once) {
  VirtualTime t;
  capture::VblankClock vb{"\\\\.\\DISPLAY1"};
  std::vector<std::string> logs;
  FrameClock clock(60, vb, t.io(), [&](std::string l) { logs.push_back(std::move(l)); });
  std::atomic<bool> stop{false}, pause{false};
  const std::int64_t start = t.now;
  // A deadline equal to now counts as late: the iteration waits one whole interval.
  ASSERT_EQ(clock.wait_for_tick(stop, pause), FrameClock::Tick::Go);
  // The interval is cut to whole microseconds: 1'000'000 / 60 = 16'666 µs, not 16'666'667 ns.
  EXPECT_EQ(clock.frame_start(), start + 16'666'000);
  // 2.5 intervals late: the third tick after the old deadline.
  const std::int64_t old_deadline = clock.deadline();
  t.now = old_deadline + 16'666'000 * 5 / 2;
  clock.wait_for_tick(stop, pause);
  // The grid keeps its phase: the tick falls at 49'998'000 ns after the old deadline, the first
  // multiple beyond the 41'665'000 ns of delay, and not a full interval after the late moment.
  EXPECT_EQ(clock.frame_start(), old_deadline + 3 * 16'666'000);
  // About 6.7 s of virtual time, enough for the missing refresh to be reported and for a repeated
  // line to show up.
  for (int i = 0; i < 400; ++i) clock.wait_for_tick(stop, pause);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "vídeo: \\\\.\\DISPLAY1 no da su refresco; el vídeo sigue su propio reloj de 60 fps");
  // A pause sleeps 100 ms and the next deadline is one interval later.
  pause = true;
  const std::int64_t before = t.now;
  EXPECT_EQ(clock.wait_for_tick(stop, pause), FrameClock::Tick::Paused);
  EXPECT_EQ(clock.deadline(), t.now + 16'666'000);
  EXPECT_GE(t.now - before, 100'000'000);
  // pause is still set here, so this also checks that stop takes precedence.
  stop = true;
  EXPECT_EQ(clock.wait_for_tick(stop, pause), FrameClock::Tick::Stopped);
}

TEST(FrameClock, locked_ticks_land_half_a_millisecond_after_a_vblank) {
  VirtualTime t;
  capture::VblankClock vb{"\\\\.\\DISPLAY1"};
  const std::int64_t r = 16'666'667;
  // Puts the sixth vblank 3 ms after now. The vblank grid is then out of step with the clock's
  // starting time, and a clock on its own rhythm would fail the remainder check below.
  const std::int64_t base = t.now - 5 * r + 3'000'000;
  for (int i = 0; i < 6; ++i) vb.shared->record(base + i * r);
  FrameClock clock(60, vb, t.io(), [](std::string) {});
  std::atomic<bool> stop{false}, pause{false};
  clock.wait_for_tick(stop, pause);
  const std::int64_t d = clock.deadline();
  // Without the half millisecond, the deadline must be a whole number of refreshes from the first
  // vblank.
  EXPECT_EQ((d - 500'000 - base) % r, 0);
  // After a tick, deadline() already refers to the next one.
  EXPECT_GT(d, clock.frame_start());
}

}  // namespace
}  // namespace quorblend::host
