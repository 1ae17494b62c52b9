// End-to-end measurements that bench/run drives, one per subcommand. Each prints one JSON
// object on standard output; diagnostics go to standard error.
//
//   contention KIND PROCS ITERS   KIND cell|bare: PROCS processes increment one counter
//                                 ITERS times each, on a record of this process's own name
//   sleeploop SECONDS             a bare loop that only sleeps 10 ms a turn
//   floorloop SECONDS             the idle floor: a periodic thread (1 ms start polls) whose
//                                 10 ms-paced cycle is a bare scan plus the tick's two cells
//   cells-loop ITERS              ITERS operations on each cell type (for strace -c)
//   peer N POLL_MS                a raw-records peer against the running controller's four
//                                 records: N grips and N releases posted at random points of
//                                 the period, the status polled every POLL_MS
//   model N POLL_MS               the same peer against a model of the protocol: a 10 ms
//                                 sleep loop that publishes its reading, then takes the action
//   bound-grip N                  N blocking grips from a second, bound device in this
//                                 process (the controller runs elsewhere)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/shared_memory.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3_program_api/program_interface.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace vomu_tolvan_gripper {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string ownName(const char* tag) {
  return "tolvan_bench_e2e." + std::to_string(::getpid()) + "." + tag;
}

std::string jsonList(const std::vector<double>& values) {
  std::ostringstream out;
  out.precision(6);
  out << "[";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << "]";
  return out.str();
}

// ---------------------------------------------------------------------------------------
// Contention

/// The counter cell's layout with a bare robust mutex.
struct BareCounter {
  BareCounter() : data_(0) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  std::uint64_t increment() {
    pthread_mutex_lock(&mutex_);
    const std::uint64_t value = ++data_;
    pthread_mutex_unlock(&mutex_);
    return value;
  }
  std::uint64_t get() {
    pthread_mutex_lock(&mutex_);
    const std::uint64_t value = data_;
    pthread_mutex_unlock(&mutex_);
    return value;
  }
  std::uint64_t data_;
  pthread_mutex_t mutex_;
};

template <typename Record>
int contention(int procs, long iters) {
  SharedMemoryObject<Record> shm(ownName("counter"));
  shm.create();
  Record* counter = shm.getData();
  // The start gate: anonymous shared memory the children inherit.
  void* gate_mem = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (gate_mem == MAP_FAILED) {
    shm.destroy();
    return 1;
  }
  auto* gate = new (gate_mem) std::atomic<int>(0);
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      while (gate->load() == 0) std::this_thread::yield();
      for (long i = 0; i < iters; ++i) counter->increment();
      _exit(0);
    }
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    children.push_back(pid);
  }
  const auto start = Clock::now();
  gate->store(1);
  bool all_ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = msSince(start) / 1000.0;
  const std::uint64_t expected = static_cast<std::uint64_t>(children.size()) * iters;
  const std::uint64_t final_count = counter->get();
  shm.destroy();
  munmap(gate_mem, sizeof(std::atomic<int>));
  std::cout << "{\"ops_per_s\":" << static_cast<double>(expected) / seconds
            << ",\"final\":" << final_count << ",\"expected\":" << expected
            << ",\"exact\":" << (all_ok && final_count == expected ? "true" : "false") << "}\n";
  return final_count == expected && all_ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Idle reference and the loop for strace

int sleepLoop(double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "{}\n";
  return 0;
}

