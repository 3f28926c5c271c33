// "/pair": the GameStream PIN pairing, and the product's phone app pairing with a compared code that
// the owner lets in.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/decimal.hpp"
#include "platform/text.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/pairing_state.hpp"
#include "stream_host/state/parental_store.hpp"

namespace quorblend::host {

const std::string* PairingState::uniqueid() const {
  if (const auto* awaiting = std::get_if<AwaitingPin>(&value)) return &awaiting->uniqueid;
  if (const auto* active = std::get_if<Active>(&value)) return &active->session.uniqueid;
  return nullptr;
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kWaitingForOwner = "Waiting for the owner to let this device in";
constexpr std::string_view kAnotherDeviceWaits = "Another device is waiting to be let in";
constexpr std::string_view kNoPairingSession = "No pairing session for this uniqueid";
constexpr std::string_view kPersonSaidNo = "The person said no";
constexpr std::string_view kTurnedDownLately = "The owner turned this device down; try again later";

NvReply::Xml refusal(std::uint16_t status, std::string_view message) {
  return element_paired(error_reply(status, message), false);
}

NvReply::Xml pair_error_reply(PairError error) { return refusal(pair_error_status(error), pair_error_text(error)); }

std::uint64_t exchange_id_of(const PairingState& state) {
  if (const auto* awaiting = std::get_if<PairingState::AwaitingPin>(&state.value)) return awaiting->exchange_id;
  if (const auto* active = std::get_if<PairingState::Active>(&state.value)) return active->exchange_id;
  return 0;
}

// Ends the PIN exchange with this id; a newer one, of the same uniqueid or not, is left alone.
void drop_pairing_state(HostShared& shared, std::uint64_t exchange_id) {
  auto state = shared.pairing_session.lock();
  if (state.poisoned()) return;
  if (exchange_id_of(*state) == exchange_id) state->value = PairingState::Empty{};
}

// Ends the phone exchange with this id; a newer one is left alone.
void drop_phone_exchange(HostShared& shared, std::uint64_t exchange_id) {
  auto state = shared.pairing_session.lock();
  if (!state.poisoned() && state->phone && state->phone->exchange_id == exchange_id) state->phone.reset();
}

PairingOpener opener_of(const HttpRequest& request) {
  return PairingOpener{request.client_ip ? ip_text(*request.client_ip) : std::string(), request.tls_certificate,
                       request.relayed, request.relay_call};
}

// The exchange a step belongs to: the one of this uniqueid that the same caller opened. A step from
// anyone else finds none, and so cannot move or end another device's exchange.
PairingState::Active* exchange_of(PairingState& state, std::string_view uniqueid, const PairingOpener& caller) {
  auto* pin = std::get_if<PairingState::Active>(&state.value);
  if (pin != nullptr && pin->session.uniqueid == uniqueid && pin->opener == caller) return pin;
  if (state.phone && state.phone->session.uniqueid == uniqueid && state.phone->opener == caller) return &*state.phone;
  return nullptr;
}

void end_exchange(PairingState& state, const PairingState::Active* active) {
  if (state.phone && &*state.phone == active) {
    state.phone.reset();
  } else {
    state.value = PairingState::Empty{};
  }
}

// The owner's yes, on the exchange it lets in.
void let_in(PairingState::Active& active, std::uint8_t answer) {
  active.approval = PairingApproval::Approved;
  active.replace = answer == kPairingLetIn && active.replaceable.has_value();
}

bool lets_in(std::uint8_t answer) { return answer == kPairingLetIn || answer == kPairingLetInAsNew; }

using NativeSize = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// "x-qb-native" is "<width>x<height>"; an absent key is no size, a present one that is not two whole
// decimal numbers is refused (`readable` false) rather than dropped without a word.
struct NativeSizeField {
  bool readable = true;
  NativeSize size;
};

NativeSizeField parse_native_size(const HttpRequest& request) {
  const std::string* value = request.query_value("x-qb-native");
  if (value == nullptr) return {};
  const std::size_t x = value->find_first_of("xX");
  if (x == std::string::npos) return {false, std::nullopt};
  auto width = platform::parse_decimal<std::uint32_t>(std::string_view(*value).substr(0, x));
  auto height = platform::parse_decimal<std::uint32_t>(std::string_view(*value).substr(x + 1));
  if (!width || !height) return {false, std::nullopt};
  return {true, std::pair{*width, *height}};
}

std::string device_name_of(const HttpRequest& request) {
  const std::string* quorbname = request.query_value("quorbname");
  if (quorbname != nullptr && !trim_white_space(*quorbname).empty()) return clean_device_name(*quorbname);
  const std::string* devicename = request.query_value("devicename");
  return clean_device_name(devicename != nullptr ? *devicename : std::string());
}

// Reading the state is no suspension, so it is allowed after a cancellation; awaiting anything
// else then would throw instead of letting the exchange clean up.
bool was_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Which exchange an Active state belongs to, so an answer that arrives late cannot approve a newer
// exchange of the same device.
std::uint64_t next_exchange_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

struct Setup {
  std::string uniqueid;
  std::string device_name;
  std::string device_key;
  std::string from;
  PairingOpener opener;
  std::string pin;
  std::optional<OneShotReceiver<std::uint8_t>> answer;
  PairingApproval approval = PairingApproval::NotNeeded;
  std::optional<ReplaceableClient> replaceable;  // offered to the owner
  bool replace = false;                          // taken at the PIN prompt
  std::optional<std::pair<std::uint32_t, std::uint32_t>> native_size;
  std::uint64_t exchange_id = 0;
};

// `phone`: the exchange goes to the phone app's place, else to the PIN exchange's.
NvReply set_up_exchange(HostShared& shared, const HttpRequest& request, Setup setup, const NvhttpOptions& options,
                        bool phone) {
  const std::uint64_t exchange_id = setup.exchange_id;
  const auto fail = [&](PairError error) {
    if (phone) {
      end_pending_pairing(shared, setup.uniqueid, exchange_id);
    } else {
      drop_pairing_state(shared, exchange_id);
    }
    return NvReply(pair_error_reply(error));
  };
  auto salt = hex_to_bytes(*request.query_value("salt"));
  if (!salt || salt->size() != 16) return fail(PairError::InvalidRequest);
  auto cert_text = hex_to_bytes(*request.query_value("clientcert"));
  if (!cert_text) return fail(PairError::InvalidRequest);
  auto cert = read_pem_certificate(*cert_text);
  if (!cert) return fail(PairError::InvalidClientCertificate);

  const Block16 key = pair_key(std::span<const std::uint8_t, 16>(salt->data(), 16), setup.pin);
  bool refused_early = false;
  PairingSession session = new_pairing_session(setup.uniqueid, setup.device_name, std::move(*cert), key);
  {
    auto state = shared.pairing_session.lock();
    if (state.poisoned()) return error_reply(500, kInternalErrorMessage);
    PairingState::Active active;
    active.answer = std::move(setup.answer);
    active.approval = setup.approval;
    active.device_key = setup.device_key;
    active.opener = std::move(setup.opener);
    active.replaceable = std::move(setup.replaceable);
    active.replace = setup.replace;
    active.started = options.steady->now();
    active.session = std::move(session);
    active.native_size = setup.native_size;
    active.exchange_id = exchange_id;
    if (phone) {
      // A device that takes the slot ends what is left of a refused one.
      state->refused_phone.reset();
      // The owner may have answered while the exchange was being set up. A no ends it now, and only
      // its clientchallenge is still told so; a yes lets it in.
      std::optional<std::uint8_t> early = active.answer ? active.answer->try_receive() : std::nullopt;
      if (early && !lets_in(*early)) {
        state->refused_phone = PairingState::Refused{active.session.uniqueid, active.opener, active.started};
        refused_early = true;
      } else {
        if (early) {
          let_in(active, *early);
          active.answer.reset();
        }
        state->phone = std::move(active);
      }
    } else {
      // The owner typed the PIN for this request's exchange; one that has ended meanwhile (the owner
      // cancelled it, the device began anew) is not brought back.
      if (exchange_id_of(*state) != exchange_id) return refusal(400, kNoPairingSession);
      state->value = std::move(active);
    }
  }
  if (refused_early) {
    post_host_event(shared, host_event::PairingEnded{setup.device_name, setup.from, host_event::PairingOutcome::Refused, true});
  }
  NvReply::Xml x = element_paired(ok_reply(), true);
  x = element_text(std::move(x), "plaincert", encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(shared.identity.cert_pem.data()), shared.identity.cert_pem.size())));
  // Every device is let in by someone now, so none is rebound at once; the element stays for the app.
  return element_digit(std::move(x), "QbRebound", 0);
}

