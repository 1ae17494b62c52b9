// What the demo's walk-through keeps as it goes: its steps and checks as lines on standard
// error, whether every check held, whether a signal cut it short, and the clients it runs
// as second processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/controller.h"

namespace tolvan_sim {

/// The walk-through's record and its ways of checking. One thread (the demo's) only.
class DemoSession {
 public:
  /// `signal_fd` (from blockTerminationSignals, or -1) cuts the walk-through short; the
  /// clients load the plug-in at `plugin_path`.
  DemoSession(int signal_fd, std::string plugin_path)
      : signal_fd_(signal_fd), plugin_path_(std::move(plugin_path)) {}

  /// Says what the next checks are about ("demo: == TITLE").
  void step(const std::string& title);
  /// Says whether `condition` holds ("[ok]" or "[FAIL]" and `what`) and returns it; a
  /// failure makes the whole walk-through fail. After a signal (and until tearDown) it says
  /// nothing and returns false: cut short, not failed.
  bool check(bool condition, const std::string& what);
  /// Whether a termination signal came; reads it (and says so) the first time.
  bool interrupted();
  /// Waits until `condition` holds (true), a signal comes or 10 s pass (false).
  bool waitFor(const std::function<bool()>& condition);
  /// Prints the status, the outputs, the gripped input, the payload and the tool load.
  void show(Controller& c);
  /// Waits for a termination signal, however long it takes.
  void awaitSignal();
  /// Runs this program as `client ARGS...` and returns its exit code; -1 when it could not
  /// be started, ended by a signal, or did not end in time (it is then killed). A signal
  /// to this process is passed on to it.
  int spawnClient(const std::vector<std::string>& args);
  /// From here on checks are made and said even after a signal: the teardown's.
  void tearDown() { tearing_down_ = true; }

  /// No check failed so far.
  bool ok() const { return ok_; }
  /// The termination signal that came, 0 if none did.
  int signal() const { return interrupted_ ? signal_ : 0; }

 private:
  int signal_fd_;
  std::string plugin_path_;
  bool ok_ = true;
  bool interrupted_ = false;
  int signal_ = 0;
  bool tearing_down_ = false;
};

}  // namespace tolvan_sim
