/*
 * Builds event records that take over the given strings and carry the time of their construction.
 */
#include "tq3_bundle/events.h"

#include <utility>

namespace tq3_bundle {

EventRecord::EventRecord(std::string plux, std::string cls, std::string instance, std::int64_t code,
                         std::string message)
    : plux_(std::move(plux)),
      class_(std::move(cls)),
      instance_(std::move(instance)),
      code_(code),
      message_(std::move(message)) {
  // Wall-clock time, which can be set back, so don't measure intervals with it.
  clock_gettime(CLOCK_REALTIME, &timestamp_);
}

}  // namespace tq3_bundle