bool is_young(std::chrono::nanoseconds started, const NvhttpOptions& options) {
  const auto now = options.steady->now();
  // A clock that reads earlier than the start counts as a young state.
  return now < started || now - started < options.pairing_state_age;
}

asio::awaitable<NvReply> get_server_cert(std::shared_ptr<HostShared> shared, const HttpRequest& request, Setup setup,
                                         const NvhttpOptions& options) {
  if (request.query_value("salt") == nullptr || request.query_value("clientcert") == nullptr) {
    co_return refusal(400, "Missing salt or clientcert");
  }
  // Junk is refused before it can reach the owner's screen or hold the pairing slot.
  if (auto salt = hex_to_bytes(*request.query_value("salt")); !salt || salt->size() != 16) {
    co_return pair_error_reply(PairError::InvalidRequest);
  }
  std::vector<std::uint8_t> client_der;
  {
    auto cert_text = hex_to_bytes(*request.query_value("clientcert"));
    if (!cert_text) co_return pair_error_reply(PairError::InvalidRequest);
    auto cert = read_pem_certificate(*cert_text);
    if (!cert) co_return pair_error_reply(PairError::InvalidClientCertificate);
    client_der = std::move(cert->der);
  }
  const bool phone = request.query_flag("quorblend");
  setup.opener = opener_of(request);
  setup.exchange_id = next_exchange_id();
  std::optional<std::pair<std::string, std::uint64_t>> discarded_phone;  // its uniqueid and exchange
  {
    auto state = shared->pairing_session.lock();
    if (state.poisoned()) co_return error_reply(500, kInternalErrorMessage);
    if (request.client_ip) {
      const auto now = options.steady->now();
      auto& starts = state->starts_by_address[ip_text(*request.client_ip)];
      while (!starts.empty() && (now < starts.front() || now - starts.front() >= kPairingStartWindow)) {
        starts.pop_front();
      }
      if (starts.size() >= kPairingStartsPerWindow) co_return refusal(429, "Too many pairing attempts; try again later");
      starts.push_back(now);
      // Addresses whose starts have all aged out are forgotten, so the table stays small.
      std::erase_if(state->starts_by_address, [&](const auto& entry) {
        return !entry.second.empty() && now >= entry.second.back() && now - entry.second.back() >= kPairingStartWindow;
      });
    }
    if (phone) {
      const auto now = options.steady->now();
      std::erase_if(state->refused_callers, [&](const auto& entry) {
        return now >= entry.second && now - entry.second >= kPhoneRefusalPeriod;
      });
      if (state->refused_callers.contains(refusal_key(setup.opener))) co_return refusal(403, kTurnedDownLately);
      if (state->phone) {
        // Until its device comes for the owner's answer, an exchange holds the place only briefly: a
        // getservercert alone, which anyone can send, cannot keep every other phone out.
        const PairingState::Active& waiting = *state->phone;
        const bool device_came = !waiting.answer.has_value() || waiting.approval != PairingApproval::Waiting;
        const bool holds = device_came ? is_young(waiting.started, options)
                                       : now < waiting.started || now - waiting.started < options.phone_challenge_wait;
        if (holds) co_return refusal(409, kAnotherDeviceWaits);
        discarded_phone = std::pair{state->phone->session.uniqueid, state->phone->exchange_id};
        state->phone.reset();
      }
    } else {
      // The same device beginning anew after its PIN was typed gave up on that exchange: the new one
      // takes its place at once instead of waiting for it to age.
      const auto* active = std::get_if<PairingState::Active>(&state->value);
      const bool own_abandoned =
          active != nullptr && active->session.uniqueid == setup.uniqueid && active->opener == setup.opener;
      if (!std::holds_alternative<PairingState::Empty>(state->value) && !own_abandoned) {
        const auto started = std::holds_alternative<PairingState::AwaitingPin>(state->value)
                                 ? std::get<PairingState::AwaitingPin>(state->value).started
                                 : std::get<PairingState::Active>(state->value).started;
        if (is_young(started, options)) {
          co_return refusal(409, *state->uniqueid() == setup.uniqueid ? "A pairing session with this uniqueid already exists"
                                                                      : "Another client is pairing right now");
        }
      }
      state->value = PairingState::AwaitingPin{setup.uniqueid, options.steady->now(), setup.opener, setup.exchange_id};
    }
  }
  if (discarded_phone) end_pending_pairing(*shared, discarded_phone->first, discarded_phone->second);
  {
    auto clients = shared->paired_clients.lock();
    if (!clients.poisoned()) {
      setup.replaceable = replaceable_client(*clients, setup.uniqueid, setup.device_name, setup.device_key, client_der);
    }
  }
  if (!phone) {
    auto [reply_tx, reply_rx] = make_one_shot<PinAnswer>();
    if (!shared->pin_requests.send(
            PinRequest{setup.uniqueid, setup.device_name, std::move(reply_tx), setup.from, setup.replaceable,
                       request.relayed})) {
      drop_pairing_state(*shared, setup.exchange_id);
      co_return refusal(503, "No one can enter the PIN on this host");
    }
    std::optional<OneShotReceiver<PinAnswer>> waiting(std::move(reply_rx));
    // The owner's prompt is withdrawn as soon as this request stops waiting for it, whatever ended it:
    // the answer cell closes and the host's event loop is told to look again.
    const auto withdraw_prompt = [&] {
      waiting.reset();
      drop_pairing_state(*shared, setup.exchange_id);
      post_host_event(*shared, host_event::PairingEnded{setup.device_name, setup.from,
                                                        host_event::PairingOutcome::TimedOut, false});
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, options.pin_wait);
    auto got = co_await (waiting->async_receive(kTuple) || timer.async_wait(kTuple));
    if (was_cancelled(co_await asio::this_coro::cancellation_state)) {
      withdraw_prompt();
      co_return refusal(408, "PIN entry timed out or was cancelled");
    }
    if (got.index() == 1 || std::get<0>(std::get<0>(got)) || !std::get<1>(std::get<0>(got))) {
      withdraw_prompt();
      co_return refusal(408, "PIN entry timed out or was cancelled");
    }
    const PinAnswer& answer = *std::get<1>(std::get<0>(got));
    setup.pin = std::string(trim_white_space(answer.pin));
    if (setup.pin.empty()) {
      // The owner dismissed the prompt: the slot is free for the next device at once.
      drop_pairing_state(*shared, setup.exchange_id);
      post_host_event(*shared, host_event::PairingEnded{setup.device_name, setup.from,
                                                        host_event::PairingOutcome::Refused, false});
      co_return refusal(403, "The owner turned this pairing down");
    }
    setup.replace = answer.replace && setup.replaceable.has_value();
    co_return set_up_exchange(*shared, request, std::move(setup), options, false);
  }

  // The phone app: both ends compute the code; the owner compares it and lets the device in. A
  // device key matching a paired device proves nothing (it travels in the clear): the owner is asked
  // whether the device was reinstalled and replaces that one.
  setup.pin = comparison_code(shared->identity.cert_der, client_der, *request.query_value("salt"));
  auto answer = begin_pending_pairing(*shared, setup.uniqueid, setup.device_name, setup.pin, setup.from, unix_now_secs(),
                                      setup.replaceable ? setup.replaceable->name : std::string(), setup.exchange_id,
                                      request.relayed);
  if (!answer) co_return refusal(409, kAnotherDeviceWaits);
  setup.answer = std::move(*answer);
  setup.approval = PairingApproval::Waiting;
  co_return set_up_exchange(*shared, request, std::move(setup), options, true);
}

