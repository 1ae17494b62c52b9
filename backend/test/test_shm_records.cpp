// The four shared records as any other process finds them in /dev/shm: names, sizes,
// permission bits and the byte layout that every process of the device relies on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "shm_test_support.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tolvan_support/system_text.h"

namespace vomu_tolvan_gripper {
namespace {

// The byte layout is shared by every process mapping the records; a change here breaks
// processes built from another revision, so it is pinned at compile time.
static_assert(std::is_standard_layout<LoadData>::value, "LoadData is mapped raw");
static_assert(std::is_trivially_copyable<LoadData>::value, "LoadData is copied raw");
static_assert(std::is_standard_layout<GripperStatus>::value, "");
static_assert(std::is_trivially_copyable<GripperStatus>::value, "");
static_assert(std::is_standard_layout<GripperAction>::value, "");
static_assert(std::is_trivially_copyable<GripperAction>::value, "");
// A fixed int32 base makes each enum exactly four bytes, whatever compiler builds the other
// processes.
static_assert(std::is_same<std::underlying_type<GripperStatus>::type, std::int32_t>::value, "");
static_assert(std::is_same<std::underlying_type<GripperAction>::type, std::int32_t>::value, "");

// Ten doubles of 8 bytes give 80 with no padding, so field number i starts at byte 8 * i. The raw
// layout tests below read the file by that formula.
static_assert(sizeof(LoadData) == 80, "ten doubles");
static_assert(offsetof(LoadData, mass) == 0 && offsetof(LoadData, x) == 8 &&
                  offsetof(LoadData, y) == 16 && offsetof(LoadData, z) == 24 &&
                  offsetof(LoadData, xx) == 32 && offsetof(LoadData, yy) == 40 &&
                  offsetof(LoadData, zz) == 48 && offsetof(LoadData, xy) == 56 &&
                  offsetof(LoadData, xz) == 64 && offsetof(LoadData, yz) == 72,
              "mass, x, y, z, xx, yy, zz, xy, xz, yz");

// Standard layout is what makes the offsetof checks below well defined.
static_assert(std::is_standard_layout<LoadRecord>::value, "");
static_assert(std::is_standard_layout<StatusRecord>::value, "");
static_assert(std::is_standard_layout<ActionRecord>::value, "");
static_assert(std::is_standard_layout<CounterRecord>::value, "");
// The load record is 80 bytes of data plus 40 for the mutex. The other three are 8 plus 40,
// although the enum values fill just four of their first 8 bytes.
static_assert(sizeof(LoadRecord) == 120, "");
static_assert(sizeof(StatusRecord) == 48, "");
static_assert(sizeof(ActionRecord) == 48, "");
static_assert(sizeof(CounterRecord) == 48, "");
static_assert(offsetof(LoadRecord, data_) == 0 && offsetof(LoadRecord, mutex_) == 80, "");
// The value ends at byte 4 and the mutex starts at byte 8, so bytes 4 to 7 are padding. The tests
// below require them to read as zero.
static_assert(offsetof(StatusRecord, data_) == 0 && offsetof(StatusRecord, mutex_) == 8, "");
static_assert(offsetof(ActionRecord, data_) == 0 && offsetof(ActionRecord, mutex_) == 8, "");
static_assert(offsetof(CounterRecord, data_) == 0 && offsetof(CounterRecord, mutex_) == 8, "");
static_assert(sizeof(CounterRecord::data_) == 8, "uint64 counter");

using tolvan_test::shmPath;

const std::string kLoadName = recordName(LOAD_RECORD_SUFFIX);
const std::string kStatusName = recordName(STATUS_RECORD_SUFFIX);
const std::string kActionName = recordName(ACTION_RECORD_SUFFIX);
const std::string kCounterName = recordName(COUNTER_RECORD_SUFFIX);

// The names are a contract with every process that maps the records: pinned here, byte for
// byte, so that a change to the header cannot slip through.
TEST(RecordNames, AreTheMachineWideOnes) {
  EXPECT_EQ(kLoadName, "vomu_tolvan_gripper.tgr.load");
  EXPECT_EQ(kStatusName, "vomu_tolvan_gripper.tgr.status");
  EXPECT_EQ(kActionName, "vomu_tolvan_gripper.tgr.action");
  EXPECT_EQ(kCounterName, "vomu_tolvan_gripper.tgr.request_increment");
  // The test support keeps its own list of the fixed names; it must match these four, in this
  // order.
  EXPECT_EQ(tolvan_test::fixedNames(),
            (std::vector<std::string>{kLoadName, kStatusName, kActionName, kCounterName}));
}

/// The four records under their fixed names, created by this process.
struct FixedRecords {
  SharedMemoryObject<LoadRecord> load{kLoadName};
  SharedMemoryObject<StatusRecord> status{kStatusName};
  SharedMemoryObject<ActionRecord> action{kActionName};
  SharedMemoryObject<CounterRecord> counter{kCounterName};

