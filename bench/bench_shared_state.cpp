// Per-operation costs on the monitor's and the commands' paths, each beside a reference
// measured in the same run:
//   cell/<record>/<op>         a cell operation on a mapped record
//   bare_robust/<record>/<op>  lock, copy, unlock of a mutex with the cell's attributes
//   bare_pshared/<record>/<op> the same with a plain (not robust) process-shared mutex
//   boost_ipc/<record>/<op>    the same with boost::interprocess::interprocess_mutex
//   cycle/<n>                  one monitor cycle (status reading + tick, nothing posted)
//                              while the simulated board holds n float records
//   cycle_floor_board/<n>      the same cycle on a board that costs nothing (floor_board.h)
//   interface_floor/<n>        what the reading interface forces on any plug-in: refresh,
//                              count, a virtual call and an owning handle per record, 2 cells
//   cycle_measured/<n>         cycle/<n> through the monitor's get function, which also
//                              feeds the grip statistics and the flight recorder
//   cycle_statistics/<n>       cycle_measured/<n> without the flight recorder: the
//                              recorder's cost per cycle is the ratio of the two
//   bare_scan/<n>              a scan of n records under one lock plus the tick's two cells
//   command/nonblocking        a non-blocking grip or release of the activated device
//   command/floor              the cell operations such a command cannot do without
//   monitor/start_stop, thread/start_join, payload conversions
// Every benchmark reports allocs_per_op, counted by the operator new of this program.
// The cycle benchmarks create the device's four fixed names: run them in a private /dev/shm
// (bench/run does).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/make_shared.hpp>

#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/shared_memory.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tolvan_gripper/value_monitor.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3_program_api/arg_provider.h"
#include "tq3_program_api/program_interface.h"
#include "tq3rc_api/simulated_tool_board.h"

#include "device_test_access.h"
#include "floor_board.h"

// Counts every allocation of the process, the shared libraries' included.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// GCC pairs the replaced operator new with free() through inlining and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vomu_tolvan_gripper {
namespace {

using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;

/// Reports the allocations made inside the timed loop, per iteration.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
  ~AllocationCount() {
    const double made = static_cast<double>(g_allocations.load() - start_);
    state_.counters["allocs_per_op"] = benchmark::Counter(
        made / static_cast<double>(state_.iterations() ? state_.iterations() : 1));
  }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

/// A record under a name of this process, removed at the end of the benchmark.
template <typename Record>
class BenchRecord {
 public:
  explicit BenchRecord(const char* tag)
      : shm_("tolvan_bench." + std::to_string(::getpid()) + "." + tag) {
    shm_.create();
  }
  ~BenchRecord() { shm_.destroy(); }
  BenchRecord(const BenchRecord&) = delete;
  BenchRecord& operator=(const BenchRecord&) = delete;

  Record& operator*() const { return *shm_.getData(); }
  const SharedMemoryObject<Record>& object() const { return shm_; }

