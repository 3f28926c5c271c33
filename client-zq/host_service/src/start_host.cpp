// The streaming host's bring-up: identity, configuration, shared record, listeners with TLS, accept
// loops and the announcement on the home network, in that order. Every failure before the first
// long-lived task starts leaves nothing running.


#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/computer_name.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/memory.hpp"
#include "stream_encode/probe.hpp"
#include "stream_host/signalling/control_service.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "host_config_build.hpp"
#include "stream_host/state/host_identity.hpp"
#include "stream_host/signalling/http_request.hpp"
#include "stream_host/session/input_relay.hpp"
#include "core/net_address.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/pc/nvidia_profile.hpp"
#include "stream_host/state/paired_verifier.hpp"
#include "stream_host/signalling/public_address.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "stream_host/session/session.hpp"
#include "session_services.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/messages.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

std::filesystem::path host_folder(const HostStartOptions& options) {
  if (options.host_dir) return *options.host_dir;
  if (auto dir = platform::host_data_dir()) return *dir;
  // No LOCALAPPDATA: the same layout below the working folder.
  return std::filesystem::path(".") / std::string(platform::kAppFolderName) / std::string(platform::kHostFolderName);
}

void log_config_lines(const host::HostConfig& config, const UserConfig& user) {
  log_lasting(std::string("host de streaming: vídeo y audio cifrados ") +
              (user.host_media_encryption ? "ofrecidos al aparato (encryptionSupported 7; los cifra si los pide)"
                                          : "no ofrecidos (solo el control, encryptionSupported 1)"));
  if (!user.host_input_gamepad) {
    log_message("host de streaming: el mando del aparato está desactivado en los ajustes del PC");
  } else if (config.stream_gamepad) {
    log_message("host de streaming: los mandos del aparato van por la sesión (se presentan en Windows y su vibración vuelve)");
  } else {
    log_message("host de streaming: falta el controlador de mandos virtuales: el mando del aparato seguirá por el puente");
  }
  log_message("punto de encuentro: " + host::format_rendezvous_setting(config.rendezvous));
}

void log_ipv6_state(host::HostShared& shared) {
  const auto v6 = host::host_ipv6_address(shared);
  if (!v6) {
    log_lasting("IPv6: escuchando en doble pila · sin dirección global en este PC");
    return;
  }
  static constexpr const char* kOrigins[] = {"dhcpv6", "manual", "eui64", "aleatoria"};
  const char* origin = kOrigins[std::min<std::uint8_t>(v6->origin_rank, 3)];
  const std::string life =
      v6->valid_lifetime == 0xFFFFFFFFu ? "infinita" : std::to_string(v6->valid_lifetime / 3600) + " h";
  log_lasting("IPv6: escuchando en doble pila · global " +
              host::ipv6_text(boost::asio::ip::address_v6(v6->address)) + " (" + origin + ", vida válida " + life +
              ")");
}

// The session runtime's task: runs the runtime to its end; an end by an error is logged and ends the
// task with `SessionRuntimeEnded`, which the host's loop shows (an orderly end says nothing).
asio::awaitable<void> run_session_task(std::shared_ptr<SessionServicesHolder> services, host::SessionRunArgs args) {
  args.services = services->services;
  auto ended = co_await host::session_run(std::move(args));
  if (!ended) {
    log_lasting("host de streaming: el runtime de sesión terminó: " + ended.error().text());
    throw SessionRuntimeEnded(std::string(ended.error().key()), ended.error().text());
  }
}

// The input relay task: injects what the sessions' input produces, in arrival order.
asio::awaitable<void> run_input_relay(std::shared_ptr<SessionServicesHolder> services,
                                      host::Receiver<host::InputEvent> events) {
  if (services->services.input) co_await host::relay_input_events(std::move(events), *services->services.input);
}

// The identity: loaded, or made and stored on first start.
asio::awaitable<std::expected<host::HostIdentity, HostStartError>> load_identity(
    BlockingPool& pool, const std::filesystem::path& host_dir) {
  // Jobs for the pool are named before they are awaited: GCC 12 destroys a temporary of a co_await
  // expression twice.
  auto load = [host_dir] { return host::load_host_identity(host_dir); };
  auto loaded = co_await pool.run(std::move(load));
  if (!loaded) {
    const std::string key(host::identity_error_key(loaded.error()));
    co_return std::unexpected(HostStartError{key, {}});
  }
  co_return std::move(loaded->identity);
}

