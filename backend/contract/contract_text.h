// Texts the contract's sources share: the system's error texts and a file's mode.
// Internal to the contract library (not installed).
#pragma once

#include <sys/types.h>

#include <string>

namespace vomu_tolvan_gripper {
namespace contract_detail {

/// strerror's text for an errno value, without strerror's shared buffer.
std::string errnoText(int error);

/// The permission bits as three octal digits: "644".
std::string modeText(mode_t mode);

}  // namespace contract_detail
}  // namespace vomu_tolvan_gripper
