// One board serves every I/O target: the `target` arguments are accepted and ignored.
// The board has no analog outputs, so float outputs of a write are checked and dropped;
// any int output id is accepted (the board never answers ERR_UNKNOWN_PORT).
#include "tq3rc_api/simulated_tool_board.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

namespace tq3rc_api {
namespace {

std::vector<boost::optional<GPIOFloat>> freshInputs() {
  std::vector<boost::optional<GPIOFloat>> inputs;
  for (int port = 1; port <= 4; ++port) {
    GPIOFloat record;
    record.gpio_id_ =
        IOData::SysId::IPORT(port, IOData::SysId::TOOLBOARD, IOData::SysId::ANALOG_VOLTAGE);
    inputs.emplace_back(record);
  }
  GPIOFloat gripped;
  gripped.gpio_id_ = FIXED_GRIPPED_INPUT_ID;
  inputs.emplace_back(gripped);
  return inputs;
}

bool hasId(const boost::optional<GPIOFloat>& slot, DUID id) { return slot && slot->gpio_id_ == id; }

bool sameSlot(const boost::optional<GPIOFloat>& a, const boost::optional<GPIOFloat>& b) {
  if (!a || !b) return !a && !b;
  return a->gpio_id_ == b->gpio_id_ && a->value_ == b->value_ && a->config_id_ == b->config_id_;
}

// Snapshot ids, unique in the process across boards; 0 is never one, so a thread's empty
// cache matches no board.
std::atomic<std::uint64_t> next_generation{1};

// A thread's last snapshot. The part every read looks at is plain data with no destructor,
// so reaching it needs no guard; it points at the owning handle, which only the out-of-line
// refill touches and which is released when the thread ends.
struct ReaderCache {
  std::uint64_t generation_;
  const void* snapshot_;  // the thread's `held` handle below, once the cache was filled
  // Its snapshot's slots, so that a read reaches a slot without going through the handle.
  // The snapshot is never changed while the handle holds it.
  const boost::optional<GPIOFloat>* slots_;
  std::size_t count_;
};
// Initial-exec TLS (see CMakeLists.txt): no dynamic-linker call per read.
thread_local ReaderCache reader_cache{0, nullptr, nullptr, 0};

// Set in a board's published generation while a read fault or a count override is in
// force: no thread's cache (which holds the plain id) matches it, so every read takes the
// checked path, and the reads of the steady state need no check of their own.
constexpr std::uint64_t CHECKED_READS = std::uint64_t{1} << 63;

// Slot `index` of the snapshot `cache` holds, sharing that snapshot's ownership: one
// reference count, no copy, no allocation. `Handle` is the board's snapshot handle.
template <typename Handle>
inline boost::shared_ptr<const GPIOFloat> serveSlot(const ReaderCache& cache, std::int32_t index) {
  const auto slot = static_cast<std::size_t>(index);  // a negative index wraps to a huge one
  if (slot >= cache.count_ || !cache.slots_[slot]) {
    return nullptr;
  }
  return boost::shared_ptr<const GPIOFloat>(*static_cast<const Handle*>(cache.snapshot_),
                                            &*cache.slots_[slot]);
}

}  // namespace

SimulatedToolBoard::SimulatedToolBoard() {
  state_.inputs_ = freshInputs();
  // A fresh board already serves its inputs, before the first refresh.
  std::lock_guard<std::mutex> lock(mutex_);
  publishLocked();
}

SimulatedToolBoard::~SimulatedToolBoard() {
  if (dynamics_) dynamics_->detach(&refresh_pending_);
}

void BoardDynamics::wake() const {
  std::lock_guard<std::mutex> lock(attach_mutex_);
  if (refresh_pending_ != nullptr) refresh_pending_->store(true);
}

void BoardDynamics::attach(std::atomic<bool>* refresh_pending) {
  std::lock_guard<std::mutex> lock(attach_mutex_);
  refresh_pending_ = refresh_pending;
}

void BoardDynamics::detach(const std::atomic<bool>* refresh_pending) {
  std::lock_guard<std::mutex> lock(attach_mutex_);
  if (refresh_pending_ == refresh_pending) refresh_pending_ = nullptr;
}

CmdResult SimulatedToolBoard::txGPIO(const CmdTXGPIOParams& /*params*/,
                                     const GPIOFloat* float_outputs, std::uint32_t float_count,
                                     const GPIOInt64* int_outputs, std::uint32_t int_count,
                                     std::uint32_t reserved_a, std::uint32_t reserved_b) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (throw_on_write_) {
    throw std::runtime_error("simulated tool board: write failed");
  }
  CmdResult result;
  result.request_id_ = next_request_id_++;
  if ((float_count != 0 && float_outputs == nullptr) ||
      (int_count != 0 && int_outputs == nullptr) || reserved_a != 0 || reserved_b != 0) {
    result.err_code_ = ERR_BAD_ARGUMENT;
    return result;
  }
  const auto now = BoardDynamics::Clock::now();
  for (std::uint32_t i = 0; i < int_count; ++i) {
    const GPIOInt64& record = int_outputs[i];
    const auto refused = refused_.find(record.gpio_id_);
    const bool accepted = refused == refused_.end() || !refused->second;
    if (writes_.size() == MAX_WRITE_HISTORY) writes_.pop_front();
    writes_.push_back(WriteRecord{record.gpio_id_, record.value_, record.config_id_, accepted});
    if (!accepted) {
      result.err_code_ = ERR_REFUSED;
      continue;
    }
    state_.outputs_[record.gpio_id_] = OutputState{record.value_, record.config_id_};
    if (dynamics_) {
      dynamics_->onWrite(state_, record, now);
      inputsChangedLocked();  // whatever they say, a write ends their rest
    }
  }
  return result;
}

