/*
 * Makes the simulated bus the platform's driver, lent by reference.
 */
#include "stream_pads/pad_bus.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"

namespace quorblend::pads {

PadBusDriver& platform_pad_bus_driver() { return *sim::simulated_pad_bus(); }

}  // namespace quorblend::pads
