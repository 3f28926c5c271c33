#pragma once
// The page's side of the streaming host's app list: the preparation commands in the form the page sends
// and receives.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/state/apps_store.hpp"

namespace quorblend::zq {

// The page's preparation list: one JSON array (blanks around it allowed) whose elements are objects
// with the texts "do" and "undo" (other members skipped) or arrays of two texts; a member given twice,
// a missing one or anything else is an error.
std::expected<std::vector<host::PrepCmd>, std::string> read_prep_list(std::string_view text);

// [{"do":..,"undo":..},...] without blanks; "[]" for none.
std::string write_prep_list(const std::vector<host::PrepCmd>& prep);

}  // namespace quorblend::zq
