#pragma once
// What the streaming pads tests start from: the test's simulated bus as the process's pad bus, and the
// pad kind chosen from what each client pad says it is (host_pad_kind 0).

#include <gtest/gtest.h>

#include <memory>

#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/config.hpp"

namespace quorblend::zq::padtest {

inline void use_bus_and_pads_own_kind(const std::shared_ptr<pads::sim::SimPadBus>& bus) {
  pads::set_pad_bus_driver(bus);
  UserConfig user;
  user.host_pad_kind = 0;
  ASSERT_TRUE(write_user_config(user));
}

}  // namespace quorblend::zq::padtest
