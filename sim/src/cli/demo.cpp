// The `demo` subcommand: a controller in this process, grip and release from second
// processes, every step checked, then the teardown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_loop.h"
#include "cli/shared_records.h"
#include "cli/subcommands.h"
#include "common/log.h"
#include "common/number_text.h"
#include "host/controller.h"
#include "host/device_commands.h"
#include "host/device_host.h"
#include "tolvan_gripper/records.h"
#include "tolvan_support/system_text.h"
#include "tolvan_support/write_all.h"
#include "tq3_xmlrpc/xmlrpc.h"

// The C library's environment block, handed to posix_spawn so that each client runs with this
// process's environment.
extern char** environ;

namespace tolvan_sim {
namespace {

using Clock = std::chrono::steady_clock;

/// The part the demo picks: a carton of 400 g, its centre 30 mm below the cup.
constexpr LoadValues CARTON = {0.4, 0.0, 0.0, 0.03, 0.0005, 0.0005, 0.0003, 0.0, 0.0, 0.0};
// Shown in the step titles; its 400 g has to agree with the 0.4 that leads CARTON.
constexpr const char* CARTON_NAME = "carton 400 g";
// How long one waitFor() keeps polling; each call starts its own deadline.
constexpr std::chrono::seconds STATE_DEADLINE{10};
// How long spawnClient() lets a client live before killing it. It has to stay above
// CHILD_TIMEOUT_MS: with 30 s against 20 s, a client has 10 s after its own timeout to report the
// failure and exit by itself.
constexpr std::chrono::seconds CHILD_DEADLINE{30};
// Passed to each client as --timeout-ms.
constexpr int CHILD_TIMEOUT_MS = 20000;

/// Passes what the plug-in and the clients write on standard output through, and says
/// once per kind of line what it is, so a first reader knows whose line is whose.
class PluginLines {
 public:
  // Puts a pipe in place of fd 1 and starts the reader thread. Stdout is flushed first, so text
  // buffered before the switch goes to the real output and not through the pipe. If a step fails,
  // saved_ ends up as -1, output stays where it was without explanations, and stop() does nothing.
  PluginLines() {
    int fds[2];
    std::fflush(stdout);
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The lowest free descriptor from 3 up, so the copy cannot land on a standard stream;
    // close-on-exec keeps it out of the clients.
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // fd 1 itself stays inheritable: the clients write into the same pipe.
    if (saved_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      return;
    }
    ::close(fds[1]);
    // The thread owns the read end and closes it at the end of pass(). It starts after saved_ is
    // set, because line() writes there.
    reader_ = std::thread([this, in = fds[0]] { pass(in); });
  }
  ~PluginLines() { stop(); }
  PluginLines(const PluginLines&) = delete;
  PluginLines& operator=(const PluginLines&) = delete;

  /// Gives standard output back and waits until everything written was passed on.
  void stop() {
    // Makes a second call harmless: run() stops explicitly and the destructor calls this again.
    if (saved_ < 0) return;
    // What stdio still buffers has to enter the pipe before fd 1 is pointed back at the real
    // output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // closes this process's write end of the pipe
    // The reader ends at end of file, which comes when the last write end is closed. A client
    // still running would hold one open as its standard output, which is why spawnClient() ends
    // and reaps its child before returning. saved_ is closed after the join because the reader
    // writes to it until then.
    if (reader_.joinable()) reader_.join();
    ::close(saved_);
    saved_ = -1;
  }

 private:
  // One recognisable sort of output line: the prefix that identifies it, the explanation for its
  // first appearance and the number seen so far.
  struct Kind {
    const char* start;
    const char* meaning;
    const char* again;  ///< said at the second line of the kind, if not null
    int seen;
  };

  // Reader thread: cuts the byte stream into lines. A read may end in the middle of a line, so the
  // rest waits in `pending`: "status: gri" followed by "pped\n" reaches line() as one text.
  void pass(int in) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // 0 is end of file; an error other than EINTR ends the loop in the same way.
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        line(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    // Last words without a newline are passed on too; line() adds the newline.
    if (!pending.empty()) line(pending);
    ::close(in);
  }

