// The host reached from outside through our test meeting point on loopback: registration, knocks and
// their answers, relayed HTTPS and RTSP to the real services, hole punching from the stream sockets,
// and the caps that keep an untrusted meeting point from running the host out of memory.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <future>

#include "platform/environment.hpp"
#include "qbtest/free_ports.hpp"
#include "qbtest/wait.hpp"
#include "rtsp_test_client.hpp"
#include "stream_host/signalling/control_service.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/paired_verifier.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "stream_host/session/rtsp.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/test_meeting_point.hpp"
#include "platform/log.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using json = nlohmann::json;
using namespace std::chrono_literals;

using qbtest::wait_until;

std::size_t count_logged(std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : platform::log_tail().lines()) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The identity text computed apart from the host's helper.
std::string sha256_prefix_hex(const std::vector<std::uint8_t>& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// A listener that takes connections and never reads from them.
struct DeafListener {
  explicit DeafListener(asio::io_context& io, std::uint16_t port)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::lock_guard lock(mutex);
      held.push_back(std::move(s));
      accept();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  tcp::acceptor acceptor;
  std::mutex mutex;
  std::vector<tcp::socket> held;
};

class RelayTest : public ::testing::Test {
 protected:
  void start(qbtest::TestMeetingPoint::Options mp_options = {}, bool deaf_rtsp = false,
             RendezvousLimits limits = {}) {
    // The environment must not point elsewhere: the settings name our meeting point.
    platform::set_env_var("QUORBLEND_RENDEZVOUS", std::nullopt);
    platform::log_tail().slot().lock()->clear();
    mp_ = qbtest::TestMeetingPoint::start(io_.io(), std::move(mp_options));
    const auto ports = qbtest::free_ports(6);
    host_.emplace([&](HostConfig& c) {
      c.http_port = ports[0];
      c.https_port = ports[1];
      c.rtsp_port = ports[2];
      c.video_port = ports[3];
      c.control_port = ports[4];
      c.audio_port = ports[5];
      c.encryption_mandatory_outside = true;
      c.rendezvous = Choice::own("127.0.0.1", mp_->port());
    });
    auto shared = host_->shared;
    const HostConfig& cfg = shared->config;
    auto executor = io_.io().get_executor();

    // The control service as the bring-up runs it.
    auto http = bind_control_listener(executor, asio::ip::address_v4::loopback(), cfg.http_port);
    auto https = bind_control_listener(executor, asio::ip::address_v4::loopback(), cfg.https_port);
    ASSERT_TRUE(http && https);
    auto verifier = std::make_shared<const PairedVerifier>(shared, default_signature_algorithms());
    auto tls = build_tls_config(shared->identity, verifier);
    ASSERT_TRUE(tls) << tls.error();
    auto service = std::make_shared<ControlService>(make_control_service_host(shared));
    asio::co_spawn(executor, accept_http(std::move(*http), service), asio::detached);
    asio::co_spawn(executor, accept_https(std::move(*https), service, *tls), asio::detached);

    // RTSP with the relay mapping of the host record.
    if (deaf_rtsp) {
      deaf_.emplace(io_.io(), cfg.rtsp_port);
    } else {
      rtsp_listener_.emplace(io_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), cfg.rtsp_port));
      rtsp_ = std::make_shared<RtspServerContext>();
      auto [tx, rx] = make_channel<RtspEvent>();
      rtsp_events_ = std::move(rx);
      rtsp_->events = std::move(tx);
      rtsp_->client_slot = std::make_shared<RtspClientSlot>();
      rtsp_->streams_slot = std::make_shared<RtspStreamsSlot>();
      rtsp_->sdp = make_sdp_settings(SdpInputs{true, false, false, 0x101, false, 0});
      rtsp_->encryption_mandatory_outside = true;
      rtsp_->map_peer = [shared](const tcp::endpoint& p) {
        return resolve_relayed_peer(*shared, SocketAddress{p.address(), p.port()})->ip;
      };
      asio::co_spawn(executor, run_rtsp_accept_loop(*rtsp_listener_, rtsp_, true), asio::detached);
    }

    // The session's three stream sockets, as the session publishes them once bound.
    StreamSockets sockets;
    for (auto* slot : {&sockets.video, &sockets.control, &sockets.audio}) {
      udp::socket s(io_.io(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
      stream_ports_.push_back(s.local_endpoint().port());
      *slot = std::make_shared<DualUdpSocket>(std::move(s));
    }
    *shared->stream_sockets.lock() = sockets;

    RendezvousArgs args;
    args.shared = shared;
    args.limits = limits;
    args.timings.first_backoff = 50ms;
    args.timings.max_backoff = 400ms;
    args.timings.beat_period = 300ms;
    args.timings.punch_period = 50ms;
    args.timings.punch_duration = 500ms;
    auto strand = asio::make_strand(io_.io());
    strand_.emplace(strand);
    asio::co_spawn(strand, rendezvous_task(std::move(args)),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }

  void TearDown() override {
    if (strand_) {
      asio::post(*strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
      EXPECT_EQ(ended_future_.wait_for(qbtest::kHangGuard), std::future_status::ready);
    }
    if (mp_) mp_->stop();
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(io_.io(), [this, closed] {
      boost::system::error_code ec;
      if (rtsp_listener_) rtsp_listener_->close(ec);
      if (deaf_) deaf_->acceptor.close(ec);
      closed->set_value();
    });
    // The listeners go with the fixture: their close must have run before they are destroyed.
    EXPECT_EQ(closed->get_future().wait_for(qbtest::kHangGuard), std::future_status::ready);
  }

  bool registered() {
    return wait_until([&] { return mp_->registrations() >= 1 && public_address(*host_->shared) == "81.2.3.4"; });
  }

  std::optional<json> answer_for(const std::string& token) {
    std::optional<json> found;
    wait_until([&] {
      for (auto& a : mp_->received_of("answer")) {
        if (a.value("token", "") == token) found = a;
      }
      return found.has_value();
    });
    return found;
  }

  qbtest::ClientResult via_door(std::uint16_t door, const std::string& request, const HostIdentity* cert, bool tls) {
    qbtest::ClientOptions opt;
    opt.pieces = {request};
    opt.certificate = cert;
    opt.limit = qbtest::kHangGuard;  // behind a flood the meeting point's lines take their time
    return qbtest::exchange(tcp::endpoint(asio::ip::address_v4::loopback(), door), opt, tls);
  }

  qbtest::IoThreads io_{3};
  std::shared_ptr<qbtest::TestMeetingPoint> mp_;
  std::optional<qbtest::NvhttpHost> host_;
  std::optional<tcp::acceptor> rtsp_listener_;
  std::shared_ptr<RtspServerContext> rtsp_;
  std::optional<Receiver<RtspEvent>> rtsp_events_;
  std::optional<DeafListener> deaf_;
  std::vector<std::uint16_t> stream_ports_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  asio::cancellation_signal stop_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
};

TEST_F(RelayTest, registers_beats_and_answers_a_knock_with_its_candidates) {
  start();
  ASSERT_TRUE(registered());
  const auto& cfg = host_->shared->config;
  const std::string expected_register =
      "{\"t\":\"register\",\"host\":\"5D2E8C41-7A0B-93F6-C1D8-24E6A9B3F075\",\"ident\":\"" +
      sha256_prefix_hex(host_->shared->identity.cert_der) + "\",\"local\":\"192.168.1.20\",\"ports\":{\"http\":" +
      std::to_string(cfg.http_port) + ",\"https\":" + std::to_string(cfg.https_port) +
      ",\"rtsp\":" + std::to_string(cfg.rtsp_port) + ",\"video\":" + std::to_string(cfg.video_port) +
      ",\"control\":" + std::to_string(cfg.control_port) + ",\"audio\":" + std::to_string(cfg.audio_port) +
      "},\"version\":\"1.0.6\"}";
  ASSERT_FALSE(mp_->raw_lines().empty());
  EXPECT_EQ(mp_->raw_lines().front(), expected_register);
  EXPECT_TRUE(wait_until([&] { return count_logged("fuera de casa: listo; desde la calle este PC se ve como 81.2.3.4") > 0; }));

  mp_->knock("tok-1", "");
  auto answer = answer_for("tok-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("accept", false), true);
  EXPECT_EQ(answer->value("ident", ""), sha256_prefix_hex(host_->shared->identity.cert_der));
  const json candidates = (*answer)["candidates"];
  ASSERT_EQ(candidates.size(), 2u) << answer->dump();
  EXPECT_EQ(candidates[0], (json{{"kind", "local"}, {"ip", "192.168.1.20"}, {"video", cfg.video_port},
                                 {"control", cfg.control_port}, {"audio", cfg.audio_port}}));
  EXPECT_EQ(candidates[1]["kind"], "public");
  EXPECT_EQ(candidates[1]["ip"], "81.2.3.4");
  EXPECT_GT(count_logged("fuera de casa: llama \u00ABsin nombre\u00BB con 0 candidatura(s): "), 0u);
  EXPECT_GT(count_logged("fuera de casa: el móvil no mandó ninguna candidatura; no hay hacia dónde perforar"), 0u);
  EXPECT_GT(count_logged("fuera de casa: contesto a la llamada (acepto) con 2 candidatura(s): local 192.168.1.20:"), 0u);

  // Beats keep coming, whatever the meeting point sends.
  EXPECT_TRUE(wait_until([&] { return mp_->received_of("beat").size() >= 2; }));
  // Every line the host wrote is one compact object.
  for (const auto& j : mp_->received()) EXPECT_FALSE(j.contains("unparsed")) << j.dump();
}

TEST_F(RelayTest, relayed_https_serverinfo_is_served_to_a_paired_device_as_outside) {
  start();
  ASSERT_TRUE(registered());
  const HostIdentity& device = qbtest::test_identity(1);
  host_->pair("0123456789ABCDEF", device, false, "dev-key-0001");
  const auto& cfg = host_->shared->config;
  const std::string request =
      "GET /serverinfo?uniqueid=0123456789ABCDEF&quorbid=dev-key-0001 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Straight from the PC itself, the device counts as home and is known by its key.
  qbtest::ClientOptions direct_opt;
  direct_opt.pieces = {request};
  direct_opt.certificate = &device;
  const auto direct = qbtest::exchange(tcp::endpoint(asio::ip::address_v4::loopback(), cfg.https_port), direct_opt, true);
  ASSERT_NE(direct.bytes.find("<PairStatus>1</PairStatus>"), std::string::npos) << direct.bytes;
  EXPECT_NE(direct.bytes.find("<QbKnownDevice>1</QbKnownDevice>"), std::string::npos);

  // Through the relay, announced as coming from a home address: still outside.
  const std::uint16_t door = mp_->open_door("call-1", cfg.https_port, "192.168.1.50");
  const auto relayed = via_door(door, request, &device, true);
  ASSERT_TRUE(relayed.handshake_ok);
  ASSERT_NE(relayed.bytes.find("<PairStatus>1</PairStatus>"), std::string::npos) << relayed.bytes;
  EXPECT_NE(relayed.bytes.find("<QbKnownDevice>0</QbKnownDevice>"), std::string::npos);
  EXPECT_NE(relayed.bytes.find("<QbPublicIp>81.2.3.4</QbPublicIp>"), std::string::npos);

  // The host event names the device's address and says it was relayed.
  bool seen = false;
  for (auto& e : host_->events()) {
    if (auto* r = std::get_if<host_event::Request>(&e); r && r->relayed) {
      seen = true;
      ASSERT_TRUE(r->peer);
      EXPECT_EQ(ip_text(r->peer->ip), "192.168.1.50");
      EXPECT_NE(host_event_log_line(e).find("192.168.1.50"), std::string::npos);
      EXPECT_NE(host_event_log_line(e).find("de fuera"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
  // The relay's table entry goes with the channel.
  EXPECT_TRUE(wait_until([&] { return host_->shared->relay_ports.lock()->empty(); }));
}

TEST_F(RelayTest, relayed_rtsp_options_and_describe_ask_an_outside_device_for_encryption) {
  start();
  ASSERT_TRUE(registered());
  const std::uint16_t rtsp = host_->shared->config.rtsp_port;
  const auto options = via_door(mp_->open_door("call-2", rtsp, "192.168.1.50"),
                                "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", nullptr, false);
  EXPECT_TRUE(options.bytes.starts_with("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE")) << options.bytes;
  const auto describe = via_door(mp_->open_door("call-2", rtsp, "192.168.1.50"),
                                 "DESCRIBE rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", nullptr, false);
  EXPECT_NE(describe.bytes.find("a=x-ss-general.encryptionRequested:7\n"), std::string::npos) << describe.bytes;
  // A direct connection from the PC is home and asked for nothing more.
  const std::string direct =
      rtsp_test::rtsp_exchange(tcp::endpoint(asio::ip::address_v4::loopback(), rtsp), "DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_NE(direct.find("a=x-ss-general.encryptionRequested:1\n"), std::string::npos) << direct;
}

TEST_F(RelayTest, opens_for_other_ports_or_unusable_addresses_are_closed_at_once) {
  start();
  ASSERT_TRUE(registered());
  const auto& cfg = host_->shared->config;
  mp_->send({{"t", "open"}, {"token", "bad"}, {"ch", 1}, {"port", cfg.video_port}, {"from", "81.2.3.4"}});
  mp_->send({{"t", "open"}, {"token", "bad"}, {"ch", 2}, {"port", 22}, {"from", "81.2.3.4"}});
  mp_->send({{"t", "open"}, {"token", "bad"}, {"ch", 3}, {"port", cfg.http_port}, {"from", "81.2.3.4:80"}});
  // A bare IPv6 address is fine; the channel opens and stays open.
  mp_->send({{"t", "open"}, {"token", "bad"}, {"ch", 4}, {"port", cfg.http_port}, {"from", "2a00:1450::5"}});
  ASSERT_TRUE(wait_until([&] { return mp_->host_closes().size() >= 3; }));
  std::this_thread::sleep_for(200ms);
  auto closes = mp_->host_closes();
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"bad/1", "bad/2", "bad/3"}));
  EXPECT_TRUE(wait_until([&] { return host_->shared->relay_ports.lock()->size() == 1; }));
  // Data for a channel that is not open, and undecodable data, are dropped without a reply.
  mp_->send({{"t", "data"}, {"token", "nope"}, {"ch", 9}, {"b64", "QQ=="}});
  mp_->send({{"t", "data"}, {"token", "bad"}, {"ch", 4}, {"b64", "-_-"}});
  mp_->send({{"t", "close"}, {"token", "bad"}, {"ch", 4}});
  EXPECT_TRUE(wait_until([&] { return host_->shared->relay_ports.lock()->empty(); }));
  EXPECT_EQ(mp_->host_closes().size(), 3u);
}

// Receivers standing in for a device's candidates; each counts the probes from each host port.
struct ProbeReceivers {
  ProbeReceivers(asio::io_context& io, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      sockets.emplace_back(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      sockets.back().non_blocking(true);
    }
  }
  // Probes received per receiver, with the source ports seen.
  std::vector<std::size_t> drain(std::set<std::uint16_t>* sources = nullptr) {
    std::vector<std::size_t> counts;
    for (auto& s : sockets) {
      std::size_t n = 0;
      for (;;) {
        std::array<char, 64> buf{};
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t len = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        if (std::string_view(buf.data(), len) == "QBPUNCH1") {
          ++n;
          if (sources) sources->insert(from.port());
        }
      }
      counts.push_back(n);
    }
    return counts;
  }
  json candidates() const {
    json out = json::array();
    for (const auto& s : sockets) {
      const auto p = s.local_endpoint().port();
      out.push_back({{"kind", "wifi"}, {"ip", "127.0.0.1"}, {"video", p}, {"control", p}, {"audio", p}});
    }
    return out;
  }
  std::vector<udp::socket> sockets;
};

TEST_F(RelayTest, punching_sends_probes_from_the_three_stream_sockets_to_at_most_eight_candidates) {
  start();
  ASSERT_TRUE(registered());
  ProbeReceivers receivers(io_.io(), 12);
  json candidates = receivers.candidates();
  candidates.push_back({{"kind", "raro"}, {"ip", "no-es-ip"}, {"video", 1}, {"control", 2}, {"audio", 3}});
  mp_->knock("punch-1", "Móvil", candidates);
  mp_->knock("punch-1", "Móvil", candidates);  // the same call again: no second punch task
  ASSERT_TRUE(answer_for("punch-1"));
  ASSERT_TRUE(wait_until([&] { return count_logged("fuera de casa: perforación terminada (") >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_logged("fuera de casa: perforación terminada ("), 1u);
  EXPECT_EQ(count_logged("fuera de casa: perforando hacia wifi 127.0.0.1:"), 1u);
  EXPECT_GT(count_logged("(y 5 más que no se usan)"), 0u);

  std::set<std::uint16_t> sources;
  const auto counts = receivers.drain(&sources);
  std::size_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i < 8) {
      EXPECT_GT(counts[i], 0u) << i;
      EXPECT_EQ(counts[i] % 3, 0u) << i;  // three probes per burst, one from each socket
    } else {
      EXPECT_EQ(counts[i], 0u) << i;
    }
    total += counts[i];
  }
  EXPECT_EQ(sources, (std::set<std::uint16_t>(stream_ports_.begin(), stream_ports_.end())));
  // The closing line counts what went out: 24 probes per burst, at most 11 bursts in half a second.
  const std::string tail = "paquetes). Si el móvil";
  EXPECT_EQ(count_logged(std::to_string(total) + " " + tail), 1u) << total;
  EXPECT_LE(total, 11u * 24u);
}

// Knocks in a row that all aim at one address are each answered, but only one punches at a time: the
// meeting point cannot add them up into a flood towards somebody else's address.
TEST_F(RelayTest, knocks_aiming_at_one_address_punch_it_once_within_the_knocks_share) {
  start();
  ASSERT_TRUE(registered());
  ProbeReceivers receivers(io_.io(), 1);
  json target = receivers.candidates();
  json aimed = target;
  aimed.push_back({{"kind", "lan"}, {"ip", "255.255.255.255"}, {"video", 9}, {"control", 9}, {"audio", 9}});
  aimed.push_back({{"kind", "grupo"}, {"ip", "224.0.0.1"}, {"video", 9}, {"control", 9}, {"audio", 9}});
  aimed.push_back(target[0]);  // the same candidate twice
  for (int i = 0; i < 10; ++i) mp_->knock("aimed-" + std::to_string(i), "Móvil", aimed);
  ASSERT_TRUE(wait_until([&] { return mp_->received_of("answer").size() >= 10; }));
  ASSERT_TRUE(wait_until([&] { return count_logged("fuera de casa: perforación terminada (") >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_logged("fuera de casa: perforando hacia "), 1u);
  EXPECT_EQ(count_logged("esta se contesta sin perforar"), 9u);
  const auto counts = receivers.drain(nullptr);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_GT(counts[0], 0u);
  // Three probes per burst to the one target, at most 11 bursts in half a second.
  EXPECT_LE(counts[0], 11u * 3u);
  EXPECT_EQ(counts[0] % 3, 0u);
}

TEST_F(RelayTest, a_flood_of_knocks_gets_ten_answers_and_the_host_stays_reachable) {
  start();
  ASSERT_TRUE(registered());
  for (int i = 0; i < 60; ++i) mp_->knock("flood-" + std::to_string(i), "x");
  ASSERT_TRUE(wait_until([&] { return count_logged("demasiadas llamadas seguidas") > 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mp_->received_of("answer").size(), 10u);
  // Relayed channels still work.
  const auto reply = via_door(mp_->open_door("after", host_->shared->config.http_port, "81.2.3.9"),
                              "GET /serverinfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", nullptr, false);
  EXPECT_NE(reply.bytes.find("<hostname>Sala</hostname>"), std::string::npos) << reply.bytes;
}

TEST_F(RelayTest, a_mebibyte_line_ends_the_connection_and_the_host_registers_again) {
  start();
  ASSERT_TRUE(registered());
  mp_->send_raw(std::string(1024 * 1024, 'a'));
  EXPECT_TRUE(wait_until(
      [&] { return count_logged("sin enlace (el punto de encuentro mandó una línea de más de 64 KiB); se reintenta") > 0; }));
  EXPECT_TRUE(wait_until([&] { return mp_->registrations() >= 2; }));
}

TEST_F(RelayTest, invalid_utf8_ends_the_connection_and_an_error_only_logs) {
  start();
  ASSERT_TRUE(registered());
  mp_->send({{"t", "error"}, {"why", "lleno"}});
  EXPECT_TRUE(wait_until(
      [&] { return count_logged("sin enlace (el punto de encuentro rechaza el registro: lleno); se reintenta") > 0; }));
  mp_->send({{"t", "replaced"}});
  EXPECT_TRUE(wait_until(
      [&] { return count_logged("sin enlace (otra conexión de este mismo PC ocupó el sitio); se reintenta") > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mp_->registrations(), 1);  // both leave the connection open
  mp_->send_raw("{\"t\":\"beat\"}\n\xFF\n");
  EXPECT_TRUE(wait_until([&] { return count_logged("sin enlace (stream did not contain valid UTF-8); se reintenta") > 0; }));
  EXPECT_TRUE(wait_until([&] { return mp_->registrations() >= 2; }));
}

TEST_F(RelayTest, a_closed_connection_is_retried_and_a_private_public_address_is_not_kept) {
  qbtest::TestMeetingPoint::Options options;
  options.public_address = "10.1.2.3";
  start(options);
  ASSERT_TRUE(wait_until([&] { return count_logged("«10.1.2.3», que no es una dirección pública; no se guarda") > 0; }));
  EXPECT_EQ(public_address(*host_->shared), "");
  mp_->knock("k", "Móvil");
  auto answer = answer_for("k");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["candidates"].size(), 1u);  // only the local one without a public address
  // The knock came after the registration on the same connection: a Ready line would be there by now.
  EXPECT_EQ(count_logged("se ve como"), 0u) << "a refused address is not announced";
  mp_->drop_host();
  EXPECT_TRUE(wait_until([&] { return count_logged("sin enlace (el punto de encuentro cerró la conexión); se reintenta") > 0; }));
  EXPECT_TRUE(wait_until([&] { return mp_->registrations() >= 2; }));
}

TEST_F(RelayTest, a_service_that_does_not_read_gets_its_channel_closed_at_the_queue_bound) {
  RendezvousLimits limits;
  limits.max_channel_queue_bytes = 256 * 1024;
  start({}, true, limits);
  ASSERT_TRUE(registered());
  const std::uint16_t rtsp = host_->shared->config.rtsp_port;
  mp_->send({{"t", "open"}, {"token", "slow"}, {"ch", 1}, {"port", rtsp}, {"from", "81.2.3.4"}});
  ASSERT_TRUE(wait_until([&] { return deaf_->count() == 1; }));
  const std::string block = qbtest::TestMeetingPoint::b64(std::string(12 * 1024, 'z'));
  // 24 MiB offered; the service's socket buffers take a few MiB at most, the host's queue 256 KiB.
  for (int i = 0; i < 2048; ++i) mp_->send({{"t", "data"}, {"token", "slow"}, {"ch", 1}, {"b64", block}});
  EXPECT_TRUE(wait_until([&] { return mp_->host_closes() == std::vector<std::string>{"slow/1"}; }));
  // The connection and the other services carry on.
  const auto reply = via_door(mp_->open_door("after", host_->shared->config.http_port, "81.2.3.9"),
                              "GET /serverinfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", nullptr, false);
  EXPECT_NE(reply.bytes.find("<hostname>Sala</hostname>"), std::string::npos);
  EXPECT_EQ(mp_->registrations(), 1);
}

TEST_F(RelayTest, at_most_sixteen_channels_are_open_at_once) {
  start({}, true);
  ASSERT_TRUE(registered());
  const std::uint16_t rtsp = host_->shared->config.rtsp_port;
  for (int ch = 1; ch <= 17; ++ch) {
    mp_->send({{"t", "open"}, {"token", "many"}, {"ch", ch}, {"port", rtsp}, {"from", "81.2.3.4"}});
  }
  EXPECT_TRUE(wait_until([&] { return mp_->host_closes() == std::vector<std::string>{"many/17"}; }));
  EXPECT_TRUE(wait_until([&] { return deaf_->count() == 16; }));
  EXPECT_GT(count_logged("ya hay 16 canales abiertos por el punto de encuentro; se cierra el nuevo"), 0u);
  // Closing one makes room again.
  mp_->send({{"t", "close"}, {"token", "many"}, {"ch", 3}});
  mp_->send({{"t", "open"}, {"token", "many"}, {"ch", 18}, {"port", rtsp}, {"from", "81.2.3.4"}});
  EXPECT_TRUE(wait_until([&] { return deaf_->count() == 17; }));
  EXPECT_EQ(mp_->host_closes().size(), 1u);
}

TEST_F(RelayTest, a_meeting_point_that_stops_reading_leaves_the_host_bounded_and_serving) {
  start();
  ASSERT_TRUE(registered());
  mp_->stall_reading(true);
  // Open channels that each fetch the same reply many times; the host's data waits on its credits.
  const std::string request = "GET /serverinfo HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 200; ++i) many += request;
  for (int ch = 1; ch <= 4; ++ch) {
    mp_->send({{"t", "open"}, {"token", "stall"}, {"ch", ch}, {"port", host_->shared->config.http_port}, {"from", "81.2.3.4"}});
    mp_->send({{"t", "data"}, {"token", "stall"}, {"ch", ch}, {"b64", qbtest::TestMeetingPoint::b64(many)}});
  }
  std::this_thread::sleep_for(1500ms);
  mp_->stall_reading(false);
  // Once read again, everything arrives in order and the host is still registered on the same connection.
  EXPECT_TRUE(wait_until([&] { return mp_->received_of("data").size() >= 4; }));
  EXPECT_EQ(mp_->registrations(), 1);
  EXPECT_EQ(count_logged("no lee lo que se le manda"), 0u);
}

// A meeting point that never completes the connection (its listener's queue is full, so the connect
// is never answered): after 10 s on the task's clock, one "no contesta" line and a retry.
TEST(RendezvousConnect, a_meeting_point_that_does_not_answer_gives_up_after_ten_seconds) {
  platform::set_env_var("QUORBLEND_RENDEZVOUS", std::nullopt);
  platform::log_tail().slot().lock()->clear();
  qbtest::IoThreads io{2};
  tcp::acceptor full(io.io());
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  tcp::socket filler(io.io());
  filler.connect(full.local_endpoint());  // takes the one place in the queue; nobody accepts it
  qbtest::NvhttpHost host([&](HostConfig& c) { c.rendezvous = Choice::own("127.0.0.1", full.local_endpoint().port()); });
  platform::ManualSteadyClock clock;
  RendezvousArgs args;
  args.shared = host.shared;
  args.timings.clock = &clock;
  args.timings.first_backoff = 30'000ms;
  asio::cancellation_signal stop;
  std::promise<void> ended;
  auto strand = asio::make_strand(io.io());
  asio::co_spawn(strand, rendezvous_task(std::move(args)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  ASSERT_TRUE(wait_until([] { return count_logged("fuera de casa: conectando con el punto de encuentro") > 0; }));
  clock.advance(9'900ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_logged("no contesta"), 0u);
  clock.advance(100ms);
  EXPECT_TRUE(wait_until([] {
    return count_logged("fuera de casa: sin enlace (el punto de encuentro no contesta); se reintenta") > 0;
  }));
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(qbtest::kHangGuard), std::future_status::ready);
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(io.io(), [&, closed] {
    boost::system::error_code ec;
    filler.close(ec);
    full.close(ec);
    closed->set_value();
  });
  EXPECT_EQ(closed->get_future().wait_for(qbtest::kHangGuard), std::future_status::ready);
}

}  // namespace
}  // namespace quorblend::host
