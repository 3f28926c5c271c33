// The meeting-point task: one connection at a time, its register, beats and server messages; relayed
// channels to the host's own TCP services; hole punching from the stream sockets.
//
// Everything of the meeting point runs on the task's own strand: the reader, the writer and the
// beat of a connection, every relayed channel's two tasks and the punch tasks. So the table of open
// channels and the set of punching tokens need no lock; the shared host record has its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/retry_log.hpp"
#include "platform/version.hpp"
#include "core/host_log.hpp"
#include "core/channel.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kPumpChunkBytes = 16384;
// Messages the reader may leave waiting for the writer beyond what the channels' credits allow (answers,
// closes, beats); a meeting point that sends and never reads ends its connection there.
constexpr std::size_t kMaxQueuedControlMessages = 1024;

// A credit of a channel's pump, handed back once its data message has been written.
struct Credit {};

struct Outgoing {
  ToServer message;
  std::optional<Sender<Credit>> credit;
};

using Chunk = std::vector<std::uint8_t>;
using ChannelKey = std::pair<std::string, std::uint32_t>;

struct ChannelEntry {
  Sender<Chunk> input;
  std::shared_ptr<std::atomic<std::size_t>> queued_bytes;
};

// What lives as long as the task: the knock limiter and the tokens being punched for.
struct TaskState {
  std::deque<std::chrono::steady_clock::time_point> knock_times;
  std::set<std::string> punching;
  // The addresses a punch task aims at now: another knock naming one of them is not punched for, so
  // knocks in a row never add up towards one address.
  std::set<IpAddress> punched_addresses;
  // The connection under way registered: after it ends, the reconnection waits the first delay again.
  bool registered = false;
};

// The writer's queue, with a count of what waits in it.
struct OutQueue {
  Sender<Outgoing> sender;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  bool send(ToServer message, std::optional<Sender<Credit>> credit = std::nullopt) const {
    queued->fetch_add(1);
    if (sender.send(Outgoing{std::move(message), std::move(credit)})) return true;
    queued->fetch_sub(1);
    return false;
  }
};

void note(std::string line) { report_rendezvous_status({RendezvousStatus::Kind::Note, std::move(line)}); }

std::optional<IpAddress> parse_ip_text(std::string_view text) {
  if (auto v4 = parse_ipv4_text(text)) return IpAddress(*v4);
  if (auto v6 = parse_ipv6_text(text)) return IpAddress(*v6);
  return std::nullopt;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// ---- relayed channels ----

struct ChannelShared {
  std::atomic<bool> ended{false};
};

asio::awaitable<void> pump_relayed_channel(std::shared_ptr<tcp::socket> socket, ChannelKey key, OutQueue out,
                                           Receiver<Credit> credits, std::shared_ptr<ChannelShared> state,
                                           Sender<Credit> credit_return) {
  std::vector<std::uint8_t> buffer(kPumpChunkBytes);
  for (;;) {
    // Waits until fewer than the channel's credits of its data wait for the meeting point.
    auto [cec, credit] = co_await credits.async_receive(kTuple);
    if (cec || state->ended) co_return;
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (state->ended) co_return;
    if (ec || n == 0) {
      out.send(to_server::Close{key.first, key.second});
      co_return;
    }
    std::string b64 = encode_base64(std::span<const std::uint8_t>(buffer.data(), n));
    if (!out.send(to_server::Data{key.first, key.second, std::move(b64)}, credit_return)) co_return;
  }
}

asio::awaitable<void> open_relayed_channel(ChannelKey key, std::string from, std::uint16_t port,
                                           Receiver<Chunk> input, OutQueue out, std::shared_ptr<HostShared> shared,
                                           std::shared_ptr<std::atomic<std::size_t>> queued_bytes,
                                           std::size_t pump_credits) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  boost::system::error_code ec;
  socket->open(tcp::v4(), ec);
  if (!ec) socket->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return;
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return;

  const auto device = parse_ip_text(from);
  if (!device) {
    out.send(to_server::Close{key.first, key.second});
    co_return;
  }
  add_relayed_port(*shared, local.port(), *device, key.first);
  auto [cec] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (cec) {
    remove_relayed_port(*shared, local.port());
    out.send(to_server::Close{key.first, key.second});
    co_return;
  }
  socket->set_option(tcp::no_delay(true), ec);

  auto state = std::make_shared<ChannelShared>();
  auto [credit_tx, credit_rx] = make_channel<Credit>();
  for (std::size_t i = 0; i < pump_credits; ++i) credit_tx.send(Credit{});
  asio::co_spawn(executor, pump_relayed_channel(socket, key, out, std::move(credit_rx), state, credit_tx),
                 asio::detached);

  for (;;) {
    auto [rec, chunk] = co_await input.async_receive(kTuple);
    if (rec || !chunk) break;
    const std::size_t size = chunk->size();
    auto [wec, n] = co_await asio::async_write(*socket, asio::buffer(*chunk), kTuple);
    queued_bytes->fetch_sub(size);
    if (wec) break;
  }
  // This side sends no close: the meeting point ended the channel, or the service stopped reading.
  state->ended = true;
  credit_tx.send(Credit{});  // wakes a pump that waits for credit, so it sees the end
  remove_relayed_port(*shared, local.port());
  socket->close(ec);
}