  // Writes to saved_ directly, since fd 1 is the pipe this thread reads and text written there
  // would come back in. The line goes out before its explanation, so the "^" points up at it.
  void line(const std::string& text) {
    const std::string out = text + "\n";
    tolvan_support::writeAll(saved_, out);
    // The first matching prefix wins. `seen` is compared before it is raised: 0 gives the meaning,
    // 1 gives `again` if there is one, and from the third line on nothing is added.
    for (Kind& kind : kinds_) {
      if (text.rfind(kind.start, 0) != 0) continue;
      if (kind.seen == 0) logLine(std::string("demo:   ^ standard output: ") + kind.meaning);
      if (kind.seen == 1 && kind.again != nullptr) {
        logLine(std::string("demo:   ^ standard output: ") + kind.again);
      }
      ++kind.seen;
      break;
    }
  }

  // The real standard output while the redirection is in place, otherwise -1.
  int saved_ = -1;
  std::thread reader_;
  // Used by the reader thread alone once it runs, so the counters need no lock.
  Kind kinds_[5] = {
      {"is_gripped_duid_ = ",
       "the plug-in's own log: a generation-2 activation names the id of the gripped input it "
       "will poll (the one plug-in line without a [INFO]/[ERROR] prefix)",
       "the same line again: the controller's hardware-ready signal made the device apply its "
       "stored activation once more",
       0},
      {"[INFO] [VQ_LINE] ", "an info line of the plug-in: function (source line): message", nullptr,
       0},
      {"[ERROR] [VQ_LINE] ", "an error line of the plug-in: function (source line): message",
       nullptr, 0},
      {"status: ", "the client's answer: the status by name and the four status queries (1 = true)",
       nullptr, 0},
      {"result=",
       "the client's result: OK, ERROR or EXCEPTION, the code and the message of its command "
       "(its exit code says the same: 0, 3 or 4)",
       nullptr, 0},
  };
};

// Compares element by element with a tolerance of 1e-9, because a load sent through a client
// travels as text and need not come back bit for bit.
bool sameLoad(const LoadValues& a, const LoadValues& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-9) return false;
  }
  return true;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

// One demo from start to exit code. run() binds the server, starts and checks the controller
// through walkThrough(), optionally holds it, then tears it down and checks what is left. The
// steps share two latches: ok_, cleared by a failed check(), and interrupted_, set by the first
// signal seen in interrupted(). Both lead on to the teardown rather than out of the process.
class Demo {
 public:
  Demo(const DemoOptions& options, int signal_fd) : options_(options), signal_fd_(signal_fd) {}

  // Returns 2 when the port cannot be bound, EXIT_OUTPUT_CLOSED or 128 plus the signal number
  // after an interruption, 0 when each check held and 1 otherwise.
  int run() {
    // The page's server is bound before the controller touches the device, as `run` does.
    try {
      ServerOptions server_options;
      server_options.port = options_.xmlrpc_port;
      server_options.web_root = options_.web_root;
      server_ = XmlRpcHttpServer::listen(server_options);
    } catch (const ListenError& e) {
      // A command-line matter, as for `run`.
      const std::string error = e.what();
      errorLine(
          "demo: --xmlrpc-port: " + error +
          (error.find("in use") != std::string::npos ? " (--xmlrpc-port 0 picks a free one)" : "") +
          " (see tolvan-sim demo --help)");
      return 2;
    }
    ControllerOptions controller_options;
    controller_options.plugin_path = options_.plugin_path;
    controller_options.web_root = options_.web_root;
    controller_options.lock = options_.lock;
    controller_options.vacuum.vacuum_time = std::chrono::milliseconds(options_.vacuum_ms);
    controller_options.vacuum.release_time = std::chrono::milliseconds(options_.release_ms);
    // Declared before the controller so that it is destroyed after it: what the plug-in prints
    // while the controller exists still goes through the pipe, also when an exception unwinds this
    // function.
    PluginLines plugin_lines;
    Controller controller(controller_options);
    walkThrough(controller);
    // A failed walk-through is torn down at once instead of being left up for a person to try.
    if (options_.hold && ok_ && !interrupted()) hold(controller);

    // From here check() reports again even after an interruption, so the teardown is verified in
    // that case too.
    tearing_down_ = true;
    step("tear down the controller");
    // Runs whatever the walk-through did, including after its early returns.
    controller.shutdown();
    const auto& ports = controller.ports();
    check(!controller.board().isOn(ports.power) && !controller.board().isOn(ports.suction) &&
              !controller.board().isOn(ports.release),
          "power, grip and release outputs are off");
    // Only the four records: the controller lock and state files are not this check's.
    std::string records;
    for (const char* suffix : vomu_tolvan_gripper::RECORD_SUFFIXES) {
      records += (records.empty() ? "" : ", ") + vomu_tolvan_gripper::recordPath(suffix);
    }
    check(noSharedNames(), "none of the four shared records is left: " + records);

    // Waits for the last plug-in lines, so they are not mixed into the closing verdict below.
    plugin_lines.stop();
    // Comes before the ok_ test: an interrupted demo reports the signal whether or not a check
    // failed. SIGINT is 2, so Ctrl-C gives 130.
    if (interrupted_) {
      if (outputClosed()) {
        logLine("demo: standard output closed; torn down");
        return EXIT_OUTPUT_CLOSED;
      }
      logLine("demo: interrupted; torn down");
      return 128 + signal_;
    }
    if (ok_) {
      logLine("demo: every step did what it should");
      if (!options_.hold) {
        // The program's own path, so the hint runs as typed when it is not on PATH.
        logLine("demo: to watch and drive the gripper from a browser, run `" + programDirectory() +
                "tolvan-sim demo --hold` and open the page it names");
      }
      return 0;
    }
    logLine("demo: FAILED (see the [FAIL] lines above)");
    return 1;
  }

