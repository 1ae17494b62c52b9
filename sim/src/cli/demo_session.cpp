/*
 * Reports the demo's progress and checks, and runs clients as child processes, all around one
 * signal descriptor. Once interrupted() has read a termination signal, interrupted_ stays set:
 * waitFor gives up, spawnClient starts nothing more, and check goes quiet until tearDown is
 * called. A signal therefore ends the walk-through without clearing ok_, which a failed check
 * does.
 */
#include "cli/demo_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli/child_process.h"
#include "cli/shared_records.h"
#include "common/log.h"
#include "common/number_text.h"
#include "host/device_commands.h"
#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds STATE_DEADLINE{10};
constexpr std::chrono::seconds CHILD_DEADLINE{30};
// How long a client that was passed a signal has to end before it is killed.
constexpr std::chrono::seconds CHILD_SIGNAL_GRACE{5};
// The client's own 20 s limit lies below CHILD_DEADLINE's 30 s, leaving it time to give up by
// itself and return an exit code before it is killed.
constexpr int CHILD_TIMEOUT_MS = 20000;

std::string onOff(bool on) { return on ? "on" : "off"; }

std::string joined(const std::vector<std::string>& words) {
  std::string shown;
  for (const auto& word : words) shown += (shown.empty() ? "" : " ") + word;
  return shown;
}

}  // namespace

void DemoSession::step(const std::string& title) { logLine("demo: == " + title); }

bool DemoSession::check(bool condition, const std::string& what) {
  if (interrupted_ && !tearing_down_) return false;  // cut short, not failed
  logLine(std::string("demo:   [") + (condition ? "ok" : "FAIL") + "] " + what);
  // Nothing sets ok_ back to true, so one failure stands however many later checks pass.
  if (!condition) ok_ = false;
  return condition;
}

bool DemoSession::interrupted() {
  pollfd fd{signal_fd_, POLLIN, 0};
  // The zero timeout makes this a look, not a wait. Testing interrupted_ first keeps the first
  // signal as the recorded one.
  if (!interrupted_ && signal_fd_ >= 0 && ::poll(&fd, 1, 0) > 0) {
    signalfd_siginfo info{};
    // A short or failed read still counts as a signal and is taken as SIGINT, so signal_ holds a
    // usable number.
    signal_ = ::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
                  ? static_cast<int>(info.ssi_signo)
                  : SIGINT;
    logLine("demo: " + tolvan_support::signalText(signal_) + ", stopping after teardown");
    interrupted_ = true;
  }
  return interrupted_;
}

// The condition is tried before the deadline is looked at, so it runs at least once unless a
// signal came. The clock is read only between tries, so a slow condition can stretch the wait past
// 10 s.
bool DemoSession::waitFor(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + STATE_DEADLINE;
  while (!interrupted()) {
    if (condition()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void DemoSession::show(Controller& c) {
  const auto& ports = c.ports();
  const auto input = c.board().input(ports.gripped_input);
  const StatusAnswers answers = queryStatus(c.gripper());
  logLine("demo:   status " + (answers.ok ? statusFromQueries(answers.released, answers.gripped,
                                                              answers.no_part, answers.error_flag) +
                                                " (" + answers.text() + ")"
                                          : answers.text()));
  logLine("demo:   outputs power=" + onOff(c.board().isOn(ports.power)) +
          " grip=" + onOff(c.board().isOn(ports.suction)) +
          " release=" + onOff(c.board().isOn(ports.release)) +
          ", gripped input=" + (input ? formatNumber(*input) + " V" : std::string("none")));
  logLine("demo:   payload " + describeLoad(c.payload()));
  logLine("demo:   tool load " + describeLoad(c.toolLoad()));
}

void DemoSession::awaitSignal() {
  pollfd fd{signal_fd_, POLLIN, 0};
  // A handled signal can break off poll with EINTR without the descriptor being readable, hence
  // the loop.
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
  interrupted();
}

int DemoSession::spawnClient(const std::vector<std::string>& args) {
  if (interrupted()) return -1;
  std::vector<std::string> words = {"tolvan-sim", "client"};
  words.insert(words.end(), args.begin(), args.end());
  // Added after the caller's words: {"status"} becomes "tolvan-sim client status --plugin PATH
  // --timeout-ms 20000".
  words.insert(words.end(),
               {"--plugin", plugin_path_, "--timeout-ms", std::to_string(CHILD_TIMEOUT_MS)});
  logLine("demo:   $ " + joined(words));
  ChildProcess child = spawnSelf(words);
  if (!child.started()) {
    logLine(std::string("demo:   cannot start the client: ") +
            tolvan_support::errnoText(child.error()));
    return -1;
  }
  const auto outcome = child.waitUntil(Clock::now() + CHILD_DEADLINE, signal_fd_);
  switch (outcome.end) {
    case ChildProcess::End::EXITED:
      return outcome.code;
    case ChildProcess::End::SIGNALLED:
      logLine("demo:   the client ended by signal " + std::to_string(outcome.code));
      return -1;
    case ChildProcess::End::INTERRUPTED:
      // Must come before child.signal: it reads the descriptor and fills signal_, which would
      // otherwise still be 0.
      interrupted();
      // It got the same Ctrl-C from the terminal; a signal sent by other means is passed on.
      child.signal(signal_);
      // The signal descriptor is left out of this wait, so the child gets its grace period even if
      // another signal arrives.
      if (child.waitUntil(Clock::now() + CHILD_SIGNAL_GRACE).end == ChildProcess::End::TIMED_OUT) {
        child.kill();
      }
      return -1;
    case ChildProcess::End::TIMED_OUT:
      logLine("demo:   the client did not end in time; killing it");
      child.kill();
      return -1;
    case ChildProcess::End::FAILED:
      break;
  }
  return -1;
}

}  // namespace tolvan_sim
