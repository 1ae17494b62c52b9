/*
 * Turns lines of standard input and termination signals into work on one controller. The loop
 * polls both sources and passes each complete line to the shell, which answers short commands on
 * the calling thread but gives each grip and release its own thread, so that a blocking one does
 * not hold up the loop. Those threads share a count of running commands under a mutex, and the
 * shutdown waits on it. Once the loop ends, commands drain, the controller shuts down and the
 * shell's destructor joins the threads.
 */
#include "run_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include "device_commands.h"
#include "log.h"
#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

// How long the shutdown waits for a grip or release still running in the device.
constexpr std::chrono::seconds COMMAND_DRAIN_TIME{10};

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// Call this before other threads start, since a thread inherits its creator's mask: one with
// SIGINT unblocked would take the signal by its default action and end the process. Returns a
// descriptor the caller owns, or -1 with the reason in `error`.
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

// The join has no time limit, so a command that outlasts the drain holds the destructor until it
// returns. Destroying a thread that is still joinable would terminate the process.
CommandShell::~CommandShell() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

// False means stop and comes only from a bare `quit`. A malformed command is logged and returns
// true, so a typing error does not end the loop.
bool CommandShell::handle(const std::string& line) {
  const auto words = split(line);
  if (words.empty()) return true;
  const std::string& verb = words[0];
  if (verb == "quit" && words.size() == 1) return false;

  if (verb == "grip") {
    bool blocking = false;
    boost::optional<LoadValues> payload;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // `block` is accepted once and only before the load: after a load list the payload is
      // already set, so a later `block` is reported as unexpected.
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
    launch("grip", [&c, blocking, payload] {
      return formatResult(invokeGrip(c.gripper(), blocking, payload));
    });
  } else if (verb == "release") {
    if (words.size() > 2 || (words.size() == 2 && words[1] != "block")) {
      logLine("release: error: usage: release [block]");
      return true;
    }
    const bool blocking = words.size() == 2;
    Controller& c = controller_;
    launch("release",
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

void CommandShell::launch(const std::string& name, std::function<std::string()> command) {
  {
    // Counted before the thread exists, so that a waitIdle right after launch cannot find zero
    // while the command is still starting.
    std::lock_guard<std::mutex> lock(mutex_);
    ++in_flight_;
  }
  threads_.emplace_back([this, name, command = std::move(command)] {
    // The result is logged before the count drops, so it is out by the time waitIdle reports idle.
    logLine(name + ": " + command());
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    idle_.notify_all();
  });
}

void CommandShell::status() {
  Controller& c = controller_;
  const auto& ports = c.ports();
  const auto input = c.board().input(ports.gripped_input);
  std::string line = "status: " + queryStatus(c.gripper()).text();
  line += " activated=" + std::to_string(c.gripper().activated() ? 1 : 0) +
          " mounted=" + std::to_string(c.gripper().mounted() ? 1 : 0);
  line += " power=" + onOff(c.board().isOn(ports.power)) +
          " grip=" + onOff(c.board().isOn(ports.suction)) +
          " release=" + onOff(c.board().isOn(ports.release));
  line += " input=" + (input ? formatNumber(*input) : std::string("none"));
  line += std::string(" part=") + (c.model().partPresent() ? "present" : "absent");
  line += " payload=" + formatLoadList(c.payload()) + " toolload=" + formatLoadList(c.toolLoad());
  logLine(line);
}

// True as soon as no command runs, at once if none does; false when the timeout passes first.
bool CommandShell::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

int runUntilStopped(Controller& controller, int signal_fd, bool read_stdin) {
  CommandShell shell(controller);
  std::string pending;
  bool stdin_open = read_stdin;
  bool stop = false;
  while (!stop) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int count = ::poll(fds, stdin_open ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      logLine(std::string("run: poll: ") + tolvan_support::errnoText(errno));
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
    // A closed pipe can report POLLHUP without POLLIN. The read then returns 0 and ends the loop,
    // where a test of POLLIN alone would spin.
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stdin_open = false;
        // Text after the last newline still counts as a command, so input that ends in `status`
        // without a newline is answered.
        if (!pending.empty()) stop = !shell.handle(pending);
        logLine("run: end of standard input, shutting down");
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      // One read may hold several lines or part of one: `status`, a newline and `gr` runs status
      // and keeps `gr` for the next read. After `quit` the remaining lines are not run.
      for (std::size_t newline; !stop && (newline = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        stop = !shell.handle(line);
      }
      // A line without end that grows without bound is no command.
      if (pending.size() > 65536) {
        logLine("error: line too long, dropped");
        pending.clear();
      }
    }
  }
  // Give commands in flight a chance to finish while the monitor still runs.
  shell.waitIdle(COMMAND_DRAIN_TIME);
  controller.shutdown([&shell] { return shell.waitIdle(COMMAND_DRAIN_TIME); });
  return 0;
}

}  // namespace tolvan_sim
