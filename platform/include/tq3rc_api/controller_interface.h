// The controller interface a device reaches through its program interface (rc_api_).
#pragma once

#include <boost/shared_ptr.hpp>

#include "tq3rc_api/io_data.h"

namespace tq3rc_api {

class ControllerInterface {
 public:
  explicit ControllerInterface(boost::shared_ptr<IOData> io_data);
  virtual ~ControllerInterface() = default;

  /// Refreshes the controller's I/O snapshot; returns the I/O service's result (0 = done).
  virtual int refreshIO(int flags);

  /// The controller's I/O data. Never null.
  boost::shared_ptr<IOData> io_data_;
};

}  // namespace tq3rc_api