 private:
  // Each stage builds on the state the one before it left, so a failed command or stage returns
  // early and run() goes on to the teardown. Conditions that another thread or process brings
  // about are polled with waitFor(); outputs are read directly after that.
  void walkThrough(Controller& c) {
    const auto& ports = c.ports();
    // Reads the payload afresh at each call, so it can be used inside a waitFor() condition.
    const auto payload_is = [&c](const LoadValues& v) { return sameLoad(c.payload(), v); };

    step("start a controller: robot generation 2, tool load " + formatLoadList(DEFAULT_TOOL_LOAD) +
         ", a part under the cup");
    // Moves the bound server into the controller; server_ is empty afterwards.
    if (!check(c.start(std::move(server_)), "onCreate, onBind, activate, mount and HWReady ran")) {
      return;
    }
    check(waitFor([&] {
            return c.gripper().activated() && c.gripper().mounted() &&
                   c.board().isOn(ports.power) && queryStatus(c.gripper()).released == 1;
          }),
          "device activated and mounted, power on, status released");
    check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool-load variable holds the tool load");
    check(!c.board().isOn(ports.suction), "grip output is off");
    show(c);
    if (!ok_) return;

    step(std::string("grip the ") + CARTON_NAME + " from a second process");
    if (!check(spawnClient({"grip", "--blocking", "--payload", formatLoadList(CARTON)}) == 0,
               "`tolvan-sim client grip --blocking --payload ...` returned OK")) {
      return;
    }
    // The client has exited by now, but the status and payload are read in this process and are
    // given time to follow.
    check(waitFor([&] { return queryStatus(c.gripper()).gripped == 1 && payload_is(CARTON); }),
          std::string("status gripped, payload variable holds the ") + CARTON_NAME);
    check(c.board().isOn(ports.power) && c.board().isOn(ports.suction) &&
              !c.board().isOn(ports.release),
          "power on, grip on, release off");
    // The fallback of 0.0 makes a missing input fail this test. The release below uses 99.0 for
    // the same reason, since there a low reading is the good one.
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
    check(c.board().isOn(ports.power) && !c.board().isOn(ports.suction) &&
              c.board().isOn(ports.release),
          "power on, grip off, release on");
    check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool load unchanged");
    show(c);
    if (ok_) gripQuality(c);
  }

