/*
 * Keeps one shared load owner for each pair of name and system id: binding creates the owner on
 * first use, while a plain read creates nothing and returns a detached copy.
 */
#include "tq3_program_api/variables.h"

#include <boost/make_shared.hpp>

namespace tq3_program_api {

boost::shared_ptr<Load> Variables::getSystemLoadVar(const std::string& name, std::uint32_t sys_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& owner = owners_[{name, sys_id}];
  if (!owner) {
    owner = boost::make_shared<LoadOwner>();
  }
  return boost::make_shared<Load>(owner);
}

boost::optional<Load> Variables::readSystemLoad(const std::string& name,
                                                std::uint32_t sys_id) const {
  boost::shared_ptr<LoadOwner> owner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = owners_.find({name, sys_id});
    if (it == owners_.end()) {
      return boost::none;
    }
    // This reference keeps the owner alive once the lock is released.
    owner = it->second;
  }
  // Copying a bound load yields an unbound value copy.
  const Load bound(owner);
  return Load(bound);
}

}  // namespace tq3_program_api