// The idle floor: what the device's monitor must do and nothing else. One periodic thread
// started with its 1 ms polls, whose cycle is a bare scan of five records under one lock
// plus the status set and action exchange on cells of this process's own names, paced by
// the 10 ms pause; the main thread only waits.
int floorLoop(double seconds) {
  SharedMemoryObject<StatusRecord> status(ownName("floor_status"));
  SharedMemoryObject<ActionRecord> action(ownName("floor_action"));
  status.create();
  action.create();
  action.getData()->set(NONE);
  std::vector<tq3rc_api::GPIOFloat> records(5);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].gpio_id_ = 0x10000000u + static_cast<tq3rc_api::DUID>(i);
  }
  const tq3rc_api::DUID wanted = records.back().gpio_id_;
  std::mutex mutex;
  PeriodicThread thread([] {},
                        [&] {
                          int gripped = -1;
                          {
                            std::lock_guard<std::mutex> lock(mutex);
                            for (const auto& r : records) {
                              if (r.gpio_id_ == wanted) gripped = r.value_ > 12.0 ? 1 : 0;
                            }
                          }
                          status.getData()->set(gripped == 1 ? GRIPPED : RELEASED);
                          action.getData()->exchange(NONE);
                        },
                        10);
  const bool started = thread.start(500);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const bool stopped = thread.stop(500);
  status.destroy();
  action.destroy();
  std::cout << "{\"started\": " << (started ? "true" : "false")
            << ", \"stopped\": " << (stopped ? "true" : "false") << "}\n";
  return started && stopped ? 0 : 1;
}

int cellsLoop(long iters) {
  SharedMemoryObject<LoadRecord> load(ownName("load"));
  SharedMemoryObject<StatusRecord> status(ownName("status"));
  SharedMemoryObject<ActionRecord> action(ownName("action"));
  SharedMemoryObject<CounterRecord> counter(ownName("counter"));
  load.create();
  status.create();
  action.create();
  counter.create();
  const LoadData payload;
  std::uint64_t sum = 0;
  // bench/run subtracts a run with no iterations, so only the loop's own calls remain.
  for (long i = 0; i < iters; ++i) {
    load.getData()->set(payload);
    sum += static_cast<std::uint64_t>(load.getData()->get().mass);
    status.getData()->set(GRIPPED);
    sum += static_cast<std::uint64_t>(status.getData()->get());
    sum += static_cast<std::uint64_t>(action.getData()->exchange(NONE));
    sum += counter.getData()->increment();
    sum += counter.getData()->get();
  }
  load.destroy();
  status.destroy();
  action.destroy();
  counter.destroy();
  std::cout << "{\"ops\":" << iters * 7 << ",\"sum\":" << sum << "}\n";
  return 0;
}

// ---------------------------------------------------------------------------------------
// Action latency

struct Records {
  LoadRecord* load;
  StatusRecord* status;
  ActionRecord* action;
  CounterRecord* counter;
};

/// What a command does, on the raw records: store the payload, count the request, post the
/// action, then read the status every poll until it is the action's target.
double postAndWait(const Records& r, GripperAction action, double poll_ms) {
  const GripperStatus target = action == GRIP ? GRIPPED : RELEASED;
  const auto start = Clock::now();
  if (action == GRIP) r.load->set(LoadData());
  r.counter->increment();
  r.action->set(action);
  const auto poll = std::chrono::duration<double, std::milli>(poll_ms);
  while (true) {
    const GripperStatus status = r.status->get();
    if (status == target || (action == GRIP && status == NO_PART)) break;
    if (msSince(start) > 5000.0) return -1.0;
    std::this_thread::sleep_for(poll);
  }
  return msSince(start);
}

/// N grips and N releases, each posted at a random point of the 10 ms period.
int runPeer(const Records& r, int n, double poll_ms) {
  std::mt19937 random(12345u);
  std::uniform_real_distribution<double> offset(0.0, 10.0);
  std::vector<double> grips;
  std::vector<double> releases;
  // Start from a released gripper.
  if (postAndWait(r, RELEASE, poll_ms) < 0) return 1;
  for (int i = 0; i < n; ++i) {
    for (const GripperAction action : {GRIP, RELEASE}) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(offset(random)));
      const double ms = postAndWait(r, action, poll_ms);
      if (ms < 0) {
        std::cerr << "bench: no answer to a posted action within 5 s\n";
        return 1;
      }
      (action == GRIP ? grips : releases).push_back(ms);
    }
  }
  std::cout << "{\"grip_ms\":" << jsonList(grips) << ",\"release_ms\":" << jsonList(releases)
            << "}\n";
  return 0;
}

