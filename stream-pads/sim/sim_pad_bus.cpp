/*
 * Plays the driver's part in memory: handles pass request codes and buffers to one bus, which logs
 * them, checks them and updates its list of pads. A wait for output becomes a waiter record held
 * by both the bus and a SimPending; a send call queues an answer, and answer_locked pairs answers
 * with waits whichever comes first. One mutex guards the bus's state and the waiters' states.
 * Sleepers are split over two condition variables: `answered` wakes pending requests, while
 * `changed`, with the generation count, wakes wait_until.
 */
#include "stream_pads/sim/sim_pad_bus.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/byte_order.hpp"

namespace quorblend::pads::sim {
namespace {

// Gives the error text the BusHandle contract asks for: code 0x2AA004 becomes "0x2AA004: " and the
// message.
std::string fault(std::uint32_t code, const char* message) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%06X", static_cast<unsigned>(code));
  return std::string(head) + ": " + message;
}

class SimPending final : public PendingBusRequest {
 public:
  SimPending(std::shared_ptr<SimPadBus> bus, std::shared_ptr<SimPadBus::Waiter> w)
      : bus_(std::move(bus)), waiter_(std::move(w)) {}
  // Cancelling here takes the waiter off the bus's list, so a dropped request can't use up an
  // answer meant for a later wait.
  ~SimPending() override { cancel(); }

  Wait wait(std::optional<std::chrono::milliseconds> limit) override {
    std::unique_lock lock(bus_->mutex);
    // Tested before sleeping too, so an answer that came before this call is returned at once.
    const auto ended = [&] { return waiter_->state != SimPadBus::Waiter::State::Pending; };
    if (limit) {
      bus_->answered.wait_for(lock, *limit, ended);
    } else {
      bus_->answered.wait(lock, ended);
    }
    switch (waiter_->state) {
      case SimPadBus::Waiter::State::Done:
        // Copied while the lock is held, so buffer() can be read afterwards without it.
        buffer_ = waiter_->buffer;
        return Wait::Done;
      case SimPadBus::Waiter::State::Failed:
        return Wait::Failed;
      default:
        return Wait::Pending;
    }
  }
  std::span<const std::uint8_t> buffer() const override { return buffer_; }
  void cancel() override { bus_->cancel_wait(waiter_); }

 private:
  std::shared_ptr<SimPadBus> bus_;
  std::shared_ptr<SimPadBus::Waiter> waiter_;
  std::vector<std::uint8_t> buffer_;
};

class SimHandle final : public BusHandle {
 public:
  // Each handle counts itself in and out, which is what open_handles reports; the shared pointer
  // keeps the bus alive as long as a handle exists.
  explicit SimHandle(std::shared_ptr<SimPadBus> bus) : bus_(std::move(bus)) { bus_->handle_opened(1); }
  ~SimHandle() override { bus_->handle_opened(-1); }

  std::expected<std::uint32_t, std::string> request(std::uint32_t code, std::span<const std::uint8_t> in) override {
    return bus_->handle_request(code, in);
  }
  std::expected<std::unique_ptr<PendingBusRequest>, std::string> start(std::uint32_t code,
                                                                       std::vector<std::uint8_t> buffer) override {
    auto w = bus_->start_wait(code, std::move(buffer));
    if (!w) return std::unexpected(w.error());
    return std::make_unique<SimPending>(bus_, std::move(*w));
  }
  std::expected<std::unique_ptr<BusHandle>, std::string> duplicate() override {
    if (!bus_->duplicate_allowed()) return std::unexpected(std::string("DuplicateHandle: acceso denegado"));
    return std::make_unique<SimHandle>(bus_);
  }

 private:
  std::shared_ptr<SimPadBus> bus_;
};

}  // namespace