// ---- hole punching ----

constexpr std::array<std::uint8_t, 8> kPunchProbe = {'Q', 'B', 'P', 'U', 'N', 'C', 'H', '1'};

struct PunchTarget {
  IpAddress ip;
  std::uint16_t video, control, audio;
};

// The knock's own candidates that can take a probe: an IP address (no name to resolve) that is one
// host's unicast address, each address and port set once.
std::vector<PunchTarget> punch_targets(const std::vector<Candidate>& candidates) {
  std::vector<PunchTarget> out;
  for (const Candidate& c : candidates) {
    const auto ip = parse_ip_text(c.ip);
    if (!ip || ip->is_unspecified() || ip->is_multicast()) continue;
    if (ip->is_v4() && ip->to_v4() == asio::ip::address_v4::broadcast()) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const PunchTarget& t) {
      return t.ip == *ip && t.video == c.video && t.control == c.control && t.audio == c.audio;
    });
    if (!seen) out.push_back({*ip, c.video, c.control, c.audio});
  }
  return out;
}

asio::awaitable<void> punch_holes(std::vector<PunchTarget> targets, std::string text, StreamSockets sockets,
                                  RendezvousTimings timings, std::size_t max_packets, std::shared_ptr<TaskState> task,
                                  std::string token) {
  const auto executor = co_await asio::this_coro::executor;
  note("fuera de casa: perforando hacia " + text + " (cada " + std::to_string(timings.punch_period.count()) +
       " ms durante " + std::to_string(timings.punch_duration.count() / 1000) +
       " s, desde los sockets de vídeo, control y audio)");
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timings.punch_duration;
  auto next = start;
  std::uint32_t bursts = 0;
  std::uint32_t packets = 0;
  asio::steady_timer timer(executor);
  std::size_t attempted = 0;
  const std::size_t per_burst = targets.size() * 3;
  for (;;) {
    // Whole bursts only, within the knock's share: each target gets the same probes.
    if (std::chrono::steady_clock::now() >= deadline || attempted + per_burst > max_packets) break;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) break;
    next += timings.punch_period;
    ++bursts;
    attempted += per_burst;
    for (const PunchTarget& t : targets) {
      const std::pair<DualUdpSocket*, std::uint16_t> sends[] = {
          {sockets.video.get(), t.video}, {sockets.control.get(), t.control}, {sockets.audio.get(), t.audio}};
      for (const auto& [socket, port] : sends) {
        if (socket == nullptr) continue;
        if (socket->send_to_any_family(asio::ip::udp::endpoint(t.ip, port), kPunchProbe)) ++packets;
      }
    }
  }
  task->punching.erase(token);
  for (const PunchTarget& t : targets) task->punched_addresses.erase(t.ip);
  note("fuera de casa: perforación terminada (" + std::to_string(bursts) + " rondas, " + std::to_string(packets) +
       " paquetes). Si el móvil no aparece a partir de aquí, el camino no se abrió");
}

