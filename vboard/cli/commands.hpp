// The vboard tool's subcommands, a file each.
#pragma once

#include "arguments.hpp"

#include <memory>
#include <vector>

namespace vboard::cli
{

// Each subcommand: its usage text, and what it does with its arguments once
// the tool runs on the board (inside the sandbox) or, for record and set,
// as it is. Each returns the tool's exit status and throws Usage for bad
// arguments.
extern const char* const demo_usage;
extern const char* const run_usage;
extern const char* const replay_usage;
extern const char* const interactive_usage;
extern const char* const shell_usage;
extern const char* const set_usage;
extern const char* const record_usage;

int demo(const Arguments& args);
int run(const Arguments& args);
int replay(const Arguments& args);
int interactive(const Arguments& args);
int shell(const Arguments& args);
int set(const Arguments& args);
int record(const Arguments& args);

} // namespace vboard::cli