 private:
  SharedMemoryObject<Record> shm_;
};

LoadData sampleLoad() {
  LoadData d;
  d.mass = 2.5;
  d.x = 0.01;
  d.y = -0.02;
  d.z = 0.125;
  d.xx = 0.0042;
  d.yy = 0.0043;
  d.zz = 0.0044;
  return d;
}

template <typename T>
T sampleValue();
template <>
LoadData sampleValue<LoadData>() {
  return sampleLoad();
}
template <>
GripperStatus sampleValue<GripperStatus>() {
  return GRIPPED;
}
template <>
GripperAction sampleValue<GripperAction>() {
  return NONE;
}
template <>
std::uint64_t sampleValue<std::uint64_t>() {
  return 7;
}

// ---------------------------------------------------------------------------------------
// The references: the cell's layout with the bare lock, copy and unlock.

// What a waiting command adds to each 10 ms poll to notice records a new controller remade.
void BM_MapsCurrentObject(benchmark::State& state) {
  BenchRecord<SynchronizedData<GripperStatus>> status("identity");
  for (auto _ : state) benchmark::DoNotOptimize(status.object().mapsCurrentObject());
}
BENCHMARK(BM_MapsCurrentObject);

/// A pthread mutex with the process-shared attribute, robust or not.
template <bool Robust>
struct PthreadMutex {
  PthreadMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (Robust) pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t mutex_;
};

struct BoostMutex {
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  boost::interprocess::interprocess_mutex mutex_;
};

template <typename T, typename Mutex>
struct BareRecord {
  BareRecord() : data_() {}
  T data_;
  Mutex mutex_;
};

template <typename T, typename Mutex>
T bareGet(BareRecord<T, Mutex>& r) {
  r.mutex_.lock();
  T value = r.data_;
  r.mutex_.unlock();
  return value;
}
template <typename T, typename Mutex>
void bareSet(BareRecord<T, Mutex>& r, const T& value) {
  r.mutex_.lock();
  r.data_ = value;
  r.mutex_.unlock();
}
template <typename T, typename Mutex>
T bareExchange(BareRecord<T, Mutex>& r, const T& value) {
  r.mutex_.lock();
  T old = r.data_;
  r.data_ = value;
  r.mutex_.unlock();
  return old;
}
template <typename Mutex>
std::uint64_t bareIncrement(BareRecord<std::uint64_t, Mutex>& r) {
  r.mutex_.lock();
  const std::uint64_t value = ++r.data_;
  r.mutex_.unlock();
  return value;
}

enum class Op { GET, SET, EXCHANGE, INCREMENT };

template <typename Record, typename T>
void runCellOp(benchmark::State& state, Record& cell, Op op) {
  const T value = sampleValue<T>();
  AllocationCount allocations(state);
  switch (op) {
    case Op::GET:
      for (auto _ : state) benchmark::DoNotOptimize(cell.get());
      break;
    case Op::SET:
      for (auto _ : state) {
        cell.set(value);
        benchmark::ClobberMemory();
      }
      break;
    case Op::EXCHANGE:
      for (auto _ : state) benchmark::DoNotOptimize(cell.exchange(value));
      break;
    case Op::INCREMENT:
      break;
  }
}

template <typename T>
void BM_Cell(benchmark::State& state, Op op) {
  BenchRecord<SynchronizedData<T>> record("cell");
  runCellOp<SynchronizedData<T>, T>(state, *record, op);
}

void BM_CellCounter(benchmark::State& state, Op op) {
  BenchRecord<SynchronizedIncrement> record("counter");
  AllocationCount allocations(state);
  if (op == Op::INCREMENT) {
    for (auto _ : state) benchmark::DoNotOptimize((*record).increment());
  } else {
    for (auto _ : state) benchmark::DoNotOptimize((*record).get());
  }
}

template <typename T, typename Mutex>
void BM_Bare(benchmark::State& state, Op op) {
  BenchRecord<BareRecord<T, Mutex>> record("bare");
  BareRecord<T, Mutex>& r = *record;
  const T value = sampleValue<T>();
  AllocationCount allocations(state);
  switch (op) {
    case Op::GET:
      for (auto _ : state) benchmark::DoNotOptimize(bareGet(r));
      break;
    case Op::SET:
      for (auto _ : state) {
        bareSet(r, value);
        benchmark::ClobberMemory();
      }
      break;
    case Op::EXCHANGE:
      for (auto _ : state) benchmark::DoNotOptimize(bareExchange(r, value));
      break;
    case Op::INCREMENT:
      if constexpr (std::is_same<T, std::uint64_t>::value) {
        for (auto _ : state) benchmark::DoNotOptimize(bareIncrement(r));
      }
      break;
  }
}

using Robust = PthreadMutex<true>;
using Pshared = PthreadMutex<false>;

template <typename T>
void registerCellOps(const std::string& record, Op op, const std::string& name) {
  const std::string suffix = "/" + record + "/" + name;
  benchmark::RegisterBenchmark(("cell" + suffix).c_str(), BM_Cell<T>, op);
  benchmark::RegisterBenchmark(("bare_robust" + suffix).c_str(), BM_Bare<T, Robust>, op);
  benchmark::RegisterBenchmark(("bare_pshared" + suffix).c_str(), BM_Bare<T, Pshared>, op);
  benchmark::RegisterBenchmark(("boost_ipc" + suffix).c_str(), BM_Bare<T, BoostMutex>, op);
}

// Every operation the template offers on every record type, then the counter's two.
const bool cell_benchmarks_registered = [] {
  for (const auto& [op, name] : {std::make_pair(Op::GET, "get"), std::make_pair(Op::SET, "set"),
                                 std::make_pair(Op::EXCHANGE, "exchange")}) {
    registerCellOps<LoadData>("load", op, name);
    registerCellOps<GripperStatus>("status", op, name);
    registerCellOps<GripperAction>("action", op, name);
  }
  for (const auto& [op, name] :
       {std::make_pair(Op::GET, "get"), std::make_pair(Op::INCREMENT, "increment")}) {
    const std::string suffix = std::string("/counter/") + name;
    benchmark::RegisterBenchmark(("cell" + suffix).c_str(), BM_CellCounter, op);
    benchmark::RegisterBenchmark(("bare_robust" + suffix).c_str(), BM_Bare<std::uint64_t, Robust>,
                                 op);
    benchmark::RegisterBenchmark(("bare_pshared" + suffix).c_str(), BM_Bare<std::uint64_t, Pshared>,
                                 op);
    benchmark::RegisterBenchmark(("boost_ipc" + suffix).c_str(), BM_Bare<std::uint64_t, BoostMutex>,
                                 op);
  }
  return true;
}();

// ---------------------------------------------------------------------------------------
// Payload conversion

void BM_LoadDataFromLoad(benchmark::State& state) {
  const Load load = toLoad(sampleLoad());
  AllocationCount allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(loadDataOf(load));
}
BENCHMARK(BM_LoadDataFromLoad)->Name("payload/from_load");

void BM_LoadDataToLoad(benchmark::State& state) {
  const LoadData payload = sampleLoad();
  AllocationCount allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(toLoad(payload));
}
BENCHMARK(BM_LoadDataToLoad)->Name("payload/to_load");

// ---------------------------------------------------------------------------------------
// Monitor cycle

/// The device with its monitor's two steps reachable, to time one cycle without the thread.
class CycleDevice : public TolvanGripperDevice {
 public:
  using TolvanGripperDevice::TolvanGripperDevice;
  GripperStatus getStatus() { return TolvanGripperDevice::getStatus(); }
  GripperStatus monitorReading() { return TolvanGripperDevice::monitorReading(); }
  /// monitorReading as it would be without the flight recorder: the same reading and the
  /// same grip statistics, nothing recorded.
  GripperStatus monitorReadingWithoutRecorder() {
    double input_volts = 0.0;
    const GripperStatus status = TolvanGripperDevice::getStatus(input_volts);
    GripStatistics& statistics = TolvanGripperDeviceTestAccess::statistics(*this);
    if (!statistics.repeats(input_volts, status)) {
      const GripStatistics::Clock::time_point at = statistics.wantsTime()
                                                       ? GripStatistics::Clock::now()
                                                       : GripStatistics::Clock::time_point{};
      (void)statistics.recordReading(at, input_volts, status);
    }
    return status;
  }
  void onTick(GripperStatus status) { TolvanGripperDevice::onTick(status); }
  bool setupGPIO(int robot_generation) { return TolvanGripperDevice::setupGPIO(robot_generation); }
};

/// n float records; the gripped input of the first generation is the last one.
std::vector<boost::optional<tq3rc_api::GPIOFloat>> floatRecords(std::int64_t n) {
  using tq3rc_api::IOData;
  std::vector<boost::optional<tq3rc_api::GPIOFloat>> records;
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    tq3rc_api::GPIOFloat record;
    record.gpio_id_ = 0x10000000u + static_cast<tq3rc_api::DUID>(i);
    record.value_ = 1.0;
    records.emplace_back(record);
  }
  tq3rc_api::GPIOFloat gripped;
  gripped.gpio_id_ =
      IOData::SysId::IPORT(3, IOData::SysId::TOOLBOARD, IOData::SysId::ANALOG_VOLTAGE);
  gripped.value_ = 0.0;
  records.emplace_back(gripped);
  return records;
}

