// The session's adapter over the shared host record: names, rights, fingerprints, parental state,
// sockets and snapshot land where the rest of the host reads them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qbtest/temp_dir.hpp"
#include "core/hex.hpp"
#include "stream_host/session/host_record_session.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

TEST(HostRecordSession, reads_and_writes_the_shared_record) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  // Stored as hex below, while the expected fingerprint comes from these raw bytes, so the two
  // agree only if the session decodes the hex first.
  const std::vector<std::uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x07};
  {
    // The braces release the lock before the session needs the same table.
    auto clients = host.shared->paired_clients.lock();
    PairedClient c;
    c.device_name = "Tablet";
    c.cert_der_hex = encode_hex_upper(cert);
    c.permissions.keyboard = false;
    clients->by_unique_id["uid-1"] = c;
  }
  // Stands in for running programs: id "x" exits with code 3, and other ids report that they
  // didn't start.
  HostRecordSession session(host.shared, [](const PcCommand& c) -> PcCommandResult {
    return c.id == "x" ? CommandOutcome{CommandOutcome::Kind::Exited, 3, 0, {}}
                       : CommandOutcome{CommandOutcome::Kind::NotStarted, 0, 0, "no"};
  });
  EXPECT_EQ(session.client_name("uid-1"), "Tablet");
  // An unknown client gives an empty name, not an error.
  EXPECT_EQ(session.client_name("nobody"), "");
  EXPECT_EQ(session.client_fingerprint("uid-1"), short_fingerprint(cert));
  EXPECT_FALSE(session.client_permissions("uid-1").keyboard);
  EXPECT_EQ(session.run_pc_command(PcCommand{"x", "X", "", std::nullopt, 5}).code, 3);

  // Parental: carry-over, grants and usage through the shared state.
  session.store_session_carry_over("uid-1", 1000, 300);
  // Asked 599 seconds after the store at 1000, and the 300 seconds are still whole.
  EXPECT_EQ(session.carried_over_seconds("uid-1", 1599), 300u);
  // Put straight into the shared state, to show that the session reads the same list and keeps
  // none of its own.
  host.shared->parental.grant_notices.lock()->push_back({"uid-1", 120});
  EXPECT_EQ(session.take_grant_notice("uid-1"), 120u);
  // A fixed date, so the usage is written and read under the same day whenever the test runs.
  LocalNow today;
  today.year = 2026;
  today.month = 2;
  today.day = 28;
  session.add_parental_usage("uid-1", "Juego", today, 42);
  EXPECT_EQ(session.seconds_used_on_day("uid-1", today), 42u);
  session.set_active_limits(ActiveLimits{"uid-1", "Juego", 42});
  EXPECT_EQ(host.shared->parental.active_limits.lock()->value().played, 42u);

  // Sockets and snapshot.
  boost::asio::io_context io;
  // Port 0 takes any free loopback port.
  auto v4 = bind_udp_once(io.get_executor(), UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto socket = std::make_shared<DualUdpSocket>(std::move(*v4));
  // One socket fills all three places, which is enough to check that the shared record holds the
  // same object.
  session.publish_stream_sockets(std::array<SharedUdpSocket, 3>{socket, socket, socket});
  EXPECT_EQ(host.shared->stream_sockets.lock()->value().control, socket);
  // An empty value withdraws the sockets, so readers must expect to find none.
  session.publish_stream_sockets(std::nullopt);
  EXPECT_FALSE(host.shared->stream_sockets.lock()->has_value());
  session.snapshot_client_connected("ABCD", 1234);
  session.snapshot_host_audio("muted");
  {
    // The snapshot is a value taken at this moment, so each later check fetches a new one.
    const auto snap = current_stream_snapshot(*host.shared);
    EXPECT_TRUE(snap.active);
    EXPECT_EQ(snap.client, "ABCD");
    EXPECT_EQ(snap.session_start_unix, 1234u);
    EXPECT_EQ(snap.host_audio, "muted");
  }
  // The running video's figures; passes, adaptive quantisation and minimum QP are bytes.
  session.snapshot_video(PublishedTuning{20000, 16000, 60, 4, 300, 2, 150, 999}, encode::BackendKind::MfSoftware,
                         "\\\\.\\DISPLAY2");
  {
    const auto snap = current_stream_snapshot(*host.shared);
    EXPECT_EQ(snap.bitrate_kbps, 20000u);
    EXPECT_EQ(snap.encoder_bitrate_kbps, 16000u);
    EXPECT_EQ(snap.frame_rate, 60u);
    // 300 and 999 don't fit a byte and stop at 255; plain truncation would have given 44 and 231.
    // The values 4, 2 and 150 pass unchanged.
    EXPECT_EQ(snap.encoder, (encode::EncoderTuning{4, 255, 2, 150, 255}));
    EXPECT_EQ(snap.encoder_kind, encode::BackendKind::MfSoftware);
    EXPECT_EQ(snap.display, "\\\\.\\DISPLAY2");
    EXPECT_EQ(snap.host_audio, "muted") << "the other figures stay";
  }
  // The next client connects: the live figures start over, the encoder kind and display stay.
  session.snapshot_client_connected("EFGH", 1300);
  {
    const auto snap = current_stream_snapshot(*host.shared);
    EXPECT_EQ(std::tuple(snap.bitrate_kbps, snap.encoder_bitrate_kbps, snap.frame_rate), std::tuple(0u, 0u, 0u));
    EXPECT_EQ(snap.encoder, encode::EncoderTuning{}) << "the last session's tuning is not shown as this one's";
    EXPECT_EQ(snap.encoder_kind, encode::BackendKind::MfSoftware);
    EXPECT_EQ(snap.display, "\\\\.\\DISPLAY2");
    // The audio state belongs to one client's session, so "muted" survived the video update but
    // not the new connection.
    EXPECT_TRUE(snap.host_audio.empty());
  }
  session.snapshot_reset(SessionEndReason::ClientLeft);
  // A reset goes further than a new client: encoder kind and display go back to their defaults
  // too.
  EXPECT_EQ(current_stream_snapshot(*host.shared), StreamStatus{});
  auto audio = std::make_shared<AudioControl>();
  session.set_session_audio(audio, 2);
  EXPECT_NE(host.shared->session_audio.lock()->get(), nullptr);
  // A null pointer takes the audio control back out of the shared record.
  session.set_session_audio(nullptr, 0);
  EXPECT_EQ(host.shared->session_audio.lock()->get(), nullptr);
}

}  // namespace
}  // namespace quorblend::host
