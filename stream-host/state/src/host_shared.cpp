/*
 * Builds the state shared across the host and offers the small operations on it. Each mutable slot
 * has its own lock, and a poisoned lock makes an operation do nothing or return an empty, false or
 * default result. No function here holds two of these slot locks at once: a value is copied or
 * moved out, the lock is released, and then the next slot is touched. A pairing request that needs
 * the owner enters through begin_pending_pairing and leaves through answer_pending_pairing or
 * end_pending_pairing.
 */
#include "stream_host/state/host_shared.hpp"

#include <openssl/evp.h>

#include "debug_text.hpp"
#include "core/host_log.hpp"

namespace quorblend::host {


// The parameters end in _in so that config in the initialisers means the member and not the
// moved-from argument. parental reads config.paired_path, so config must be declared before
// parental in the class, as members are initialised in declaration order.
HostShared::HostShared(HostIdentity identity_in, HostConfig config_in, Sender<PinRequest> pin_requests_in,
                       Sender<HostCommand> host_commands_in, PairedClients paired, AppCatalog catalog,
                       Store parental_store, PcCommandStore commands)
    : identity(std::move(identity_in)),
      config(std::move(config_in)),
      paired_clients(std::move(paired)),
      pin_requests(std::move(pin_requests_in)),
      app_catalog(std::move(catalog)),
      host_commands(std::move(host_commands_in)),
      parental(parental_path_beside(config.paired_path), std::move(parental_store)),
      pc_commands(std::move(commands)),
      launch_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::shared_ptr<HostShared> host_shared_new(HostIdentity identity, HostConfig config, Sender<PinRequest> pin_requests,
                                            Sender<HostCommand> host_commands) {
  // Each load reports into its own record, and these are logged once the shared state exists.
  StoreLoad paired_load, apps_load, parental_load, commands_load;
  PairedClients paired = load_paired_clients(config.paired_path, paired_load);
  AppCatalog catalog = load_apps_store(config, apps_load);
  Store parental = load_parental_store(parental_path_beside(config.paired_path), parental_load);
  PcCommandStore commands = load_pc_commands(commands_path_beside(config.paired_path), commands_load);
  // config is moved here, so the loads that read its paths must stay above this call.
  auto shared = std::make_shared<HostShared>(std::move(identity), std::move(config), std::move(pin_requests),
                                             std::move(host_commands), std::move(paired), std::move(catalog),
                                             std::move(parental), std::move(commands));
  for (const StoreLoad* load : {&paired_load, &apps_load, &parental_load, &commands_load}) {
    if (const auto line = load->log_line()) detail::host_log(*line);
  }
  return shared;
}

// Shows the configuration alone and marks the record as incomplete, which keeps the identity and
// its private key out of debug text.
std::string debug_text(const HostShared& shared, bool pretty) {
  return debug::Record("HostShared", pretty).field("config", debug_text(shared.config, pretty)).finish_non_exhaustive();
}

// Best effort: the event is dropped when no sender is set, and a failed send is ignored, so
// callers cannot rely on delivery.
void post_host_event(HostShared& shared, HostEvent event) {
  auto sender = shared.host_events.lock();
  if (sender.poisoned() || !sender->has_value()) return;
  (void)(*sender)->send(std::move(event));
}

// Puts a request in the single waiting slot and returns the receiver on which its answer will
// arrive. While one request waits, a second gets nullopt and the first stays untouched.
std::optional<OneShotReceiver<std::uint8_t>> begin_pending_pairing(HostShared& shared, std::string id,
                                                                   std::string name, std::string code,
                                                                   std::string from, std::uint64_t since,
                                                                   std::string replaces, std::uint64_t exchange,
                                                                   bool relayed) {
  auto slot = shared.pending_pairing_slot.lock();
  if (slot.poisoned() || slot->has_value()) return std::nullopt;
  auto [answer, receiver] = make_one_shot<std::uint8_t>();
  slot->emplace(PendingPairing{std::move(id), std::move(name), std::move(code), std::move(from), since,
                               std::move(answer), std::move(replaces), exchange, relayed});
  // The explicit move is needed because a name from a structured binding is not moved implicitly
  // on return.
  return std::move(receiver);
}

// Answers the waiting request if its id matches. Returns false when there is nothing to answer,
// otherwise whether the send succeeded. A refusal also ends the phone exchange behind the request.
bool answer_pending_pairing(HostShared& shared, std::string_view id, std::uint8_t answer) {
  std::optional<PendingPairing> waiting;
  {
    auto slot = shared.pending_pairing_slot.lock();
    if (slot.poisoned() || !slot->has_value() || (*slot)->id != id) return false;
    // Taking the request out under the lock means it can be answered once; a second call finds the
    // slot empty and returns false.
    waiting = std::move(**slot);
    slot->reset();
  }
  const bool delivered = std::move(waiting->answer).send(answer);
  if (answer == kPairingRefuse) {
    // The answer cell may sit in the exchange unread (the device never asked for it): the exchange
    // goes now, not when it has aged.
    auto state = shared.pairing_session.lock();
    // The exchange may have moved on since the slot was filled, so it is dropped only if it has
    // the same id and is still waiting for approval.
    if (!state.poisoned() && state->phone && state->phone->exchange_id == waiting->exchange &&
        state->phone->approval == PairingApproval::Waiting) {
      // Keyed by who opened the exchange; a repeated refusal overwrites the earlier start time.
      // This and the record below read from phone, so both must come before the reset.
      state->refused_callers.insert_or_assign(refusal_key(state->phone->opener), state->phone->started);
      // Its clientchallenge may be on its way: it is still told no.
      if (state->phone->answer) {
        state->refused_phone = PairingState::Refused{state->phone->session.uniqueid, state->phone->opener,
                                                     state->phone->started};
      }
      state->phone.reset();
    }
  }
  return delivered;
}

// Returns a copy for display, without the answer sender, since the reference is valid only while
// the lock is held.
std::optional<PendingPairingInfo> pending_pairing(HostShared& shared) {
  auto slot = shared.pending_pairing_slot.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  const PendingPairing& p = **slot;
  return PendingPairingInfo{p.id, p.name, p.code, p.from, p.since, p.replaces, p.relayed};
}

// Both id and exchange must match. If exchange 1 ends late, after exchange 2 has filled the slot
// under the same id, the newer request stays.
void end_pending_pairing(HostShared& shared, std::string_view id, std::uint64_t exchange) {
  auto slot = shared.pending_pairing_slot.lock();
  if (slot.poisoned() || !slot->has_value() || (*slot)->id != id || (*slot)->exchange != exchange) return;
  slot->reset();
}

// Drops the active PIN exchange and returns false if there is none.
bool cancel_pin_exchange(HostShared& shared) {
  std::string name;
  {
    auto state = shared.pairing_session.lock();
    if (state.poisoned()) return false;
    const auto* active = std::get_if<PairingState::Active>(&state->value);
    if (active == nullptr) return false;
    // Copied before the next line, because active points into the value that is about to be
    // replaced.
    name = active->session.device_name;
    state->value = PairingState::Empty{};
  }
  post_host_event(shared, host_event::Note{"emparejamiento: el dueño canceló el emparejamiento de «" + name + "»"});
  return true;
}

// Request and state change under one lock, so a reader cannot see the new request with the old
// state. Whatever was there before is replaced.
void set_running_app(HostShared& shared, LaunchRequest request) {
  auto app = shared.running_app.lock();
  if (app.poisoned()) return;
  app->request = std::move(request);
  app->state = RunningAppState::Running;
}

// Moves Running to Closing and leaves the request in place; in any other state it does nothing, so
// repeated calls are harmless.
void advance_running_app_state(HostShared& shared) {
  auto app = shared.running_app.lock();
  if (app.poisoned() || app->state != RunningAppState::Running) return;
  app->state = RunningAppState::Closing;
}

void clear_running_app(HostShared& shared) {
  auto app = shared.running_app.lock();
  if (app.poisoned()) return;
  app->request.reset();
  app->state = RunningAppState::Empty;
}

// Returns a copy, so the caller can read it without holding the lock.
StreamStatus current_stream_snapshot(HostShared& shared) {
  auto status = shared.stream_snapshot.lock();
  if (status.poisoned()) return StreamStatus{};
  return *status;
}

// Installs the session's audio handle, or clears it when given null, and records the channel
// count.
void set_session_audio(HostShared& shared, std::shared_ptr<SessionAudio> audio, std::uint32_t channel_count) {
  {
    auto slot = shared.session_audio.lock();
    // With a poisoned slot the given handle is released here, at the end of this function.
    if (!slot.poisoned()) std::swap(*slot, audio);
  }
  // After the swap this holds the previous handle. Letting go of it outside the lock means that,
  // if this was the last owner, its destructor does not run while others wait for the slot.
  audio.reset();
  auto status = shared.stream_snapshot.lock();
  if (!status.poisoned()) status->audio_channels = channel_count;
}

}  // namespace quorblend::host
