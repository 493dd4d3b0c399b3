// The button's patterns: what the button does over time.
#pragma once

#include "event.hpp"

#include <string_view>

namespace vboard::scenario
{

// What the button does, from its name and settings (all optional):
//   none                                      released, never pressed
//   held                                      pressed from the start
//   periodic[:every=2s,hold=100ms]            pressed for `hold`, every `every`
//   bounce[:every=2s,edges=5,within=5ms,hold=100ms]
//                                             each press raises `edges` edges at
//                                             level 1 within `within`, as a
//                                             bouncing contact does
//   schedule:FILE                             the GPIO events of a trace
// Every pattern starts with the line exported. Throws Invalid naming what was
// wrong.
std::unique_ptr<Source> parse_pattern(std::string_view choice);

} // namespace vboard::scenario