std::int32_t SimulatedToolBoard::getGPIOFloatCount(int target) {
  const ReaderCache& cache = reader_cache;
  if (__builtin_expect(cache.generation_ == generation_.load(std::memory_order_acquire), 1)) {
    return static_cast<std::int32_t>(cache.count_);
  }
  return checkedFloatCount(target);
}

__attribute__((noinline)) std::int32_t SimulatedToolBoard::checkedFloatCount(int /*target*/) {
  if (read_fault_.load() == ReadFault::FLOAT_COUNT) {
    throwReadFault(ReadFault::FLOAT_COUNT);
  }
  const std::int64_t count_override = count_override_.load();
  if (count_override != NO_COUNT_OVERRIDE) {
    return static_cast<std::int32_t>(count_override);
  }
  refillReaderCache();
  return static_cast<std::int32_t>(reader_cache.count_);
}

boost::shared_ptr<const GPIOFloat> SimulatedToolBoard::getGPIOFloat(std::int32_t index,
                                                                    int target) {
  const ReaderCache& cache = reader_cache;
  if (__builtin_expect(cache.generation_ == generation_.load(std::memory_order_acquire), 1)) {
    return serveSlot<SnapshotHandle>(cache, index);
  }
  return checkedFloat(index, target);
}

__attribute__((noinline)) boost::shared_ptr<const GPIOFloat> SimulatedToolBoard::checkedFloat(
    std::int32_t index, int /*target*/) {
  if (read_fault_.load() == ReadFault::FLOAT_RECORD) {
    throwReadFault(ReadFault::FLOAT_RECORD);
  }
  refillReaderCache();
  return serveSlot<SnapshotHandle>(reader_cache, index);
}

int SimulatedToolBoard::refresh(int /*flags*/) {
  if (__builtin_expect(read_fault_.load() == ReadFault::REFRESH, 0)) {
    throwReadFault(ReadFault::REFRESH);
  }
  // Nothing changed since the last snapshot and nothing moves by itself: keep it.
  if (!refresh_pending_.load(std::memory_order_acquire)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  updateLocked();
  const auto& published = snapshot_->inputs_;
  // A setter that wrote the values already there publishes nothing either.
  const bool changed =
      published.size() != state_.inputs_.size() ||
      !std::equal(published.begin(), published.end(), state_.inputs_.begin(), sameSlot);
  if (changed) {
    publishLocked();
  }
  // Cleared before the dynamics are asked: a wake() after their answer sets it again.
  refresh_pending_.store(false);
  if (dynamics_ && !dynamics_->atRest()) refresh_pending_.store(true);
  return 0;
}

__attribute__((noinline)) const SimulatedToolBoard::SnapshotHandle&
SimulatedToolBoard::refillReaderCache() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return adoptLocked(snapshot_, generation_.load() & ~CHECKED_READS);
}

const SimulatedToolBoard::SnapshotHandle& SimulatedToolBoard::adoptLocked(
    const SnapshotHandle& snapshot, std::uint64_t generation) {
  // Holds this thread's reference; its destructor runs at thread exit, and only here is it
  // reached, so the reads never pay its guard.
  static thread_local SnapshotHandle held;
  held = snapshot;
  const auto& inputs = held->inputs_;
  reader_cache = ReaderCache{generation, &held, inputs.data(), inputs.size()};
  return held;
}

void SimulatedToolBoard::throwReadFault(ReadFault fault) {
  switch (fault) {
    case ReadFault::REFRESH:
      throw std::runtime_error("simulated tool board: refresh failed");
    case ReadFault::FLOAT_COUNT:
      throw std::runtime_error("simulated tool board: input count read failed");
    default:
      throw std::runtime_error("simulated tool board: input record read failed");
  }
}

void SimulatedToolBoard::inputsChangedLocked() {
  refresh_pending_.store(true, std::memory_order_release);
}