  // The monitor's grip figures: a cup that wears makes each grip slower, a part that slips
  // off is counted as lost. Read as a front end or tolvan-exporter reads them.
  void gripQuality(Controller& c) {
    using tq3_xmlrpc::Value;
    // Fetches a fresh copy at each call, through the method registry inside this process and
    // without HTTP.
    const auto figures = [] {
      return tq3_xmlrpc::Registry::instance()
          .dispatch("getGripStatistics", tq3_xmlrpc::Params())
          .asStruct();
    };
    const auto ms = [](double value) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f ms", value);
      return std::string(text);
    };
    step("grip quality: a cup that wears by half a rise per grip, then a part that slips");
    logLine(
        "demo:   build-up: from the cycle that switched grip on to the first reading above "
        "12.0 V; the monitor reads every 10 ms, so it is the model's rise plus up to one "
        "reading");
    // Each rise starts from a vented cup, as the model's rise time assumes.
    const auto vented = [&c] {
      return c.board().input(c.ports().gripped_input).value_or(99.0) < 0.01;
    };
    // The result is not checked: a timeout shows up in the measured figures, not as a step of its
    // own.
    waitFor(vented);
    c.model().setWear(0.5);
    // The counter already holds the client's grip, so the check after the loop compares against
    // this start value and not against 3.
    const auto grips_before = figures().at("grips").asInt();
    for (int k = 0; k < 3 && ok_ && !interrupted(); ++k) {
      // Has to be read before the grip, as it is the rise of the grip about to start.
      const double rise = c.model().nextRiseTime()->count();
      check(c.gripper().grip(true, boost::none).ok(), "grip " + std::to_string(k + 1) + " held");
      const auto f = figures();
      logLine("demo:   grip " + std::to_string(k + 1) + ": build-up " +
              ms(f.at("build_up_ms_last").asDouble()) + " (the model's rise " + ms(rise) +
              "), median of the last 100 grips " + ms(f.at("build_up_ms_p50").asDouble()) +
              ", 95th percentile " + ms(f.at("build_up_ms_p95").asDouble()));
      // The 0.1 % allowance absorbs rounding: for a rise of 200 ms, 199.8 ms still passes.
      check(f.at("build_up_ms_last").asDouble() >= rise * 0.999,
            "no earlier than the model's rise");
      // From the full hold level, so the release takes its configured time.
      waitFor([&] { return c.board().input(c.ports().gripped_input).value_or(0.0) > 23.5; });
      check(c.gripper().release(true).ok(), "released");
      logLine("demo:   release: " + ms(figures().at("release_ms_last").asDouble()) +
              " from switching release on to the status turning released");
      waitFor(vented);
    }
    // Ends the wear, so the slip below and a held demo run with an unworn cup.
    c.model().setWear(0.0);
    check(figures().at("grips").asInt() == grips_before + 3, "three grips counted");
    logLine(
        "demo:   a worn cup: grips still hold but slower; Prometheus's TolvanGripperCupWorn "
        "fires once the 95th percentile stays above twice the week's median");

    // Taken before the grip, so a loss counted at any time after it shows as exactly one more.
    const auto lost_before = figures().at("parts_lost").asInt();
    check(c.gripper().grip(true, boost::none).ok(), "grip held");
    // Takes the part away while grip stays on, which the monitor counts as a loss and not as a
    // release.
    c.model().slipPart(VacuumModel::Clock::now());
    check(waitFor([&] { return figures().at("parts_lost").asInt() == lost_before + 1; }),
          "the part slipped off with the grip on: parts lost " + std::to_string(lost_before + 1));
    logLine(
        "demo:   parts lost: the status went from gripped to released while the last "
        "action was a grip; grips without vacuum: a grip with no gripped reading within 2 s");
    // The status reads released already: the command returns before the monitor switches.
    check(c.gripper().release(true).ok() &&
              waitFor([&c] { return c.board().isOn(c.ports().release); }),
          "released");
    // Gives the cup a part again after the slip, so a person trying a held demo has something to
    // grip.
    c.model().setPartPresent(true, VacuumModel::Clock::now());
    logLine("demo:   a new part is put under the cup");
    show(c);
  }