/// The simulated tool board holding n float records.
boost::shared_ptr<tq3rc_api::IOData> simulatedBoard(std::int64_t n) {
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  board->setInputs(floatRecords(n));
  return board;
}

/// The interface's floor holding the same n records.
boost::shared_ptr<tq3rc_api::IOData> floorBoard(std::int64_t n) {
  return boost::make_shared<bench::FloorBoard>(n, floatRecords(1).back()->gpio_id_);
}

/// Which get function a cycle runs.
enum class Reading {
  PLAIN,       ///< getStatus
  MEASURED,    ///< the monitor's own: grip statistics and flight recorder
  STATISTICS,  ///< the grip statistics only
};

/// One monitor cycle of the device reading `board`: `reading`'s get function, then onTick.
/// A template argument, so that the choice is no branch of the timed loop.
template <Reading kind = Reading::PLAIN>
void monitorCycle(benchmark::State& state, const boost::shared_ptr<tq3rc_api::IOData>& board) {
  auto api = tq3_program_api::ProgramInterface::make(board);
  CycleDevice device(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  if (device.onCreate() != 0 || device.onBind() != 0 || !device.setupGPIO(1)) {
    state.SkipWithError("device could not be set up");
    return;
  }
  const auto reading = [&device] {
    if constexpr (kind == Reading::MEASURED) {
      return device.monitorReading();
    } else if constexpr (kind == Reading::STATISTICS) {
      return device.monitorReadingWithoutRecorder();
    } else {
      return device.getStatus();
    }
  };
  // Warm the board's snapshots so that the loop sees the steady state.
  for (int i = 0; i < 4; ++i) device.onTick(reading());
  {
    AllocationCount allocations(state);
    for (auto _ : state) device.onTick(reading());
  }
  device.onUnbind();
  device.onDestroy();
}

void BM_MonitorCycle(benchmark::State& state) {
  monitorCycle(state, simulatedBoard(state.range(0)));
}
BENCHMARK(BM_MonitorCycle)->Name("cycle")->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void BM_MonitorCycleFloorBoard(benchmark::State& state) {
  monitorCycle(state, floorBoard(state.range(0)));
}
BENCHMARK(BM_MonitorCycleFloorBoard)
    ->Name("cycle_floor_board")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096);

