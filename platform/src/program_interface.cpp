/*
 * Assembles a program's API object: each call makes its own variable store and event bus, and a
 * null io_data makes the ControllerInterface constructor throw.
 */
#include "tq3_program_api/program_interface.h"

#include <boost/make_shared.hpp>

namespace tq3_program_api {

boost::shared_ptr<ProgramInterface> ProgramInterface::make(
    boost::shared_ptr<tq3rc_api::IOData> io_data) {
  auto api = boost::make_shared<ProgramInterface>();
  api->variables_ = boost::make_shared<Variables>();
  api->rc_api_ = boost::make_shared<tq3rc_api::ControllerInterface>(std::move(io_data));
  api->events_ = boost::make_shared<tq3_signal::EventBus>();
  return api;
}

}  // namespace tq3_program_api