// Starts punching for one knock, or says why not. Never delays the answer.
void start_punching(const asio::any_io_executor& executor, HostShared& shared, const std::shared_ptr<TaskState>& task,
                    const from_server::Knock& knock, const RendezvousTimings& timings,
                    const RendezvousLimits& limits) {
  std::optional<StreamSockets> sockets;
  {
    auto slot = shared.stream_sockets.lock();
    if (!slot.poisoned()) sockets = *slot;
  }
  if (!sockets) {
    note("fuera de casa: no puedo perforar porque el host no está en marcha (los sockets de flujo los abre él)");
    return;
  }
  if (knock.candidates.empty()) {
    note("fuera de casa: el móvil no mandó ninguna candidatura; no hay hacia dónde perforar");
    return;
  }
  // One punch task per call: a repeated knock for a token being punched for adds no traffic.
  if (task->punching.contains(knock.token)) return;
  std::vector<PunchTarget> targets = punch_targets(knock.candidates);
  if (targets.empty()) {
    note("fuera de casa: ninguna candidatura del móvil es una dirección a la que perforar");
    return;
  }
  // The meeting point is not trusted to aim the host's probes: a few knocks at a time, and never two
  // at once towards the same address.
  const bool busy_address = std::any_of(targets.begin(), targets.end(),
                                        [&](const PunchTarget& t) { return task->punched_addresses.contains(t.ip); });
  if (task->punching.size() >= limits.max_punching_knocks || busy_address) {
    note("fuera de casa: ya se está perforando hacia esas direcciones o hacia otras llamadas; esta se contesta sin "
         "perforar");
    return;
  }
  task->punching.insert(knock.token);
  for (const PunchTarget& t : targets) task->punched_addresses.insert(t.ip);
  asio::co_spawn(executor,
                 punch_holes(std::move(targets), candidates_text(knock.candidates), std::move(*sockets), timings,
                             limits.max_punch_packets_per_knock, task, knock.token),
                 asio::detached);
}

// ---- one connection ----

struct Connection {
  std::shared_ptr<HostShared> shared;
  const RendezvousLimits& limits;
  const RendezvousTimings& timings;
  std::shared_ptr<TaskState> task;
  OutQueue out;
  std::map<ChannelKey, ChannelEntry> open_channels;
};

std::vector<Candidate> own_candidates(HostShared& shared) {
  const HostConfig& c = shared.config;
  std::vector<Candidate> out{{"local", ip_text(c.local_ip), c.video_port, c.control_port, c.audio_port}};
  const std::string pub = public_address(shared);
  if (!pub.empty()) out.push_back({"public", pub, c.video_port, c.control_port, c.audio_port});
  return out;
}

// The meeting point's word on the host's public address is stored only when it is a public unicast
// address: it is untrusted, and a private one would send paired devices into somebody else's network.
// True when it was stored.
bool take_public_address(HostShared& shared, const std::string& text) {
  const auto ip = parse_ip_text(text);
  const auto usable = ip ? normalize_public_address(text) : std::nullopt;
  if (!usable) {
    note("fuera de casa: el punto de encuentro da como dirección pública «" + text +
         "», que no es una dirección pública; no se guarda");
    return false;
  }
  update_public_address(shared, *usable);
  return true;
}

bool knock_allowed(TaskState& task, const RendezvousLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  while (!task.knock_times.empty() && now - task.knock_times.front() >= limits.knock_window) task.knock_times.pop_front();
  if (task.knock_times.size() >= limits.max_knocks_per_window) return false;
  task.knock_times.push_back(now);
  return true;
}

void close_channel_entry(Connection& c, const ChannelKey& key) { c.open_channels.erase(key); }

