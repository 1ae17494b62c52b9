/*
 * Builds one fixed block of records in the constructor, then only hands out pointers into it;
 * transmitting and refreshing leave it unchanged.
 */
#include "floor_board.h"

#include <utility>

#include <boost/make_shared.hpp>

namespace vomu_tolvan_gripper::bench {

using tq3rc_api::GPIOFloat;

FloorBoard::FloorBoard(std::int64_t n, tq3rc_api::DUID last_id) {
  std::vector<GPIOFloat> records;
  // Stops one short to leave room for the last record: n = 3 gives ids 0x10000000 and 0x10000001,
  // then last_id. For n below 1 the count is still 1.
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    GPIOFloat record;
    record.gpio_id_ = 0x10000000u + static_cast<tq3rc_api::DUID>(i);
    record.value_ = 1.0;
    records.push_back(record);
  }
  GPIOFloat last;
  last.gpio_id_ = last_id;
  records.push_back(last);
  auto snapshot = boost::make_shared<const std::vector<GPIOFloat>>(std::move(records));
  // Must come before the move below, which empties the local handle; the vector itself stays in
  // place.
  records_ = snapshot->data();
  count_ = snapshot->size();
  snapshot_ = std::move(snapshot);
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
  return static_cast<std::int32_t>(count_);
}

boost::shared_ptr<const GPIOFloat> FloorBoard::getGPIOFloat(std::int32_t index, int /*target*/) {
  const auto slot = static_cast<std::size_t>(index);  // a negative index wraps to a huge one
  if (slot >= count_) return nullptr;
  // Aliasing constructor: the handle shares the vector's count, so it keeps every record alive
  // even after the board is destroyed.
  return boost::shared_ptr<const GPIOFloat>(snapshot_, records_ + slot);
}

int FloorBoard::refresh(int /*flags*/) { return 0; }

}  // namespace vomu_tolvan_gripper::bench