// What any plug-in pays through the reading interface: the refresh, the count and one
// virtual call handing out an owning handle per record, then the tick's two cells.
void BM_InterfaceFloor(benchmark::State& state) {
  auto api = tq3_program_api::ProgramInterface::make(floorBoard(state.range(0)));
  const tq3rc_api::DUID wanted = floatRecords(1).back()->gpio_id_;
  BenchRecord<StatusRecord> status("floor_status");
  BenchRecord<ActionRecord> action("floor_action");
  (*action).set(NONE);
  using tq3rc_api::IOData;
  AllocationCount allocations(state);
  for (auto _ : state) {
    api->rc_api_->refreshIO(0);
    IOData& io = *api->rc_api_->io_data_;
    const std::int32_t count = io.getGPIOFloatCount(IOData::IOTARGET_ALL);
    int gripped = -1;
    for (std::int32_t i = 0; i < count; ++i) {
      const auto record = io.getGPIOFloat(i, IOData::IOTARGET_ALL);
      if (record && record->gpio_id_ == wanted) gripped = record->value_ > 12.0 ? 1 : 0;
    }
    (*status).set(gripped == 1 ? GRIPPED : RELEASED);
    benchmark::DoNotOptimize((*action).exchange(NONE));
  }
}
BENCHMARK(BM_InterfaceFloor)->Name("interface_floor")->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
// The cycle as the monitor runs it: its get function also measures the reading into the
// grip statistics. Beside cycle/<n>, the statistics' cost per cycle.
void BM_MonitorCycleMeasured(benchmark::State& state) {
  monitorCycle<Reading::MEASURED>(state, simulatedBoard(state.range(0)));
}
BENCHMARK(BM_MonitorCycleMeasured)->Name("cycle_measured")->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

// The same cycle without the flight recorder: beside cycle_measured/<n>, the recorder's cost
// per cycle.
void BM_MonitorCycleStatistics(benchmark::State& state) {
  monitorCycle<Reading::STATISTICS>(state, simulatedBoard(state.range(0)));
}
BENCHMARK(BM_MonitorCycleStatistics)
    ->Name("cycle_statistics")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096);

void BM_BareScan(benchmark::State& state) {
  std::vector<tq3rc_api::GPIOFloat> records;
  for (const auto& r : floatRecords(state.range(0))) records.push_back(*r);
  const tq3rc_api::DUID wanted = records.back().gpio_id_;
  std::mutex mutex;
  BenchRecord<StatusRecord> status("scan_status");
  BenchRecord<ActionRecord> action("scan_action");
  (*action).set(NONE);
  AllocationCount allocations(state);
  for (auto _ : state) {
    int gripped = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& r : records) {
        if (r.gpio_id_ == wanted) gripped = r.value_ > 12.0 ? 1 : 0;
      }
    }
    (*status).set(gripped == 1 ? GRIPPED : RELEASED);
    benchmark::DoNotOptimize((*action).exchange(NONE));
  }
}
BENCHMARK(BM_BareScan)->Name("bare_scan")->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