void SimulatedToolBoard::publishLocked() {
  // The spare is the snapshot published before the current one. Once no record and no
  // reader's cache holds it, only the board can reach it, and it is filled in place.
  if (!spare_snapshot_ || spare_snapshot_.use_count() != 1) {
    spare_snapshot_ = boost::make_shared<Snapshot>();
  }
  spare_snapshot_->inputs_ = state_.inputs_;
  snapshot_.swap(spare_snapshot_);
  const std::uint64_t generation = next_generation.fetch_add(1, std::memory_order_relaxed);
  generation_.store(generation | (checkedReadsLocked() ? CHECKED_READS : 0),
                    std::memory_order_release);
  // The thread that refreshes is the one that reads next: hand it the snapshot now, so its
  // reads take no lock at all.
  adoptLocked(snapshot_, generation);
}

boost::optional<OutputState> SimulatedToolBoard::output(DUID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  updateLocked();
  const auto it = state_.outputs_.find(id);
  if (it == state_.outputs_.end()) {
    return boost::none;
  }
  return it->second;
}

bool SimulatedToolBoard::isOn(DUID id) const {
  const auto state = output(id);
  return state && state->value_ != 0;
}

std::vector<WriteRecord> SimulatedToolBoard::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<WriteRecord>(writes_.begin(), writes_.end());
}

void SimulatedToolBoard::clearWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

boost::optional<double> SimulatedToolBoard::input(DUID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  updateLocked();
  for (const auto& slot : state_.inputs_) {
    if (hasId(slot, id)) {
      return slot->value_;
    }
  }
  return boost::none;
}

BoardState SimulatedToolBoard::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  updateLocked();
  return state_;
}

void SimulatedToolBoard::setInput(DUID id, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputsChangedLocked();
  bool found = false;
  for (auto& slot : state_.inputs_) {
    if (hasId(slot, id)) {
      slot->value_ = value;
      found = true;
    }
  }
  if (!found) {
    GPIOFloat record;
    record.gpio_id_ = id;
    record.value_ = value;
    state_.inputs_.emplace_back(record);
  }
}

void SimulatedToolBoard::removeInput(DUID id) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputsChangedLocked();
  auto& inputs = state_.inputs_;
  inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                              [id](const boost::optional<GPIOFloat>& s) { return hasId(s, id); }),
               inputs.end());
}

void SimulatedToolBoard::addNullRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  inputsChangedLocked();
  state_.inputs_.emplace_back(boost::none);
}

void SimulatedToolBoard::addDuplicateRecord(DUID id, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputsChangedLocked();
  GPIOFloat record;
  record.gpio_id_ = id;
  record.value_ = value;
  state_.inputs_.emplace_back(record);
}

void SimulatedToolBoard::setInputs(std::vector<boost::optional<GPIOFloat>> inputs) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputsChangedLocked();
  state_.inputs_ = std::move(inputs);
}

void SimulatedToolBoard::overrideFloatCount(boost::optional<std::int32_t> count) {
  std::lock_guard<std::mutex> lock(mutex_);
  count_override_.store(count ? *count : NO_COUNT_OVERRIDE);
  markCheckedReadsLocked();
}

void SimulatedToolBoard::refuseWrites(DUID id, bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[id] = refuse;
}

void SimulatedToolBoard::throwOnWrite(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_on_write_ = enable;
}

void SimulatedToolBoard::throwOnRead(ReadFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_fault_ = fault;
  markCheckedReadsLocked();
}

bool SimulatedToolBoard::checkedReadsLocked() const {
  return read_fault_.load() != ReadFault::NONE || count_override_.load() != NO_COUNT_OVERRIDE;
}

void SimulatedToolBoard::markCheckedReadsLocked() {
  const std::uint64_t id = generation_.load() & ~CHECKED_READS;
  generation_.store(id | (checkedReadsLocked() ? CHECKED_READS : 0), std::memory_order_release);
}

void SimulatedToolBoard::dropAllOutputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = BoardDynamics::Clock::now();
  // Dynamics may change the output map, so walk a copy of the ids rather than the map.
  std::vector<GPIOInt64> dropped;
  for (auto& [id, out] : state_.outputs_) {
    out.value_ = 0;
    GPIOInt64 record;
    record.gpio_id_ = id;
    record.value_ = 0;
    record.config_id_ = out.config_id_;
    dropped.push_back(record);
  }
  if (dynamics_) {
    for (const auto& record : dropped) {
      dynamics_->onWrite(state_, record, now);
    }
    inputsChangedLocked();
  }
}

void SimulatedToolBoard::setDynamics(boost::shared_ptr<BoardDynamics> dynamics) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dynamics_) dynamics_->detach(&refresh_pending_);
  dynamics_ = std::move(dynamics);
  if (dynamics_) dynamics_->attach(&refresh_pending_);
  // Dynamics move the inputs by themselves: every refresh asks them (removed: once more,
  // to publish what they left).
  refresh_pending_.store(true, std::memory_order_release);
}

void SimulatedToolBoard::updateLocked() const {
  if (dynamics_) {
    dynamics_->update(state_, BoardDynamics::Clock::now());
  }
}

}  // namespace tq3rc_api
