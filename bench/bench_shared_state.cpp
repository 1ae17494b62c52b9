// Costs of the operations on the monitor's and the commands' paths: one locked cell
// operation on a real shared-memory record, the payload conversion, a worker start/stop.
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/shared_memory.h"
#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {
namespace {

using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;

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

void BM_StatusGet(benchmark::State& state) {
  BenchRecord<SynchronizedData<GripperStatus>> status("status");
  for (auto _ : state) benchmark::DoNotOptimize((*status).get());
}
BENCHMARK(BM_StatusGet);

void BM_StatusSet(benchmark::State& state) {
  BenchRecord<SynchronizedData<GripperStatus>> status("status");
  for (auto _ : state) (*status).set(GRIPPED);
}
BENCHMARK(BM_StatusSet);

// What a waiting command adds to each 10 ms poll to notice records a new controller remade.
void BM_MapsCurrentObject(benchmark::State& state) {
  BenchRecord<SynchronizedData<GripperStatus>> status("identity");
  for (auto _ : state) benchmark::DoNotOptimize(status.object().mapsCurrentObject());
}
BENCHMARK(BM_MapsCurrentObject);

void BM_ActionExchange(benchmark::State& state) {
  BenchRecord<SynchronizedData<GripperAction>> action("action");
  for (auto _ : state) benchmark::DoNotOptimize((*action).exchange(NONE));
}
BENCHMARK(BM_ActionExchange);

void BM_CounterIncrement(benchmark::State& state) {
  BenchRecord<SynchronizedIncrement> counter("counter");
  for (auto _ : state) benchmark::DoNotOptimize((*counter).increment());
}
BENCHMARK(BM_CounterIncrement);

void BM_PayloadSet(benchmark::State& state) {
  BenchRecord<SynchronizedData<LoadData>> load("load");
  const LoadData payload = sampleLoad();
  for (auto _ : state) (*load).set(payload);
}
BENCHMARK(BM_PayloadSet);

void BM_PayloadGet(benchmark::State& state) {
  BenchRecord<SynchronizedData<LoadData>> load("load");
  (*load).set(sampleLoad());
  for (auto _ : state) benchmark::DoNotOptimize((*load).get());
}
BENCHMARK(BM_PayloadGet);

void BM_LoadDataFromLoad(benchmark::State& state) {
  const Load load = sampleLoad().toLoad();
  for (auto _ : state) benchmark::DoNotOptimize(LoadData(load));
}
BENCHMARK(BM_LoadDataFromLoad);

void BM_LoadDataToLoad(benchmark::State& state) {
  const LoadData payload = sampleLoad();
  for (auto _ : state) benchmark::DoNotOptimize(payload.toLoad());
}
BENCHMARK(BM_LoadDataToLoad);

// One start and one stop of an idle worker: what activation and deactivation pay.
void BM_PeriodicThreadStartStop(benchmark::State& state) {
  PeriodicThread thread([] {}, [] {}, 1);
  for (auto _ : state) {
    if (!thread.start(1000) || !thread.stop(1000)) {
      state.SkipWithError("worker did not start or stop in time");
      break;
    }
  }
}
BENCHMARK(BM_PeriodicThreadStartStop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vomu_tolvan_gripper
