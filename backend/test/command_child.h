// The command helper (command_process.cpp) as a process of its own: a device in another
// process that binds to the records and issues commands. For tests built with
// TOLVAN_COMMAND_PATH, the helper's path.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "shm_test_support.h"

extern char** environ;

namespace tolvan_test {

/// Starts the helper with these arguments and returns at once: its pid, or -1 if it could
/// not be started (waitChild and killAndReap take -1 as "nothing to wait for").
inline pid_t spawnCommand(const std::vector<std::string>& args) {
  std::vector<std::string> strings = {TOLVAN_COMMAND_PATH};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, TOLVAN_COMMAND_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

/// Runs the helper with these arguments to its end; killed if it runs past `timeout`.
inline ChildExit runCommand(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return waitChild(spawnCommand(args), timeout);
}

}  // namespace tolvan_test
