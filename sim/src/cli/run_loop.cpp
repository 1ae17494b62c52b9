#include "cli/run_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include "cli/shared_records.h"
#include "common/log.h"
#include "host/device_commands.h"
#include "tolvan_support/system_text.h"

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

}  // namespace

int blockTerminationSignals(std::string* error) {
  // A client that hangs up before its answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    *error = "cannot block SIGINT/SIGTERM";
    return -1;
  }
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) *error = std::string("signalfd: ") + tolvan_support::errnoText(errno);
  return fd;
}

CommandShell::~CommandShell() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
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
      LoadValues values{};
      std::string error;
      if (payload || !parseLoadList(words[i], &values, &error)) {
        logLine("grip: error: " + (payload ? "unexpected '" + words[i] + "'" : error) +
                " (usage: grip [block] [m,x,y,z,xx,yy,zz,xy,xz,yz])");
        return true;
      }
      payload = values;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.push_back(shown);
  }
  threads_.emplace_back([this, name, shown, command = std::move(command)] {
    logLine(name + ": " + command());
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), shown));
    idle_.notify_all();
  });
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

int runUntilStopped(Controller& controller, int signal_fd, bool read_stdin) {
  CommandShell shell(controller);
  std::string pending;
  bool discarding = false;  // inside a line that was too long: drop up to its end
  bool stdin_open = read_stdin;
  bool stop = false;
  while (!stop) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int count = ::poll(fds, stdin_open ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      errorLine(std::string("run: poll: ") + tolvan_support::errnoText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        logLine(std::string("run: ") +
                tolvan_support::signalText(static_cast<int>(info.ssi_signo)) + ", shutting down");
      }
      break;
    }
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stdin_open = false;
        if (!pending.empty() && !discarding) stop = !shell.handle(pending);
        logLine("run: end of standard input, shutting down");
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t newline; !stop && (newline = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (discarding) {
          discarding = false;  // the tail of the dropped line
          continue;
        }
        stop = !shell.handle(line);
      }
      // A line without end that grows without bound is no command: drop all of it, also
      // what comes after this buffer up to its line end.
      if (pending.size() > MAX_LINE) {
        if (!discarding) logLine("error: line too long, dropped");
        discarding = true;
        pending.clear();
      }
    }
  }
  // Commands in flight get one grace period in all: first while the monitor still runs,
  // then, whatever is left of it, after the teardown.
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
  return 0;
}

}  // namespace tolvan_sim
