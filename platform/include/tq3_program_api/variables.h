// Program variables the host exposes to devices.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "tq3_program_api/content.h"

namespace tq3_program_api {

class Variables {
 public:
  /// A live Load bound to the system variable (name, sys_id); never null. The same
  /// (name, sys_id) always yields a load bound to the same storage. A fresh variable
  /// holds no value until a device assigns one.
  boost::shared_ptr<Load> getSystemLoadVar(const std::string& name, std::uint32_t sys_id);

  /// What was last assigned to the variable (a value copy), or none if it does not exist.
  boost::optional<Load> readSystemLoad(const std::string& name, std::uint32_t sys_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, boost::shared_ptr<LoadOwner>> owners_;
};

}  // namespace tq3_program_api
