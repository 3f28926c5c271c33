// The simulated PC's DNS-SD service: an in-memory registrar that answers on threads of its own.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../dnssd_api.hpp"
#include "stream_host/signalling/sim/mdns_registrar.hpp"

namespace quorblend::host {

namespace dnssd {
// An absent name stands for an instance that reports none, which a scripted answer can ask for.
struct Instance {
  ConstructArgs args;
  std::optional<std::string> name;
};
}  // namespace dnssd

namespace {

// Holds copies of all that the answer needs, so the answering thread does not depend on the
// caller's Instance.
struct PendingCall {
  bool register_service = true;
  dnssd::ConstructArgs args;
  std::optional<std::string> name;
  dnssd::Completion completion = nullptr;
  void* context = nullptr;
  sim::MdnsAnswer answer;
};

// Everything here is guarded by the mutex. The live count follows instances created and freed;
// in_flight counts answers whose thread has not finished, and calls parked in pending are not part
// of it.
struct Registrar {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<sim::MdnsAnswer> register_script;
  std::deque<sim::MdnsAnswer> deregister_script;
  bool fail_construct = false;
  std::vector<sim::AnnouncedService> announced;
  std::vector<std::string> withdrawn;
  std::vector<PendingCall> pending;
  std::size_t live = 0;
  std::size_t calls = 0;
  std::size_t in_flight = 0;
};

Registrar& registrar() {
  static Registrar r;
  return r;
}

// The caller must hold the mutex. Every instance is made here, so the live count matches what
// free_instance later takes off.
dnssd::Instance* new_instance(Registrar& r, dnssd::ConstructArgs args, std::optional<std::string> name) {
  ++r.live;
  return new dnssd::Instance{std::move(args), std::move(name)};
}

// The name the registrar gives a new service: the requested one, or "Name (2)" and so on when another
// service already holds it, as the system's responder renames on a conflict.
std::string unique_name(const Registrar& r, const std::string& full) {
  // Compares full names, and reads the announced list, so the mutex must be held.
  const auto taken = [&](const std::string& n) {
    return std::any_of(r.announced.begin(), r.announced.end(), [&](const auto& s) { return s.instance_name == n; });
  };
  if (!taken(full)) return full;
  // The number goes into the first label, before the first dot: with "Desk._x._tcp.local" taken,
  // the next try is "Desk (2)._x._tcp.local". A name without a dot is all label.
  const std::size_t dot = full.find('.');
  const std::string label = full.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : full.substr(dot);
  for (int i = 2;; ++i) {
    std::string candidate = label + " (" + std::to_string(i) + ")" + rest;
    if (!taken(candidate)) return candidate;
  }
}

// Applies the outcome to the shared lists and then reports it. A status other than 0 changes no
// list and passes a null instance; on success the callback receives a new instance, which counts
// as live until it is freed.
void answer(PendingCall call, std::uint32_t status) {
  auto& r = registrar();
  dnssd::Instance* completed = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (status == 0) {
      if (call.register_service) {
        const std::string given =
            call.answer.completed_name ? *call.answer.completed_name : unique_name(r, call.args.instance_name);
        sim::AnnouncedService service{given,          call.args.instance_name, call.args.host_name, call.args.ipv4,
                                      call.args.ipv6, call.args.port,          call.args.txt};
        r.announced.push_back(service);
        std::optional<std::string> name;
        if (!call.answer.completed_without_name) name = given;
        completed = new_instance(r, call.args, std::move(name));
      } else {
        // Withdraws under the name the instance carries, which may be a renamed one, and falls
        // back to the requested name if it carries none.
        const std::string name = call.name.value_or(call.args.instance_name);
        auto it = std::find_if(r.announced.begin(), r.announced.end(),
                               [&](const auto& s) { return s.instance_name == name; });
        if (it != r.announced.end()) r.announced.erase(it);
        // Recorded even when no announced service had that name.
        r.withdrawn.push_back(name);
        completed = new_instance(r, call.args, call.name);
      }
    }
  }
  // Called with the mutex released, because a callback that frees an instance or starts another
  // call locks the same mutex.
  call.completion(status, call.context, completed);
}

void answer_later(PendingCall call, std::chrono::milliseconds delay, std::uint32_t status) {
  auto& r = registrar();
  {
    std::lock_guard lock(r.mutex);
    // Counted before the thread exists, so a wait begun right after the call cannot find zero too
    // early.
    ++r.in_flight;
  }
  std::thread([call = std::move(call), delay, status]() mutable {
    std::this_thread::sleep_for(delay);
    answer(std::move(call), status);
    auto& reg = registrar();
    {
      std::lock_guard lock(reg.mutex);
      // Lowered only after the callback has returned. A call the callback starts is counted before
      // this one is taken off, so a chain of calls does not look idle halfway.
      --reg.in_flight;
    }
    reg.idle.notify_all();
  }).detach();
}

}  // namespace