std::expected<std::unique_ptr<BusHandle>, std::string> SimPadBus::open() {
  {
    // The lock must end before the handle is made: SimHandle's constructor calls handle_opened,
    // which takes the same non-recursive mutex.
    std::lock_guard lock(mutex);
    if (!present_) return std::unexpected(std::string("no hay ningún bus de mandos virtuales instalado"));
  }
  // shared_from_this needs a bus already owned by a shared_ptr; on any other it throws.
  return std::make_unique<SimHandle>(shared_from_this());
}

void SimPadBus::set_present(bool present) {
  std::lock_guard lock(mutex);
  // Looked at only by open(): handles already open go on working.
  present_ = present;
}
void SimPadBus::refuse_serials(std::set<std::uint32_t> serials) {
  std::lock_guard lock(mutex);
  // Replaces the earlier set, and affects later plugs only; a pad already plugged keeps its
  // serial.
  refused_ = std::move(serials);
}
void SimPadBus::refuse_all(bool refuse) {
  std::lock_guard lock(mutex);
  refuse_all_ = refuse;
}
void SimPadBus::fail_next_submits(std::uint32_t n) {
  std::lock_guard lock(mutex);
  failing_submits_ = n;
}
void SimPadBus::fail_duplicate(bool fail) {
  std::lock_guard lock(mutex);
  fail_duplicate_ = fail;
}
bool SimPadBus::duplicate_allowed() const {
  std::lock_guard lock(mutex);
  return !fail_duplicate_;
}

std::vector<SimPadBus::Request> SimPadBus::requests() const {
  std::lock_guard lock(mutex);
  return requests_;
}
std::vector<SimPadBus::Pad> SimPadBus::pads() const {
  std::lock_guard lock(mutex);
  return pads_;
}
std::vector<SimPadBus::Pad> SimPadBus::plugged_pads() const {
  std::lock_guard lock(mutex);
  std::vector<Pad> out;
  for (const Pad& p : pads_) {
    if (p.plugged) out.push_back(p);
  }
  return out;
}
std::size_t SimPadBus::open_handles() const {
  std::lock_guard lock(mutex);
  return handles_;
}
std::size_t SimPadBus::pending_waits() const {
  std::lock_guard lock(mutex);
  // Counted by state because ended waits can stay in the list until start_wait prunes them or
  // their holder cancels.
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                [](const auto& w) { return w->state == Waiter::State::Pending; }));
}

void SimPadBus::handle_opened(int delta) {
  std::lock_guard lock(mutex);
  handles_ = static_cast<std::size_t>(static_cast<long>(handles_) + delta);
  ++generation_;
  changed.notify_all();
}

// The caller holds the mutex. The pointer leads into pads_, so a later push_back may invalidate
// it. At most one record matches, since kPlug refuses a serial that is still plugged.
SimPadBus::Pad* SimPadBus::plugged_pad(std::uint32_t serial) {
  for (Pad& p : pads_) {
    if (p.plugged && p.serial == serial) return &p;
  }
  return nullptr;
}

