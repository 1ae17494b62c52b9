// The program interface the host hands to every device it creates.
#pragma once

#include <boost/shared_ptr.hpp>

#include "tq3_program_api/arg_provider.h"
#include "tq3_program_api/cmd_result.h"
#include "tq3_program_api/content.h"
#include "tq3_program_api/variables.h"
#include "tq3_signal/event_bus.h"
#include "tq3rc_api/controller_interface.h"

namespace tq3_program_api {

class ProgramInterface {
 public:
  /// The controller's program variables. Never null after make().
  boost::shared_ptr<Variables> variables_;
  /// The controller's I/O service. Never null after make().
  boost::shared_ptr<tq3rc_api::ControllerInterface> rc_api_;
  /// The host's event bus. Never null after make().
  boost::shared_ptr<tq3_signal::EventBus> events_;

  /// A program interface with fresh variables and event bus over this I/O data.
  static boost::shared_ptr<ProgramInterface> make(boost::shared_ptr<tq3rc_api::IOData> io_data);
};

}  // namespace tq3_program_api
