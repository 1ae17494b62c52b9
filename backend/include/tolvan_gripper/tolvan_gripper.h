// The Tolvan vacuum gripper device: a bundle class the controller's program runtime loads.
//
// Lifecycle (host calls): onCreate -> onBind -> onActivate -> onMount ... onUnmount ->
// onDeactivate -> onUnbind -> onDestroy. The process that receives onCreate makes the four
// shared records; processes that receive onBind map them. Commands run in any bound or
// activated process; the monitor of the activated process carries them out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/shared_memory.h"
#include "tolvan_gripper/value_monitor.h"
#include "tq3_bundle/events.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3_program_api/program_interface.h"
#include "tq3_xmlrpc/xmlrpc.h"
#include "tq3rc_api/io_data.h"

/// Marks the plug-in's exported symbols; it is built with hidden visibility.
#define TOLVAN_GRIPPER_EXPORT __attribute__((visibility("default")))

namespace vomu_tolvan_gripper {

using boost::property_tree::ptree;
using tq3_bundle::HWReady;
using tq3_program_api::CmdResult;
using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;
using DUID = tq3rc_api::DUID;

/// The class key the library registers its maker under.
constexpr const char* DEVICE_KEY = "vomu_tolvan_gripper::TolvanGripperDevice";
/// Prefix of the four shared-memory names.
constexpr const char* SHM_PREFIX = "vomu_tolvan_gripper.tgr";

/// Gripper status as published by the monitor. Stored as a signed 32-bit value.
enum GripperStatus : std::int32_t {
  IDLE_OR_ERROR = 0,  ///< nothing published yet
  RELEASED = 1,       ///< input reads 12.0 or lower
  NO_PART = 2,        ///< a grip ended with no part held
  GRIPPED = 3,        ///< input reads above 12.0
  STATUS_ERROR = 4    ///< input not found among the controller's records
};

/// Action posted by a command for the monitor. Stored as a signed 32-bit value.
enum GripperAction : std::int32_t { GRIP = 0, RELEASE = 1, NONE = 2 };

/// Thrown where the shared status cannot be read.
class GripperException : public std::exception {
 public:
  explicit GripperException(const std::string& message)
      : msg_("vomu_tolvan_gripper::GripperException: " + message) {}
  const char* what() const noexcept override { return msg_.c_str(); }

  std::string msg_;
};

/// The zero load as a platform Load: mass 0, centre (0, 0, 0), inertia diagonal 0.001.
inline Load zeroLoad() {
  return Load(Number(0), Position(0.0, 0.0, 0.0), Imx(0.001, 0.001, 0.001, 0.0, 0.0, 0.0));
}

/// A payload in a form that can live in shared memory: ten doubles, no pointers.
/// Inline, so that any host can read the shared payload record without the plug-in.
struct LoadData {
  /// The zero load.
  LoadData() : LoadData(zeroLoad()) {}
  explicit LoadData(Load load)
      : mass(load.mass(true).d(true)),
        x(load.cog(true).x(true).d(true)),
        y(load.cog(true).y(true).d(true)),
        z(load.cog(true).z(true).d(true)),
        xx(load.imx(true).xx(true).d(true)),
        yy(load.imx(true).yy(true).d(true)),
        zz(load.imx(true).zz(true).d(true)),
        xy(load.imx(true).xy(true).d(true)),
        xz(load.imx(true).xz(true).d(true)),
        yz(load.imx(true).yz(true).d(true)) {}

  Load toLoad() const {
    const Imx imx(xx, yy, zz, xy, xz, yz);
    const Position cog(x, y, z);
    const Number number(mass);
    return Load(number, cog, imx);
  }

