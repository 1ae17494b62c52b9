// Shared records between real processes: a creator and attachers see each other's writes,
// the counter hands out each number once, replacement and removal behave as hosts expect.
// Each test uses names of its own (with the pid), so these tests need no machine-wide lock.
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/exceptions.hpp>

#include "shm_test_support.h"
#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {
namespace {

using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;

using tolvan_test::childFailure;
using tolvan_test::Pipe;
using tolvan_test::runInChild;
using tolvan_test::UniqueShmName;

// Lists the ten fields in the order that loadFrom() reads them back, so both must change together.
// Comparing the arrays uses ==, which takes -0.0 and 0.0 as equal; a test that must tell them
// apart uses sameBits().
std::array<double, 10> fieldsOf(const LoadData& d) {
  return {d.mass, d.x, d.y, d.z, d.xx, d.yy, d.zz, d.xy, d.xz, d.yz};
}

// The inverse of fieldsOf(): index i here must be the field at position i there, for example v[4]
// is xx and v[7] is xy.
LoadData loadFrom(const std::array<double, 10>& v) {
  LoadData d;
  d.mass = v[0];
  d.x = v[1];
  d.y = v[2];
  d.z = v[3];
  d.xx = v[4];
  d.yy = v[5];
  d.zz = v[6];
  d.xy = v[7];
  d.xz = v[8];
  d.yz = v[9];
  return d;
}

// Mass, centre and the mixed terms are 0; the three 0.001 entries at indexes 4 to 6 are xx, yy and
// zz.
const std::array<double, 10> kZeroLoad = {0, 0, 0, 0, 0.001, 0.001, 0.001, 0, 0, 0};
// Ten different nonzero values, some negative, so that swapping two fields, dropping one or losing
// a sign changes the array.
const std::array<double, 10> kDistinctLoad = {2.5,    0.01,   -0.02, 0.125, 0.0042,
                                              0.0043, 0.0044, -1e-5, 2e-5,  -3e-5};

// Bit for bit on purpose (ten doubles, no padding): -0.0 and 0.0 must count as different.
bool sameBits(const LoadData& a, const LoadData& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

// --- Fresh cells and LoadData --------------------------------------------------------------

TEST(FreshCells, HoldTheInitialValues) {
  UniqueShmName load_name("load"), status_name("status"), action_name("action"),
      counter_name("counter");
  SharedMemoryObject<LoadRecord> load(load_name);
  SharedMemoryObject<StatusRecord> status(status_name);
  SharedMemoryObject<ActionRecord> action(action_name);
  SharedMemoryObject<CounterRecord> counter(counter_name);
  load.create();
  status.create();
  action.create();
  counter.create();

  EXPECT_EQ(fieldsOf(load.getData()->get()), kZeroLoad);
  EXPECT_EQ(status.getData()->get(), IDLE_OR_ERROR);
  EXPECT_EQ(action.getData()->get(), GRIP);
  EXPECT_EQ(counter.getData()->get(), 0u);
  // increment() returns the value after adding, so the untouched counter reads 0 and the first
  // caller gets 1.
  EXPECT_EQ(counter.getData()->increment(), 1u) << "first request id";
}

TEST(FreshCells, ExchangeReturnsThePreviousAction) {
  UniqueShmName name("action");
  SharedMemoryObject<ActionRecord> action(name);
  action.create();
  // Each exchange must return what the step before left: first the initial GRIP, then the NONE
  // stored here.
  EXPECT_EQ(action.getData()->exchange(NONE), GRIP);
  EXPECT_EQ(action.getData()->get(), NONE);
  EXPECT_EQ(action.getData()->exchange(RELEASE), NONE);
}

TEST(LoadDataTest, DefaultIsTheZeroLoad) {
  // The zero load can be reached in two ways, as a default LoadData and as the Load from
  // zeroLoad(); both are held against the same array so they cannot drift apart.
  EXPECT_EQ(fieldsOf(LoadData()), kZeroLoad);
  EXPECT_EQ(zeroLoad().values(), kZeroLoad);
}

struct RoundTripCase {
  const char* label;
  std::array<double, 10> values;
  // gtest finds this by argument-dependent lookup and prints the label in failure messages instead
  // of the raw bytes of the struct.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }
};

class LoadRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LoadRoundTrip, LoadDataToLoadAndBackKeepsEveryField) {
  const LoadData original = loadFrom(GetParam().values);
  const Load load = toLoad(original);
  // The intermediate Load is checked too: if toLoad() and loadDataOf() swapped the same two
  // fields, the errors would cancel out and the round trip alone would still pass.
  EXPECT_EQ(load.values(), GetParam().values) << "toLoad keeps the order mass, x, y, z, xx...";
  EXPECT_EQ(fieldsOf(loadDataOf(load)), GetParam().values);
  // Starts from Load::fromValues() so that loadDataOf() is also checked on a Load that toLoad()
  // did not build.
  EXPECT_EQ(fieldsOf(loadDataOf(Load::fromValues(GetParam().values))), GetParam().values);
}

// The labels become part of the test names, so they must be unique within the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loads, LoadRoundTrip,
                         ::testing::Values(RoundTripCase{"zero", kZeroLoad},
                                           RoundTripCase{"distinct", kDistinctLoad}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Creator and attacher in different processes -------------------------------------------

// One row per record type: the creator writes, an attaching child checks that value and
// writes its own, the creator then reads the child's value.
struct CrossProcessCase {
  const char* label;
  // std::function hides the record type, which lets rows for different records share one table and
  // one test body.
  std::function<void(const std::string& name)> run;
  friend void PrintTo(const CrossProcessCase& c, std::ostream* os) { *os << c.label; }
};

// Record has to be named at the call, since it cannot be deduced from lambdas. The attacher's step
// returns a bool instead of using EXPECT, because a gtest failure recorded in a forked child would
// not reach the parent; the exit code carries it.
template <typename Record>
void crossProcess(const std::string& name, const std::function<void(Record&)>& creator_writes,
                  const std::function<bool(Record&)>& attacher_checks_and_writes,
                  const std::function<void(Record&)>& creator_checks) {
  SharedMemoryObject<Record> creator(name);
  creator.create();
  creator_writes(*creator.getData());
  const auto child = runInChild([&] {
    // The child opens the object by name through an instance of its own, rather than using the
    // creator's mapping it inherited over the fork.
    SharedMemoryObject<Record> attacher(name);
    attacher.attach();
    return attacher_checks_and_writes(*attacher.getData()) ? 0 : childFailure("wrong value");
  });
  // Stops before creator_checks, which would only add a confusing second failure if the child had
  // not written its value.
  ASSERT_TRUE(child.success()) << child;
  creator_checks(*creator.getData());
}

const std::vector<CrossProcessCase> kCrossProcessCases = {
    {"load",
     [](const std::string& name) {
       crossProcess<LoadRecord>(
           name, [](LoadRecord& r) { r.set(loadFrom(kDistinctLoad)); },
           [](LoadRecord& r) {
             if (fieldsOf(r.get()) != kDistinctLoad) return false;
             // Differs from kDistinctLoad in every position, so a field the child failed to write
             // shows up in the creator's check.
             r.set(loadFrom({7, 6, 5, 4, 3, 2, 1, 0.5, 0.25, 0.125}));
             return true;
           },
           [](LoadRecord& r) {
             // The extra parentheses around the expected array keep the preprocessor from
             // splitting the macro argument at the commas inside the braces.
             EXPECT_EQ(fieldsOf(r.get()),
                       (std::array<double, 10>{7, 6, 5, 4, 3, 2, 1, 0.5, 0.25, 0.125}));
           });
     }},
    {"status",
     [](const std::string& name) {
       crossProcess<StatusRecord>(
           name, [](StatusRecord& r) { r.set(GRIPPED); },
           [](StatusRecord& r) { return r.exchange(NO_PART) == GRIPPED; },
           [](StatusRecord& r) { EXPECT_EQ(r.get(), NO_PART); });
     }},
    {"action",
     [](const std::string& name) {
       crossProcess<ActionRecord>(
           name, [](ActionRecord& r) { r.set(RELEASE); },
           [](ActionRecord& r) { return r.exchange(NONE) == RELEASE; },
           [](ActionRecord& r) { EXPECT_EQ(r.get(), NONE); });
     }},
    {"counter",
     [](const std::string& name) {
       crossProcess<CounterRecord>(
           name,
           [](CounterRecord& r) {
             // Two increments leave 2; the child must read 2 and take 3, and the creator then
             // takes 4. A counter private to either process would break that sequence.
             r.increment();
             r.increment();
           },
           [](CounterRecord& r) { return r.get() == 2 && r.increment() == 3; },
           [](CounterRecord& r) { EXPECT_EQ(r.increment(), 4u); });
     }},
};

class CrossProcess : public ::testing::TestWithParam<CrossProcessCase> {};

TEST_P(CrossProcess, CreatorAndAttacherSeeEachOthersWrites) {
  UniqueShmName name(GetParam().label);
  GetParam().run(name);
}

INSTANTIATE_TEST_SUITE_P(Records, CrossProcess, ::testing::ValuesIn(kCrossProcessCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PayloadCell, AnotherProcessReadsTheValueBitForBit) {
  UniqueShmName name("load");
  SharedMemoryObject<LoadRecord> creator(name);
  creator.create();
  // Values a conversion through text or float would change.
  LoadData sent = loadFrom({0.1, -0.0, std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(), 1.0 / 3.0, 2.0 / 3.0, 1e-300,
                            -1e300, std::nextafter(1.0, 2.0), -std::nextafter(0.001, 1.0)});
  // Narrowed to float, 1e-300 and denorm_min would become 0 and nextafter(1.0, 2.0) exactly 1.0,
  // so such a detour cannot go unnoticed.
  creator.getData()->set(sent);

  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const pid_t pid = tolvan_test::forkChild([&] {
    pipe.closeRead();
    SharedMemoryObject<LoadRecord> attacher(name);
    attacher.attach();
    const LoadData got = attacher.getData()->get();
    return pipe.writeAll(&got, sizeof got) ? 0 : childFailure("pipe write");
  });
  // The parent must drop its own write end: a pipe reports its end only when every copy is closed,
  // so otherwise a child that died early would not show up as end of data.
  pipe.closeWrite();
  LoadData received;
  const bool read = pipe.readExact(&received, sizeof received);
  // The child is reaped before the assertions, since a failing ASSERT leaves the test and would
  // skip the wait.
  const auto child = tolvan_test::waitChild(pid);
  ASSERT_TRUE(child.success()) << child;
  ASSERT_TRUE(read);
  EXPECT_TRUE(sameBits(received, sent));
}

// Four processes take request ids at once; every id must be handed out exactly once.
TEST(CounterCell, ConcurrentIncrementsFromFourProcessesYieldEachNumberOnce) {
  constexpr int kProcesses = 4;
  constexpr std::uint64_t kPerProcess = 5000;
  UniqueShmName name("counter");
  SharedMemoryObject<CounterRecord> creator(name);
  creator.create();

  // All children write their ids into the one results pipe. The gate carries no data; only its
  // closing matters.
  Pipe results, gate;
  ASSERT_TRUE(results.ok() && gate.ok());
  std::vector<pid_t> children;
  children.reserve(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(tolvan_test::forkChild([&] {
      results.closeRead();
      // Each child inherits a write end of the gate. If it kept that copy open, the gate would
      // never reach its end and the children would wait for themselves.
      gate.closeWrite();
      SharedMemoryObject<CounterRecord> attacher(name);
      attacher.attach();
      // The gate opens when the parent closes it, so that all children start together.
      if (!gate.waitForEnd()) return childFailure("gate");
      // The ids are gathered in memory and sent afterwards, so the increments run back to back and
      // compete for the counter without pipe writes in between.
      std::vector<std::uint64_t> got;
      got.reserve(kPerProcess);
      for (std::uint64_t n = 0; n < kPerProcess; ++n)
        got.push_back(attacher.getData()->increment());
      // Writes of at most PIPE_BUF bytes reach the shared pipe whole, never interleaved.
      constexpr std::size_t kChunk = PIPE_BUF / sizeof(std::uint64_t);
      // With a PIPE_BUF of 4096 a chunk is 512 ids, so 5000 ids go out as nine full chunks and a
      // last one of 392.
      for (std::size_t at = 0; at < got.size(); at += kChunk) {
        const std::size_t count = std::min(kChunk, got.size() - at);
        if (!results.writeAll(&got[at], count * sizeof got[0])) return childFailure("write");
      }
      return 0;
    }));
  }
  // Without this, readToEnd() could not see the end of the pipe even after all children have
  // exited. The gate is opened next, once all four are forked.
  results.closeWrite();
  gate.closeWrite();

  std::string bytes;
  // Drain first, reap afterwards: 20000 ids of 8 bytes are 160000 bytes, more than a Linux pipe
  // holds by default, so children would block in their writes while the parent waited for them to
  // exit.
  const bool complete = results.readToEnd(bytes);
  // EXPECT rather than ASSERT, so that every child is reaped even if an earlier one failed.
  for (pid_t pid : children) {
    const auto child = tolvan_test::waitChild(pid);
    EXPECT_TRUE(child.success()) << "child " << pid << ": " << child;
  }
  ASSERT_TRUE(complete) << "children did not finish in time";
  // Must hold before the memcpy below: ids has room for exactly this many bytes. Chunks may arrive
  // in any order, but each holds whole ids, so the buffer splits cleanly into 8-byte values.
  ASSERT_EQ(bytes.size(), kProcesses * kPerProcess * sizeof(std::uint64_t));

  std::vector<std::uint64_t> ids(kProcesses * kPerProcess);
  std::memcpy(ids.data(), bytes.data(), bytes.size());
  std::sort(ids.begin(), ids.end());
  // After sorting, one comparison per slot finds duplicates and gaps alike: 1, 2, 2, 4 fails at
  // index 2, where 3 is expected.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], i + 1) << "ids must be exactly 1.." << ids.size();
  }
  EXPECT_EQ(creator.getData()->get(), kProcesses * kPerProcess);
}

// A host that attached before another host re-created the records goes on with the old,
// now nameless object; newcomers find the new one.
TEST(Replacement, AttachedProcessKeepsTheOldObjectAfterAnotherCreate) {
  UniqueShmName name("status");
  SharedMemoryObject<StatusRecord> first(name);
  first.create();
  first.getData()->set(GRIPPED);

  // Two pipes, one for each direction: the child sends a byte once it has attached, and the parent
  // answers by closing proceed after it has re-created the record.
  Pipe attached, proceed;
  ASSERT_TRUE(attached.ok() && proceed.ok());
  const pid_t pid = tolvan_test::forkChild([&] {
    attached.closeRead();
    proceed.closeWrite();
    SharedMemoryObject<StatusRecord> old_view(name);
    old_view.attach();
    const char ready = 'a';
    if (!attached.writeAll(&ready, 1)) return childFailure("pipe write");
    if (!proceed.waitForEnd()) return childFailure("no go from the parent");
    if (old_view.getData()->get() != GRIPPED) return childFailure("old object changed");
    old_view.getData()->set(NO_PART);
    return old_view.getData()->get() == NO_PART ? 0 : childFailure("old object not writable");
  });
  attached.closeWrite();
  proceed.closeRead();
  char ready = 0;
  // Waits for the child's byte. The result is only stored here, because the child must still be
  // released and reaped before the test may return.
  const bool child_attached = attached.readExact(&ready, 1);

  SharedMemoryObject<StatusRecord> second(name);
  // Re-creating before the child has attached would hand it the new object, and the test would no
  // longer show anything about the old one.
  if (child_attached) {
    second.create();
    second.getData()->set(RELEASED);
  }
  proceed.closeWrite();
  const auto child = tolvan_test::waitChild(pid);
  ASSERT_TRUE(child_attached);
  ASSERT_TRUE(child.success()) << child;

  // By now the child has exited, so its NO_PART is already written; it would be visible here if
  // both processes shared one object.
  EXPECT_EQ(second.getData()->get(), RELEASED) << "the child's write went to the old object";
  SharedMemoryObject<StatusRecord> newcomer(name);
  newcomer.attach();
  EXPECT_EQ(newcomer.getData()->get(), RELEASED);
}

// A mapping held through a lease stays usable after a re-create replaced it, since a
// command or the monitor may still be using it; re-attaching the object already mapped
// keeps its mapping. getData() gives the newest mapping.
TEST(Replacement, LeasedMappingsStayMappedAndReattachKeepsTheMapping) {
  UniqueShmName name("kept");
  // Runs in a child so that touching a mapping that was wrongly unmapped kills only that child and
  // is reported as a failure, not as a crash of the suite.
  const auto child = runInChild([&] {
    SharedMemoryObject<StatusRecord> shm(name);
    shm.create();
    const SharedMemoryObject<StatusRecord>::Lease created = shm.lease();
    shm.attach();
    if (shm.getData() != created->record()) return childFailure("attach mapped the object anew");
    shm.getData()->set(GRIPPED);
    shm.create();  // a fresh object; the leased mapping keeps the old one
    shm.getData()->set(RELEASED);
    // Comparing addresses is meaningful because the lease keeps the old mapping in place, so the
    // new one cannot land at the same address.
    if (shm.getData() == created->record()) return childFailure("create kept the old mapping");
    if (created->record()->get() != GRIPPED) return childFailure("the leased mapping changed");
    if (created->sameObject(*shm.lease())) return childFailure("old and new are one object");
    return 0;
  });
  EXPECT_TRUE(child.success()) << child;
}

/// Lines of /proc/self/maps that map the object `name` (named or already removed).
int mappingsOf(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  const std::string path = "/" + name;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path ends the line, apart from the " (deleted)" that Linux appends once the name is
    // removed. Checking the rest after the last match keeps a longer name that merely starts with
    // this one from being counted.
    const std::size_t at = line.rfind(path);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + path.size());
    if (rest.empty() || rest == " (deleted)") ++count;
  }
  return count;
}