std::expected<std::uint32_t, std::string> SimPadBus::handle_request(std::uint32_t code,
                                                                     std::span<const std::uint8_t> in) {
  std::lock_guard lock(mutex);
  requests_.push_back({code, std::vector<std::uint8_t>(in.begin(), in.end())});
  // Done before the checks so that refused requests wake tests too. The lock is held until return,
  // so whoever wakes sees the finished change.
  ++generation_;
  changed.notify_all();
  // A request opens with its own size and then the serial, 4 bytes each; the length test comes
  // first so that both reads stay inside the buffer.
  if (in.size() < 8 || platform::get_le32(in, 0) != in.size()) return std::unexpected(fault(code, "parámetro incorrecto"));
  const std::uint32_t serial = platform::get_le32(in, 4);
  switch (code) {
    case bus_ioctl::kPlug: {
      if (in.size() != 16) return std::unexpected(fault(code, "parámetro incorrecto"));
      if (serial == 0 || refuse_all_ || refused_.contains(serial) || plugged_pad(serial)) {
        return std::unexpected(fault(code, "el dispositivo ya existe"));
      }
      // A serial plugged again after a withdrawal gets a new record; the old one stays with its
      // reports.
      pads_.push_back(Pad{serial, platform::get_le32(in, 8), platform::get_le16(in, 12), platform::get_le16(in, 14), true, {}});
      return 0;
    }
    case bus_ioctl::kWaitReady:
      return plugged_pad(serial) ? std::expected<std::uint32_t, std::string>(0)
                                 : std::unexpected(fault(code, "no existe el dispositivo"));
    case bus_ioctl::kUnplug: {
      Pad* p = plugged_pad(serial);
      if (!p) return std::unexpected(fault(code, "no existe el dispositivo"));
      p->plugged = false;
      // Fails the pad's pending waits, so a thread blocked without a limit wakes and learns that
      // the pad is gone.
      for (auto& w : waiters_) {
        if (w->serial == serial && w->state == Waiter::State::Pending) w->state = Waiter::State::Failed;
      }
      answered.notify_all();
      return 0;
    }
    case bus_ioctl::kXusbSubmit:
    case bus_ioctl::kDs4Submit: {
      Pad* p = plugged_pad(serial);
      // An 8-byte header plus the report: 8 + 12 = 20 for Xbox 360, 8 + 63 = 71 for DualShock 4.
      const std::size_t want = code == bus_ioctl::kXusbSubmit ? 20 : 8 + kDs4ReportBytes;
      if (!p || in.size() != want) return std::unexpected(fault(code, "no existe el dispositivo"));
      // Reached only by well-formed submits to a plugged pad, so others don't use up the count.
      // After fail_next_submits(2), two such submits fail and the third is recorded.
      if (failing_submits_ > 0) {
        --failing_submits_;
        return std::unexpected(fault(code, "el dispositivo no está listo"));
      }
      p->reports.emplace_back(in.begin() + 8, in.end());
      return static_cast<std::uint32_t>(in.size());
    }
    default:
      return std::unexpected(fault(code, "función incorrecta"));
  }
}

std::expected<std::shared_ptr<SimPadBus::Waiter>, std::string> SimPadBus::start_wait(std::uint32_t code,
                                                                                      std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mutex);
  // Logged as a copy, before the buffer is moved into the waiter.
  requests_.push_back({code, buffer});
  const std::size_t want = code == bus_ioctl::kDs4AwaitOutput ? kDs4OutputWaitBytes : 12;
  if ((code != bus_ioctl::kDs4AwaitOutput && code != bus_ioctl::kXusbNotification) || buffer.size() != want ||
      platform::get_le32(buffer, 0) != want) {
    return std::unexpected(fault(code, "parámetro incorrecto"));
  }
  auto w = std::make_shared<Waiter>();
  w->code = code;
  w->serial = platform::get_le32(buffer, 4);
  w->buffer = std::move(buffer);
  // The start itself still succeeds; the caller hears of the absent pad when wait() returns
  // Failed.
  if (!plugged_pad(w->serial)) w->state = Waiter::State::Failed;
  // Drop the waits that ended and nobody holds any more.
  std::erase_if(waiters_, [](const auto& old) { return old.use_count() == 1 && old->state != Waiter::State::Pending; });
  waiters_.push_back(w);
  // Takes an answer queued before this wait began; it must follow the push_back, as only listed
  // waiters are served.
  answer_locked(w->serial, code);
  ++generation_;
  changed.notify_all();
  answered.notify_all();
  return w;
}

void SimPadBus::cancel_wait(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mutex);
  // A wait that is already Done stays Done, so cancelling twice or after the end does no harm.
  if (w->state == Waiter::State::Pending) w->state = Waiter::State::Failed;
  std::erase(waiters_, w);
  ++generation_;
  changed.notify_all();
  answered.notify_all();
}

