// The converter's signals: what its count does over time.
#pragma once

#include "event.hpp"

#include <string_view>

namespace vboard::scenario
{

// What the converter follows, from its name and settings (all optional):
//   COUNT                                       a constant count
//   sweep[:period=8s,min=0,max=4095,step=50ms]  up and back down, linearly
//   sine[:period=4s,min=0,max=4095,step=50ms]   a sine between min and max
//   walk[:start=2048,step=16,noise=4,every=100ms,seed=1,min=0,max=4095]
//                                               a random walk with noise
//   trace:FILE                                  the converter events of a trace
// `step` (a duration) is how often a sweep or sine gives a new count. Throws
// Invalid naming what was wrong.
std::unique_ptr<Source> parse_signal(std::string_view choice);

} // namespace vboard::scenario