// A held lease follows the instance's newest mapping, one call behind: it keeps a replaced
// mapping usable until its next call, then lets it be unmapped; release() lets it go at
// once, and the next call leases the newest again.
TEST(HeldLease, FollowsTheNewestMappingAndLetsTheReplacedOneGo) {
  UniqueShmName name("held");
  SharedMemoryObject<StatusRecord> shm(name);
  // Built before anything is mapped, so the first record() call has nothing to lease and returns
  // null; later calls pick up whatever the instance has mapped by then.
  SharedMemoryObject<StatusRecord>::HeldLease held(shm);
  EXPECT_EQ(held.record(), nullptr) << "nothing mapped yet";

  shm.create();
  StatusRecord* first = held.record();
  ASSERT_EQ(first, shm.getData());
  first->set(GRIPPED);
  shm.attach();  // the object already mapped: nothing replaced
  EXPECT_EQ(held.record(), first);

  shm.create();  // a fresh object; the held lease still maps the old one
  // One line is the replaced object, kept by the held lease and shown as deleted, the other is the
  // fresh one.
  EXPECT_EQ(mappingsOf(name), 2);
  EXPECT_EQ(first->get(), GRIPPED) << "the replaced mapping stays usable until the next call";
  // This call makes the switch: it leases the newest mapping and drops the old one, so first must
  // not be used from here on.
  StatusRecord* second = held.record();
  EXPECT_EQ(second, shm.getData());
  EXPECT_EQ(second->get(), IDLE_OR_ERROR) << "the fresh record";
  EXPECT_EQ(mappingsOf(name), 1) << "the replaced mapping went with the held lease";

  shm.create();
  // Called without a record() in between, so the lease still holds the second object; the count of
  // 1 below shows that release() alone unmapped it.
  held.release();
  EXPECT_EQ(mappingsOf(name), 1) << "released: nothing keeps the replaced mapping";
  EXPECT_EQ(held.record(), shm.getData()) << "the next call leases the newest";
}

