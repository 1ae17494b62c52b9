// Hostile arrangements of the shared-memory folder met by the device's onCreate and onBind:
// a full folder, objects of the wrong size at a record's name, a hard link, a symlink or a
// FIFO there, a missing record. Each ends in a clear exception naming the object, never in a
// signal, and changes nothing it refused.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

constexpr int kSkip = 77;  // the child could not set up its own shared-memory folder

/// Gives the calling (child) process a private shared-memory folder of `size` bytes.
bool privateShm(const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = std::string("size=") + size;
  return ::mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) == 0;
}

/// Fills the shared-memory folder page by page, then frees `spare_pages` of it again.
bool fillShm(int spare_pages) {
  const int fd = ::open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char page[4096] = {};
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, page, sizeof page);
    if (n < 0 && errno == ENOSPC) break;
    if (n != static_cast<ssize_t>(sizeof page)) {
      ::close(fd);
      return false;
    }
    size += n;
  }
  const bool ok = ::ftruncate(fd, size - static_cast<off_t>(spare_pages) * 4096) == 0;
  ::close(fd);
  return ok;
}

/// Puts a regular file of `size` bytes and mode 0644 at `path`, replacing what is there.
bool plantFile(const std::string& path, off_t size) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0644) == 0 && ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string recordPath(const char* suffix) { return shmPath(recordName(suffix)); }

enum class Call { CREATE, BIND };

