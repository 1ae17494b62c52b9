// gripper_status: prints the gripper status from the shared records and whether the
// controller that made them still runs.
//
// The records outlive a controller that was killed, so their status alone may be the last
// one a dead controller published. The controller publishes its pid and phase in a state
// file beside the records while it holds the controller lock; probeController() checks
// both without disturbing it. The record is mapped read-only: any user may run this.
//
// Exit: 0 a running controller's status, 1 no records, 5 records of a controller that is
// gone, stopped or not trusted, 4 the records could not be read.
#include <chrono>
#include <cstdio>
#include <string>

#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/record_reader.h"
#include "tolvan_gripper/records.h"

namespace vtg = vomu_tolvan_gripper;

namespace {

constexpr int EXIT_NO_RECORDS = 1;
constexpr int EXIT_UNREADABLE = 4;
constexpr int EXIT_STALE = 5;

}  // namespace

int main() {
  vtg::RecordView<vtg::StatusRecord> status;
  std::string error;
  bool missing = false;
  if (!status.open(vtg::STATUS_RECORD_SUFFIX, &error, &missing)) {
    std::printf("no gripper records (%s)\n", error.c_str());
    return missing ? EXIT_NO_RECORDS : EXIT_UNREADABLE;
  }
  // A short wait: a writer holds the lock only while it copies one value.
  const auto copy = status.copy<std::int32_t>(std::chrono::milliseconds(200));
  if (copy.held_by != 0) {
    std::fprintf(stderr, "the status record is held by thread %u\n",
                 static_cast<unsigned>(copy.held_by));
    return EXIT_UNREADABLE;
  }
  const vtg::ControllerState controller = vtg::probeController(status.owner());
  if (!controller.running()) {
    std::printf("status: %s (stale: controller %s)\n", vtg::statusText(copy.value).c_str(),
                controller.describe(true).c_str());
    return EXIT_STALE;
  }
  std::printf("status: %s (controller running, pid %ld)\n", vtg::statusText(copy.value).c_str(),
              static_cast<long>(controller.pid));
  return 0;
}