// --- attach and destroy edge cases ----------------------------------------------------------

int nativeErrorOfAttach(SharedMemoryObject<StatusRecord>& shm) {
  // Returns 0 when attach() succeeds, otherwise the errno value stored in the Boost exception.
  // Exceptions of other types pass through and fail the test.
  try {
    shm.attach();
  } catch (const boost::interprocess::interprocess_exception& e) {
    return e.get_native_error();
  }
  return 0;
}

TEST(Attach, WithoutAnObjectThrowsEnoentAndStaysUnmapped) {
  UniqueShmName name("missing");
  SharedMemoryObject<StatusRecord> shm(name);
  EXPECT_EQ(nativeErrorOfAttach(shm), ENOENT);
  EXPECT_EQ(shm.getData(), nullptr);
  EXPECT_FALSE(tolvan_test::shmExists(name)) << "attach must not create the object";
}

TEST(Attach, FailureKeepsAnEarlierMapping) {
  UniqueShmName name("gone");
  SharedMemoryObject<StatusRecord> shm(name);
  shm.create();
  StatusRecord* const mapped = shm.getData();
  mapped->set(GRIPPED);
  // Removes only the name. The memory stays mapped in this instance, so the attach below fails
  // with ENOENT while the old record remains readable.
  shm.destroy();

  EXPECT_EQ(nativeErrorOfAttach(shm), ENOENT);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_EQ(shm.getData(), mapped);
  EXPECT_EQ(shm.getData()->get(), GRIPPED);
}