struct HostileCase {
  const char* name;
  const char* shm_size;  // a private folder of this size, or null for the test's own
  // Prepares the folder after a first device made the records (for BIND); false: failed.
  std::function<bool()> arrange;
  Call call;
  const char* object;                      // the suffix of the object the message names
  std::vector<std::string> message_parts;  // further text the message holds
  std::function<bool()> unchanged;         // what the refusal left as it was
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileShmTest : public FixedNamesTest, public testing::WithParamInterface<HostileCase> {};

int runHostileCase(const HostileCase& c) {
  if (c.shm_size != nullptr && !privateShm(c.shm_size)) return kSkip;
  auto api = tq3_program_api::ProgramInterface::make(boost::make_shared<SimulatedToolBoard>());
  const auto node = tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "g");
  DeviceProbe creator(api, node);
  DeviceProbe device(api, node);
  if (c.call == Call::BIND) creator.onCreate();
  if (!c.arrange()) return childFailure("cannot arrange the folder");
  std::string message;
  try {
    if (c.call == Call::CREATE) {
      device.onCreate();
    } else {
      device.onBind();
    }
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (message.empty()) {
    // What a device that took the objects would go on to do.
    captureLog();
    (void)device.grip(false, boost::none);
    capturedLog();
    return childFailure("the call succeeded");
  }
  int failures = 0;
  const std::string object = std::string("'") + recordName(c.object) + "'";
  for (const std::string& part : c.message_parts) {
    if (message.find(part) == std::string::npos || message.find(object) == std::string::npos) {
      failures += childFailure(("unclear message: " + message).c_str());
      break;
    }
  }
  if (device.activated_) failures += childFailure("the gate opened");
  if (c.unchanged && !c.unchanged()) failures += childFailure("a refused object changed");
  return failures == 0 ? 0 : 1;
}

TEST_P(HostileShmTest, EndsInAClearExceptionWithoutASignal) {
  const HostileCase& c = GetParam();
  const ChildExit child = runInChild([&] { return runHostileCase(c); });
  if (child.exited && child.code == kSkip) {
    GTEST_SKIP() << "cannot mount a private tmpfs at /dev/shm (needs CAP_SYS_ADMIN)";
  }
  EXPECT_TRUE(child.success()) << child;
}

// A file of root's (or this user's) elsewhere in the folder, hard-linked under a name.
const std::string kVictim = shmPath("tolvan_test.victim");

/// The victim still holds its 48 zero bytes.
bool victimUnchanged() {
  static const char zeros[48] = {};
  char bytes[49] = {1};
  const int fd = ::open(kVictim.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::read(fd, bytes, sizeof bytes) == 48;
  if (fd >= 0) ::close(fd);
  return read && std::memcmp(bytes, zeros, 48) == 0;
}

// NOLINTNEXTLINE(readability-function-size): a table of cases, one row each
std::vector<HostileCase> hostileCases() {
  const auto sizeStays = [](const char* suffix, off_t size) {
    return [suffix, size] { return sizeOf(recordPath(suffix)) == size; };
  };
  const std::string status = recordPath(STATUS_RECORD_SUFFIX);
  const std::string action = recordPath(ACTION_RECORD_SUFFIX);
  const std::string load = recordPath(LOAD_RECORD_SUFFIX);
  return {
      {"FullFolder",
       "64k",
       [] { return fillShm(0); },
       Call::CREATE,
       LOAD_RECORD_SUFFIX,
       {"No space left on device (ENOSPC)"},
       [] { return !shmExists(recordName(LOAD_RECORD_SUFFIX)); }},
      // Room for the first record only: the second one is named.
      {"FolderFullAfterOneRecord",
       "64k",
       [] { return fillShm(1); },
       Call::CREATE,
       STATUS_RECORD_SUFFIX,
       {"No space left on device (ENOSPC)"},
       [] { return !shmExists(recordName(STATUS_RECORD_SUFFIX)); }},
      {"ZeroLengthRecord",
       nullptr,
       [status] { return plantFile(status, 0); },
       Call::BIND,
       STATUS_RECORD_SUFFIX,
       {"has 0 bytes, a record has 48"},
       sizeStays(STATUS_RECORD_SUFFIX, 0)},
      {"ZeroLengthRecordInAFullFolder",
       "64k",
       [status] { return plantFile(status, 0) && fillShm(0); },
       Call::BIND,
       STATUS_RECORD_SUFFIX,
       {"has 0 bytes, a record has 48"},
       sizeStays(STATUS_RECORD_SUFFIX, 0)},
      {"ShortRecord",
       nullptr,
       [load] { return plantFile(load, 48); },
       Call::BIND,
       LOAD_RECORD_SUFFIX,
       {"has 48 bytes, a record has 120"},
       sizeStays(LOAD_RECORD_SUFFIX, 48)},
      {"LongRecord",
       nullptr,
       [action] { return plantFile(action, 4096); },
       Call::BIND,
       ACTION_RECORD_SUFFIX,
       {"has 4096 bytes, a record has 48"},
       sizeStays(ACTION_RECORD_SUFFIX, 4096)},
      {"MissingRecord",
       nullptr,
       [] { return ::unlink(recordPath(COUNTER_RECORD_SUFFIX).c_str()) == 0; },
       Call::BIND,
       COUNTER_RECORD_SUFFIX,
       {"cannot be opened: No such file or directory"},
       nullptr},
      {"SymlinkAtARecord",
       nullptr,
       [status] {
         return plantFile(kVictim, 48) && ::unlink(status.c_str()) == 0 &&
                ::symlink(kVictim.c_str(), status.c_str()) == 0;
       },
       Call::BIND,
       STATUS_RECORD_SUFFIX,
       {"cannot be opened: Too many levels of symbolic links"},
       victimUnchanged},
      {"FifoAtARecord",
       nullptr,
       [action] { return ::unlink(action.c_str()) == 0 && ::mkfifo(action.c_str(), 0644) == 0; },
       Call::BIND,
       ACTION_RECORD_SUFFIX,
       {"is not a regular shared-memory object"},
       nullptr},
      {"HardLinkAtARecord",
       nullptr,
       [action] {
         return plantFile(kVictim, 48) && ::unlink(action.c_str()) == 0 &&
                ::link(kVictim.c_str(), action.c_str()) == 0;
       },
       Call::BIND,
       ACTION_RECORD_SUFFIX,
       {"has 2 links"},
       victimUnchanged},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileShmTest, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// The victim of the hard-link case lives in the test's own folder.
class VictimCleanup : public testing::Environment {
 public:
  void TearDown() override { ::unlink(kVictim.c_str()); }
};
const auto* const kVictimCleanup = testing::AddGlobalTestEnvironment(new VictimCleanup);

}  // namespace
}  // namespace tolvan_test