// The encoder probe, on the blocking pool; a probe task that dies leaves no report. A restart reuses
// the report of an earlier start that probed the same bit depths.
asio::awaitable<std::optional<host::EncoderProbeReport>> probe_encoders(
    BlockingPool& pool, const decltype(HostStartOptions::probe_memo)& memo_slot, bool hdr) {
  if (auto memo = memo_slot->copy(); memo && *memo && (*memo)->ten_bit == hdr) co_return (*memo)->report;
  std::optional<host::EncoderProbeReport> probe;
  try {
    auto probe_all = [hdr] { return encode::run_encoder_probe(hdr); };
    probe = co_await pool.run(std::move(probe_all));
    if (auto memo = memo_slot->lock(); !memo.poisoned()) *memo = HostStartOptions::ProbeMemo{hdr, *probe};
  } catch (const std::exception&) {
    probe.reset();
  }
  co_return probe;
}

// The configuration: fixed defaults, what the machine tells, then the owner's settings (and a test's
// ports); logged with the probe's findings.
host::HostConfig host_config(const HostStartOptions& options, const UserConfig& user,
                             const std::optional<host::EncoderProbeReport>& probe, const std::filesystem::path& host_dir) {
  host::HostConfigInputs inputs;
  inputs.probe = probe;
  inputs.user = user;
  inputs.computer_name = platform::env_var_exact("COMPUTERNAME");
  inputs.local_ip = options.local_ip ? *options.local_ip : host::probe_local_ip();
  if (auto adapters = host::get_adapter_addresses(host::AddressFamily::Unspecified)) inputs.adapters = *adapters;
  // The host's own texts speak the page's language, from the page's message table.
  inputs.desktop_title = translate_key(user.language, "host.apps.desktop");
  inputs.host_data_dir = host_dir;
  inputs.pad_bus_available = user.host_input_gamepad && pads::pad_bus_available();
  host::HostConfig config = host::derive_host_config(inputs);
  if (options.ports) {
    config.http_port = options.ports->http;
    config.https_port = options.ports->https;
    config.rtsp_port = options.ports->rtsp;
    config.video_port = options.ports->video;
    config.control_port = options.ports->control;
    config.audio_port = options.ports->audio;
  }
  for (const std::string& line : host::encoder_probe_log_lines(probe, user.host_hdr)) log_lasting(line);
  log_config_lines(config, user);
  return config;
}

// What the owner wrote as public address, the one seen from outside (on its own thread for as long as
// the host record lives), and who the host is.
host::PublicAddressThread start_public_address(const std::shared_ptr<host::HostShared>& shared,
                                               const std::string& cert_identity, std::size_t cert_len) {
  const host::HostConfig& cfg = shared->config;
  if (!cfg.public_address.empty()) {
    log_message("red: dirección pública escrita en el PC: " + cfg.public_address +
                " (es la que reciben los móviles emparejados; para entrar con ella, los puertos del PC tienen que "
                "estar abiertos en el router)");
  }
  host::PublicAddressThread public_address = host::start_public_address_thread(shared, !cfg.public_address.empty());
  log_lasting("host de streaming: mi identidad es " + cert_identity + " (certificado de " + std::to_string(cert_len) +
              " B); es la misma por la red de casa y por el punto de encuentro");
  return public_address;
}

struct ControlListeners {
  boost::asio::ip::tcp::acceptor http4;
  boost::asio::ip::tcp::acceptor https4;
  std::shared_ptr<host::TlsServerConfig> tls;
  std::expected<host::Ipv6Listeners, std::string> v6;
};

