#include "tq3rc_api/controller_interface.h"

#include <stdexcept>
#include <utility>

namespace tq3rc_api {

ControllerInterface::ControllerInterface(boost::shared_ptr<IOData> io_data)
    : io_data_(std::move(io_data)) {
  // Devices dereference io_data_ without checking; refuse a null one here, once.
  if (!io_data_) {
    throw std::invalid_argument("ControllerInterface: null I/O data");
  }
}

int ControllerInterface::refreshIO(int flags) { return io_data_->refresh(flags); }

}  // namespace tq3rc_api
