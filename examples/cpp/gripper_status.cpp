// gripper_status: prints the gripper status from the shared records and whether the
// controller that made them still runs.
//
// A controller holds an exclusive lock on /dev/shm/vomu_tolvan_gripper.tgr.lock for its
// whole life and writes its pid there. Records whose lock nobody holds were left by a
// controller that is gone: their status is the last one published, not the gripper's.
//
// Exit: 0 a running controller's status, 1 no records, 5 records of a controller that is
// gone, 4 the records could not be read.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tolvan_gripper/records.h"

namespace vtg = vomu_tolvan_gripper;

namespace {

constexpr int EXIT_NO_RECORDS = 1;
constexpr int EXIT_UNREADABLE = 4;
constexpr int EXIT_STALE = 5;

const char* statusName(std::int32_t status) {
  switch (status) {
    case vtg::IDLE_OR_ERROR:
      return "IDLE_OR_ERROR";
    case vtg::RELEASED:
      return "RELEASED";
    case vtg::NO_PART:
      return "NO_PART";
    case vtg::GRIPPED:
      return "GRIPPED";
    case vtg::STATUS_ERROR:
      return "STATUS_ERROR";
    default:
      return "unknown";
  }
}

/// The pid of the running controller, 0 when none holds the lock, -1 when it is held but
/// names no pid (a controller starting or stopping).
long runningController() {
  const std::string path = std::string("/dev/shm/") + vtg::SHM_PREFIX + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long pid = 0;
  // A shared lock succeeds only while no controller holds its exclusive one.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid <= 0) pid = -1;
  }
  ::close(fd);
  return pid;
}

}  // namespace

int main() {
  vtg::SharedMemoryObject<vtg::StatusRecord> status(vtg::recordName(vtg::STATUS_RECORD_SUFFIX));
  try {
    status.attach();
  } catch (const std::exception& e) {
    std::printf("no gripper records (%s)\n", e.what());
    return EXIT_NO_RECORDS;
  }
  std::int32_t value = 0;
  try {
    value = status.getData()->get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", status.name().c_str(), e.what());
    return EXIT_UNREADABLE;
  }
  const long pid = runningController();
  if (pid == 0) {
    std::printf("status: %s (stale: the controller that made the records is gone)\n",
                statusName(value));
    return EXIT_STALE;
  }
  if (pid > 0) {
    std::printf("status: %s (controller running, pid %ld)\n", statusName(value), pid);
  } else {
    std::printf("status: %s (controller running)\n", statusName(value));
  }
  return 0;
}