// IPv4 listeners, then the TLS configuration, then IPv6 when the PC has it (a failure is logged there
// and the host serves IPv4 alone); any failure closes what is open.
std::expected<ControlListeners, HostStartError> bind_control_listeners(const asio::any_io_executor& executor,
                                                                       const std::shared_ptr<host::HostShared>& shared) {
  const host::HostConfig& cfg = shared->config;
  const auto any_v4 = boost::asio::ip::address_v4::any();
  auto http4 = host::bind_control_listener(executor, any_v4, cfg.http_port);
  if (!http4) return std::unexpected(HostStartError{std::string(http4.error().key), http4.error().detail});
  auto https4 = host::bind_control_listener(executor, any_v4, cfg.https_port);
  if (!https4) return std::unexpected(HostStartError{std::string(https4.error().key), https4.error().detail});
  auto verifier = std::make_shared<const host::PairedVerifier>(shared, host::default_signature_algorithms());
  auto tls = host::build_tls_config(shared->identity, verifier);
  if (!tls) return std::unexpected(HostStartError{"host.error.tls", tls.error()});
  auto v6 = host::bind_ipv6_control_listeners(executor, cfg.http_port, cfg.https_port);
  return ControlListeners{std::move(*http4), std::move(*https4), std::move(*tls), std::move(v6)};
}

// The accept loops: the first long-lived tasks.
void start_accept_loops(const asio::any_io_executor& executor, const std::shared_ptr<host::HostShared>& shared,
                        ControlListeners listeners, const host::NvhttpOptions& routes, StartedHost& started) {
  auto service = std::make_shared<host::ControlService>(host::make_control_service_host(shared, routes));
  started.tasks.push_back(TaskHandle::spawn(executor, host::accept_http(std::move(listeners.http4), service)));
  started.tasks.push_back(
      TaskHandle::spawn(executor, host::accept_https(std::move(listeners.https4), service, listeners.tls)));
  if (listeners.v6) {
    started.tasks.push_back(TaskHandle::spawn(executor, host::accept_http(std::move(listeners.v6->http), service)));
    started.tasks.push_back(
        TaskHandle::spawn(executor, host::accept_https(std::move(listeners.v6->https), service, listeners.tls)));
    log_ipv6_state(*shared);
  }
}

// The meeting point, for devices outside the home.
void start_meeting_point(const asio::any_io_executor& executor, const std::shared_ptr<host::HostShared>& shared,
                         StartedHost& started) {
  const host::HostConfig& cfg = shared->config;
  if (cfg.rendezvous.kind == host::Choice::Kind::Off) return;
  const host::RendezvousEndpoint endpoint = host::rendezvous_endpoint(cfg);
  log_message("fuera de casa: encendido; el PC se asoma a " + endpoint.host + ":" + std::to_string(endpoint.port) +
              " para que el móvil pueda entrar sin abrir puertos");
  host::RendezvousArgs rendezvous;
  rendezvous.shared = shared;
  started.tasks.push_back(TaskHandle::spawn(executor, host::rendezvous_task(std::move(rendezvous))));
}

// The streaming clients' pads, on their own thread; without it the session's pad events go nowhere.
std::optional<host::Sender<host::PadEvent>> start_client_pads(const host::HostConfig& cfg,
                                                              host::Sender<host::HostCommand> command_tx,
                                                              std::shared_ptr<UiBus> bus, StartedHost& started) {
  if (!cfg.stream_gamepad) return std::nullopt;
  auto [pad_tx, pad_rx] = host::make_channel<host::PadEvent>();
  StreamPadsContext pads_context{std::move(pad_rx), std::move(command_tx), std::move(bus), pad_activity_stamp(), {}};
  started.stream_pads.emplace(start_stream_pads_thread(std::move(pads_context)));
  if (!started.stream_pads->started) {
    log_lasting("mando del streaming: no se pudo arrancar su hilo (" + started.stream_pads->error + ")");
  }
  return pad_tx;
}

