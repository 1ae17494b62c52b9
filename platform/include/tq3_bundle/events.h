// Events exchanged between devices and the host.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tq3_bundle {

/// The controller's hardware is ready. Carries no data.
struct HWReady {};

/// Common fields of the error and exception records a device publishes.
struct EventRecord {
  /// Fills the fields; timestamp_ is set to the current real time.
  EventRecord(std::string plux, std::string cls, std::string instance, std::int64_t code,
              std::string message);

  std::string plux_;
  std::string class_;
  std::string instance_;
  std::int64_t code_ = 0;
  timespec timestamp_{};
  std::string message_;
};

/// A device reports a failure that came back as an error result.
struct Error : EventRecord {
  using EventRecord::EventRecord;
};

/// A device reports a failure that came back as an exception result.
struct Exception : EventRecord {
  using EventRecord::EventRecord;
};

}  // namespace tq3_bundle
