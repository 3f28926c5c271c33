/*
 * Passes session events one by one to apply_session_event and checks its effects: the HostView
 * that it updates, the process-wide address of the streaming client and the line added to the log.
 * In the normal course a launch opens the session, the announcement fills in the stream's format,
 * the control connection sets the client address, the first frame marks it as streaming, and the
 * end clears both session and address. The other tests cover events out of that order and the
 * exact wording of the log.
 */
#include <gtest/gtest.h>

#include <string>

#include "session_view.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
namespace ev = host::session_event;

// Needs at least one line in the log, since back() on an empty list is undefined.
std::string last_line() { return log_tail().lines().back(); }

// Only "AAA1" has a name; another id comes back as it is.
std::string name_of(const std::string& id) { return id == "AAA1" ? "Tableta" : id; }

TEST(SessionView, a_session_goes_from_launch_to_streaming_to_its_end) {
  HostView view;
  // An old error is put in first to show that a new launch clears it.
  view.error = HostView::Error{"host.error.x", "y"};
  apply_session_event(view, ev::Launched{1, "AAA1"}, name_of);
  ASSERT_TRUE(view.session);
  EXPECT_FALSE(view.error);
  EXPECT_EQ(view.session->client, "Tableta");
  EXPECT_EQ(view.session->phase, "launched");
  EXPECT_GT(view.session->since, 0u);
  EXPECT_TRUE(last_line().ends_with("host de streaming: sesión lanzada"));

  apply_session_event(view, ev::StreamStarted{host::VideoCodec::Hevc, 1, 1920, 1080, 60, 20000, 2}, name_of);
  EXPECT_EQ(view.session->phase, "announced");
  EXPECT_EQ(view.session->codec, "HEVC");
  EXPECT_EQ(view.session->width, 1920u);

  apply_session_event(view, ev::ControlConnected{host::UdpEndpoint(boost::asio::ip::make_address("::ffff:192.168.1.20"), 5)},
                      name_of);
  EXPECT_TRUE(view.session->control);
  EXPECT_EQ(streaming_client_addr(), std::optional<IpAddress>(boost::asio::ip::make_address("192.168.1.20")));

  // The delay of 1 s plus 500 ms is reported as 1500 whole milliseconds, in both the view and the
  // log.
  apply_session_event(view, ev::FirstFrame{0, 1s + 500ms}, name_of);
  EXPECT_EQ(view.session->phase, "streaming");
  EXPECT_EQ(view.session->first_frame_ms, std::optional<std::uint64_t>(1500));
  EXPECT_TRUE(last_line().ends_with("host de streaming: primer fotograma a los 1500 ms"));

  ev::Stats stats;
  stats.counters[0] = 42;
  apply_session_event(view, stats, name_of);
  EXPECT_EQ(view.session->counters[0], 42u);

  apply_session_event(view, ev::SessionEnded{host::SessionEndReason::ClientLeft}, name_of);
  EXPECT_FALSE(view.session);
  EXPECT_FALSE(streaming_client_addr());
  EXPECT_TRUE(last_line().ends_with("host de streaming: sesión terminada (el cliente se desconectó)"));
}

TEST(SessionView, an_announcement_before_the_launch_makes_an_empty_session) {
  HostView view;
  // No launch came first, so the session is created here with an empty client name.
  apply_session_event(view, ev::StreamStarted{host::VideoCodec::Av1, 0, 1280, 720, 30, 5000, 2}, name_of);
  ASSERT_TRUE(view.session);
  EXPECT_EQ(view.session->client, "");
  EXPECT_EQ(view.session->phase, "announced");
  EXPECT_EQ(view.session->codec, "AV1");
  // Without a session, the first frame is only logged.
  HostView idle;
  // Unlike the announcement, a first frame must not create a session.
  apply_session_event(idle, ev::FirstFrame{0, 20ms}, name_of);
  EXPECT_FALSE(idle.session);
  EXPECT_TRUE(last_line().ends_with("host de streaming: primer fotograma a los 20 ms"));
}

TEST(SessionView, log_lines_of_the_other_events) {
  HostView view;
  // The audio events below are recorded in the session, so one has to exist before the loop runs.
  apply_session_event(view, ev::Launched{1, "zz"}, name_of);
  struct Case {
    host::SessionEvent event;
    std::string line;
  };
  // The order matters: the checks after the loop expect the last audio state and the last error. A
  // known error key is replaced by its Spanish text, while an unknown one is printed as it stands.
  // Control characters are removed without a space in their place, so "nota\ncon" becomes
  // "notacon".
  const Case cases[] = {
      {ev::AppStarted{7, 1234}, "host de streaming: aplicación 7 arrancada (pid 1234)"},
      {ev::VideoPeer{host::UdpEndpoint(boost::asio::ip::make_address("192.168.1.20"), 47998)},
       "host de streaming: el vídeo irá a 192.168.1.20:47998 (el móvil saludó desde ahí)"},
      {ev::AudioPeer{host::UdpEndpoint(boost::asio::ip::make_address("fd00::1"), 48000)},
       "host de streaming: el audio irá a [fd00::1]:48000 (el móvil saludó desde ahí)"},
      {ev::HostAudio{"muted"}, "host de streaming: el sonido del PC queda en silencio y se va al móvil"},
      {ev::HostAudio{"no_device"},
       "host de streaming: se pidió silenciar el PC pero no hay ningún dispositivo de sonido virtual donde mandarlo; "
       "sigue sonando aquí"},
      {ev::HostAudio{"playing"}, "host de streaming: el sonido sigue oyéndose en el PC (lo pidió el móvil)"},
      {ev::DisplayReport{"\\\\.\\DISPLAY1", "Changed"}, "host de streaming: pantalla \\\\.\\DISPLAY1: Changed"},
      {ev::Error{"host.apps.error.spawn", "no se pudo abrir «Juego»: acceso denegado"},
       "host de streaming: La aplicación no pudo arrancar. no se pudo abrir «Juego»: acceso denegado"},
      {ev::Error{"host.error.session", "ruido\x07"}, "host de streaming: host.error.session: ruido"},
      {ev::Log{"una nota\ncon salto"}, "host de streaming: una notacon salto"},
  };
  for (const auto& c : cases) {
    apply_session_event(view, c.event, name_of);
    EXPECT_TRUE(last_line().ends_with(c.line)) << last_line();
  }
  // Later events replace earlier ones: "playing" came after "muted" and "no_device".
  EXPECT_EQ(view.session->host_audio, "playing");
  ASSERT_TRUE(view.error);
  EXPECT_EQ(view.error->key, "host.error.session");
}

}  // namespace
}  // namespace quorblend::zq