// The session runtime, which serves RTSP and the stream ports, with the input relay it feeds. It
// reports the ports once all are bound; a runtime that gives up on a port ends without a report.
std::optional<host::Receiver<host::PortReport>> start_session_runtime(
    const asio::any_io_executor& executor, const std::shared_ptr<host::HostShared>& shared,
    host::Receiver<host::HostCommand> commands, host::Sender<host::SessionEvent> events,
    std::optional<host::Sender<host::PadEvent>> pad_events, StartedHost& started) {
  auto services = session_services_for(shared);
  if (!services) return std::nullopt;
  const host::HostConfig& cfg = shared->config;
  host::SessionRunArgs args;
  args.commands = std::move(commands);
  args.events = std::move(events);
  args.pads = std::move(pad_events);
  args.ports = {cfg.rtsp_port, cfg.video_port, cfg.control_port, cfg.audio_port};
  args.ipv4_bind = boost::asio::ip::address_v4::any();
  if (cfg.ipv6) args.ipv6_bind = boost::asio::ip::address_v6::any();
  auto [report_tx, report_rx] = host::make_channel<host::PortReport>();
  args.port_report = std::move(report_tx);
  auto [input_tx, input_rx] = host::make_channel<host::InputEvent>();
  args.input_relay = std::move(input_tx);
  started.tasks.push_back(TaskHandle::spawn(executor, run_input_relay(services, std::move(input_rx))));
  started.session_task = TaskHandle::spawn(executor, run_session_task(std::move(services), std::move(args)));
  return std::move(report_rx);
}

// Whether the session runtime bound every stream port (true without a runtime): a host that cannot
// serve sessions is not announced to the clients (its runtime's end stops it).
asio::awaitable<bool> stream_ports_bound(std::optional<host::Receiver<host::PortReport>>& stream_ports) {
  if (!stream_ports) co_return true;
  auto [ec, report] = co_await stream_ports->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && report.has_value();
}

// The announcement on the home network. A failure leaves the host running unannounced.
asio::awaitable<std::optional<host::MdnsRegistration>> announce_on_home_network(BlockingPool& pool,
                                                                                host::MdnsRegistration& request) {
  try {
    auto announce = [request = std::move(request)]() mutable { return host::announce_mdns(std::move(request)); };
    auto announced = co_await pool.run(std::move(announce));
    if (!announced) {
      log_lasting("mDNS: no se pudo anunciar el host en la red de casa (" + host::mdns_error_text(announced.error()) +
                  "); el móvil tendrá que entrar por la dirección");
      co_return std::nullopt;
    }
    std::string line = "mDNS: anunciado _nvstream._tcp \"" + announced->registered_name + "\" puerto " +
                       std::to_string(announced->port) + " (uid " + announced->uid + ")";
    if (announced->registered_name != announced->name) {
      line += "; el sistema lo renombró porque otro servicio de este PC ya se anuncia como \"" + announced->name + "\"";
    }
    log_message(line);
    co_return std::move(*announced);
  } catch (const std::exception&) {
    // A blocking task that failed says nothing about the announcement.
  }
  co_return std::nullopt;
}

// What the bring-up built and dropped on the way (the stores' texts, the TLS set-up, the encoder
// probe's codecs) goes back to the system: an idle host keeps only what it holds.
asio::awaitable<void> release_bring_up_memory(BlockingPool& pool) {
  try {
    auto release = [] { platform::release_free_heap_memory(); };
    co_await pool.run(std::move(release));
  } catch (const std::exception&) {
    // Only memory stays resident longer.
  }
}

}  // namespace

std::string mdns_host_label(const std::optional<std::string>& physical_name, std::string_view hostname) {
  std::string name(physical_name ? trim(*physical_name) : std::string_view());
  if (name.empty()) name = std::string(hostname);
  name = name.substr(0, name.find('.'));
  std::string kept;
  for (const char c : name) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept += c;
  }
  const std::size_t first = kept.find_first_not_of('-');
  if (first == std::string::npos) return "Quorblend";
  kept = kept.substr(first, kept.find_last_not_of('-') - first + 1);
  std::string label(host::truncate_dns_label(kept));
  return label.empty() ? std::string("Quorblend") : label;
}

std::string mdns_instance_name(std::string_view hostname) {
  const std::string_view trimmed = trim(hostname);
  std::string kept;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(trimmed, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    if (cp == '.') {
      kept += '-';
    } else {
      kept.append(trimmed.substr(start, pos - start));
    }
  }
  std::string name(host::truncate_dns_label(trim(kept)));
  return name.empty() ? std::string("Quorblend") : name;
}

