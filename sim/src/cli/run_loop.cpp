#include "cli/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <system_error>

#include "cli/shared_records.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/number_text.h"
#include "host/device_commands.h"
#include "tolvan_support/system_text.h"
#include "tolvan_support/termination_signals.h"

namespace tolvan_sim {
namespace {

// How long the shutdown waits for a grip or release still running in the device.
constexpr std::chrono::seconds COMMAND_DRAIN_TIME{10};
// Longest standard-input line taken as a command.
constexpr std::size_t MAX_LINE = 65536;

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

// Set in a signal handler on any thread, read by the run loop: a lock-free atomic is safe
// for both.
std::atomic<bool> output_closed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

// A client that hangs up before its answer must not end the process (the server's sockets
// send without SIGPIPE anyway); only a closed standard output stops it, through the
// teardown that SIGTERM starts.
void onBrokenPipe(int) {
  const int saved = errno;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (!output_closed.load() && ::poll(&out, 1, 0) > 0 && (out.revents & POLLERR) != 0 &&
      !output_closed.exchange(true)) {
    ::kill(::getpid(), SIGTERM);
  }
  errno = saved;
}

}  // namespace

int blockTerminationSignals() {
  try {
    return tolvan_support::blockTerminationSignals();
  } catch (const std::runtime_error& e) {
    throw RuntimeError(e.what());
  }
}

void stopOnClosedOutput() {
  struct sigaction action {};
  action.sa_handler = onBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool outputClosed() { return output_closed.load(); }

bool backgroundTerminal(int fd) {
  if (::isatty(fd) == 0) return false;
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

CommandShell::CommandShell(Controller& controller, std::size_t max_running)
    : controller_(controller),
      max_running_(std::max<std::size_t>(1, max_running)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandShell::~CommandShell() {
  for (auto& entry : threads_) {
    if (entry.second.joinable()) entry.second.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CommandShell::reap() {
  std::vector<unsigned long> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended.swap(finished_);
  }
  for (const unsigned long id : ended) {
    const auto found = threads_.find(id);
    if (found == threads_.end()) continue;
    found->second.join();  // it has left its command; only its return is left
    threads_.erase(found);
  }
}

bool CommandShell::full() {
  if (wake_fd_ >= 0) {
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
  }
  reap();
  // Threads not joined yet, not commands in flight: a command that has answered may still
  // be leaving its thread, and the bound is on threads.
  return threads_.size() >= max_running_;
}

bool CommandShell::handle(const std::string& line) {
  const auto words = split(line);
  if (words.empty()) return true;
  const std::string& verb = words[0];
  if (verb == "quit" && words.size() == 1) return false;

  if (verb == "grip") {
    bool blocking = false;
    boost::optional<LoadValues> payload;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "block" && !blocking && !payload) {
        blocking = true;
        continue;
      }
      try {
        if (payload) throw UsageError("unexpected '" + words[i] + "'");
        payload = parseLoadList(words[i]);
      } catch (const UsageError& e) {
        logLine(std::string("grip: error: ") + e.what() +
                " (usage: grip [block] [m,x,y,z,xx,yy,zz,xy,xz,yz])");
        return true;
      }
    }
    Controller& c = controller_;
    launch("grip", line, [&c, blocking, payload] {
      return formatResult(invokeGrip(c.gripper(), blocking, payload));
    });
  } else if (verb == "release") {
    if (words.size() > 2 || (words.size() == 2 && words[1] != "block")) {
      logLine("release: error: usage: release [block]");
      return true;
    }
    const bool blocking = words.size() == 2;
    Controller& c = controller_;
    launch("release", line,
           [&c, blocking] { return formatResult(invokeRelease(c.gripper(), blocking)); });
  } else if (verb == "status" && words.size() == 1) {
    status();
  } else if (verb == "part" && words.size() == 2 &&
             (words[1] == "present" || words[1] == "absent")) {
    controller_.model().setPartPresent(words[1] == "present", VacuumModel::Clock::now());
    logLine("part: " + words[1]);
  } else if (verb == "hwready" && words.size() == 1) {
    const auto result = controller_.publishHWReady();
    logLine("hwready: " + formatResult(result));
  } else {
    logLine("error: cannot read '" + line +
            "' (commands: grip [block] [load], release [block], status, part present|absent, "
            "hwready, quit)");
  }
  return true;
}

void CommandShell::launch(const std::string& name, const std::string& label,
                          std::function<std::string()> command) {
  // The command as typed, blanks squeezed, names it while it runs.
  std::string shown;
  for (const auto& word : split(label)) shown += (shown.empty() ? "" : " ") + word;
  reap();
  const unsigned long id = next_id_++;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.push_back(shown);
  }
  try {
    threads_.emplace(id, std::thread([this, id, name, shown, command = std::move(command)] {
                       logLine(name + ": " + command());
                       std::lock_guard<std::mutex> lock(mutex_);
                       in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), shown));
                       finished_.push_back(id);
                       idle_.notify_all();
                       if (wake_fd_ >= 0) {
                         const std::uint64_t one = 1;
                         if (::write(wake_fd_, &one, sizeof one) < 0) {
                           // Only a counter at its limit refuses; the run loop is awake then.
                         }
                       }
                     }));
  } catch (const std::system_error& e) {
    // Out of threads or memory for a stack: this command is not run, the rest go on.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), shown));
      idle_.notify_all();
    }
    logLine(name + ": error: cannot start a thread for '" + shown + "' (" + e.what() +
            "); it was not run");
  }
}

