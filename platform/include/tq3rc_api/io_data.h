// Controller I/O service: port ids, GPIO records and the I/O data interface.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace tq3rc_api {

/// Port identifier. Opaque to devices; built with IOData::SysId::OPORT / IPORT.
using DUID = std::uint32_t;

/// One analog (floating point) I/O record.
struct GPIOFloat {
  DUID gpio_id_ = 0;
  double value_ = 0.0;
  std::uint32_t config_id_ = 0;
};

/// One digital (integer) I/O record.
struct GPIOInt64 {
  DUID gpio_id_ = 0;
  std::int64_t value_ = 0;
  std::uint32_t config_id_ = 0;
};

/// Parameters of a GPIO write.
struct CmdTXGPIOParams {
  std::uint32_t rc_token_id_ = 0;
};

/// Result of a controller command. err_code_ 0 means success.
struct CmdResult {
  std::int32_t err_code_ = 0;
  std::int32_t request_id_ = 0;
};

/// Error codes the I/O service returns in CmdResult::err_code_.
enum ErrCode : std::int32_t {
  ERR_OK = 0,
  ERR_REFUSED = 1,       ///< the port refused the write
  ERR_UNKNOWN_PORT = 2,  ///< no output of that id exists
  ERR_BAD_ARGUMENT = 3,  ///< malformed request (null array with a non-zero count, ...)
};

/// The controller's I/O data: the GPIO write and the input reads.
///
/// Implementations must accept calls from several threads at once.
class IOData {
 public:
  /// Port-id encoding.
  ///
  /// An id built here is `0x40000000 | direction << 24 | device << 16 | type << 8 | port`,
  /// where direction is 0 for an output and 1 for an input, and port is 0..255.
  /// Bit 30 is always set, so these ids never meet the controller's fixed ids
  /// (such as 3152406, which has bit 30 clear), and distinct ports never share an id.
  struct SysId {
    enum EIODevice { IOBOARD = 0, TOOLBOARD = 1 };
    enum EIOPortType {
      ANALOG = 0,
      ANALOG_CURRENT = 1,
      ANALOG_VOLTAGE = 2,
      DIGITAL = 3,
      RELAY = 4,
      PSU = 5,
      FORCE = 6
    };

    /// Id of an output port. Throws std::invalid_argument for a port outside 0..255
    /// or an unknown device or port type.
    static DUID OPORT(int port, EIODevice device, EIOPortType type);
    /// Id of an input port; same rules as OPORT.
    static DUID IPORT(int port, EIODevice device, EIOPortType type);
  };

  /// Selector for every I/O target.
  static constexpr int IOTARGET_ALL = 3;

  virtual ~IOData() = default;

  /// Writes outputs. float_outputs/int_outputs are arrays of float_count/int_count records
  /// (null with count 0 for none). reserved_a and reserved_b must be 0.
  virtual CmdResult txGPIO(const CmdTXGPIOParams& params, const GPIOFloat* float_outputs,
                           std::uint32_t float_count, const GPIOInt64* int_outputs,
                           std::uint32_t int_count, std::uint32_t reserved_a,
                           std::uint32_t reserved_b) = 0;

  /// Number of float input records of the last refresh, for the given target.
  virtual std::int32_t getGPIOFloatCount(int target) = 0;

  /// Float input record `index` of the last refresh, or null where the controller has none.
  virtual boost::shared_ptr<const GPIOFloat> getGPIOFloat(std::int32_t index, int target) = 0;

  /// Takes a new snapshot of the inputs. Called by ControllerInterface::refreshIO.
  virtual int refresh(int flags) = 0;
};

/// System ids of the robot's load program variables.
struct Load {
  enum SysId : std::uint32_t { LOAD_TOOL = 0x0101u, LOAD_PAYLOAD = 0x0102u };
};

}  // namespace tq3rc_api