// Hands queued answers, oldest first, to pending waits in the order they started, one answer each;
// the caller holds the mutex. With answers A and B and one wait, that wait gets A and B stays for
// the next.
void SimPadBus::answer_locked(std::uint32_t serial, std::uint32_t code) {
  auto q = queued_.find({serial, code});
  if (q == queued_.end() || q->second.empty()) return;
  for (auto& w : waiters_) {
    if (w->serial != serial || w->code != code || w->state != Waiter::State::Pending) continue;
    const std::vector<std::uint8_t>& answer = q->second.front();
    // Written after the 8-byte header, which keeps the size and serial the request came with.
    std::copy(answer.begin(), answer.end(), w->buffer.begin() + 8);
    w->state = Waiter::State::Done;
    q->second.pop_front();
    if (q->second.empty()) return;
  }
}

bool SimPadBus::send_ds4_output(std::uint32_t serial, std::array<std::uint8_t, 64> output) {
  std::lock_guard lock(mutex);
  Pad* p = plugged_pad(serial);
  if (!p || p->type != kTargetDualShock4) return false;
  queued_[{serial, bus_ioctl::kDs4AwaitOutput}].emplace_back(output.begin(), output.end());
  answer_locked(serial, bus_ioctl::kDs4AwaitOutput);
  ++generation_;
  changed.notify_all();
  answered.notify_all();
  return true;
}

bool SimPadBus::send_ds4_rumble(std::uint32_t serial, std::uint8_t large, std::uint8_t small) {
  std::array<std::uint8_t, 64> out{};
  out[0] = 5;
  // Byte 1 flags what the report carries: 0x01 for the motors here, 0x02 for the colour in
  // send_ds4_light, so neither call presents its zeroed other fields as a value.
  out[1] = 0x01;
  out[4] = small;
  out[5] = large;
  return send_ds4_output(serial, out);
}

bool SimPadBus::send_ds4_light(std::uint32_t serial, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::array<std::uint8_t, 64> out{};
  out[0] = 5;
  out[1] = 0x02;
  out[6] = red;
  out[7] = green;
  out[8] = blue;
  return send_ds4_output(serial, out);
}

bool SimPadBus::send_x360_rumble(std::uint32_t serial, std::uint8_t large, std::uint8_t small) {
  std::lock_guard lock(mutex);
  Pad* p = plugged_pad(serial);
  if (!p || p->type != kTargetXbox360) return false;
  // Four bytes, filling offsets 8 to 11 of the 12-byte notification buffer.
  queued_[{serial, bus_ioctl::kXusbNotification}].push_back({large, small, 0, 0});
  answer_locked(serial, bus_ioctl::kXusbNotification);
  ++generation_;
  changed.notify_all();
  answered.notify_all();
  return true;
}

bool SimPadBus::wait_until(const std::function<bool(const SimPadBus&)>& done, std::chrono::milliseconds limit) const {
  // Fixed once, so the limit covers all the rounds together, however many changes wake the loop.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex);
      seen = generation_;
    }
    // Checked without the lock (it reads through the public calls); a change after the check moves
    // the generation, so the wait below never sleeps through it.
    if (done(*this)) return true;
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      // `done` reads through public calls that lock the mutex, so it must be released first. This
      // last check decides the result once time is up.
      lock.unlock();
      return done(*this);
    }
  }
}

std::size_t SimPadBus::submitted_reports() const {
  std::lock_guard lock(mutex);
  std::size_t n = 0;
  for (const Pad& p : pads_) n += p.reports.size();
  return n;
}

std::shared_ptr<SimPadBus> simulated_pad_bus() {
  // Built on first use and shared by every caller, so pads and recorded requests persist from one
  // call to the next.
  static const std::shared_ptr<SimPadBus> bus = std::make_shared<SimPadBus>();
  return bus;
}

}  // namespace quorblend::pads::sim