// What the host does about one server message; the reply to write, when there is one.
std::optional<ToServer> handle_server_message(FromServer& message, Connection& c,
                                              const asio::any_io_executor& executor) {
  HostShared& shared = *c.shared;
  const HostConfig& cfg = shared.config;
  if (auto* m = std::get_if<from_server::Registered>(&message)) {
    c.task->registered = true;
    // An address just refused is not announced as the one the PC is seen by.
    if (take_public_address(shared, m->public_address)) {
      report_rendezvous_status({RendezvousStatus::Kind::Ready, m->public_address});
    }
    return std::nullopt;
  }
  if (auto* m = std::get_if<from_server::Knock>(&message)) {
    if (!knock_allowed(*c.task, c.limits)) {
      note("fuera de casa: demasiadas llamadas seguidas desde el punto de encuentro; se descarta esta");
      return std::nullopt;
    }
    const std::size_t offered = m->candidates.size();
    if (offered > c.limits.max_candidates) m->candidates.resize(c.limits.max_candidates);
    const std::string name = m->name.empty() ? std::string("sin nombre") : platform::log_excerpt(m->name);
    std::string line = "fuera de casa: llama «" + name + "» con " +
                       std::to_string(m->candidates.size()) + " candidatura(s): " + candidates_text(m->candidates);
    if (offered > m->candidates.size()) {
      line += " (y " + std::to_string(offered - m->candidates.size()) + " más que no se usan)";
    }
    note(std::move(line));
    start_punching(executor, shared, c.task, *m, c.timings, c.limits);
    return to_server::Answer{m->token, true, host_ident(shared.identity.cert_der), own_candidates(shared)};
  }
  if (auto* m = std::get_if<from_server::Open>(&message)) {
    if (m->port != cfg.http_port && m->port != cfg.https_port && m->port != cfg.rtsp_port) {
      return to_server::Close{m->token, m->ch};
    }
    ChannelKey key{m->token, m->ch};
    close_channel_entry(c, key);
    // Channels whose relay has ended no longer count.
    std::erase_if(c.open_channels, [](const auto& e) { return !e.second.input.receiver_alive(); });
    if (c.open_channels.size() >= c.limits.max_channels) {
      note("fuera de casa: ya hay " + std::to_string(c.limits.max_channels) +
           " canales abiertos por el punto de encuentro; se cierra el nuevo");
      return to_server::Close{m->token, m->ch};
    }
    auto [tx, rx] = make_channel<Chunk>();
    auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    c.open_channels.emplace(key, ChannelEntry{std::move(tx), queued});
    asio::co_spawn(executor,
                   open_relayed_channel(key, m->from, m->port, std::move(rx), c.out, c.shared, queued,
                                        c.limits.pump_credits),
                   asio::detached);
    return std::nullopt;
  }
  if (auto* m = std::get_if<from_server::Data>(&message)) {
    const ChannelKey key{m->token, m->ch};
    auto it = c.open_channels.find(key);
    if (it == c.open_channels.end()) return std::nullopt;
    auto bytes = decode_base64_lenient(m->b64);
    if (!bytes) return std::nullopt;
    // A service that does not read while the meeting point keeps sending: the channel is closed rather
    // than let its queue grow.
    if (it->second.queued_bytes->load() + bytes->size() > c.limits.max_channel_queue_bytes) {
      c.open_channels.erase(it);
      return to_server::Close{key.first, key.second};
    }
    it->second.queued_bytes->fetch_add(bytes->size());
    if (!it->second.input.send(std::move(*bytes))) it->second.queued_bytes->store(0);
    return std::nullopt;
  }
  if (auto* m = std::get_if<from_server::Close>(&message)) {
    close_channel_entry(c, ChannelKey{m->token, m->ch});
    return std::nullopt;
  }
  if (auto* m = std::get_if<from_server::Error>(&message)) {
    report_rendezvous_status({RendezvousStatus::Kind::Retrying, "el punto de encuentro rechaza el registro: " + m->why});
    return std::nullopt;
  }
  if (std::holds_alternative<from_server::Replaced>(message)) {
    report_rendezvous_status({RendezvousStatus::Kind::Retrying, "otra conexión de este mismo PC ocupó el sitio"});
    return std::nullopt;
  }
  return std::nullopt;  // Beat, Unknown
}

