/*
 * Packs direction, device, signal type and port into one id, and throws std::invalid_argument for
 * a value its field doesn't accept.
 */
#include "tq3rc_api/io_data.h"

#include <stdexcept>
#include <string>

namespace tq3rc_api {
namespace {

constexpr DUID SYSID_MARK = 0x40000000u;

DUID encode(DUID direction, int port, IOData::SysId::EIODevice device,
            IOData::SysId::EIOPortType type) {
  // The port has only the low byte; 256 would spill into the type field.
  if (port < 0 || port > 255) {
    throw std::invalid_argument("port " + std::to_string(port) + " outside 0..255");
  }
  // The enumerators are plain enums, so any integer can arrive cast into them.
  const int dev = static_cast<int>(device);
  if (dev != IOData::SysId::IOBOARD && dev != IOData::SysId::TOOLBOARD) {
    throw std::invalid_argument("unknown I/O device " + std::to_string(dev));
  }
  const int typ = static_cast<int>(type);
  if (typ < IOData::SysId::ANALOG || typ > IOData::SysId::FORCE) {
    throw std::invalid_argument("unknown I/O port type " + std::to_string(typ));
  }
  // Input port 4 gives 0x41ddtt04, with dd the device and tt the type; an output starts with 0x40
  // instead.
  return SYSID_MARK | direction << 24 | static_cast<DUID>(dev) << 16 | static_cast<DUID>(typ) << 8 |
         static_cast<DUID>(port);
}

}  // namespace

DUID IOData::SysId::OPORT(int port, EIODevice device, EIOPortType type) {
  return encode(0u, port, device, type);
}

DUID IOData::SysId::IPORT(int port, EIODevice device, EIOPortType type) {
  return encode(1u, port, device, type);
}

}  // namespace tq3rc_api
