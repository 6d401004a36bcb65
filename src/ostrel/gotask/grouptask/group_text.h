// Texts shared by both group executors: a group id as status texts show it, and the
// busiest-first order of their lists of group blocks.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/time.h"
#include "ostrel/value.h"

namespace ostrel::gotask::grouptask {

// "NIL" without an id; a text cut to 64 characters; integers of the kinds int, int8, int32,
// int64, uint, uint8 and uint32 in decimal; floats as "%v"; anything else "type:value", cut
// to 64 characters.
std::string GroupIDText(const Value& id);

// What the order compares, read once per group so that a sort sees consistent values.
struct GroupStatusKey {
  std::string id_text;
  Duration busy{};
  std::int32_t queue_size = 0;
  std::int32_t push_err_n = 0;
  bool has_push_fail_task = false;
};

// Longer busy first; then groups holding records; then groups with refused pushes; then
// groups with a refused record; then the larger queue; then the smaller id text.
bool BusierGroupFirst(const GroupStatusKey& a, const GroupStatusKey& b);

}  // namespace ostrel::gotask::grouptask
