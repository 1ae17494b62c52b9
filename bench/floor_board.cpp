/*
 * Allocates every record once in the constructor and afterwards only hands out shared handles to
 * them, so a read allocates nothing and the count stays fixed.
 */
#include "floor_board.h"

#include <boost/make_shared.hpp>

namespace vomu_tolvan_gripper::bench {

using tq3rc_api::GPIOFloat;

FloorBoard::FloorBoard(std::int64_t n, tq3rc_api::DUID last_id) {
  // Stops one short of n because the record with last_id follows the loop: n = 4 gives ids
  // 0x10000000 to 0x10000002, then last_id. With n of 0 or less that one record is still added.
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    GPIOFloat record;
    record.gpio_id_ = 0x10000000u + static_cast<tq3rc_api::DUID>(i);
    record.value_ = 1.0;
    records_.push_back(boost::make_shared<const GPIOFloat>(record));
  }
  GPIOFloat last;
  last.gpio_id_ = last_id;
  records_.push_back(boost::make_shared<const GPIOFloat>(last));
}

tq3rc_api::CmdResult FloorBoard::txGPIO(const tq3rc_api::CmdTXGPIOParams& /*params*/,
                                        const GPIOFloat* /*float_outputs*/,
                                        std::uint32_t /*float_count*/,
                                        const tq3rc_api::GPIOInt64* /*int_outputs*/,
                                        std::uint32_t /*int_count*/, std::uint32_t /*reserved_a*/,
                                        std::uint32_t /*reserved_b*/) {
  return {};
}

std::int32_t FloorBoard::getGPIOFloatCount(int /*target*/) {
  return static_cast<std::int32_t>(records_.size());
}

boost::shared_ptr<const GPIOFloat> FloorBoard::getGPIOFloat(std::int32_t index, int /*target*/) {
  // An index outside the records yields an empty handle, so a caller must test the result before
  // dereferencing it.
  if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) return nullptr;
  return records_[static_cast<std::size_t>(index)];
}

int FloorBoard::refresh(int /*flags*/) { return 0; }

}  // namespace vomu_tolvan_gripper::bench
