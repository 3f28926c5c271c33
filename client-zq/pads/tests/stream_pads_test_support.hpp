#pragma once
// What the streaming pads tests start from: the test's simulated bus as the process's pad bus, and the
// pad kind chosen from what each client pad says it is (host_pad_kind 0).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/core/config.hpp"
#include "zq/bus/phone_outbox.hpp"

namespace quorblend::zq::padtest {

inline void use_bus_and_pads_own_kind(const std::shared_ptr<pads::sim::SimPadBus>& bus) {
  pads::set_pad_bus_driver(bus);
  UserConfig user;
  user.host_pad_kind = 0;
  ASSERT_TRUE(write_user_config(user));
}

// The texts of the status lines queued for the phone so far, taken out of the queue.
inline std::vector<std::string> take_phone_outbox_texts() {
  std::vector<std::string> out;
  while (auto r = pop_phone_outbox()) {
    const std::uint16_t n = static_cast<std::uint16_t>((*r)[37] | ((*r)[38] << 8));
    out.emplace_back(r->begin() + 39, r->begin() + 39 + n);
  }
  return out;
}

}  // namespace quorblend::zq::padtest
