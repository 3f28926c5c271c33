#pragma once
// The session's input service over an injector: this PC's (Windows in the Windows build) unless a test
// hands in its own.

#include "stream_host/session/session_services.hpp"
#include "stream_input/injector.hpp"

namespace quorblend::host {

class InjectorInputService final : public InputService {
 public:
  explicit InjectorInputService(input::Injector& injector = input::system_injector()) : injector_(injector) {}
  void inject_input(const InputEvent& event) override { injector_.inject_input(event); }
  KeyRepeatTiming read_key_repeat_timing() override { return input::read_key_repeat_timing(injector_.system()); }
  std::size_t release_touch() override { return injector_.release_touch(); }
  bool release_pen() override { return injector_.release_pen(); }
  std::uint32_t pen_touch_capability() override { return injector_.pen_touch_capability(); }

 private:
  input::Injector& injector_;
};

}  // namespace quorblend::host