host::MdnsRegistration build_mdns_request(const host::HostConfig& config, std::string_view unique_id,
                                          bool ipv6_listening, const std::optional<host::Ipv6Choice>& global_v6,
                                          const std::optional<std::string>& physical_name) {
  host::MdnsRegistration request;
  request.name = mdns_instance_name(config.hostname);
  request.host = mdns_host_label(physical_name, config.hostname) + ".local";
  std::string uid;
  for (const char c : unique_id) {
    if (static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126) uid += c;
  }
  request.txt = {{"qbhost", "1"}, {"uid", uid}, {"https", std::to_string(config.https_port)}, {"qbv", "1"}};
  request.uid = uid;
  request.port = config.http_port;
  if (global_v6 && ipv6_listening && config.local_ip.is_v4() && !config.local_ip.to_v4().is_unspecified()) {
    request.has_addresses = true;
    request.ipv4 = config.local_ip.to_v4().to_bytes();
    request.ipv6 = global_v6->address;
  }
  return request;
}

asio::awaitable<HostStartResult> start_host(std::shared_ptr<UiBus> bus, HostStartOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto& pool = *options.blocking;

  // The owner's settings, read once for this start; the NVIDIA driver profile on its own thread, which
  // nothing waits for.
  const UserConfig user = load_user_config();
  host::spawn_nvidia_thread(user.host_nv_max_perf);
  const std::filesystem::path host_dir = host_folder(options);

  auto identity = co_await load_identity(pool, host_dir);
  if (!identity) co_return std::unexpected(identity.error());
  const std::optional<host::EncoderProbeReport> probe = co_await probe_encoders(pool, options.probe_memo, user.host_hdr);
  host::HostConfig config = host_config(options, user, probe, host_dir);

  // The channels that tie the host's parts together.
  auto [pin_tx, pin_rx] = host::make_channel<host::PinRequest>();
  auto [command_tx, command_rx] = host::make_channel<host::HostCommand>();
  auto [session_tx, session_rx] = host::make_channel<host::SessionEvent>();
  auto [event_tx, event_rx] = host::make_channel<host::HostEvent>();

  // The shared record with its stores, and the sender of host events.
  const std::string unique_id = identity->unique_id;
  const std::string cert_identity = host::host_ident(identity->cert_der);
  const std::size_t cert_len = identity->cert_der.size();
  auto make_shared_record = [identity = std::move(*identity), config, pin_tx, command_tx]() mutable {
    return host::host_shared_new(std::move(identity), std::move(config), pin_tx, command_tx);
  };
  auto shared = co_await pool.run(std::move(make_shared_record));
  {
    auto slot = shared->host_events.lock();
    if (!slot.poisoned()) *slot = event_tx;
  }
  const host::HostConfig& cfg = shared->config;
  apply_host_language(*shared, user.language);
  host::PublicAddressThread public_address = start_public_address(shared, cert_identity, cert_len);

  auto listeners = bind_control_listeners(executor, shared);
  if (!listeners) co_return std::unexpected(listeners.error());
  const bool has_v6 = listeners->v6.has_value();
  StartedHost started;
  start_accept_loops(executor, shared, std::move(*listeners), options.routes, started);
  start_meeting_point(executor, shared, started);
  auto pad_events = start_client_pads(cfg, command_tx, bus, started);
  std::optional<host::Receiver<host::PortReport>> stream_ports;
  if (options.session_runtime) {
    stream_ports = start_session_runtime(executor, shared, std::move(command_rx), session_tx, std::move(pad_events), started);
  }
  const bool serving = co_await stream_ports_bound(stream_ports);
  const auto global_v6 = has_v6 ? host::host_ipv6_address(*shared) : std::nullopt;
  host::MdnsRegistration request =
      build_mdns_request(cfg, unique_id, has_v6, global_v6, platform::physical_dns_host_name());
  if (serving) started.mdns = co_await announce_on_home_network(pool, request);
  co_await release_bring_up_memory(pool);

  // The handle, and the first view for the page.
  started.public_address = std::move(public_address);
  started.host = std::make_shared<RunningHost>();
  started.host->shared = shared;
  started.host->commands = command_tx;
  started.pairing_prompts = std::move(pin_rx);
  started.host_events = std::move(event_rx);
  started.session_events = std::move(session_rx);
  started.view.on = true;
  started.view.address = host::ip_text(cfg.local_ip) + ":" + std::to_string(cfg.http_port);
  started.view.hostname = cfg.hostname;
  started.view.clients = count_paired_clients(*shared);
  co_return started;
}

}  // namespace quorblend::zq