int peer(int n, double poll_ms) {
  SharedMemoryObject<LoadRecord> load(recordName(LOAD_RECORD_SUFFIX));
  SharedMemoryObject<StatusRecord> status(recordName(STATUS_RECORD_SUFFIX));
  SharedMemoryObject<ActionRecord> action(recordName(ACTION_RECORD_SUFFIX));
  SharedMemoryObject<CounterRecord> counter(recordName(COUNTER_RECORD_SUFFIX));
  load.attach();
  status.attach();
  action.attach();
  counter.attach();
  return runPeer({load.getData(), status.getData(), action.getData(), counter.getData()}, n,
                 poll_ms);
}

/// The protocol's floor: a monitor that sleeps 10 ms a turn, publishes its reading, then
/// takes the pending action; the simulated input follows the outputs at the next reading.
int model(int n, double poll_ms) {
  SharedMemoryObject<LoadRecord> load(ownName("load"));
  SharedMemoryObject<StatusRecord> status(ownName("status"));
  SharedMemoryObject<ActionRecord> action(ownName("action"));
  SharedMemoryObject<CounterRecord> counter(ownName("counter"));
  load.create();
  status.create();
  action.create();
  counter.create();
  action.getData()->set(NONE);
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    bool suction = false;
    while (!stop.load()) {
      status.getData()->set(suction ? GRIPPED : RELEASED);
      const GripperAction taken = action.getData()->exchange(NONE);
      if (taken == GRIP) suction = true;
      if (taken == RELEASE) suction = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int rc =
      runPeer({load.getData(), status.getData(), action.getData(), counter.getData()}, n, poll_ms);
  stop.store(true);
  monitor.join();
  load.destroy();
  status.destroy();
  action.destroy();
  counter.destroy();
  return rc;
}

/// Blocking grips from a device that is only bound, as a second host process has it.
int boundGrip(int n) {
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  auto api = tq3_program_api::ProgramInterface::make(board);
  TolvanGripperDevice device(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  if (device.onBind() != 0) return 1;
  std::mt19937 random(54321u);
  std::uniform_real_distribution<double> offset(0.0, 10.0);
  std::vector<double> latencies;
  if (device.release(true).result_ != tq3_program_api::OK) return 1;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(offset(random)));
    const auto start = Clock::now();
    const auto result = device.grip(true, boost::none);
    latencies.push_back(msSince(start));
    if (result.result_ != tq3_program_api::OK) {
      std::cerr << "bench: grip failed: " << result.message_ << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(offset(random)));
    if (device.release(true).result_ != tq3_program_api::OK) return 1;
  }
  device.onUnbind();
  std::cout << "{\"grip_ms\":" << jsonList(latencies) << "}\n";
  return 0;
}

int usage() {
  std::cerr << "usage: tolvan_bench_e2e contention cell|bare PROCS ITERS | sleeploop SECONDS |"
               " floorloop SECONDS |"
               " cells-loop ITERS | peer N POLL_MS | model N POLL_MS | bound-grip N\n";
  return 2;
}

}  // namespace
}  // namespace vomu_tolvan_gripper

int main(int argc, char** argv) {
  using namespace vomu_tolvan_gripper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "contention") {
      const int procs = std::stoi(args[2]);
      const long iters = std::stol(args[3]);
      if (args[1] == "cell") return contention<CounterRecord>(procs, iters);
      if (args[1] == "bare") return contention<BareCounter>(procs, iters);
      return usage();
    }
    if (args.size() == 2 && args[0] == "sleeploop") return sleepLoop(std::stod(args[1]));
    if (args.size() == 2 && args[0] == "floorloop") return floorLoop(std::stod(args[1]));
    if (args.size() == 2 && args[0] == "cells-loop") return cellsLoop(std::stol(args[1]));
    if (args.size() == 3 && args[0] == "peer") return peer(std::stoi(args[1]), std::stod(args[2]));
    if (args.size() == 3 && args[0] == "model")
      return model(std::stoi(args[1]), std::stod(args[2]));
    if (args.size() == 2 && args[0] == "bound-grip") return boundGrip(std::stoi(args[1]));
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
