// Result of a device operation or robot-program command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tq3_program_api {

enum ResultKind : int { OK = 0, EXCEPTION = 1, ERROR = 2 };

template <typename T>
struct CmdResult {
  ResultKind result_ = OK;
  std::int64_t code_ = 0;
  T data_{};  ///< not used by devices of this SDK
  std::string message_;

  static CmdResult Success() { return CmdResult{OK, 0, T{}, std::string()}; }
  // Taken by value and moved in; the check misses the move inside aggregate initialisation.
  static CmdResult Error(std::int64_t code,
                         std::string message) {  // NOLINT(performance-unnecessary-value-param)
    return CmdResult{ERROR, code, T{}, std::move(message)};
  }
  static CmdResult Exception(std::int64_t code,
                             std::string message) {  // NOLINT(performance-unnecessary-value-param)
    return CmdResult{EXCEPTION, code, T{}, std::move(message)};
  }

  bool ok() const { return result_ == OK; }
};

/// Name of a result kind: "OK", "EXCEPTION" or "ERROR".
const char* toString(ResultKind kind);

}  // namespace tq3_program_api