namespace dnssd {

Instance* construct_instance(const ConstructArgs& args) {
  auto& r = registrar();
  std::lock_guard lock(r.mutex);
  // The exchange clears the flag as it reads it, so one request fails one construction.
  if (std::exchange(r.fail_construct, false)) return nullptr;
  return new_instance(r, args, args.instance_name);
}

void free_instance(Instance* instance) {
  auto& r = registrar();
  {
    std::lock_guard lock(r.mutex);
    --r.live;
  }
  delete instance;
}

std::optional<std::string> instance_name(const Instance* instance) { return instance->name; }

// Takes the next scripted answer for this kind of call, or a default one if the script is empty. A
// refusal returns its code and the callback never runs; otherwise the result is pending and the
// callback comes from another thread.
std::uint32_t start_registration(bool register_service, Instance* instance, Completion completion, void* context) {
  auto& r = registrar();
  PendingCall call{register_service, instance->args, instance->name, completion, context, {}};
  {
    std::lock_guard lock(r.mutex);
    ++r.calls;
    auto& script = register_service ? r.register_script : r.deregister_script;
    if (!script.empty()) {
      call.answer = script.front();
      script.pop_front();
    }
    if (call.answer.kind == sim::MdnsAnswer::Kind::RefuseAtOnce) return call.answer.code;
    // Parked without a thread until complete_pending_mdns picks it up.
    if (call.answer.kind == sim::MdnsAnswer::Kind::Never) {
      r.pending.push_back(std::move(call));
      return kDnsRequestPending;
    }
  }
  // Both are copied out first, since reading them in the same argument list that moves call could
  // come after the move.
  const auto delay = call.answer.delay;
  const auto status = call.answer.status;
  answer_later(std::move(call), delay, status);
  return kDnsRequestPending;
}

}  // namespace dnssd

namespace sim {

void script_mdns_register(MdnsAnswer a) {
  std::lock_guard lock(registrar().mutex);
  registrar().register_script.push_back(std::move(a));
}

void script_mdns_deregister(MdnsAnswer a) {
  std::lock_guard lock(registrar().mutex);
  registrar().deregister_script.push_back(std::move(a));
}

void fail_next_mdns_construct() {
  std::lock_guard lock(registrar().mutex);
  registrar().fail_construct = true;
}

std::vector<AnnouncedService> mdns_announced() {
  std::lock_guard lock(registrar().mutex);
  return registrar().announced;
}

std::vector<std::string> mdns_withdrawn() {
  std::lock_guard lock(registrar().mutex);
  return registrar().withdrawn;
}

std::size_t mdns_live_instances() {
  std::lock_guard lock(registrar().mutex);
  return registrar().live;
}

std::size_t mdns_calls_started() {
  std::lock_guard lock(registrar().mutex);
  return registrar().calls;
}

// Answers all parked calls with the given status in place of their scripted one. They are swapped
// out under the lock and started outside it, because answer_later takes the mutex itself.
void complete_pending_mdns(std::uint32_t status) {
  std::vector<PendingCall> calls;
  {
    std::lock_guard lock(registrar().mutex);
    calls.swap(registrar().pending);
  }
  for (auto& call : calls) answer_later(std::move(call), std::chrono::milliseconds(0), status);
}

// Returns false if answers are still under way when the limit runs out.
bool wait_mdns_idle(std::chrono::milliseconds limit) {
  auto& r = registrar();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&] { return r.in_flight == 0; });
}

void reset_mdns_registrar() {
  // Gives running answers time to finish, so they do not add to the lists after these are cleared.
  // It must come before the lock below, as it locks the same mutex.
  wait_mdns_idle();
  auto& r = registrar();
  std::lock_guard lock(r.mutex);
  r.register_script.clear();
  r.deregister_script.clear();
  r.fail_construct = false;
  r.announced.clear();
  r.withdrawn.clear();
  r.calls = 0;
}

}  // namespace sim
}  // namespace quorblend::host
