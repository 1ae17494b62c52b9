// The tool board wiring of the gripper for each robot generation: which outputs switch the
// power, suction and release, which input reports a held part, and the port configurations
// passed with every output switch. The device, the simulated vacuum and the tests read it
// from here.
#pragma once

#include <cstdint>

#include <boost/optional.hpp>

#include "tq3rc_api/io_data.h"

namespace vomu_tolvan_gripper {

/// The ports and port configurations of one robot generation.
struct GenerationPorts {
  tq3rc_api::DUID power_supply = 0;   ///< the tool's power-supply output (VCC)
  tq3rc_api::DUID suction = 0;        ///< the grip output, "IN1" in messages
  tq3rc_api::DUID release = 0;        ///< the release output
  tq3rc_api::DUID is_gripped = 0;     ///< the input that reads above 12.0 while a part is held
  std::int32_t suction_input = 0;     ///< a per-generation number nothing reads
  std::int32_t release_input = 0;     ///< a per-generation number nothing reads
  std::uint32_t config_enabled = 0;   ///< configuration of switches while active
  std::uint32_t config_disabled = 0;  ///< configuration of the switches at deactivation
};

/// Port configurations, the same for both generations.
constexpr std::uint32_t PORT_CONFIG_ENABLED = 0x08010018u;
constexpr std::uint32_t PORT_CONFIG_DISABLED = 0x08010000u;
/// The second generation reports a held part on a fixed input id, not one built with IPORT.
constexpr tq3rc_api::DUID GEN2_IS_GRIPPED_DUID = 3152406u;

/// The wiring of robot generation 1 or 2; none for any other value. Calls the I/O service's
/// port-id functions, so it never throws for these two generations.
inline boost::optional<GenerationPorts> portsForGeneration(int generation) {
  using SysId = tq3rc_api::IOData::SysId;
  GenerationPorts ports;
  ports.config_enabled = PORT_CONFIG_ENABLED;
  ports.config_disabled = PORT_CONFIG_DISABLED;
  ports.power_supply = SysId::OPORT(1, SysId::TOOLBOARD, SysId::PSU);
  switch (generation) {
    case 1:
      ports.suction = SysId::OPORT(3, SysId::TOOLBOARD, SysId::DIGITAL);
      ports.release = SysId::OPORT(2, SysId::TOOLBOARD, SysId::DIGITAL);
      ports.is_gripped = SysId::IPORT(3, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE);
      ports.suction_input = 0;
      ports.release_input = 1;
      return ports;
    case 2:
      ports.suction = SysId::OPORT(2, SysId::TOOLBOARD, SysId::PSU);
      ports.release = SysId::OPORT(3, SysId::TOOLBOARD, SysId::PSU);
      ports.is_gripped = GEN2_IS_GRIPPED_DUID;
      ports.suction_input = 5;
      ports.release_input = 8;
      return ports;
    default:
      return boost::none;
  }
}

}  // namespace vomu_tolvan_gripper