  double mass;
  double x;
  double y;
  double z;
  double xx;
  double yy;
  double zz;
  double xy;
  double xz;
  double yz;
};

/// A process killed while copying a payload may leave it half-written; the next holder of
/// the lock resets it to the zero load rather than hand a torn payload to the robot.
template <>
struct OwnerDiedRepair<LoadData> {
  static void apply(LoadData& value) { value = LoadData(); }
};

/// The four shared records, by what they hold.
using LoadRecord = SynchronizedData<LoadData>;
using StatusRecord = SynchronizedData<GripperStatus>;
using ActionRecord = SynchronizedData<GripperAction>;
using CounterRecord = SynchronizedIncrement;

// The byte layout every process that maps the records relies on.
static_assert(sizeof(LoadData) == 80, "payload is ten doubles");
static_assert(sizeof(SynchronizedData<LoadData>) == 120, "load record is 120 bytes");
static_assert(sizeof(SynchronizedData<GripperStatus>) == 48, "status record is 48 bytes");
static_assert(sizeof(SynchronizedData<GripperAction>) == 48, "action record is 48 bytes");
static_assert(sizeof(SynchronizedIncrement) == 48, "counter record is 48 bytes");
static_assert(offsetof(LoadData, mass) == 0 && offsetof(LoadData, x) == 8 &&
                  offsetof(LoadData, y) == 16 && offsetof(LoadData, z) == 24 &&
                  offsetof(LoadData, xx) == 32 && offsetof(LoadData, yy) == 40 &&
                  offsetof(LoadData, zz) == 48 && offsetof(LoadData, xy) == 56 &&
                  offsetof(LoadData, xz) == 64 && offsetof(LoadData, yz) == 72,
              "payload fields at their offsets");
static_assert(offsetof(SynchronizedData<LoadData>, mutex_) == 80, "load mutex at 80");
static_assert(offsetof(SynchronizedData<GripperStatus>, data_) == 0 &&
                  offsetof(SynchronizedData<GripperStatus>, mutex_) == 8,
              "status value at 0, mutex at 8");
static_assert(offsetof(SynchronizedData<GripperAction>, data_) == 0 &&
                  offsetof(SynchronizedData<GripperAction>, mutex_) == 8,
              "action value at 0, mutex at 8");
static_assert(offsetof(SynchronizedIncrement, data_) == 0 &&
                  offsetof(SynchronizedIncrement, mutex_) == 8,
              "counter at 0, mutex at 8");
static_assert(sizeof(GripperStatus) == 4 && sizeof(GripperAction) == 4, "32-bit enumerations");
static_assert(std::is_standard_layout<SynchronizedData<LoadData>>::value &&
                  std::is_standard_layout<SynchronizedData<GripperStatus>>::value &&
                  std::is_standard_layout<SynchronizedData<GripperAction>>::value &&
                  std::is_standard_layout<SynchronizedIncrement>::value,
              "records are standard layout");
static_assert(std::is_trivially_copyable<LoadData>::value &&
                  std::is_trivially_copyable<GripperStatus>::value &&
                  std::is_trivially_copyable<GripperAction>::value,
              "cell values are plain copies");

class TolvanGripperDevice : public tq3_bundle_api::CustomDevice {
 public:
  TolvanGripperDevice(boost::shared_ptr<tq3_program_api::ProgramInterface> a_api,
                      const ptree& a_xml_bundle_node);
  /// Withdraws this device's two remote methods (waiting for calls in flight), so that no
  /// remote call reaches a destroyed device. Newer devices' registrations stay.
  ~TolvanGripperDevice() override;

  int onCreate() override;
  int onDestroy() override;
  int onBind() override;
  int onUnbind() override;
  CmdResult<void*> onActivate(const ptree& a_param_tree) override;
  CmdResult<void*> onDeactivate() override;
  CmdResult<void*> onMount(const ptree& a_param_tree) override;
  CmdResult<void*> onUnmount() override;

  virtual CmdResult<void*> grip(bool blocking, boost::optional<Load> payload);
  virtual CmdResult<void*> release(bool blocking);
  virtual Number isReleased();
  virtual Number isGripped();
  virtual Number isNoPart();
  virtual Number isError();

  void onHWReady(const HWReady& signal);
  bool setDigitalOutput(DUID gpio_id, bool state, unsigned config);
  bool processActivationParams(const ptree& tree);
  bool setupGPIO(int robot_generation);
  CmdResult<void*> performActionCommon(GripperAction action, bool blocking,
                                       boost::optional<Load> payload);
  GripperStatus getStatus();
  GripperStatus getStatusSharedMemory();
  Number isCommon(GripperStatus checkedStatus);
  void onStatusChange(GripperStatus newStatus);
  void onTick(GripperStatus newStatus);

  // Read-only views for hosts and tests (inline: no symbol needed across dlopen).
  bool activated() const { return activated_.load(); }
  bool mounted() const { return mounted_.load(); }

 protected:
  /// The I/O configuration of the configured robot generation. All zero and not
  /// `configured_` until setupGPIO succeeds; deactivation switches nothing until then.
  struct GpioSetup {
    DUID power_supply_duid_ = 0;
    DUID power_supply_enabled_ = 0;
    DUID power_supply_disabled_ = 0;
    DUID suction_port_id_ = 0;
    DUID release_port_id_ = 0;
    DUID is_gripped_duid_ = 0;
    std::int32_t suction_input = 0;
    std::int32_t release_input = 0;
    std::int32_t iopath = 0;
    std::uint32_t config_enabled_ = 0;
    std::uint32_t config_disabled_ = 0;
    bool configured_ = false;
  };

  boost::shared_ptr<Load> toolload_;
  boost::shared_ptr<Load> payload_;
  std::atomic<bool> activated_{false};
  std::atomic<bool> mounted_{false};
  SharedMemoryObject<LoadRecord> shm_load_;
  SharedMemoryObject<StatusRecord> shm_status_;
  SharedMemoryObject<ActionRecord> shm_action_;
  SharedMemoryObject<CounterRecord> shm_request_id_;
  GpioSetup gpio_setup_;
  ValueMonitor<GripperStatus> value_monitor_;

 private:
  // Activation may run on the event bus's thread (hardware ready) while the host
  // deactivates: one at a time, so the monitor is never started and stopped at once.
  std::mutex activation_mutex_;
  // Identities of the two remote methods this device registered, to withdraw only those.
  const tq3_xmlrpc::Method* set_gripper_method_ = nullptr;
  const tq3_xmlrpc::Method* get_status_method_ = nullptr;
};

}  // namespace vomu_tolvan_gripper
