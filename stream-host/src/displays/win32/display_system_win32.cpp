#include "stream_host/display_system.hpp"
