// Who may use the shared records: another local user can neither change a record nor plant
// forged ones that a controller or client would trust. Each test uses names of its own.
// Switching users needs root; run as another user these tests are skipped.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/interprocess/exceptions.hpp>

#include "shm_test_support.h"
#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {
namespace {

namespace bip = boost::interprocess;
using tolvan_test::childFailure;
using tolvan_test::runInChild;
using tolvan_test::shmPath;
using tolvan_test::UniqueShmName;

// Numeric ids avoid a lookup in the user database. The text "owned by uid 65534" in the forgery
// cases further down repeats this number, so the two must change together.
constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

/// In a child: becomes the other user for good (no supplementary groups).
bool becomeOtherUser() {
  // The order matters: once the user id is given up, the process may no longer change its groups,
  // so those go first. Setting the real, effective and saved ids together leaves no id to switch
  // back to, which is why this runs only in a child.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

/// Root that may switch users (a restricted container may not).
bool canActAsOtherUser() {
  // The static makes the probe run once, on the first call, and later calls reuse the answer. A
  // non-root process stops at the geteuid test and starts no child. The real switch is tried in a
  // child so that the test process keeps its own user.
  static const bool can =
      ::geteuid() == 0 && runInChild([] { return becomeOtherUser() ? 0 : 1; }).success();
  return can;
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave only the helper. It expands to a bare if, so an else written after it would bind to
// that if.
#define REQUIRE_ROOT() \
  if (!canActAsOtherUser()) GTEST_SKIP() << "needs root that may act as another user"

struct stat statOf(const std::string& name) {
  // A failed stat is recorded as a test failure but does not stop the caller, which then gets a
  // zeroed struct with mode 0 and uid 0.
  struct stat st {};
  EXPECT_EQ(::stat(shmPath(name).c_str(), &st), 0) << name;
  return st;
}

/// Makes a record-sized object as the other user, status bytes reading GRIPPED: a forgery.
bool forgeAsOtherUser(const std::string& name, mode_t mode) {
  const auto child = runInChild([&] {
    if (!becomeOtherUser()) return childFailure("cannot switch user");
    // O_EXCL makes the call fail if the name exists, so on success the object surely belongs to
    // the other user.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    if (fd < 0) return childFailure("cannot create the forged object");
    // The umask trims the mode given to shm_open, for example 0666 under 022 becomes 0644, so
    // fchmod sets the exact bits. The full record size keeps a wrong length from being the reason
    // for a refusal.
    if (::fchmod(fd, mode) != 0 || ::ftruncate(fd, sizeof(StatusRecord)) != 0) return 1;
    const std::int32_t gripped = GRIPPED;
    // Offset 0 is where StatusRecord keeps its value; the bytes after it stay zero from ftruncate.
    if (::pwrite(fd, &gripped, sizeof gripped, 0) != static_cast<ssize_t>(sizeof gripped)) {
      return 1;
    }
    ::close(fd);
    return 0;
  });
  return child.success();
}

TEST(RecordAccess, CreatedRecordsAreOwnerWritableOnly) {
  UniqueShmName name("mode");
  const mode_t old_mask = ::umask(0);  // a loose umask must not widen the bits either
  SharedMemoryObject<StatusRecord> status(name);
  status.create();
  ::umask(old_mask);
  const struct stat st = statOf(name);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // one of those fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(status.mapsCurrentObject());
}

TEST(RecordAccess, AnotherUserCannotAttachNorChangeARecord) {
  REQUIRE_ROOT();
  UniqueShmName name("other");
  SharedMemoryObject<StatusRecord> status(name);
  status.create();
  status.getData()->set(RELEASED);

  const auto child = runInChild([&] {
    if (!becomeOtherUser()) return childFailure("cannot switch user");
    // The child builds its own object after the switch, because the mapping inherited from the
    // parent was opened with the parent's rights and would prove nothing.
    SharedMemoryObject<StatusRecord> other(name);
    try {
      other.attach();
      return childFailure("attach succeeded");
    } catch (const bip::interprocess_exception& e) {
      if (e.get_native_error() != EACCES) return childFailure("attach failed, but not EACCES");
    }
    if (other.getData() != nullptr) return childFailure("failed attach left a mapping");
    // Nor any other way in: the bits let it read, never write.
    const std::string posix_name = "/" + name.str();
    if (::shm_open(posix_name.c_str(), O_RDWR, 0) >= 0 || errno != EACCES) {
      return childFailure("opened for writing");
    }
    const int fd = ::shm_open(posix_name.c_str(), O_RDONLY, 0);
    if (fd < 0) return childFailure("cannot even read");
    // A shared writable mapping needs a descriptor opened for reading and writing, so the
    // read-only one must give EACCES.
    void* p = ::mmap(nullptr, sizeof(StatusRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED || errno != EACCES) return childFailure("mapped for writing");
    if (::fchmod(fd, 0666) == 0) return childFailure("changed the mode");
    ::close(fd);
    if (::shm_unlink(posix_name.c_str()) == 0) return childFailure("removed the name");
    return 0;
  });
  EXPECT_TRUE(child.success()) << child;
  EXPECT_EQ(status.getData()->get(), RELEASED);
  EXPECT_EQ(statOf(name).st_mode & 07777, 0644u);
}

struct ForgeryCase {
  const char* name;
  bool by_other_user;  // else made by this user, then opened up with chmod
  mode_t mode;
  const char* reason;  // part of the refusal's message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ForgeryCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

class ForgedRecordTest : public testing::TestWithParam<ForgeryCase> {};

TEST_P(ForgedRecordTest, AttachRefusesIt) {
  const ForgeryCase& c = GetParam();
  if (c.by_other_user) REQUIRE_ROOT();
  UniqueShmName name("forged");
  if (c.by_other_user) {
    ASSERT_TRUE(forgeAsOtherUser(name, c.mode));
  } else {
    // The attach below needs the name to outlive this block's object. The chmod comes after
    // create, which sets 0644 itself.
    SharedMemoryObject<StatusRecord> made(name);
    made.create();
    made.getData()->set(GRIPPED);
    ASSERT_EQ(::chmod(shmPath(name).c_str(), c.mode), 0);
  }
  SharedMemoryObject<StatusRecord> status(name);
  // A try block rather than EXPECT_THROW lets the error code and the message both be checked.
  try {
    status.attach();
    FAIL() << "a forged object was attached";
  } catch (const bip::interprocess_exception& e) {
    EXPECT_EQ(e.get_error_code(), bip::security_error);
    EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(name.str()), std::string::npos) << e.what();
  }
  EXPECT_EQ(status.getData(), nullptr) << "nothing of the forgery is ever read";
  EXPECT_FALSE(status.mapsCurrentObject());
}

// The first case has the correct mode 0644, so ownership alone must cause the refusal. The second
// breaks both rules and expects the owner to be reported. In the last, 0664 adds just the group
// write bit, 020, which is already too much.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedRecordTest,
    testing::Values(ForgeryCase{"OtherUsersReadOnly", true, 0644, "owned by uid 65534"},
                    ForgeryCase{"OtherUsersWorldWritable", true, 0666, "owned by uid 65534"},
                    ForgeryCase{"OwnButWorldWritable", false, 0666, "writable by other users"},
                    ForgeryCase{"OwnButGroupWritable", false, 0664, "writable by other users"}),
    [](const testing::TestParamInfo<ForgeryCase>& info) { return std::string(info.param.name); });

TEST(RecordAccess, RootCreateReplacesAForgeryWithAFreshRecordOfItsOwn) {
  REQUIRE_ROOT();
  UniqueShmName name("replace");
  ASSERT_TRUE(forgeAsOtherUser(name, 0666));
  SharedMemoryObject<StatusRecord> status(name);
  status.create();
  EXPECT_EQ(status.getData()->get(), IDLE_OR_ERROR) << "the forged contents are never read";
  const struct stat st = statOf(name);
  // The forgery belonged to uid 65534, so uid 0 here shows that a new object took its place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  SharedMemoryObject<StatusRecord> client(name);
  EXPECT_NO_THROW(client.attach());
}

TEST(RecordAccess, CreateRefusesAnObjectItCannotRemove) {
  REQUIRE_ROOT();
  UniqueShmName name("foreign");
  SharedMemoryObject<StatusRecord> roots(name);
  roots.create();
  roots.getData()->set(GRIPPED);
  // The other user cannot remove root's object from the sticky folder, and must not reuse it.
  const auto child = runInChild([&] {
    if (!becomeOtherUser()) return childFailure("cannot switch user");
    SharedMemoryObject<StatusRecord> status(name);
    try {
      status.create();
      return childFailure("create succeeded over another user's object");
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::already_exists_error) return childFailure("wrong error");
      if (std::string(e.what()).find("cannot be removed") == std::string::npos) {
        return childFailure("unclear message");
      }
    }
    return status.getData() == nullptr ? 0 : childFailure("left a mapping");
  });
  EXPECT_TRUE(child.success()) << child;
  EXPECT_EQ(roots.getData()->get(), GRIPPED);
  EXPECT_TRUE(roots.mapsCurrentObject());
  EXPECT_EQ(statOf(name).st_uid, 0u);
}

// Several objects can map one name, and each mapping stays tied to the object it was opened on.
// After the second create, the other mapping is stale until it attaches again; after destroy, even
// the destroyer's own object must report false.
TEST(RecordAccess, MappingKnowsWhenItsNameWasRemadeOrRemoved) {
  UniqueShmName name("identity");
  SharedMemoryObject<StatusRecord> first(name);
  SharedMemoryObject<StatusRecord> second(name);
  EXPECT_FALSE(first.mapsCurrentObject()) << "nothing mapped yet";
  first.create();
  second.attach();
  EXPECT_TRUE(second.mapsCurrentObject());
  first.create();  // a new controller remakes the name
  EXPECT_TRUE(first.mapsCurrentObject());
  EXPECT_FALSE(second.mapsCurrentObject());
  second.attach();
  EXPECT_TRUE(second.mapsCurrentObject());
  first.destroy();
  EXPECT_FALSE(first.mapsCurrentObject());
  EXPECT_FALSE(second.mapsCurrentObject());
}

}  // namespace
}  // namespace vomu_tolvan_gripper
