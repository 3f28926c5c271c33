/*
 * Plugs virtual DualShock 4 and Xbox 360 pads into a bus driver, sends them reports and brings
 * rumble and light back. plug_pad_target opens the bus and searches for a free serial; the
 * resulting PadTarget owns the bus handle, and losing it by destruction or assignment unplugs the
 * pad. Requests open with their size and serial in 8 bytes, with the payload after them. Rumble is
 * read on a detached thread with its own duplicated handle, which ends when the pad is withdrawn
 * or its request fails.
 */
#include "stream_pads/pad_bus.hpp"

#include <mutex>
#include <thread>

#include "platform/byte_order.hpp"
#include "platform/threads.hpp"

namespace quorblend::pads {

// The platform's driver (win32/ or sim/).
PadBusDriver& platform_pad_bus_driver();

namespace {

// Guards g_driver only. Callers get a copy of the pointer, so the lock is not held while the
// driver works.
std::mutex g_driver_mutex;
std::shared_ptr<PadBusDriver> g_driver;
// Not owned: the clock must outlive its use here. Null selects the system clock.
std::atomic<const platform::SteadyClock*> g_clock{nullptr};

std::shared_ptr<PadBusDriver> installed_driver() {
  std::lock_guard lock(g_driver_mutex);
  return g_driver;
}

std::chrono::nanoseconds bus_now() {
  const platform::SteadyClock* clock = g_clock.load();
  return clock ? clock->now() : platform::system_steady_clock().now();
}

// The first 8 bytes are written unconditionally, so size must be at least 8; the rest stays zero
// for the caller to fill.
std::vector<std::uint8_t> serial_request(std::uint32_t size, std::uint32_t serial) {
  std::vector<std::uint8_t> b(size, 0);
  platform::put_le32(b, 0, size);
  platform::put_le32(b, 4, serial);
  return b;
}

std::vector<std::uint8_t> plug_request(std::uint32_t serial, std::uint32_t type, std::uint16_t vid,
                                       std::uint16_t pid) {
  std::vector<std::uint8_t> b = serial_request(16, serial);
  platform::put_le32(b, 8, type);
  platform::put_le16(b, 12, vid);
  platform::put_le16(b, 14, pid);
  return b;
}

void unplug(BusHandle& bus, std::uint32_t serial) { (void)bus.request(bus_ioctl::kUnplug, serial_request(8, serial)); }

// The serial search of a DualShock 4: 1 to 64 only, each its own request.
std::expected<PadTarget, PadBusError> plug_ds4(std::unique_ptr<BusHandle> bus) {
  Ds4Target t;
  // Timestamps in the reports count from this moment, so it is set before the first submit.
  t.plugged_at = bus_now();
  t.bus = std::move(bus);
  std::string last;
  for (std::uint32_t serial = 1; serial <= kDs4SerialLimit; ++serial) {
    auto done = t.bus->request(bus_ioctl::kPlug, plug_request(serial, kTargetDualShock4, kDs4VendorId, kDs4ProductId));
    if (done) {
      t.serial = serial;
      break;
    }
    last = done.error();
  }
  // Serials start at 1, so 0 means that no request was accepted; last then holds the reason for
  // the final refusal.
  if (t.serial == 0) {
    t.stop->store(true);
    return std::unexpected(PadBusError{PadBusError::Kind::Refused, "el bus no aceptó el DS4 (" + last + ")"});
  }
  (void)t.bus->request(bus_ioctl::kWaitReady, serial_request(8, t.serial));
  // The bus may take a moment before it accepts the first report; the pad is handed out regardless.
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Up to 40 tries 50 ms apart, so plugging can block for about 2 s if the bus keeps refusing.
    if (submit_ds4_report(t)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return PadTarget(std::move(t));
}

std::expected<PadTarget, PadBusError> plug_x360(std::unique_ptr<BusHandle> bus) {
  X360Target t;
  t.bus = std::move(bus);
  std::string last = "sin respuesta";
  for (std::uint32_t serial = 1; serial <= kX360SerialLimit; ++serial) {
    auto done = t.bus->request(bus_ioctl::kPlug, plug_request(serial, kTargetXbox360, kX360VendorId, kX360ProductId));
    if (done) {
      t.serial = serial;
      break;
    }
    last = done.error();
  }
  if (t.serial == 0) {
    return std::unexpected(PadBusError{PadBusError::Kind::Refused, "el bus no aceptó el Xbox 360 en " +
                                                                       std::to_string(kX360SerialLimit) +
                                                                       " números de serie (" + last + ")"});
  }
  (void)t.bus->request(bus_ioctl::kWaitReady, serial_request(8, t.serial));
  return PadTarget(std::move(t));
}

// The DualShock 4 output wait: 200 ms slices so that a withdrawal is seen within one.
void wait_ds4_output(std::shared_ptr<std::atomic<bool>> stop, std::unique_ptr<BusHandle> bus, std::uint32_t serial,
                     RumbleSink sink) {
  platform::set_current_thread_name("ds4-salida");
  // Empty at first, so the first values get through whatever they are; after that only changes
  // reach the sink.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> last_rumble;
  std::optional<std::array<std::uint8_t, 3>> last_light;
  while (!stop->load()) {
    auto pending = bus->start(bus_ioctl::kDs4AwaitOutput, serial_request(kDs4OutputWaitBytes, serial));
    if (!pending) return;
    PendingBusRequest::Wait w;
    while ((w = (*pending)->wait(std::chrono::milliseconds(200))) == PendingBusRequest::Wait::Pending) {
      // The request is still pending here, so it is cancelled before its buffer goes away with
      // this thread.
      if (stop->load()) {
        (*pending)->cancel();
        return;
      }
    }
    if (w == PendingBusRequest::Wait::Failed) return;
    const auto out = parse_ds4_output((*pending)->buffer());
    // Output that does not parse is skipped and a new request is started.
    if (!out) continue;
    if (out->rumble && out->rumble != last_rumble) {
      last_rumble = out->rumble;
      if (sink.rumble) sink.rumble(out->rumble->first, out->rumble->second);
    }
    if (sink.light && out->light && out->light != last_light) {
      last_light = out->light;
      sink.light((*out->light)[0], (*out->light)[1], (*out->light)[2]);
    }
  }
}

// The Xbox 360 notification: waited without a limit; the driver ends it when the pad is unplugged.
void wait_x360_rumble(std::unique_ptr<BusHandle> bus, std::uint32_t serial, RumbleSink sink) {
  std::optional<std::pair<std::uint8_t, std::uint8_t>> last;
  for (;;) {
    auto pending = bus->start(bus_ioctl::kXusbNotification, serial_request(12, serial));
    if (!pending) return;
    if ((*pending)->wait(std::nullopt) != PendingBusRequest::Wait::Done) {
      (*pending)->cancel();
      return;
    }
    const auto b = (*pending)->buffer();
    // The two motor bytes sit at 8 and 9, right after the header.
    if (b.size() < 10) continue;
    const std::pair<std::uint8_t, std::uint8_t> pair{b[8], b[9]};
    // An empty optional differs from every pair, so even a first 0, 0 is delivered.
    if (pair != last) {
      last = pair;
      if (sink.rumble) sink.rumble(pair.first, pair.second);
    }
  }
}

}  // namespace

PadBusDriver& pad_bus_driver() {
  // The installed driver is kept alive by the global for as long as it is installed.
  if (auto d = installed_driver()) return *d;
  return platform_pad_bus_driver();
}

// Null goes back to the platform's driver. The previous one may be destroyed while the mutex is
// held, so its destructor must not call back into the functions that take it.
void set_pad_bus_driver(std::shared_ptr<PadBusDriver> driver) {
  std::lock_guard lock(g_driver_mutex);
  g_driver = std::move(driver);
}

void set_pad_bus_clock(const platform::SteadyClock* clock) { g_clock.store(clock); }

bool pad_bus_available() {
  // The copy is declared before the opened handle and so outlives it, even if another driver is
  // installed meanwhile. The handle itself is closed on return.
  auto driver = installed_driver();
  auto opened = driver ? driver->open() : platform_pad_bus_driver().open();
  return opened.has_value();
}

std::string PadBusError::text() const {
  if (kind == Kind::Missing) return "falta el controlador de mandos virtuales en este PC (" + detail + ")";
  return "el controlador de mandos virtuales no aceptó el mando (" + detail + ")";
}

// The constructors fill exactly one of the two optionals, and serial() and bus() rely on it:
// without a ds4 they dereference x360 unchecked.
struct PadTarget::Impl {
  PadKind kind = PadKind::None;
  std::optional<Ds4Target> ds4;
  std::optional<X360Target> x360;
};

PadTarget::PadTarget(Ds4Target ds4) : impl_(std::make_unique<Impl>()) {
  impl_->kind = PadKind::DualShock4;
  impl_->ds4 = std::move(ds4);
}
PadTarget::PadTarget(X360Target x360) : impl_(std::make_unique<Impl>()) {
  impl_->kind = PadKind::Xbox360;
  impl_->x360 = std::move(x360);
}
PadTarget::PadTarget(PadTarget&&) noexcept = default;
PadTarget& PadTarget::operator=(PadTarget&& other) noexcept {
  if (this != &other) {
    // The pad held so far is unplugged before the new one is taken. Dropping moves impl_ out, so
    // nothing is left here to drop twice.
    if (impl_) drop_pad_target(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}
PadTarget::~PadTarget() {
  // A moved-from target has a null impl_ and does nothing.
  if (impl_) drop_pad_target(std::move(*this));
}

PadKind PadTarget::kind() const { return impl_ ? impl_->kind : PadKind::None; }
std::uint32_t PadTarget::serial() const {
  if (!impl_) return 0;
  return impl_->ds4 ? impl_->ds4->serial : impl_->x360->serial;
}
Ds4Target* PadTarget::ds4() { return impl_ && impl_->ds4 ? &*impl_->ds4 : nullptr; }
X360Target* PadTarget::x360() { return impl_ && impl_->x360 ? &*impl_->x360 : nullptr; }
BusHandle* PadTarget::bus() {
  if (!impl_) return nullptr;
  return impl_->ds4 ? impl_->ds4->bus.get() : impl_->x360->bus.get();
}

std::expected<PadTarget, PadBusError> plug_pad_target(bool is_ds4) {
  auto bus = pad_bus_driver().open();
  // Missing means that the bus could not be opened; Refused, from the plug functions, means that
  // it opened but took no serial.
  if (!bus) return std::unexpected(PadBusError{PadBusError::Kind::Missing, bus.error()});
  return is_ds4 ? plug_ds4(std::move(*bus)) : plug_x360(std::move(*bus));
}

std::expected<std::uint32_t, std::string> submit_ds4_report(Ds4Target& t) {
  // The stamp is refreshed on each submit, so resending an unchanged report still carries the
  // current time.
  const std::uint16_t stamp = ds4_timestamp(bus_now() - t.plugged_at);
  platform::put_le16(t.report, ds4_offset::kTimestamp, stamp);
  std::vector<std::uint8_t> b = serial_request(8 + kDs4ReportBytes, t.serial);
  std::copy(t.report.begin(), t.report.end(), b.begin() + 8);
  return t.bus->request(bus_ioctl::kDs4Submit, b);
}

void submit_pad_state(PadTarget& target, const PadState& state) {
  if (Ds4Target* d = target.ds4()) {
    // Only the state fields change in the stored report, so touch, motion and battery go out again
    // as last written. The Xbox 360 report is built afresh each time.
    write_ds4_state(d->report, state);
    (void)submit_ds4_report(*d);
  } else if (X360Target* x = target.x360()) {
    std::vector<std::uint8_t> b = serial_request(20, x->serial);
    const auto report = xusb_report(state);
    std::copy(report.begin(), report.end(), b.begin() + 8);
    (void)x->bus->request(bus_ioctl::kXusbSubmit, b);
  }
}

void drop_pad_target(PadTarget target) {
  // Taking impl out first is what ends the recursion: the destructor of target calls this function
  // again unless its impl_ is null.
  auto impl = std::move(target.impl_);
  if (!impl) return;
  if (impl->ds4) {
    Ds4Target& d = *impl->ds4;
    // The output thread is told to stop first and sees it within 200 ms. The neutral report must
    // precede the unplug, because afterwards the serial no longer names a pad.
    d.stop->store(true);
    if (d.serial != 0 && d.bus) {
      d.report = neutral_ds4_report();
      (void)submit_ds4_report(d);
      unplug(*d.bus, d.serial);
    }
  } else if (impl->x360 && impl->x360->bus && impl->x360->serial != 0) {
    unplug(*impl->x360->bus, impl->x360->serial);
  }
}

void release_pad_target(PadTarget target) {
  // drop_pad_target sends a last neutral report only for the DualShock 4, so this is what lets go
  // of the controls on an Xbox 360 pad.
  submit_pad_state(target, PadState{});
  drop_pad_target(std::move(target));
}

void release_pad_target_if_any(std::optional<PadTarget> target) {
  if (target) release_pad_target(std::move(*target));
}

SharedPadCell::~SharedPadCell() {
  auto slot = target.lock();
  if (*slot) {
    // Moving from an optional leaves it engaged with an empty target inside, which is why the slot
    // is then cleared by hand.
    std::optional<PadTarget> t = std::move(*slot);
    *slot = std::nullopt;
    release_pad_target_if_any(std::move(t));
  }
}

SharedPadTarget make_shared_pad_target() { return std::make_shared<SharedPadCell>(); }

bool start_rumble_back(PadTarget& target, RumbleSink sink) {
  BusHandle* bus = target.bus();
  if (!bus || target.serial() == 0) return false;
  // The detached thread can outlive the target, so it gets a handle of its own, and for the
  // DualShock 4 a share of the stop flag as well.
  auto dup = bus->duplicate();
  if (!dup) return false;
  try {
    if (Ds4Target* d = target.ds4()) {
      std::thread(wait_ds4_output, d->stop, std::move(*dup), d->serial, std::move(sink)).detach();
    } else {
      std::thread(wait_x360_rumble, std::move(*dup), target.serial(), std::move(sink)).detach();
    }
  } catch (const std::system_error&) {
    // Without a thread the pad stays plugged and usable; only the feedback is lost.
    return false;
  }
  return true;
}

}  // namespace quorblend::pads
