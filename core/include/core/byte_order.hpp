#pragma once
// The byte-order helpers are the platform's; the media code names them in its own namespace.

#include "platform/byte_order.hpp"

namespace quorblend::host {
using platform::get_be16;
using platform::get_be32;
using platform::get_le16;
using platform::get_le32;
using platform::get_le64;
using platform::put_be16;
using platform::put_be32;
using platform::put_le16;
using platform::put_le32;
using platform::put_le64;
}  // namespace quorblend::host
