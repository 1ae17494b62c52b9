// The SDK's exception for bad arguments and bad content.
#pragma once

#include <stdexcept>
#include <string>

namespace tq3_program_api {

/// Thrown for a missing or malformed argument, or for checked access to content
/// that holds no valid value. what() says which argument or value and why.
class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tq3_program_api