// Completion of a pairing, under the pairing lock: the client is stored and its parental profile set.
void complete_pairing(HostShared& shared, PairingState::Active& active) {
  const PairingSession& s = active.session;
  std::optional<std::string> replaced;
  std::string key;
  {
    auto clients = shared.paired_clients.lock();
    if (clients.poisoned()) return;
    if (active.replace && active.replaceable) {
      replaced = active.replaceable->key;
      key = rebind_paired_client(*clients, *replaced, s.uniqueid, s.device_name, s.client_cert.der, active.device_key,
                                 unix_now_secs());
    } else {
      key = upsert_paired_client(*clients, s.uniqueid, s.device_name, s.client_cert.der, active.device_key);
    }
  }
  save_paired_clients(shared);
  if (!replaced) {
    if (apply_new_client_template(shared.parental, key, s.device_name)) {
      post_host_event(shared,
                      host_event::Note{"control parental: «" + s.device_name + "» entra con los límites de aparatos nuevos"});
    }
  } else {
    rekey_parental_client(shared.parental, *replaced, key);
    post_host_event(shared, host_event::Reinstalled{s.device_name, active.opener.address, *replaced});
  }
  if (active.native_size) add_virtual_display_resolution(active.native_size->first, active.native_size->second);
  post_host_event(shared, host_event::PairingEnded{s.device_name, active.opener.address, host_event::PairingOutcome::Paired,
                                                   active.approval != PairingApproval::NotNeeded});
}

