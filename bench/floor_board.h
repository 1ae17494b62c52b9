// The cheapest I/O service the controller's reading interface allows: a refresh that does
// nothing, and records served as owning handles through a virtual call. Reference for the
// monitor cycle; defined in its own file so that no caller can see through the calls.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tq3rc_api/io_data.h"

namespace vomu_tolvan_gripper::bench {

class FloorBoard : public tq3rc_api::IOData {
 public:
  /// `n` float records, values 1.0, the last one with id `last_id` and value 0.0.
  FloorBoard(std::int64_t n, tq3rc_api::DUID last_id);

  tq3rc_api::CmdResult txGPIO(const tq3rc_api::CmdTXGPIOParams& params,
                              const tq3rc_api::GPIOFloat* float_outputs, std::uint32_t float_count,
                              const tq3rc_api::GPIOInt64* int_outputs, std::uint32_t int_count,
                              std::uint32_t reserved_a, std::uint32_t reserved_b) override;
  std::int32_t getGPIOFloatCount(int target) override;
  /// A handle that shares the one snapshot's ownership and points at its record: one
  /// reference-count increment, as few as an owning handle can cost.
  boost::shared_ptr<const tq3rc_api::GPIOFloat> getGPIOFloat(std::int32_t index,
                                                             int target) override;
  int refresh(int flags) override;

 private:
  /// All records in one block, owned once: the least an owning reading can hold.
  boost::shared_ptr<const std::vector<tq3rc_api::GPIOFloat>> snapshot_;
  const tq3rc_api::GPIOFloat* records_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace vomu_tolvan_gripper::bench