  void createAll() {
    load.create();
    status.create();
    action.create();
    counter.create();
  }
};

/// The raw bytes of a shared-memory object as another program reads them.
std::vector<unsigned char> readObjectFile(const std::string& name, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  const int fd = ::open(shmPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << shmPath(name) << ": " << tolvan_support::errnoText(errno);
    return {};
  }
  // A file shorter than size is reported as a failure, but a longer one passes unnoticed, so tests
  // that care about the exact size use stat.
  const ssize_t n = ::pread(fd, bytes.data(), size, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(size)) {
    ADD_FAILURE() << "short read of " << shmPath(name) << ": " << n;
    return {};
  }
  return bytes;
}

// The copy through memcpy needs no alignment. A value that would run past the end comes back as
// zero: 8 bytes at offset 44 of a 48-byte file need 52. An empty vector from a failed read
// therefore also yields zeros, but that read has already recorded its own failure.
template <typename T>
T valueAt(const std::vector<unsigned char>& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class RecordFilesTest : public tolvan_test::FixedNamesTest,
                        public ::testing::WithParamInterface<mode_t> {};

// Hosts run under different umasks; every host must still be able to open the records.
TEST_P(RecordFilesTest, CreatedObjectsHaveRecordSizeAndMode0644) {
  const mode_t creator_umask = GetParam();
  // The umask belongs to the whole process, so it is changed in a child and cannot affect later
  // tests. The checks below rely on the objects outliving both the FixedRecords and the child.
  const auto child = tolvan_test::runInChild([creator_umask] {
    ::umask(creator_umask);
    FixedRecords records;
    records.createAll();
    return 0;
  });
  ASSERT_TRUE(child.success()) << child;

  const std::vector<std::pair<std::string, off_t>> expected = {
      {kLoadName, 120}, {kStatusName, 48}, {kActionName, 48}, {kCounterName, 48}};
  for (const auto& [name, size] : expected) {
    struct stat st;
    ASSERT_EQ(::stat(shmPath(name).c_str(), &st), 0)
        << name << ": " << tolvan_support::errnoText(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_size, size) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name << " mode " << std::oct << (st.st_mode & 07777);
  }
}

// Under 022 a plain open asking for 0644 still gets 0644, but under 077 it would get 0600. The
// second case therefore shows that create does not depend on the umask.
INSTANTIATE_TEST_SUITE_P(Umask, RecordFilesTest, ::testing::Values(mode_t{022}, mode_t{077}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           // Test names may not hold arbitrary characters, so the two octal digits
                           // are built by hand: 022 is 18, 18 >> 3 is 2 and 18 & 7 is 2, giving
                           // "umask022". A mask with three significant digits would need another
                           // step.
                           return "umask0" + std::to_string(info.param >> 3) +
                                  std::to_string(info.param & 7);
                         });

using RawLayoutTest = tolvan_test::FixedNamesTest;

TEST_F(RawLayoutTest, FreshRecordsHoldTheInitialValues) {
  FixedRecords records;
  records.createAll();

  const auto load = readObjectFile(kLoadName, 120);
  // Entries 4 to 6 are xx, yy and zz, at bytes 32, 40 and 48; a fresh load has 0.001 there and
  // zero elsewhere.
  const std::array<double, 10> zero_load = {0, 0, 0, 0, 0.001, 0.001, 0.001, 0, 0, 0};
  for (std::size_t i = 0; i < zero_load.size(); ++i)
    EXPECT_EQ(valueAt<double>(load, 8 * i), zero_load[i]) << "double #" << i;

  for (const auto& name : {kStatusName, kActionName, kCounterName}) {
    const auto bytes = readObjectFile(name, 48);
    // Eight bytes are read at once: for the counter that is the whole value, for the two enums the
    // value and its padding together.
    EXPECT_EQ(valueAt<std::uint64_t>(bytes, 0), 0u) << name << ": value and padding are zero";
  }
}

TEST_F(RawLayoutTest, LoadFileHoldsTheTenDoublesAtTheirOffsets) {
  FixedRecords records;
  records.load.create();
  LoadData value;
  // The values all differ, so two swapped fields would show. Each fraction is a sum of powers of
  // two, so it is stored exactly and EXPECT_EQ can compare without a tolerance.
  value.mass = 1.25;
  value.x = -2.5;
  value.y = 3.75;
  value.z = -4.125;
  value.xx = 5.0625;
  value.yy = 6.03125;
  value.zz = 7.015625;
  value.xy = -8.5;
  value.xz = 9.25;
  value.yz = -10.75;
  records.load.getData()->set(value);

  const auto bytes = readObjectFile(kLoadName, 120);
  const std::array<double, 10> expected = {1.25,    -2.5,     3.75, -4.125, 5.0625,
                                           6.03125, 7.015625, -8.5, 9.25,   -10.75};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(valueAt<double>(bytes, 8 * i), expected[i]) << "offset " << 8 * i;
}

TEST_F(RawLayoutTest, EnumCellsAreInt32WithZeroPadding) {
  FixedRecords records;
  records.createAll();
  records.status.getData()->set(GRIPPED);
  records.action.getData()->set(NONE);
  // The status is written once by set and once by exchange, so both ways of writing must leave the
  // padding zero. The last value written, STATUS_ERROR, is the 4 expected below.
  records.status.getData()->exchange(STATUS_ERROR);

  const auto status = readObjectFile(kStatusName, 48);
  EXPECT_EQ(valueAt<std::int32_t>(status, 0), 4);
  EXPECT_EQ(valueAt<std::uint32_t>(status, 4), 0u) << "status padding";
  const auto action = readObjectFile(kActionName, 48);
  EXPECT_EQ(valueAt<std::int32_t>(action, 0), 2);
  EXPECT_EQ(valueAt<std::uint32_t>(action, 4), 0u) << "action padding";
}

TEST_F(RawLayoutTest, CounterIsUint64AtOffsetZero) {
  FixedRecords records;
  records.counter.create();
  for (int i = 0; i < 3; ++i) records.counter.getData()->increment();
  EXPECT_EQ(valueAt<std::uint64_t>(readObjectFile(kCounterName, 48), 0), 3u);
}

// A leftover object of another size, mode and content must not leak into a fresh record.
TEST_F(RawLayoutTest, CreateReplacesALeftoverObject) {
  // The leftover is made with plain file calls and differs from a record in every checked respect:
  // mode 0600, 4096 bytes instead of 48, and each byte 0xFF. Had its contents survived, the first
  // eight bytes would not read as zero.
  const int fd = ::open(shmPath(kStatusName).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << tolvan_support::errnoText(errno);
  const std::vector<unsigned char> garbage(4096, 0xFF);
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  ::close(fd);

  SharedMemoryObject<StatusRecord> status(kStatusName);
  status.create();

  struct stat st;
  ASSERT_EQ(::stat(shmPath(kStatusName).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 48);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(valueAt<std::uint64_t>(readObjectFile(kStatusName, 48), 0), 0u);
  // The file was read by name just above; this reads through the mapping, so both views must show
  // the fresh record.
  EXPECT_EQ(status.getData()->get(), IDLE_OR_ERROR);
}

}  // namespace
}  // namespace vomu_tolvan_gripper
