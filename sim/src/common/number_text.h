// Numbers as the simulator writes them: in JSON, in its answers and in its messages.
#pragma once

#include <string>

namespace tolvan_sim {

/// The shortest text that reads back as the same double ("0.4" for 0.4). Any thread.
std::string formatNumber(double value);

}  // namespace tolvan_sim