std::string CommandShell::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& command : in_flight_) text += (text.empty() ? "" : ", ") + command;
  return text;
}

void CommandShell::status() {
  Controller& c = controller_;
  const auto& ports = c.ports();
  const auto input = c.board().input(ports.gripped_input);
  const StatusAnswers answers = queryStatus(c.gripper());
  std::string line = "status: " + answers.text();
  if (answers.ok) {
    line += " status=" + statusFromQueries(answers.released, answers.gripped, answers.no_part,
                                           answers.error_flag);
  }
  line += " activated=" + std::to_string(c.gripper().activated() ? 1 : 0) +
          " mounted=" + std::to_string(c.gripper().mounted() ? 1 : 0);
  line += " power=" + onOff(c.board().isOn(ports.power)) +
          " grip=" + onOff(c.board().isOn(ports.suction)) +
          " release=" + onOff(c.board().isOn(ports.release));
  line += " input=" + (input ? formatNumber(*input) + "V" : std::string("none"));
  line += std::string(" part=") + (c.model().partPresent() ? "present" : "absent");
  line += " payload=" + formatLoadList(c.payload()) + " toolload=" + formatLoadList(c.toolLoad());
  line += " (loads: mass kg, cog m, inertia kg·m²)";
  logLine(line);
}

bool CommandShell::waitIdle(std::chrono::milliseconds timeout) {
  return waitIdleUntil(std::chrono::steady_clock::now() + timeout);
}

bool CommandShell::waitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return in_flight_.empty(); });
}

namespace {

// Reads the signal that stops the run loop and says so; the exit code it stops with.
int stoppedBySignal(int signal_fd) {
  signalfd_siginfo info{};
  const bool got = ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  if (outputClosed()) {
    logLine("run: standard output closed, shutting down");
    return EXIT_OUTPUT_CLOSED;
  }
  if (got) {
    logLine(std::string("run: ") + tolvan_support::signalText(static_cast<int>(info.ssi_signo)) +
            ", shutting down");
  }
  return 0;
}

// Commands in flight get one grace period in all: first while the monitor still runs,
// then, whatever is left of it, after the teardown.
void drainAndShutDown(CommandShell& shell, Controller& controller) {
  controller.beginStopping();  // from now on clients are refused
  const auto deadline = std::chrono::steady_clock::now() + COMMAND_DRAIN_TIME;
  if (!shell.waitIdle(std::chrono::milliseconds(0))) {
    logLine("run: waiting up to " + std::to_string(COMMAND_DRAIN_TIME.count()) + " s for " +
            shell.running() +
            " (a blocking command waits for the gripper and has no time-out of its own, by "
            "design)");
  }
  shell.waitIdleUntil(deadline);
  controller.shutdown([&shell, deadline] {
    if (shell.waitIdleUntil(deadline)) return true;
    logLine("run: " + shell.running() + " still running after " +
            std::to_string(COMMAND_DRAIN_TIME.count()) + " s");
    return false;
  });
}

}  // namespace

int runUntilStopped(Controller& controller, int signal_fd, bool read_stdin) {
  CommandShell shell(controller);
  if (read_stdin && backgroundTerminal(STDIN_FILENO)) {
    // Reading a terminal from a background job stops the whole controller (SIGTTIN).
    logLine(
        "run: standard input is the terminal of another job (started with &?); not "
        "reading it, serving until SIGINT, SIGTERM or SIGHUP as with --serve");
    read_stdin = false;
  }
  std::string pending;
  bool discarding = false;  // inside a line that was too long: drop up to its end
  bool stdin_open = read_stdin;
  bool input_ended = false;
  bool stop = false;
  int exit_code = 0;
  while (!stop) {
    // Complete lines are taken while commands may start; the rest of the input waits in
    // its pipe until one ends.
    bool waiting_for_room = false;
    for (std::size_t newline; !stop && (newline = pending.find('\n')) != std::string::npos;) {
      if (shell.full()) {
        waiting_for_room = true;
        break;
      }
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (discarding) {
        discarding = false;  // the tail of the dropped line
        continue;
      }
      stop = !shell.handle(line);
    }
    if (stop) break;
    // A line without end that grows without bound is no command: drop all of it, also
    // what comes after this buffer up to its line end.
    if (pending.size() > MAX_LINE && pending.find('\n') == std::string::npos) {
      if (!discarding) logLine("error: line too long, dropped");
      discarding = true;
      pending.clear();
    }
    if (input_ended && !waiting_for_room) {
      if (!pending.empty() && !discarding) stop = !shell.handle(pending);
      if (!stop) logLine("run: end of standard input, shutting down");
      break;
    }
    if (!waiting_for_room) shell.full();  // joins what has ended meanwhile

    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (waiting_for_room) {
      fds[1].fd = shell.wakeFd();
    } else if (stdin_open) {
      fds[1].fd = STDIN_FILENO;
    }
    // Without an eventfd, look again for room now and then.
    const int timeout = waiting_for_room && shell.wakeFd() < 0 ? 10 : -1;
    const int count = ::poll(fds, 2, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      errorLine(std::string("run: poll: ") + tolvan_support::errnoText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      exit_code = stoppedBySignal(signal_fd);
      break;
    }
    if (!waiting_for_room && stdin_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stdin_open = false;
        input_ended = true;  // the lines still held back run first
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }
  drainAndShutDown(shell, controller);
  return exit_code;
}

}  // namespace tolvan_sim
