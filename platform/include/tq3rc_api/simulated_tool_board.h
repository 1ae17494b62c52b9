// A simulated tool board behind the IOData interface, for hosts and tests without a robot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "tq3rc_api/io_data.h"

namespace tq3rc_api {

/// The controller's fixed id of the second robot generation's "part held" input.
constexpr DUID FIXED_GRIPPED_INPUT_ID = 3152406u;

/// State of one output as the board last accepted it.
struct OutputState {
  std::int64_t value_ = 0;
  std::uint32_t config_id_ = 0;
};

/// One attempted output write, in the order the board received it.
struct WriteRecord {
  DUID gpio_id_ = 0;
  std::int64_t value_ = 0;
  std::uint32_t config_id_ = 0;
  bool accepted_ = false;
};

/// What board dynamics see and may change. Only touched under the board's lock.
struct BoardState {
  std::map<DUID, OutputState> outputs_;
  /// Float input slots in the order the board serves them; an empty slot is a null record.
  std::vector<boost::optional<GPIOFloat>> inputs_;
};

/// Seam for physical behaviour behind the board (e.g. a vacuum model).
/// Called with the board's lock held; must not call back into the board.
class BoardDynamics {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~BoardDynamics() = default;
  /// An output write was accepted and applied to `state`.
  virtual void onWrite(BoardState& state, const GPIOInt64& written, Clock::time_point now) = 0;
  /// Time passes: update inputs. Called before every read of the board's state, except a
  /// refresh while the dynamics are at rest.
  virtual void update(BoardState& state, Clock::time_point now) = 0;
  /// Whether update would leave the state as the last update left it, whatever the time,
  /// until the next onWrite or wake(). Called under the board's lock after an update; while
  /// it holds, the board's refresh skips update and takes no lock. Never at rest by default.
  virtual bool atRest() const { return false; }

 protected:
  /// Something changed that update must see (a setter of the dynamics ran): the next
  /// refresh of the board they are installed in runs update again. Any thread, after the
  /// change is visible to atRest(); never takes the board's lock.
  void wake() const;

 private:
  friend class SimulatedToolBoard;
  /// The board installs its refresh flag here (dynamics wake one board, the last that
  /// installed them), and removes it unless another board's replaced it.
  void attach(std::atomic<bool>* refresh_pending);
  void detach(const std::atomic<bool>* refresh_pending);

  // A leaf lock: a board that removes the dynamics or goes away waits for a wake() that is
  // storing into its flag.
  mutable std::mutex attach_mutex_;
  std::atomic<bool>* refresh_pending_ = nullptr;
};

/// Simulated tool board. Thread-safe: every operation takes one internal lock, except the
/// reads a monitor makes once per cycle (refresh when nothing changed) and once per record
/// (getGPIOFloatCount, getGPIOFloat): they take neither a lock nor an allocation, unless a
/// read fault or a count override is set. refresh() publishes the inputs as one immutable
/// snapshot when an input or the dynamics changed them since the last one, and each record
/// served aliases it, so a record stays valid after later refreshes. A thread keeps the
/// snapshot it read last until a refresh replaces it; only then does its next read take the
/// lock, once.
///
/// Fresh board: float inputs IPORT(1..4, TOOLBOARD, ANALOG_VOLTAGE) and
/// FIXED_GRIPPED_INPUT_ID, all 0.0; no output written yet.
class SimulatedToolBoard : public IOData {
 public:
  /// An input read that can be made to fail (see throwOnRead).
  enum class ReadFault { NONE, REFRESH, FLOAT_COUNT, FLOAT_RECORD };
  /// How many of the latest writes writes() keeps.
  static constexpr std::size_t MAX_WRITE_HISTORY = 4096;

  SimulatedToolBoard();
  ~SimulatedToolBoard() override;

  // IOData
  CmdResult txGPIO(const CmdTXGPIOParams& params, const GPIOFloat* float_outputs,
                   std::uint32_t float_count, const GPIOInt64* int_outputs, std::uint32_t int_count,
                   std::uint32_t reserved_a, std::uint32_t reserved_b) override;
  /// The count override if one is set (read under the lock), else, lock-free, the slots of
  /// the last refresh.
  std::int32_t getGPIOFloatCount(int target) override;
  /// Lock-free and allocation-free: the slot of the last refresh, aliasing its snapshot.
  /// While a read fault or a count override is set, reads take a checked path under the
  /// lock instead.
  boost::shared_ptr<const GPIOFloat> getGPIOFloat(std::int32_t index, int target) override;
  /// Runs the dynamics and, if they or an input setter changed the inputs since the last
  /// snapshot, publishes them as the snapshot that reads serve; otherwise the snapshot
  /// stays, and without dynamics, or while they are at rest, this takes no lock. Reuses the
  /// previous snapshot's memory when no reader holds it any more.
  int refresh(int flags) override;

