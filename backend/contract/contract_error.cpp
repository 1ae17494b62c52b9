#include "tolvan_gripper/contract_error.h"

#include <utility>

namespace vomu_tolvan_gripper {

ContractError::ContractError(const boost::interprocess::error_info& error)
    : boost::interprocess::interprocess_exception(error) {}

ContractError::ContractError(const boost::interprocess::error_info& error, std::string text)
    : boost::interprocess::interprocess_exception(error), text_(std::move(text)) {}

// Out of line: the class's type information and virtual table live in this library.
ContractError::~ContractError() = default;

const char* ContractError::what() const noexcept {
  return text_.empty() ? boost::interprocess::interprocess_exception::what() : text_.c_str();
}

}  // namespace vomu_tolvan_gripper