  // Leaves the gripper up for a person to try on its page, until SIGINT or SIGTERM.
  void hold(Controller& c) {
    logLine("demo: == the gripper stays up: open " + c.pageUrl() +
            " in a browser; Ctrl-C tears it down");
    // Blocks without a timeout and repeats after EINTR. It does not read the signal; interrupted()
    // does that and records which one it was.
    pollfd fd{signal_fd_, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    interrupted();  // a held demo ends by a signal, and says which in its exit code
  }

  void step(const std::string& title) { logLine("demo: == " + title); }

  // Logs one result and returns it, so callers can stop on a failure. A failure clears ok_, and no
  // later success sets it again.
  bool check(bool condition, const std::string& what) {
    if (interrupted_ && !tearing_down_) return false;  // cut short, not failed
    logLine(std::string("demo:   [") + (condition ? "ok" : "FAIL") + "] " + what);
    if (!condition) ok_ = false;
    return condition;
  }

  // Polls the signalfd without waiting. The first signal is read, stored in signal_ and latched,
  // so later calls return true without touching the descriptor. A negative descriptor means no
  // interruption is seen.
  bool interrupted() {
    pollfd fd{signal_fd_, POLLIN, 0};
    if (!interrupted_ && signal_fd_ >= 0 && ::poll(&fd, 1, 0) > 0) {
      signalfd_siginfo info{};
      // A short or failed read still counts as an interruption, recorded as SIGINT.
      signal_ = ::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
                    ? static_cast<int>(info.ssi_signo)
                    : SIGINT;
      logLine("demo: " + tolvan_support::signalText(signal_) + ", stopping after teardown");
      interrupted_ = true;
    }
    return interrupted_;
  }

  // Tries the condition about every 10 ms until it holds, STATE_DEADLINE passes or a signal
  // arrives. False therefore also means interrupted; check() tells the two apart and does not
  // count the latter as a failure.
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + STATE_DEADLINE;
    while (!interrupted()) {
      // Tested before the deadline, so a condition that holds after a long sleep still succeeds.
      if (condition()) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Logs the state for the reader and checks nothing.
  void show(Controller& c) {
    const auto& ports = c.ports();
    const auto input = c.board().input(ports.gripped_input);
    const StatusAnswers answers = queryStatus(c.gripper());
    logLine("demo:   status " + (answers.ok
                                     ? statusFromQueries(answers.released, answers.gripped,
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

  /// Runs this program as `client ARGS...` and returns its exit code; -1 when it could not
  /// be started or did not end in time (it is then killed).
  int spawnClient(std::vector<std::string> args) {
    // -1 differs from each exit code a client can return, so callers comparing with 0 see a
    // failure.
    if (interrupted()) return -1;
    std::vector<std::string> words = {"tolvan-sim", "client"};
    words.insert(words.end(), args.begin(), args.end());
    // The client loads the same plug-in file as the controller, whichever way the path was chosen.
    words.insert(words.end(), {"--plugin", options_.plugin_path, "--timeout-ms",
                               std::to_string(CHILD_TIMEOUT_MS)});
    std::string shown;
    std::vector<char*> argv;
    for (auto& word : words) {
      shown += (shown.empty() ? "" : " ") + word;
      // argv points into the strings of `words`, so `words` must not change from here until the
      // spawn.
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    logLine("demo:   $ " + shown);

    // The child gets the default signal handling back: this process blocks SIGINT and
    // SIGTERM and SIGHUP and handles SIGPIPE, and the mask would be inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // /proc/self/exe starts this very program wherever it lies; the "tolvan-sim" in argv[0] is a
    // name for show. The error comes back as the return value, not in errno.
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      logLine(std::string("demo:   cannot start the client: ") + tolvan_support::errnoText(rc));
      return -1;
    }
    const auto deadline = Clock::now() + CHILD_DEADLINE;
    while (true) {
      int status = 0;
      // WNOHANG keeps the loop free to notice a signal or the deadline between polls.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        logLine("demo:   the client ended by signal " + std::to_string(WTERMSIG(status)));
        return -1;
      }
      // Without a child to wait for, no exit code can be had.
      if (done < 0 && errno != EINTR) return -1;
      if (interrupted()) {
        // It got the same Ctrl-C from the terminal; a signal sent by other means is
        // passed on.
        ::kill(pid, signal_);
        // Allows 5 s for an orderly end. True means the child is already reaped, so no second
        // signal may go to that pid.
        if (waitChild(pid, std::chrono::seconds(5))) return -1;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      if (Clock::now() > deadline) {
        logLine("demo:   the client did not end in time; killing it");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // True once the child is reaped or waitpid reports that there is nothing to wait for; false when
  // `timeout` passes first and the child still has to be killed.
  static bool waitChild(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Looks up each record's path in the file system and names the first one still there.
  static bool noSharedNames() {
    for (const char* suffix : vomu_tolvan_gripper::RECORD_SUFFIXES) {
      const std::string path = vomu_tolvan_gripper::recordPath(suffix);
      if (::access(path.c_str(), F_OK) == 0) {
        logLine("demo:   left over: " + path);
        return false;
      }
    }
    return true;
  }

  DemoOptions options_;
  // Borrowed from the caller and not closed here; readable when a termination signal is pending.
  int signal_fd_;
  std::unique_ptr<XmlRpcHttpServer> server_;  // handed to the controller at its start
  // Turns false at the first failed check and stays so; decides between exit codes 0 and 1.
  bool ok_ = true;
  bool interrupted_ = false;
  // The number of the signal that interrupted the demo; meaningful once interrupted_ is set.
  int signal_ = 0;
  // Lets check() report during the teardown of an interrupted demo.
  bool tearing_down_ = false;
};

}  // namespace

int runDemo(const DemoOptions& options, int signal_fd) { return Demo(options, signal_fd).run(); }

}  // namespace tolvan_sim