NvReply phase_request(HostShared& shared, const HttpRequest& request, const std::string& uniqueid,
                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& native_size) {
  auto state = shared.pairing_session.lock();
  if (state.poisoned()) return error_reply(500, kInternalErrorMessage);
  auto* active = exchange_of(*state, uniqueid, opener_of(request));
  if (active == nullptr) return refusal(400, kNoPairingSession);
  if (active->approval == PairingApproval::Waiting) return refusal(409, kWaitingForOwner);
  if (native_size) active->native_size = native_size;
  std::expected<PhaseReply, PairError> result = std::unexpected(PairError::InvalidRequest);
  if (const std::string* v = request.query_value("clientchallenge")) {
    result = answer_client_challenge(active->session, shared.identity.cert_signature, *v);
  } else if (const std::string* v2 = request.query_value("serverchallengeresp")) {
    result = answer_server_challenge_resp(active->session, shared.identity.signing_key.get(), *v2);
  } else if (const std::string* v3 = request.query_value("clientpairingsecret")) {
    result = check_client_pairing_secret(active->session, *v3);
  }
  if (!result) {
    if (result.error() == PairError::IncorrectPin) {
      post_host_event(shared, host_event::PairingEnded{active->session.device_name, active->opener.address,
                                                       host_event::PairingOutcome::WrongPin,
                                                       active->approval != PairingApproval::NotNeeded});
    }
    end_exchange(*state, active);
    return pair_error_reply(result.error());
  }
  NvReply::Xml x = element_paired(ok_reply(), true);
  if (result->element) x = element_text(std::move(x), *result->element, result->value);
  if (active->session.phase == 3) {
    complete_pairing(shared, *active);
    end_exchange(*state, active);
  }
  return x;
}

