// Commands on records served by a monitor of another process, with the names removed or
// made afresh around them. Every party is a process of its own in a private shared-memory
// folder: one creates the records, one binds and activates (its monitor serves them), one
// binds and posts. A command succeeds wherever a live monitor serves the records it went
// to, and is refused (or its wait ends) where none does, leaving such records untouched.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "device_fixture.h"
#include "mutex_word.h"

namespace tolvan_test {
namespace {

using tq3_program_api::EXCEPTION;
using tq3_program_api::OK;

constexpr int kSkip = 77;  // the row could not get a private shared-memory folder

/// What the parties of one row share: requests from the row's driver and what each party
/// saw. Lives in an anonymous shared mapping made before the parties are forked.
struct Control {
  // creator
  std::atomic<int> created{0};
  std::atomic<int> change{0};  // a Change the creator is to make; 0: none
  std::atomic<int> changed{0};
  // server
  std::atomic<int> serving{0};
  std::atomic<int> part{0};     // a part waits at the server's gripper
  std::atomic<int> suction{0};  // the server's grip output is on
  std::atomic<int> readings{0};
  std::atomic<int> server_rebind{0};
  std::atomic<int> server_rebound{0};
  // poster
  std::atomic<int> bound{0};
  std::atomic<int> post{0};
  std::atomic<int> poster_rebind{0};
  std::atomic<int> poster_rebound{0};
  std::atomic<int> done{0};
  std::atomic<int> result{-1};
  std::atomic<int> untouched{0};
  char message[128] = {};
};

/// The part at the server's gripper: 20 V on the input while suction is on and a part is
/// there, 0 V otherwise. Reports suction and readings to the row.
class SharedPart : public tq3rc_api::BoardDynamics {
 public:
  explicit SharedPart(Control& control) : control_(control) {}
  void onWrite(tq3rc_api::BoardState&, const tq3rc_api::GPIOInt64& written,
               Clock::time_point) override {
    if (written.gpio_id_ == gripPort(1)) control_.suction = written.value_ != 0 ? 1 : 0;
  }
  void update(tq3rc_api::BoardState& state, Clock::time_point) override {
    ++control_.readings;
    for (auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == grippedInput(1)) {
        slot->value_ = control_.suction && control_.part ? 20.0 : 0.0;
      }
    }
  }

