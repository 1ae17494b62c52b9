// The tables of the values the status and action records hold: each value's name, and the
// code the remote method "getStatus" reports for a status. The one place they are spelt.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tolvan_gripper/records.h"

namespace vomu_tolvan_gripper {
namespace {

struct StatusRow {
  GripperStatus value;
  const char* name;
  std::int32_t remote_code;
};

// IDLE_OR_ERROR and STATUS_ERROR both map to REMOTE_NONE, so the remote code alone cannot tell
// these two apart.
constexpr StatusRow STATUS_ROWS[] = {
    {IDLE_OR_ERROR, "IDLE_OR_ERROR", REMOTE_NONE}, {RELEASED, "RELEASED", REMOTE_RELEASED},
    {NO_PART, "NO_PART", REMOTE_NO_PART},          {GRIPPED, "GRIPPED", REMOTE_GRIPPED},
    {STATUS_ERROR, "STATUS_ERROR", REMOTE_NONE},
};

struct ActionRow {
  GripperAction value;
  const char* name;
};

constexpr ActionRow ACTION_ROWS[] = {{GRIP, "GRIP"}, {RELEASE, "RELEASE"}, {NONE, "NONE"}};

// Takes a plain integer because a record may hold a number that is no GripperStatus; such a number
// gives nullptr, which callers must check. Rows are matched by value, so their order is free. The
// table is static, so the returned pointer stays valid.
const StatusRow* statusRow(std::int32_t status) {
  for (const StatusRow& row : STATUS_ROWS) {
    if (row.value == status) return &row;
  }
  return nullptr;
}

std::string unknownValue(std::int32_t value) { return "UNKNOWN(" + std::to_string(value) + ")"; }

}  // namespace

const char* statusName(std::int32_t status) noexcept {
  const StatusRow* row = statusRow(status);
  return row != nullptr ? row->name : nullptr;
}

// Keeps the number of a value without a row visible: if 99 has none, the text is "UNKNOWN(99)".
std::string statusText(std::int32_t status) {
  const char* name = statusName(status);
  return name != nullptr ? std::string(name) : unknownValue(status);
}

// A value without a row reports REMOTE_NONE, the same as the two error statuses.
std::int32_t remoteStatusCode(GripperStatus status) noexcept {
  const StatusRow* row = statusRow(status);
  return row != nullptr ? row->remote_code : REMOTE_NONE;
}

// Returns nullptr for a number without a row, which actionText turns into the UNKNOWN text.
const char* actionName(std::int32_t action) noexcept {
  for (const ActionRow& row : ACTION_ROWS) {
    if (row.value == action) return row.name;
  }
  return nullptr;
}

std::string actionText(std::int32_t action) {
  const char* name = actionName(action);
  return name != nullptr ? std::string(name) : unknownValue(action);
}

}  // namespace vomu_tolvan_gripper
