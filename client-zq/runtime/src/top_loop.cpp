// The phone link's long-lived task: put back what an earlier run left changed, read which phone the
// owner chose, then for ever decide which phone to reach, run one session with it and judge how it
// ended: retry after a growing pause, fall back to the only other phone that answers, rotate through
// the recent phones, or wait while the owner has disconnected.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/retry_log.hpp"
#include "runtime_internal.hpp"
#include "stream_audio/endpoints.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/net_address.hpp"
#include "stream_input/input_system.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/core/text.hpp"
#include "zq/pads/usbip_attach.hpp"

namespace quorblend::zq {
namespace {

using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;

// The wait throws when it is cancelled, which is how the || races in this file drop a timer that
// lost.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Both failures come back as values through as_tuple and end as false. Thrown, they would not
// count as a finished side of the || race in answers(), so a refused connection would hold the
// caller until the whole limit had passed.
asio::awaitable<bool> tcp_connects(asio::any_io_executor ex, std::string host, std::uint16_t port) {
  Tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  Tcp::socket socket(ex);
  // Tries the resolved endpoints one after another until one accepts, so a name with several
  // addresses counts as reachable through whichever works.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  co_return !cec;
}

// A TCP connection to host:port within the limit; closed at once.
asio::awaitable<bool> answers(std::string address, std::chrono::milliseconds limit) {
  auto split = split_server_address(address);
  if (!split) co_return false;
  std::string host = split->host;
  // The split leaves an IPv6 host in its brackets, but the resolver wants it bare: "[fe80::1]"
  // becomes "fe80::1". A host of two characters or fewer is left alone, so "[]" does not turn into
  // an empty name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  auto raced = co_await (tcp_connects(executor, host, split->port) || sleep_for(limit));
  // Index 0 only says that the connection attempt finished before the timer; its own bool says
  // whether it connected.
  co_return raced.index() == 0 && std::get<0>(raced);
}

// Gives the default output back to the endpoint recorded as prev, but only while the recorded sink
// is still the default. Every early return leaves the audio settings as they are.
void restore_default_output() {
  const auto path = host::host_data_dir() / "audio-default.txt";
  auto record = audio::read_audio_default_record(path);
  if (!record) return;
  std::error_code ignored;
  // The record goes before anything can fail, so the restore is tried once and a later start does
  // not act on an old record.
  std::filesystem::remove(path, ignored);
  auto endpoints = audio::list_audio_endpoints(audio::Direction::Render);
  if (!endpoints) return;
  bool sink_is_default = false;
  // The id stands in for the name in the log line when the previous endpoint is not in the list.
  std::string prev_name = record->prev;
  for (const auto& e : *endpoints) {
    if (e.is_default && e.id == record->sink) sink_is_default = true;
    if (e.id == record->prev) prev_name = e.name;
  }
  // Another default means that the output was changed after the record was written, and that newer
  // choice stays.
  if (!sink_is_default) return;
  if (audio::set_default_audio_endpoint(record->prev)) {
    log_message("audio: se ha devuelto la salida por defecto a «" + prev_name +
                "» (la sesión anterior no llegó a restaurarla)");
  }
}

void restore_leftovers() {
  (void)input::system_input().reload_system_cursors();
  restore_default_output();
  // The displays an earlier run left changed are put back by the bridge as it comes up, once per start.
}

// Runs before the loop's first decision. The file holds "off" or an address; a missing file or any
// other content leaves the choice and the server address as they were.
void read_chosen_device() {
  auto dir = runtime_files_dir();
  if (!dir) return;
  auto text = platform::read_file(*dir / std::string(kChosenDeviceFileName));
  if (!text) return;
  const std::string_view chosen = trim(*text);
  if (chosen == "off") {
    chosen_device_slot().store(DeviceChoice::off());
    log_message("puente: sigue desconectado, como lo dejaste; elige un aparato en la barra de arriba");
    return;
  }
  // An IP address with a port, or a name the page accepted: a host-name pin survives the restart too.
  if (parse_socket_address_text(chosen) || validate_phone_address(chosen)) {
    const std::string address(chosen);
    set_server_address(address);
    chosen_device_slot().store(DeviceChoice::device(address));
    log_message("puente: solo con " + address + ", el aparato que elegiste en la barra de arriba");
  }
}

std::string info_body(std::string_view address, std::uint16_t usbip_port) {
  return "{\"addr\":" + json_quote(address) + ",\"usbipPort\":" + std::to_string(usbip_port) + "}";
}

using AnsweredList = platform::Guarded<std::vector<std::string>>;

// One fallback candidate; a plain function, not a lambda: GCC 12 mishandles lambda coroutine frames.
asio::awaitable<void> probe_into(std::string address, std::chrono::milliseconds limit,
                                 std::shared_ptr<AnsweredList> out) {
  // Only an address that answered is added, under the list's lock, so the list ends up in order of
  // answering. The parameters are taken by value because the task outlives the loop step that
  // spawned it.
  if (co_await answers(address, limit)) out->with([&](std::vector<std::string>& v) { v.push_back(address); });
}

// Loads the configuration on each call and drops blank entries, so {"A", " ", "B"} gives {"A",
// "B"} and the rotation never lands on an empty address.
std::vector<std::string> trimmed_servers() {
  std::vector<std::string> out;
  for (const auto& s : load_user_config().servers) {
    const std::string_view t = trim(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Runs beside the main loop and brings the link back to the wanted phone once that phone answers.
// It serves two cases: a pinned phone left by the fallback, and a configured server that the
// rotation moved away from.
asio::awaitable<void> return_timer(BridgeRuntimeOptions options) {
  for (;;) {
    co_await sleep_for(options.return_period);
    // The phone the fallback left goes before the configured one: the fallback's own session may have
    // saved its address as the server meanwhile.
    std::optional<std::string> fallback = fallback_return_slot().copy().value_or(std::nullopt);
    const std::string wanted = fallback ? *fallback : std::string(trim(load_user_config().server));
    const std::string current = current_server_address();
    // A pinned phone or a disconnect is left alone, and so is a link while usbip_attached() is
    // set. The fallback stores None as the choice, which is what lets its return get past this
    // test.
    if (current_device_choice().kind != DeviceChoice::Kind::None || wanted.empty() || wanted == current ||
        usbip_attached().load()) {
      continue;
    }
    if (!co_await answers(wanted, options.return_probe_limit)) continue;
    log_message("puente: " + wanted + " ha vuelto; se deja " + current + " y se vuelve al aparato que elegiste");
    if (fallback) {
      fallback_return_slot().replace(std::nullopt);
      // The owner's phone is pinned again, as it was before the fallback.
      chosen_device_slot().store(DeviceChoice::device(wanted));
      // The fallback deleted the choice file, so it is written again for the pin to survive a
      // restart.
      write_chosen_device(DeviceChoice::device(wanted));
    }
    // The slot is already empty and the pin stored by now, so the loop treats the next session as
    // one with the owner's phone.
    change_server_address(wanted);
  }
}

}  // namespace

// Joins from the outermost context to the deepest cause: text "a" with causes "b" and "c" gives
// "a: b: c".
std::string RuntimeFailure::chain() const {
  std::string out = text;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

// The old text becomes the first cause and the older causes follow in order, so the deepest one
// stays last: "b" with cause "c", within "a", gives "a: b: c".
RuntimeFailure RuntimeFailure::within(std::string context) const {
  RuntimeFailure out{std::move(context), {text}};
  out.causes.insert(out.causes.end(), causes.begin(), causes.end());
  return out;
}

// Holds the pinned address that the fallback moved away from, and is empty otherwise.
// bridge_runtime fills it; return_timer empties it when that phone answers again.
platform::Guarded<std::optional<std::string>>& fallback_return_slot() {
  static platform::Guarded<std::optional<std::string>> slot;
  return slot;
}

std::string runtime_pc_name() {
  auto name = platform::env_var("COMPUTERNAME");
  if (!name || name->empty()) return "windows";
  return *name;
}

// Returns only for a knock that arrives while no phone is linked, and then always true; the bool
// just gives the || races a value. The signal is read again before each wait, so an ignored knock
// does not end the next one.
asio::awaitable<bool> wait_for_knock() {
  for (;;) {
    const std::uint32_t seen = knock_signal().current();
    (void)co_await wait_wake_change(knock_signal(), seen);
    if (!phone_linked().load()) co_return true;
  }
}

asio::awaitable<std::optional<std::string>> probe_device(std::string address, std::chrono::milliseconds limit) {
  if (co_await answers(address, limit)) co_return address;
  co_return std::nullopt;
}

std::string device_label(std::string_view address) {
  if (auto name = lookup_device_name(address)) return *name + " (" + std::string(address) + ")";
  return std::string(address);
}

// Searches the whole chain, since the telling words may sit in any cause. The numbers are Windows
// socket errors, which stay the same whatever language the message is in. The first match wins;
// with none the key is empty and the text is the root cause.
ErrorClass classify_link_error(const RuntimeFailure& f) {
  const std::string text = f.chain();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("10061") || has("refused")) return {"refused", "conexión rechazada (¿servidor parado?)"};
  if (has("10060") || has("timed out") || has("tiempo de espera")) return {"timeout", "no responde"};
  if (has("10065") || has("unreachable") || has("inaccesible")) return {"unreachable", "equipo inalcanzable"};
  return {"", f.root()};
}

// Takes the entry after the current one and wraps at the end: in {"A", "B", "C"}, "C" is index 2
// and (2 + 1) % 3 gives "A". Fewer than two entries leave nothing to rotate to.
std::optional<std::string> rotation_next(const std::vector<std::string>& servers, std::string_view address) {
  if (servers.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i] == address) return servers[(i + 1) % servers.size()];
  }
  // An address outside the list moves on to the second entry, which exists because of the size
  // check above.
  return servers[1];
}

asio::awaitable<void> bridge_runtime(BridgeRuntimeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  UiBus& bus = *options.handles.bus;
  const platform::SteadyClock& clock = *options.handles.clock;
  const std::string pc_name = runtime_pc_name();
  // One USB/IP listener for all of this runtime's sessions: Windows would not let a new one bind the port
  // while the last session's connections linger.
  if (!options.handles.usbip_listener) options.handles.usbip_listener = std::make_shared<UsbipListenerSlot>();
  if (options.restore_leftovers) options.restore_leftovers();
  else restore_leftovers();

  TaskHandle timer = TaskHandle::spawn(executor, return_timer(options));
  struct CancelTimer {
    // The timer is declared before this guard, so it outlives the reference. The guard cancels it
    // however the coroutine ends, cancellation and exceptions included.
    TaskHandle& t;
    ~CancelTimer() { t.cancel(); }
  } cancel_timer{timer};

  read_chosen_device();
  std::chrono::milliseconds backoff = options.backoff_start;
  std::uint32_t failures = 0;
  RuntimeFailure last_error;
  // A phone that stays out of reach fails the same way on every try: logged at a falling rate.
  platform::RetryLog retries(platform::RetryLog::Options{.clock = &clock});

  // Each pass decides, attempts, judges and, after most failures, pauses. A continue skips the
  // pause, and the choice and the address are read afresh at the top, so changes made by other
  // tasks take effect on the next pass.
  for (;;) {
    // Decide.
    const DeviceChoice choice = current_device_choice();
    if (choice.kind == DeviceChoice::Kind::Off) {
      // Armed before the status goes out, so a pick made meanwhile is not lost.
      const std::uint32_t seen = choice_signal().current();
      publish_info_event(bus, info_body("", options.usbip_port));
      send_status(bus, "main.bst.userOff", {}, "Desconectado. Elige en la barra de arriba a qué aparato se conecta.",
                  false);
      // The second look at the choice catches a pick made while the status was going out; a later
      // one changes the signal from the value in seen and ends the wait.
      if (current_device_choice().kind == DeviceChoice::Kind::Off) (void)co_await wait_wake_change(choice_signal(), seen);
      backoff = options.backoff_start;
      failures = 0;
      retries.succeeded();
      continue;
    }
    const std::string address = current_server_address();
    publish_info_event(bus, info_body(address, options.usbip_port));
    const auto attempt_start = clock.now();

    // Attempt.
    RuntimeResult<void> outcome;
    {
      // A knock ends an attempt that has not linked yet. Once the phone is linked, wait_for_knock
      // ignores knocks and the session runs to its own end.
      auto raced = co_await (server_session(address, pc_name, options.handles, options.usbip_port) || wait_for_knock());
      if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
      else outcome = std::unexpected(failure("otro aparato llama a la puerta; se deja de insistir a " + address));
    }

    // Judge.
    const bool on_fallback = fallback_return_slot().copy().value_or(std::nullopt).has_value();
    if (outcome) {
      backoff = options.backoff_start;
      failures = 0;
      retries.succeeded();
      // A fallback phone is not remembered as the owner's choice.
      if (!on_fallback) save_server_choice(address);
      continue;
    }
    last_error = outcome.error();
    // The owner disconnected during the attempt, so the next pass shows that state instead of a
    // connection error.
    if (current_device_choice().kind == DeviceChoice::Kind::Off) continue;
    bool go_back_off = true;
    // A session this long proves that the phone was reachable, so its end counts as a fresh
    // problem: the counters restart and the pause is the shortest one.
    if (clock.now() - attempt_start > options.long_session) {
      backoff = options.backoff_start;
      failures = 0;
      retries.succeeded();
      if (!on_fallback) save_server_choice(address);
    } else {
      ++failures;
      const DeviceChoice now = current_device_choice();
      // From the third short failure in a row, a pinned phone is checked against the others. If no
      // switch follows, the count stays and every further failure probes again.
      if (failures >= 3 && now.kind == DeviceChoice::Kind::Address) {
        std::vector<std::string> candidates;
        for (auto& s : trimmed_servers()) {
          if (s != address) candidates.push_back(s);
        }
        if (!candidates.empty()) {
          std::vector<TaskHandle> probes;
          auto answered = std::make_shared<AnsweredList>();
          // The probes run side by side, so the check takes about one probe_limit rather than one
          // for each candidate.
          for (const auto& c : candidates) {
            probes.push_back(TaskHandle::spawn(executor, probe_into(c, options.probe_limit, answered)));
          }
          for (auto& p : probes) co_await p.join();
          const auto list = answered->copy().value_or(std::vector<std::string>{});
          // Only a single answer settles which phone to use. With none or several, the pinned
          // phone is kept and the normal pause follows.
          if (list.size() == 1) {
            chosen_device_slot().store(DeviceChoice::none());
            if (auto dir = runtime_files_dir()) {
              std::error_code ignored;
              std::filesystem::remove(*dir / std::string(kChosenDeviceFileName), ignored);
            }
            // Besides telling return_timer where to go back to, this keeps save_server_choice from
            // recording the fallback phone as the owner's.
            fallback_return_slot().replace(address);
            log_message("puente: " + device_label(address) + " no contesta y el único aparato encendido es " +
                        device_label(list[0]) + ": me conecto a ese; vuelvo al tuyo en cuanto conteste");
            set_server_address(list[0]);
            failures = 0;
            backoff = options.backoff_start;
            go_back_off = false;
          }
        }
      } else if (failures >= 3 && now.kind == DeviceChoice::Kind::None) {
        // Without a pin the next address is taken unprobed. Its failure count starts at zero, but
        // the pause still comes first and keeps its grown length.
        if (auto next = rotation_next(trimmed_servers(), address)) {
          log_message("puente: " + address + " lleva " + std::to_string(failures) + " intentos sin contestar; pruebo con " +
                      *next);
          set_server_address(*next);
          failures = 0;
        }
      }
    }
    if (!go_back_off) continue;

    // Back off.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
    // The first string leaves out the seconds, so it stays the same from try to try while the
    // message changes with the pause.
    retries.failed(address + "\n" + last_error.chain(),
                   "puente: " + last_error.chain() + ". Reintentando en " + std::to_string(seconds) + " s…");
    const ErrorClass cls = classify_link_error(last_error);
    std::vector<std::pair<std::string, std::string>> vars{{"server", address}};
    // A recognised error travels as a key and any other as its raw text.
    if (!cls.key.empty()) vars.emplace_back("errKey", cls.key);
    else vars.emplace_back("err", cls.text);
    vars.emplace_back("s", std::to_string(seconds));
    send_status(bus, "main.bst.noConn", vars,
                "Sin conexión con " + address + ": " + cls.text + ". Reintentando en " + std::to_string(seconds) + " s…",
                false);
    struct BackingOffFlag {
      BackingOffFlag() { backing_off().store(true); }
      ~BackingOffFlag() { backing_off().store(false); }
    };
    // Marks the pause for as long as the object lives; its destructor clears the flag even if the
    // coroutine is cancelled during the wait.
    std::optional<BackingOffFlag> flag(std::in_place);
    auto waited = co_await (sleep_for(backoff) || wait_for_knock());
    flag.reset();
    if (waited.index() == 0) {
      // With a start of 1 s and a maximum of 30 s the pauses run 1, 2, 4, 8, 16, 30, 30.
      backoff = std::min(backoff * 2, options.backoff_max);
    } else {
      backoff = options.backoff_start;
      failures = 0;
    }
  }
}

}  // namespace quorblend::zq
