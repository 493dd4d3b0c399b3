// The names the sleep shim and the harness's lock step meet by: the
// variable that names the lock step's folder, and its two FIFOs (the shim
// writes a byte to tick after each sleep and reads one from go before it
// returns).
#pragma once

namespace vboard::lockstep_names
{
inline constexpr const char* variable = "VBOARD_LOCKSTEP";
inline constexpr const char* tick = "/tick";
inline constexpr const char* go = "/go";
} // namespace vboard::lockstep_names