asio::awaitable<NvReply> client_challenge(std::shared_ptr<HostShared> shared, const HttpRequest& request,
                                          const std::string& uniqueid,
                                          const std::optional<std::pair<std::uint32_t, std::uint32_t>>& native_size,
                                          const NvhttpOptions& options) {
  std::optional<OneShotReceiver<std::uint8_t>> answer;
  std::uint64_t exchange_id = 0;
  std::string device_name;
  std::string from;
  {
    auto state = shared->pairing_session.lock();
    if (state.poisoned()) co_return error_reply(500, kInternalErrorMessage);
    const PairingOpener caller = opener_of(request);
    auto* active = exchange_of(*state, uniqueid, caller);
    // The owner said no before this step came to wait for the answer: it gets that answer, once.
    if (active == nullptr && state->refused_phone && state->refused_phone->uniqueid == uniqueid &&
        state->refused_phone->opener == caller) {
      const bool young = is_young(state->refused_phone->started, options);
      state->refused_phone.reset();
      if (young) co_return refusal(403, kPersonSaidNo);
    }
    if (active != nullptr && active->approval == PairingApproval::Waiting) {
      // The first clientchallenge waits for the owner; any other one meanwhile is refused, so a
      // second request cannot slip past the wait.
      if (!active->answer) co_return refusal(409, kWaitingForOwner);
      answer = std::move(active->answer);
      active->answer.reset();
      exchange_id = active->exchange_id;
      device_name = active->session.device_name;
      from = active->opener.address;
    }
  }
  if (answer) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.approval_wait);
    auto got = co_await (answer->async_receive(kTuple) || timer.async_wait(kTuple));
    const bool gone = was_cancelled(co_await asio::this_coro::cancellation_state);
    const bool no_answer = gone || got.index() == 1 || std::get<0>(std::get<0>(got)) || !std::get<1>(std::get<0>(got));
    if (no_answer) {
      end_pending_pairing(*shared, uniqueid, exchange_id);
      drop_phone_exchange(*shared, exchange_id);
      post_host_event(*shared, host_event::PairingEnded{device_name, from, host_event::PairingOutcome::TimedOut, true});
      co_return refusal(408, "Nobody answered in time");
    }
    const std::uint8_t byte = *std::get<1>(std::get<0>(got));
    if (!lets_in(byte)) {
      drop_phone_exchange(*shared, exchange_id);
      post_host_event(*shared, host_event::PairingEnded{device_name, from, host_event::PairingOutcome::Refused, true});
      co_return refusal(403, kPersonSaidNo);
    }
    auto state = shared->pairing_session.lock();
    if (state.poisoned()) co_return error_reply(500, kInternalErrorMessage);
    if (!state->phone || state->phone->exchange_id != exchange_id) co_return refusal(400, kNoPairingSession);
    let_in(*state->phone, byte);
  }
  co_return phase_request(*shared, request, uniqueid, native_size);
}

}  // namespace

