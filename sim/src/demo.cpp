/*
 * Runs a controller inside this process and has it gripped and released by client processes
 * started from the same executable, so the commands cross a real process boundary. After each
 * command it compares the device status, board outputs, gripped input and load variables with what
 * is expected. Every comparison goes through check(), which logs it and remembers a failure; that
 * memory decides the exit code. Waiting is done by polling, so a signal arriving on the signal
 * descriptor can cut it short. The controller is shut down on every path through run() before the
 * outputs and shared names are checked.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "controller.h"
#include "device_commands.h"
#include "log.h"
#include "subcommands.h"

extern char** environ;

namespace tolvan_sim {
namespace {

using Clock = std::chrono::steady_clock;

/// The part the demo picks: a carton of 400 g, its centre 30 mm below the cup.
constexpr LoadValues CARTON = {0.4, 0.0, 0.0, 0.03, 0.0005, 0.0005, 0.0003, 0.0, 0.0, 0.0};
constexpr const char* CARTON_NAME = "carton 400 g";
constexpr std::chrono::seconds STATE_DEADLINE{10};
constexpr std::chrono::seconds CHILD_DEADLINE{30};
// Shorter than CHILD_DEADLINE: the client is told to give up after 20 s, which leaves it 10 s to
// report that itself before the parent kills it.
constexpr int CHILD_TIMEOUT_MS = 20000;

// The tolerance absorbs rounding when values have been through text or arithmetic; it is absolute
// and the same for masses, distances and inertias.
bool sameLoad(const LoadValues& a, const LoadValues& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-9) return false;
  }
  return true;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

class Demo {
 public:
  Demo(const DemoOptions& options, int signal_fd) : options_(options), signal_fd_(signal_fd) {}

  int run() {
    ControllerOptions controller_options;
    controller_options.plugin_path = options_.plugin_path;
    controller_options.xmlrpc_port = options_.xmlrpc_port;
    controller_options.web_root = options_.web_root;
    controller_options.vacuum.vacuum_time = std::chrono::milliseconds(options_.vacuum_ms);
    controller_options.vacuum.release_time = std::chrono::milliseconds(options_.release_ms);
    Controller controller(controller_options);
    walkThrough(controller);
    // Holding makes sense only with a working gripper. A signal during the walk usually shows up
    // as a failed check too, because waitFor() and spawnClient() then give up.
    if (options_.hold && ok_ && !interrupted()) hold(controller);

    step("tear down the controller");
    // Called explicitly although the destructor would do it, because the checks below look at the
    // state after teardown. The board and its ports belong to the Controller object and outlive
    // the device.
    controller.shutdown();
    const auto& ports = controller.ports();
    check(!controller.board().isOn(ports.power) && !controller.board().isOn(ports.suction) &&
              !controller.board().isOn(ports.release),
          "power, grip and release outputs are off");
    check(noSharedNames(),
          "no /dev/shm/" + std::string(vomu_tolvan_gripper::SHM_PREFIX) + ".* name is left");

    if (ok_) {
      logLine("demo: every step did what it should");
      if (!options_.hold) {
        logLine(
            "demo: to watch and drive the gripper from a browser, run `tolvan-sim demo "
            "--hold` and open the page it names");
      }
      return 0;
    }
    logLine("demo: FAILED (see the [FAIL] lines above)");
    return 1;
  }

 private:
  void walkThrough(Controller& c) {
    const auto& ports = c.ports();
    const auto payload_is = [&c](const LoadValues& v) { return sameLoad(c.payload(), v); };

    step("start a controller: robot generation 2, tool load " + formatLoadList(DEFAULT_TOOL_LOAD) +
         ", a part under the cup");
    // After a failed start the controller has no device, and gripper() would dereference a null
    // host, so nothing below may run.
    if (!check(c.start(), "onCreate, onBind, activate, mount and HWReady ran")) return;
    // start() also returns true when activation or mounting failed, so the device itself is asked
    // here. It is polled because the state may settle only after start() has returned.
    check(waitFor([&] {
            return c.gripper().activated() && c.gripper().mounted() &&
                   c.board().isOn(ports.power) && queryStatus(c.gripper()).released == 1;
          }),
          "device activated and mounted, power on, status released");
    check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool-load variable holds the tool load");
    check(!c.board().isOn(ports.suction), "grip output is off");
    show(c);
    // The checks of one step all run, so the log shows everything that is wrong with it; the next
    // step starts only if none has failed so far.
    if (!ok_) return;

    step(std::string("grip the ") + CARTON_NAME + " from a second process");
    if (!check(spawnClient({"grip", "--blocking", "--payload", formatLoadList(CARTON)}) == 0,
               "`tolvan-sim client grip --blocking --payload ...` returned OK")) {
      return;
    }
    // Both conditions sit in one predicate, so they have to hold in the same poll, not merely one
    // after the other.
    check(waitFor([&] { return queryStatus(c.gripper()).gripped == 1 && payload_is(CARTON); }),
          std::string("status gripped, payload variable holds the ") + CARTON_NAME);
    check(c.board().isOn(ports.power) && c.board().isOn(ports.suction) &&
              !c.board().isOn(ports.release),
          "power on, grip on, release off");
    // A missing reading counts as 0.0 here and as 99.0 in the release step. Each default lies on
    // the failing side of 12.0, so an absent input cannot pass either check.
    check(c.board().input(ports.gripped_input).value_or(0.0) > 12.0,
          "gripped input reads above 12.0");
    check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool load unchanged");
    show(c);
    if (!ok_) return;

    step("ask for the status from a second process");
    check(spawnClient({"status"}) == 0, "`tolvan-sim client status` returned OK");

    step("release from a second process");
    if (!check(spawnClient({"release", "--blocking"}) == 0,
               "`tolvan-sim client release --blocking` returned OK")) {
      return;
    }
    check(waitFor([&] {
            return queryStatus(c.gripper()).released == 1 && payload_is(ZERO_LOAD) &&
                   c.board().input(ports.gripped_input).value_or(99.0) <= 12.0;
          }),
          "status released, input 12.0 or lower, payload back to the zero load");
    // After a release the release output is expected to stay on; it is only after the teardown
    // that all three outputs must be off.
    check(c.board().isOn(ports.power) && !c.board().isOn(ports.suction) &&
              c.board().isOn(ports.release),
          "power on, grip off, release on");
    check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool load unchanged");
    show(c);
  }

  // Leaves the gripper up for a person to try on its page, until SIGINT or SIGTERM.
  void hold(Controller& c) {
    logLine("demo: == the gripper stays up: open " + c.pageUrl() +
            " in a browser; Ctrl-C tears it down");
    pollfd fd{signal_fd_, POLLIN, 0};
    // Waits without a time limit; a poll cut short by EINTR is simply repeated.
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    // Reading takes the signal out of the pending set; poll alone would leave it there.
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) < 0) logLine("demo:   reading the signal failed");
  }

  void step(const std::string& title) { logLine("demo: == " + title); }

  // Returns the condition so that callers can stop on it. A failure clears ok_ for good, and no
  // later success sets it again.
  bool check(bool condition, const std::string& what) {
    logLine(std::string("demo:   [") + (condition ? "ok" : "FAIL") + "] " + what);
    if (!condition) ok_ = false;
    return condition;
  }

  // Polls with a zero timeout and does not read the descriptor, so the signal stays pending. The
  // answer is latched in interrupted_, which also keeps the message to a single line. A negative
  // descriptor means there are no signals to look for.
  bool interrupted() {
    pollfd fd{signal_fd_, POLLIN, 0};
    if (signal_fd_ >= 0 && ::poll(&fd, 1, 0) > 0) {
      if (!interrupted_) logLine("demo: interrupted");
      interrupted_ = true;
    }
    return interrupted_;
  }

  // Tests the condition before the deadline, so a state reached during the last sleep still
  // counts. An interrupt returns false, which the surrounding check() records as a failure.
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + STATE_DEADLINE;
    while (!interrupted()) {
      if (condition()) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void show(Controller& c) {
    const auto& ports = c.ports();
    const auto input = c.board().input(ports.gripped_input);
    logLine("demo:   status " + queryStatus(c.gripper()).text());
    logLine("demo:   outputs power=" + onOff(c.board().isOn(ports.power)) +
            " grip=" + onOff(c.board().isOn(ports.suction)) +
            " release=" + onOff(c.board().isOn(ports.release)) +
            ", gripped input=" + (input ? formatNumber(*input) : std::string("none")));
    logLine("demo:   payload " + formatLoadList(c.payload()) + ", tool load " +
            formatLoadList(c.toolLoad()));
  }

  /// Runs this program as `client ARGS...` and returns its exit code; -1 when it could not
  /// be started or did not end in time (it is then killed).
  int spawnClient(std::vector<std::string> args) {
    if (interrupted()) return -1;
    std::vector<std::string> words = {"tolvan-sim", "client"};
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), {"--plugin", options_.plugin_path, "--timeout-ms",
                               std::to_string(CHILD_TIMEOUT_MS)});
    std::string shown;
    // posix_spawn wants mutable, null-terminated pointers. They point into the strings of words,
    // so words must not be changed or resized from here until the spawn.
    std::vector<char*> argv;
    for (auto& word : words) {
      shown += (shown.empty() ? "" : " ") + word;
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    logLine("demo:   $ " + shown);

    // The child gets the default signal handling back: this process blocks SIGINT and
    // SIGTERM and ignores SIGPIPE, and both would be inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only when these flags name them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // /proc/self/exe starts the very binary that is running, wherever it is installed; the first
    // word in argv is only the name the child sees.
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc goes to strerror and not errno.
    if (rc != 0) {
      logLine(std::string("demo:   cannot start the client: ") + std::strerror(rc));
      return -1;
    }
    const auto deadline = Clock::now() + CHILD_DEADLINE;
    while (true) {
      int status = 0;
      // WNOHANG returns 0 while the child runs, which lets the loop look at the deadline and at
      // interrupts between polls.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        logLine("demo:   the client ended by signal " + std::to_string(WTERMSIG(status)));
        return -1;
      }
      if (done < 0 && errno != EINTR) return -1;
      // After SIGKILL the blocking waitpid collects the child, so no zombie is left behind.
      if (Clock::now() > deadline || interrupted()) {
        logLine("demo:   the client did not end in time; killing it");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Stops at the first name that still exists and logs it; further leftovers are not listed.
  static bool noSharedNames() {
    for (const char* suffix : {".load", ".status", ".action", ".request_increment"}) {
      const std::string path = std::string("/dev/shm/") + vomu_tolvan_gripper::SHM_PREFIX + suffix;
      if (::access(path.c_str(), F_OK) == 0) {
        logLine("demo:   left over: " + path);
        return false;
      }
    }
    return true;
  }

  DemoOptions options_;
  int signal_fd_;
  bool ok_ = true;
  bool interrupted_ = false;
};

}  // namespace

int runDemo(const DemoOptions& options, int signal_fd) { return Demo(options, signal_fd).run(); }

}  // namespace tolvan_sim