asio::awaitable<std::string> read_side(tcp::socket& socket, Connection& c) {
  const auto executor = co_await asio::this_coro::executor;
  LineFramer framer;
  std::vector<std::string> lines;
  std::array<char, 8192> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) co_return "el punto de encuentro cerró la conexión";
    if (ec) co_return ec.message();
    lines.clear();
    const auto fault = framer.push(std::string_view(buffer.data(), n), lines);
    for (std::string& line : lines) {
      auto message = read_from_server(line);
      if (!message) continue;
      auto reply = handle_server_message(*message, c, executor);
      if (!reply) continue;
      if (const auto* answer = std::get_if<to_server::Answer>(&*reply)) {
        note(std::string("fuera de casa: contesto a la llamada (") + (answer->accept ? "acepto" : "no acepto") +
             ") con " + std::to_string(answer->candidates.size()) +
             " candidatura(s): " + candidates_text(answer->candidates));
      }
      c.out.send(std::move(*reply));
    }
    if (fault == LineFramer::Fault::NotUtf8) co_return "stream did not contain valid UTF-8";
    if (fault == LineFramer::Fault::TooLong) co_return "el punto de encuentro mandó una línea de más de 64 KiB";
    if (c.out.queued->load() > kMaxQueuedControlMessages + c.limits.max_channels * c.limits.pump_credits) {
      co_return "el punto de encuentro no lee lo que se le manda";
    }
  }
}

asio::awaitable<std::string> write_side(tcp::socket& socket, Receiver<Outgoing>& queue,
                                        std::shared_ptr<std::atomic<std::size_t>> queued) {
  for (;;) {
    auto [rec, item] = co_await queue.async_receive(kTuple);
    if (rec || !item) co_return rec ? rec.message() : std::string("cola cerrada");
    queued->fetch_sub(1);
    const std::string bytes = write_to_server(item->message);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    if (ec) co_return ec.message();
    if (item->credit) item->credit->send(Credit{});
  }
}

asio::awaitable<std::string> beat_side(const OutQueue& out, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return ec.message();
    out.send(to_server::Beat{});
  }
}

// Resolves and connects within the limit, counted on `clock` from `start`. The clock is looked at in
// short steps, so a test's hand-driven clock ends the wait as the system's would.
asio::awaitable<std::variant<tcp::socket, std::string>> connect_to(const RendezvousEndpoint& endpoint,
                                                                    std::chrono::milliseconds limit,
                                                                    const platform::SteadyClock& clock,
                                                                    std::chrono::nanoseconds start) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::resolver resolver(executor);
  auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [rec, results] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kTuple);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, results, kTuple);
    co_return cec;
  };
  auto limit_reached = [&]() -> asio::awaitable<void> {
    asio::steady_timer step(executor);
    while (clock.now() - start < limit) {
      step.expires_after(std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(20)));
      auto [ec] = co_await step.async_wait(kTuple);
      if (ec) co_return;
    }
  };
  auto outcome = co_await (attempt() || limit_reached());
  if (outcome.index() == 1) co_return std::string("el punto de encuentro no contesta");
  const auto ec = std::get<0>(outcome);
  if (ec) co_return ec.message();
  co_return std::move(socket);
}