TEST(Destroy, TwiceIsHarmlessAndTheMappingStaysUsable) {
  UniqueShmName name("destroyed");
  SharedMemoryObject<CounterRecord> shm(name);
  shm.create();
  // Brings the counter to 1 before the name goes away; the 2 returned after both destroy() calls
  // shows that the same memory is still in use, not a fresh record.
  shm.getData()->increment();

  EXPECT_NO_THROW(shm.destroy());
  EXPECT_NO_THROW(shm.destroy());
  EXPECT_FALSE(tolvan_test::shmExists(name));
  ASSERT_NE(shm.getData(), nullptr);
  EXPECT_EQ(shm.getData()->increment(), 2u);
  EXPECT_EQ(shm.getData()->get(), 2u);

  // A second instance has no earlier mapping to fall back on, so after the failed attach its
  // pointer stays null, unlike that of shm.
  SharedMemoryObject<CounterRecord> late(name);
  EXPECT_THROW(late.attach(), boost::interprocess::interprocess_exception);
  EXPECT_EQ(late.getData(), nullptr);
}

TEST(Destroy, OnANameThatNeverExistedDoesNotThrow) {
  UniqueShmName name("never");
  SharedMemoryObject<StatusRecord> shm(name);
  // Covers an instance that never mapped anything and a name with no object behind it: the missing
  // object is not treated as an error.
  EXPECT_NO_THROW(shm.destroy());
  EXPECT_EQ(shm.getData(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Creators racing on one name

/// What the racing creators of one round share, in an anonymous shared mapping.
struct RaceBoard {
  static constexpr int kMaxCreators = 4;
  std::atomic<int> round{0};     // the round the creators are to run
  std::atomic<int> finished{0};  // creators done with the current round
  std::atomic<int> succeeded[kMaxCreators];
  std::atomic<int> wrong_cause{0};  // failures whose text names a cause that was not it
  std::atomic<int> other_failures{0};
  char last_message[256];
};

struct RaceCase {
  const char* name;
  int creators;
  int rounds;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class CreatorRace : public ::testing::TestWithParam<RaceCase> {};

/// Creator `id`: in every round makes the object afresh and marks its record with
/// round * 8 + id + 1, or reports why it could not.
[[noreturn]] void raceCreator(RaceBoard& board, const std::string& name, int id, int rounds) {
  for (int round = 1; round <= rounds; ++round) {
    while (board.round.load() < round) {
    }
    SharedMemoryObject<StatusRecord> object(name);
    try {
      object.create();
      object.getData()->set(static_cast<GripperStatus>(round * 8 + id + 1));
      board.succeeded[id] = 1;
    } catch (const boost::interprocess::interprocess_exception& e) {
      const std::string text = e.what();
      // Only other creators of this user are at work: no second link, no other user.
      if (text.find("link") != std::string::npos ||
          text.find("another user") != std::string::npos) {
        ++board.wrong_cause;
        std::snprintf(board.last_message, sizeof board.last_message, "%s", text.c_str());
      } else if (text.find("another process") == std::string::npos) {
        ++board.other_failures;
        std::snprintf(board.last_message, sizeof board.last_message, "%s", text.c_str());
      }
    }
    ++board.finished;
  }
  ::_exit(0);
}

// Every failed creator's clean-up leaves the others' objects alone: after each round the
// name holds the object of a creator that succeeded (when one did), and a failure names
// the other creator as its cause.
TEST_P(CreatorRace, TheNameKeepsASuccessfulCreatorsObject) {
  const RaceCase c = GetParam();
  ASSERT_LE(c.creators, RaceBoard::kMaxCreators);
  UniqueShmName name("race");
  void* memory =
      ::mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  RaceBoard& board = *new (memory) RaceBoard();
  std::vector<pid_t> pids;
  pids.reserve(static_cast<std::size_t>(c.creators));
  for (int id = 0; id < c.creators; ++id) {
    pids.push_back(tolvan_test::forkChild(
        [&board, &name, id, &c]() -> int { raceCreator(board, name.str(), id, c.rounds); }));
  }
  int lost_names = 0;
  int foreign_objects = 0;
  for (int round = 1; round <= c.rounds; ++round) {
    for (auto& flag : board.succeeded) flag = 0;
    board.round = round;
    if (!tolvan_test::waitUntil([&] { return board.finished.load() == round * c.creators; })) {
      ADD_FAILURE() << "round " << round << " did not end";
      break;
    }
    bool any = false;
    for (int id = 0; id < c.creators; ++id) any = any || board.succeeded[id] != 0;
    if (!any) continue;
    SharedMemoryObject<StatusRecord> reader(name.str());
    try {
      reader.attach();
    } catch (const boost::interprocess::interprocess_exception&) {
      ++lost_names;  // a failed creator removed a successful one's object
      continue;
    }
    const int mark = static_cast<int>(reader.getData()->get()) - round * 8 - 1;
    if (mark < 0 || mark >= c.creators || board.succeeded[mark] == 0) ++foreign_objects;
  }
  for (const pid_t pid : pids) EXPECT_TRUE(tolvan_test::waitChild(pid).success());
  EXPECT_EQ(lost_names, 0) << "rounds whose name a failed creator removed";
  EXPECT_EQ(foreign_objects, 0) << "rounds whose name holds no successful creator's object";
  EXPECT_EQ(board.wrong_cause, 0) << "e.g.: " << board.last_message;
  EXPECT_EQ(board.other_failures, 0) << "e.g.: " << board.last_message;
  ::munmap(memory, sizeof(RaceBoard));
}

INSTANTIATE_TEST_SUITE_P(Creators, CreatorRace,
                         ::testing::Values(RaceCase{"Two", 2, 400}, RaceCase{"Three", 3, 300},
                                           RaceCase{"Four", 4, 200}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name);
                         });

// A read-only shared-memory folder: the refusal names the error, not another user.
TEST(CreateRefused, OnAReadOnlyFolderTheMessageNamesTheError) {
  constexpr int kSkip = 77;
  const tolvan_test::ChildExit child = runInChild([] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) {
      return kSkip;
    }
    const std::string name = "tolvan_test.readonly";
    {
      SharedMemoryObject<StatusRecord> first(name);
      first.create();  // an object of the name is there, no longer open or mapped
    }
    if (::mount(nullptr, "/dev/shm", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return kSkip;
    }
    SharedMemoryObject<StatusRecord> second(name);
    try {
      second.create();
    } catch (const boost::interprocess::interprocess_exception& e) {
      const std::string text = e.what();
      if (text.find("EROFS") == std::string::npos ||
          text.find("another user") != std::string::npos) {
        return childFailure(("message: " + text).c_str());
      }
      if (e.get_native_error() != EROFS) return childFailure("not EROFS");
      return 0;
    }
    return childFailure("created on a read-only folder");
  });
  if (child.exited && child.code == kSkip) GTEST_SKIP() << "no private shared-memory folder";
  EXPECT_TRUE(child.success()) << child;
}

}  // namespace
}  // namespace vomu_tolvan_gripper