 private:
  Control& control_;
};

enum class Change {
  NONE = 0,
  REMOVE,       // the creator's onDestroy removes the names
  REMAKE,       // ... and a new instance's onCreate makes them afresh
  KILL_REMOVE,  // the server process is killed, then the names are removed
};
enum class When {
  BEFORE_POST,
  DURING_WAIT,  // once the server switched the grip output on
  // While the post waits for the counter's lock: the names are made afresh and both the
  // server and the poster re-bind to the new records before the post goes on.
  AT_INCREMENT,
};

struct ServedCase {
  const char* name;
  Change change;
  When when;
  bool grip;  // else release
  bool blocking;
  bool part;       // a part is at the gripper (from the change on)
  bool succeeds;   // else Exception "Bad status"
  bool output_on;  // the server's grip output at the end
  bool untouched;  // the poster's records keep the values they had before the post
};

void PrintTo(const ServedCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<DeviceProbe> newDevice(const boost::shared_ptr<SimulatedToolBoard>& board,
                                       const char* label) {
  auto api = tq3_program_api::ProgramInterface::make(board);
  return std::make_unique<DeviceProbe>(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", label));
}

/// Waits in a party until `flag` is set; a party whose row went wrong is killed instead.
void await(const std::atomic<int>& flag) {
  while (flag.load() == 0) std::this_thread::sleep_for(milliseconds(1));
}

[[noreturn]] void runCreator(Control& control) {
  captureLog();
  auto creator = newDevice(boost::make_shared<SimulatedToolBoard>(), "creator");
  creator->onCreate();
  control.created = 1;
  await(control.change);
  creator->onDestroy();
  std::unique_ptr<DeviceProbe> successor;
  if (static_cast<Change>(control.change.load()) == Change::REMAKE) {
    successor = newDevice(boost::make_shared<SimulatedToolBoard>(), "successor");
    successor->onCreate();
  }
  control.changed = 1;
  for (;;) ::pause();
}

[[noreturn]] void runServer(Control& control) {
  captureLog();
  auto board = boost::make_shared<SimulatedToolBoard>();
  board->setDynamics(boost::make_shared<SharedPart>(control));
  auto server = newDevice(board, "server");
  server->onBind();
  if (!server->activate(activationTree(1)).ok()) ::_exit(childFailure("activation"));
  if (!waitUntil([&] { return server->shm_status_.getData()->get() == RELEASED; })) {
    ::_exit(childFailure("no first status"));
  }
  control.serving = 1;
  await(control.server_rebind);
  server->onBind();
  control.server_rebound = 1;
  for (;;) ::pause();
}

[[noreturn]] void runPoster(Control& control, const ServedCase& c) {
  captureLog();
  auto poster = newDevice(boost::make_shared<SimulatedToolBoard>(), "poster");
  poster->onBind();
  CounterRecord* const counter = poster->shm_request_id_.getData();
  ActionRecord* const action = poster->shm_action_.getData();
  LoadRecord* const load = poster->shm_load_.getData();
  // Leases keep the records readable for the final check whatever the host re-binds.
  const auto keep = std::make_tuple(poster->shm_request_id_.lease(), poster->shm_action_.lease(),
                                    poster->shm_load_.lease());
  const std::uint64_t counter_before = counter->get();
  const GripperAction action_before = action->get();
  const double mass_before = load->get().mass;
  control.bound = 1;
  await(control.post);
  // The host's lifecycle thread, re-binding while the command is under way.
  std::thread host([&] {
    await(control.poster_rebind);
    poster->onBind();
    control.poster_rebound = 1;
  });
  host.detach();
  const auto result =
      c.grip ? poster->grip(c.blocking, makeLoad(0.7)) : poster->release(c.blocking);
  std::snprintf(control.message, sizeof control.message, "%s", result.message_.c_str());
  control.untouched = counter->get() == counter_before && action->get() == action_before &&
                              load->get().mass == mass_before
                          ? 1
                          : 0;
  control.result = result.result_;
  control.done = 1;
  for (;;) ::pause();
}

/// Forks a party that never returns.
pid_t party(const std::function<void()>& body) {
  return forkChild([&] {
    body();
    return 0;
  });
}

/// Gives this (row) process a private shared-memory folder.
bool privateShmFolder() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") == 0;
}

// The row's three parties: the creator, the server and the poster, ended with the row.
struct Parties {
  pid_t pids[3] = {-1, -1, -1};

  // Kills and reaps every party still there; `code`.
  int end(int code) {
    for (const pid_t pid : pids) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : pids) waitChild(pid);
    return code;
  }
};

// The row's change of the records (the server killed first for KILL_REMOVE); false when
// it was not carried out in time.
bool changeRecords(const ServedCase& c, Control& control, Parties& parties) {
  if (c.change == Change::KILL_REMOVE) {
    ::kill(parties.pids[1], SIGKILL);
    waitChild(parties.pids[1]);
    parties.pids[1] = -1;
  }
  control.change = static_cast<int>(c.change == Change::KILL_REMOVE ? Change::REMOVE : c.change);
  return waitUntil([&] { return control.changed.load() != 0; });
}

// With the post held at its increment: the records remade, both parties re-bound, and the
// server's monitor on the new records; what failed, or null.
const char* remakeAtIncrement(const ServedCase& c, Control& control, Parties& parties) {
  SharedMemoryObject<StatusRecord> fresh(recordName(STATUS_RECORD_SUFFIX));
  if (!changeRecords(c, control, parties)) return "remake";
  control.server_rebind = 1;
  control.poster_rebind = 1;
  if (!waitUntil([&] { return control.server_rebound && control.poster_rebound; })) {
    return control.server_rebound ? "re-bind (poster)" : "re-bind (server)";
  }
  // The server's monitor has moved to the new records: it published there, and a reading
  // after that one means that cycle, which took up the new action record, ended.
  fresh.attach();
  const int seen = control.readings;
  if (!waitUntil(
          [&] { return fresh.getData()->get() == RELEASED && control.readings >= seen + 2; })) {
    return "the server's monitor on the new records";
  }
  return nullptr;
}

// The command's result and the grip output; the failures.
int checkServedOutcome(const ServedCase& c, Control& control, bool server_alive) {
  int failures = 0;
  const std::string message = control.message;
  if (c.succeeds && control.result != OK) {
    failures += childFailure(("expected success, got: " + message).c_str());
  }
  if (!c.succeeds && (control.result != EXCEPTION || message != "Bad status")) {
    failures += childFailure(("expected Bad status, got: " + message).c_str());
  }
  if (server_alive) {
    if (c.output_on) {
      if (!waitUntil([&] { return control.suction.load() != 0; })) {
        failures += childFailure("the grip output never came on");
      }
    } else {
      // The monitor has had three more cycles to take anything posted.
      const int seen = control.readings;
      waitUntil([&] { return control.readings >= seen + 3; });
      if (control.suction) failures += childFailure("the grip output is on");
    }
  }
  if (c.untouched && !control.untouched) {
    failures += childFailure("a record nobody serves was written");
  }
  return failures;
}

// Posts with the change at the row's moment; what failed, or null.
const char* postWithChange(const ServedCase& c, Control& control, Parties& parties) {
  if (c.when == When::BEFORE_POST && c.change != Change::NONE &&
      !changeRecords(c, control, parties)) {
    return "change";
  }
  // The counter's lock, held by this process: the post stops at its increment.
  SharedMemoryObject<CounterRecord> counter(recordName(COUNTER_RECORD_SUFFIX));
  if (c.when == When::AT_INCREMENT) {
    counter.attach();
    counter.getData()->mutex_.lock();
  }
  control.post = 1;
  if (c.when == When::DURING_WAIT) {
    if (!waitUntil([&] { return control.suction.load() != 0; })) return "not carried out";
    if (!changeRecords(c, control, parties)) return "change";
    control.part = c.part ? 1 : 0;
  }
  if (c.when == When::AT_INCREMENT) {
    if (!waitUntil([&] { return hasWaiter(counter.getData()->mutex_); })) {
      counter.getData()->mutex_.unlock();
      return "the post never waited for the counter";
    }
    const char* failed = remakeAtIncrement(c, control, parties);
    control.part = c.part ? 1 : 0;
    counter.getData()->mutex_.unlock();
    if (failed != nullptr) return failed;
  }
  return nullptr;
}

int runRow(const ServedCase& c) {
  if (!privateShmFolder()) return kSkip;
  void* memory =
      ::mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return childFailure("no shared control block");
  Control& control = *new (memory) Control();
  control.part = c.when == When::BEFORE_POST && c.part ? 1 : 0;
  Parties parties;
  parties.pids[0] = party([&] { runCreator(control); });
  if (!waitUntil([&] { return control.created.load() != 0; })) {
    return parties.end(childFailure("create"));
  }
  parties.pids[1] = party([&] { runServer(control); });
  parties.pids[2] = party([&] { runPoster(control, c); });
  if (!waitUntil([&] { return control.serving && control.bound; })) {
    return parties.end(childFailure("server or poster not ready"));
  }
  if (const char* failed = postWithChange(c, control, parties)) {
    return parties.end(childFailure(failed));
  }
  if (!waitUntil([&] { return control.done.load() != 0; })) {
    return parties.end(childFailure("the command did not return"));
  }
  const int failures = checkServedOutcome(c, control, parties.pids[1] > 0);
  return parties.end(failures == 0 ? 0 : 1);
}

// Each row works in a folder of its own: the machine-wide names are not touched.
class ServedRecordsTest : public testing::TestWithParam<ServedCase> {};

TEST_P(ServedRecordsTest, ACommandIsTakenWhereALiveMonitorServesItsRecords) {
  const ServedCase c = GetParam();
  const ChildExit child = runInChild([&] { return runRow(c); }, kDeadline * 3);
  if (child.exited && child.code == kSkip) GTEST_SKIP() << "no private shared-memory folder";
  EXPECT_TRUE(child.success()) << child;
}

constexpr When BEFORE = When::BEFORE_POST;
constexpr When DURING = When::DURING_WAIT;
constexpr When AT_INCREMENT = When::AT_INCREMENT;

// name, change, when, grip, blocking, part, succeeds, output_on, untouched
INSTANTIATE_TEST_SUITE_P(
    Rows, ServedRecordsTest,
    testing::Values(ServedCase{"Unchanged_Blocking", Change::NONE, BEFORE, true, true, true, true,
                               true, false},
                    // The names go while the server keeps serving its mappings.
                    ServedCase{"Removed_DuringWait", Change::REMOVE, DURING, true, true, true, true,
                               true, false},
                    ServedCase{"Remade_DuringWait", Change::REMAKE, DURING, true, true, true, true,
                               true, false},
                    ServedCase{"Removed_ThenPosted", Change::REMOVE, BEFORE, true, false, false,
                               true, true, false},
                    ServedCase{"Removed_ThenBlocking", Change::REMOVE, BEFORE, true, true, true,
                               true, true, false},
                    ServedCase{"Remade_ThenBlocking", Change::REMAKE, BEFORE, true, true, true,
                               true, true, false},
                    // A release after the names went: the server switches grip off.
                    ServedCase{"Removed_ThenReleased", Change::REMOVE, BEFORE, false, false, false,
                               true, false, false},
                    // The server is gone: nobody serves the nameless records.
                    ServedCase{"ServerKilled_ThenPosted", Change::KILL_REMOVE, BEFORE, true, false,
                               true, false, false, true},
                    ServedCase{"ServerKilled_ThenBlocking", Change::KILL_REMOVE, BEFORE, true, true,
                               true, false, false, true},
                    ServedCase{"ServerKilled_DuringWait", Change::KILL_REMOVE, DURING, true, true,
                               true, false, false, false},
                    // Remade under the post: it went to the old counter and action, which nobody
                    // serves any more, while the status it would read is the new one.
                    ServedCase{"Remade_AtIncrement", Change::REMAKE, AT_INCREMENT, true, true, true,
                               false, false, false}),
    [](const testing::TestParamInfo<ServedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan_test