asio::awaitable<std::string> serve_connection(RendezvousArgs& args, const std::shared_ptr<TaskState>& task,
                                              std::chrono::nanoseconds attempt_start) {
  HostShared& shared = *args.shared;
  const HostConfig& cfg = shared.config;
  auto connected =
      co_await connect_to(rendezvous_endpoint(cfg), args.timings.connect_limit, *args.timings.clock, attempt_start);
  if (auto* reason = std::get_if<std::string>(&connected)) co_return *reason;
  tcp::socket socket = std::move(std::get<tcp::socket>(connected));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const std::string reg = write_to_server(to_server::Register{
      shared.identity.unique_id, host_ident(shared.identity.cert_der), ip_text(cfg.local_ip),
      HostPorts{cfg.http_port, cfg.https_port, cfg.rtsp_port, cfg.video_port, cfg.control_port, cfg.audio_port},
      std::string(platform::program_version())});
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(reg), kTuple);
  if (wec) co_return wec.message();

  auto [tx, rx] = make_channel<Outgoing>();
  Connection c{args.shared, args.limits, args.timings, task,
               OutQueue{std::move(tx), std::make_shared<std::atomic<std::size_t>>(0)}, {}};
  auto ended = co_await (read_side(socket, c) || write_side(socket, rx, c.out.queued) ||
                         beat_side(c.out, args.timings.beat_period));
  socket.close(ignored);
  co_return std::visit([](auto& reason) { return std::move(reason); }, ended);
  // `c` goes here with the table of open channels, which ends every relayed channel of the connection.
}

}  // namespace

std::string rendezvous_status_line(const RendezvousStatus& status) {
  switch (status.kind) {
    case RendezvousStatus::Kind::Disabled: return "fuera de casa: apagado";
    case RendezvousStatus::Kind::Connecting: return "fuera de casa: conectando con el punto de encuentro\u2026";
    case RendezvousStatus::Kind::Ready: return "fuera de casa: listo; desde la calle este PC se ve como " + status.text;
    case RendezvousStatus::Kind::Retrying: return "fuera de casa: sin enlace (" + status.text + "); se reintenta";
    case RendezvousStatus::Kind::Note: return status.text;
  }
  return status.text;
}

void report_rendezvous_status(const RendezvousStatus& status) { detail::host_log(rendezvous_status_line(status)); }

std::string host_ident(std::span<const std::uint8_t> cert_der) { return ascii_lower(short_fingerprint(cert_der)); }

RendezvousEndpoint rendezvous_endpoint(const HostConfig& config) {
  const RendezvousEndpoint fallback{std::string(kDefaultRendezvousHost), kDefaultRendezvousPort};
  if (auto env = platform::env_var_exact("QUORBLEND_RENDEZVOUS")) {
    if (auto choice = parse_rendezvous_setting(*env)) {
      if (choice->kind == Choice::Kind::Own) return {choice->host, choice->port};
      return fallback;
    }
  }
  if (config.rendezvous.kind == Choice::Kind::Own) return {config.rendezvous.host, config.rendezvous.port};
  return fallback;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds previous, std::chrono::milliseconds cap) {
  return std::min(previous * 2, cap);
}

// A good connection starts the delays afresh, so a meeting point that restarts once a day is not
// waited for five minutes.
std::chrono::milliseconds reconnect_backoff(std::chrono::milliseconds previous, bool registered,
                                            const RendezvousTimings& timings) {
  return registered ? timings.first_backoff : next_backoff(previous, timings.max_backoff);
}

asio::awaitable<void> rendezvous_task(RendezvousArgs args) {
  const auto executor = co_await asio::this_coro::executor;
  auto task = std::make_shared<TaskState>();
  std::chrono::milliseconds backoff = args.timings.first_backoff;
  asio::steady_timer wait(executor);
  // A meeting point that stays out of reach fails the same way on every try: that is logged at a
  // falling rate, and the tries of such a run are not announced each time.
  platform::RetryLog retries(platform::RetryLog::Options{.clock = args.timings.clock});
  for (;;) {
    if (args.shared->config.rendezvous.kind == Choice::Kind::Off) {
      report_rendezvous_status({RendezvousStatus::Kind::Disabled, {}});
      co_return;
    }
    const auto attempt_start = args.timings.clock->now();
    if (!retries.failing()) report_rendezvous_status({RendezvousStatus::Kind::Connecting, {}});
    task->registered = false;
    const std::string reason = co_await serve_connection(args, task, attempt_start);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (task->registered) retries.succeeded();
    retries.failed(reason, rendezvous_status_line({RendezvousStatus::Kind::Retrying, reason}));
    backoff = reconnect_backoff(backoff, task->registered, args.timings);
    wait.expires_after(backoff);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorblend::host