// The same two, each after a 10 ms sleep, as the monitor runs them: caches and TLB cold.
template <typename Cycle>
void timeColdCycles(benchmark::State& state, Cycle&& cycle) {
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    cycle();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_MonitorCycleCold(benchmark::State& state) {
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  board->setInputs(floatRecords(state.range(0)));
  auto api = tq3_program_api::ProgramInterface::make(board);
  CycleDevice device(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  if (device.onCreate() != 0 || device.onBind() != 0 || !device.setupGPIO(1)) {
    state.SkipWithError("device could not be set up");
    return;
  }
  timeColdCycles(state, [&] { device.onTick(device.getStatus()); });
  device.onUnbind();
  device.onDestroy();
}
BENCHMARK(BM_MonitorCycleCold)->Name("cycle_cold")->Arg(5)->Iterations(100)->UseManualTime();

void BM_BareScanCold(benchmark::State& state) {
  std::vector<tq3rc_api::GPIOFloat> records;
  for (const auto& r : floatRecords(state.range(0))) records.push_back(*r);
  const tq3rc_api::DUID wanted = records.back().gpio_id_;
  std::mutex mutex;
  BenchRecord<StatusRecord> status("cold_status");
  BenchRecord<ActionRecord> action("cold_action");
  (*action).set(NONE);
  timeColdCycles(state, [&] {
    int gripped = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& r : records) {
        if (r.gpio_id_ == wanted) gripped = r.value_ > 12.0 ? 1 : 0;
      }
    }
    (*status).set(gripped == 1 ? GRIPPED : RELEASED);
    benchmark::DoNotOptimize((*action).exchange(NONE));
  });
}
BENCHMARK(BM_BareScanCold)->Name("bare_scan_cold")->Arg(5)->Iterations(100)->UseManualTime();

// ---------------------------------------------------------------------------------------
// Commands

// A non-blocking grip or release of the activated device, taking turns: what a robot
// program's command costs in the process that posts it (the monitor takes the action on
// its own thread, 10 ms later).
void BM_NonBlockingCommand(benchmark::State& state) {
  auto api = tq3_program_api::ProgramInterface::make(simulatedBoard(5));
  CycleDevice device(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  if (device.onCreate() != 0 || device.onBind() != 0 ||
      !device.onActivate(tq3_program_api::ArgTreeBuilder().addInt(1).tree()).ok()) {
    state.SkipWithError("device could not be activated");
    return;
  }
  bool grip = true;
  {
    AllocationCount allocations(state);
    for (auto _ : state) {
      const auto result = grip ? device.grip(false, boost::none) : device.release(false);
      if (!result.ok()) {
        state.SkipWithError("a command failed");
        break;
      }
      grip = !grip;
    }
  }
  device.onDeactivate();
  device.onUnbind();
  device.onDestroy();
}
BENCHMARK(BM_NonBlockingCommand)->Name("command/nonblocking");

// Its floor: the cell operations a posted command cannot do without, the payload's `set`
// (every other command), the counter's `increment` and the action's `set`.
void BM_CommandFloor(benchmark::State& state) {
  BenchRecord<LoadRecord> load("command_load");
  BenchRecord<CounterRecord> counter("command_counter");
  BenchRecord<ActionRecord> action("command_action");
  const LoadData payload;
  bool grip = true;
  AllocationCount allocations(state);
  for (auto _ : state) {
    if (grip) (*load).set(payload);
    benchmark::DoNotOptimize((*counter).increment());
    (*action).set(grip ? GRIP : RELEASE);
    grip = !grip;
  }
}
BENCHMARK(BM_CommandFloor)->Name("command/floor");

// ---------------------------------------------------------------------------------------
// Start and stop

// One start and one stop of a monitor with the device's 10 ms pause: what activation and
// deactivation pay, 1 ms polls included.
void BM_MonitorStartStop(benchmark::State& state) {
  ValueMonitor<GripperStatus> monitor([] { return RELEASED; }, [](GripperStatus) {},
                                      [](GripperStatus) {}, 10);
  for (auto _ : state) {
    if (!monitor.start(1000) || !monitor.stop(1000)) {
      state.SkipWithError("monitor did not start or stop in time");
      break;
    }
  }
}
BENCHMARK(BM_MonitorStartStop)->Name("monitor/start_stop")->Unit(benchmark::kMicrosecond);

void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] {});
    thread.join();
  }
}
BENCHMARK(BM_ThreadStartJoin)->Name("thread/start_join")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vomu_tolvan_gripper