std::string clean_device_name(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < 48) {
    std::size_t next = pos;
    const char32_t cp = platform::next_code_point(text, next);
    const std::size_t len = next - pos;
    if (platform::is_control_char(cp) || platform::is_unicode_whitespace(cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        ++chars;
        pending_space = false;
        if (chars >= 48) break;
      }
      out.append(text, pos, len);
      ++chars;
    }
    pos += len;
  }
  return out.empty() ? std::string("client") : out;
}

bool pairing_waits_for_owner(const HttpRequest& request) {
  if (request.path != "/pair") return false;
  const std::string* phrase = request.query_value("phrase");
  return (phrase != nullptr && *phrase == "getservercert") || request.query_value("clientchallenge") != nullptr;
}

void abandon_pairing(HostShared& shared, const HttpRequest& request) {
  const std::string* uniqueid = request.query_value("uniqueid");
  if (uniqueid == nullptr) return;
  const PairingOpener caller = opener_of(request);
  std::optional<std::uint64_t> phone_ended;
  {
    auto state = shared.pairing_session.lock();
    if (state.poisoned()) return;
    const std::string* current = state->uniqueid();
    const auto* awaiting = std::get_if<PairingState::AwaitingPin>(&state->value);
    const auto* active = std::get_if<PairingState::Active>(&state->value);
    const PairingOpener* opener = awaiting != nullptr ? &awaiting->opener : active != nullptr ? &active->opener : nullptr;
    if (current != nullptr && *current == *uniqueid && *opener == caller) state->value = PairingState::Empty{};
    if (state->phone && state->phone->session.uniqueid == *uniqueid && state->phone->opener == caller) {
      phone_ended = state->phone->exchange_id;
      state->phone.reset();
    }
  }
  if (phone_ended) end_pending_pairing(shared, *uniqueid, *phone_ended);
}

asio::awaitable<NvReply> handle_pair(std::shared_ptr<HostShared> shared, const HttpRequest& request,
                                     const NvhttpOptions& options) {
  const std::string* uniqueid = request.query_value("uniqueid");
  if (uniqueid == nullptr) co_return refusal(400, "Missing uniqueid");
  if (!is_acceptable_uniqueid(*uniqueid)) co_return refusal(400, "Invalid uniqueid");
  Setup setup;
  setup.uniqueid = *uniqueid;
  setup.from = request.client_ip ? ip_text(*request.client_ip) : std::string();
  setup.device_name = device_name_of(request);
  setup.device_key = device_id_from_query(request.query);
  // The screen size is applied only once the device has paired: unpaired callers cannot grow the
  // virtual display's list.
  const NativeSizeField native_size = parse_native_size(request);
  if (!native_size.readable) co_return refusal(400, "Invalid pairing parameter x-qb-native");
  setup.native_size = native_size.size;

  const std::string* phrase = request.query_value("phrase");
  if (phrase != nullptr && *phrase == "getservercert") {
    co_return co_await get_server_cert(shared, request, std::move(setup), options);
  }
  // Over plain HTTP nothing shows which device asks (a paired one asks with its certificate, and the
  // router answers it), so no uniqueid is paired here.
  if (phrase != nullptr && *phrase == "pairchallenge") co_return element_paired(ok_reply(), false);
  if (request.query_value("clientchallenge") != nullptr) {
    co_return co_await client_challenge(shared, request, *uniqueid, setup.native_size, options);
  }
  co_return phase_request(*shared, request, *uniqueid, setup.native_size);
}

}  // namespace quorblend::host