  // Inspection
  /// Last accepted state of an output, or none if it was never written.
  boost::optional<OutputState> output(DUID id) const;
  /// True if the output was written and its last accepted value is non-zero.
  bool isOn(DUID id) const;
  /// The writes attempted since construction or clearWrites(), in order: the most recent
  /// MAX_WRITE_HISTORY of them, so that a board running for months keeps bounded memory.
  std::vector<WriteRecord> writes() const;
  void clearWrites();
  /// Current value of the first input slot with this id (after dynamics), or none.
  boost::optional<double> input(DUID id) const;
  /// Copy of the current state (after dynamics).
  BoardState state() const;

  // Input control and fault injection
  /// Sets the value of every slot with this id; appends a slot if there is none.
  void setInput(DUID id, double value);
  /// Drops every slot with this id.
  void removeInput(DUID id);
  /// Appends a null record slot.
  void addNullRecord();
  /// Appends another slot with this id (the last slot with an id is served last).
  void addDuplicateRecord(DUID id, double value);
  /// Replaces every input slot.
  void setInputs(std::vector<boost::optional<GPIOFloat>> inputs);
  /// Makes getGPIOFloatCount answer `count` (0, negative, ...) instead of the slot count.
  void overrideFloatCount(boost::optional<std::int32_t> count);
  /// Refuses (err_code_ ERR_REFUSED) or accepts again writes to one output.
  void refuseWrites(DUID id, bool refuse);
  /// Makes txGPIO throw std::runtime_error.
  void throwOnWrite(bool enable);
  /// Makes refresh (REFRESH), getGPIOFloatCount (FLOAT_COUNT) or getGPIOFloat
  /// (FLOAT_RECORD) throw std::runtime_error; NONE makes every read work again.
  void throwOnRead(ReadFault fault);
  /// Drops every output to 0, as a power loss of the board does.
  void dropAllOutputs();
  /// Installs physical behaviour; null removes it.
  void setDynamics(boost::shared_ptr<BoardDynamics> dynamics);

 private:
  /// The inputs as one refresh saw them. Never changed while anyone but the board holds it.
  struct Snapshot {
    std::vector<boost::optional<GPIOFloat>> inputs_;
  };
  using SnapshotHandle = boost::shared_ptr<const Snapshot>;

  void updateLocked() const;
  /// Marks that a setter ran; the next refresh compares and publishes. Under mutex_.
  void inputsChangedLocked();
  void publishLocked();
  /// The reads' path when this thread's cache is not current for this board (another
  /// board's or an older refresh's snapshot, or a fault or count override in force, which
  /// keep every cache stale): the checks, then refillReaderCache(), which takes the lock.
  std::int32_t checkedFloatCount(int target);
  boost::shared_ptr<const GPIOFloat> checkedFloat(std::int32_t index, int target);
  const SnapshotHandle& refillReaderCache() const;
  /// Whether a read fault or a count override is in force. Under mutex_.
  bool checkedReadsLocked() const;
  /// Republishes the generation with or without the checked-reads mark. Under mutex_.
  void markCheckedReadsLocked();
  /// Points this thread's cache at `snapshot` of `generation`. Under mutex_.
  static const SnapshotHandle& adoptLocked(const SnapshotHandle& snapshot,
                                           std::uint64_t generation);
  [[noreturn]] static void throwReadFault(ReadFault fault);

  mutable std::mutex mutex_;
  mutable BoardState state_;
  boost::shared_ptr<Snapshot> snapshot_;        // under mutex_
  boost::shared_ptr<Snapshot> spare_snapshot_;  // under mutex_; reused once nobody holds it
  // Process-wide unique id of the published snapshot, so that one compare tells a reader's
  // cache is current for this board; its top bit is set while reads must be checked (a
  // fault or a count override). Changed under mutex_, read without it.
  std::atomic<std::uint64_t> generation_{0};
  // True while a refresh has work: an input setter ran, or dynamics are installed and not
  // at rest.
  std::atomic<bool> refresh_pending_{false};
  std::deque<WriteRecord> writes_;  // the latest MAX_WRITE_HISTORY
  std::map<DUID, bool> refused_;
  bool throw_on_write_ = false;
  std::atomic<ReadFault> read_fault_{ReadFault::NONE};  // read lock-free by the reads
  static constexpr std::int64_t NO_COUNT_OVERRIDE = INT64_MIN;
  std::atomic<std::int64_t> count_override_{NO_COUNT_OVERRIDE};
  boost::shared_ptr<BoardDynamics> dynamics_;
  std::int32_t next_request_id_ = 1;
};

}  // namespace tq3rc_api
