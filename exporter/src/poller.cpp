/*
 * Parses target arguments and polls the controllers behind them. pollAll() gives each target its
 * own task, which makes the two remote calls in turn and lets sampleFrom() build the sample. A
 * poll therefore lasts about as long as its slowest target, up to two timeouts.
 */
#include "poller.h"

#include <future>
#include <stdexcept>

#include "transport/xmlrpc_client.h"

namespace tolvan_exporter {

namespace {

tolvan_metrics::CellSample poll(const Target& target, std::chrono::milliseconds timeout) {
  const auto status = tolvan_sim::callXmlRpc(target.url, "getStatus", timeout);
  // A controller that is down is not asked twice.
  const auto statistics = status ? tolvan_sim::callXmlRpc(target.url, "getGripStatistics", timeout)
                                 : boost::optional<tq3_xmlrpc::Value>();
  return tolvan_metrics::sampleFrom(target.name, status, statistics);
}

}  // namespace

Target parseTarget(const std::string& text) {
  const std::size_t scheme = text.find("http://");
  if (scheme == std::string::npos) {
    throw std::invalid_argument("target '" + text + "': expected [NAME=]http://HOST:PORT/RPC2");
  }
  Target target;
  target.url = text.substr(scheme);
  if (scheme > 0) {
    if (scheme < 2 || text[scheme - 1] != '=') {
      throw std::invalid_argument("target '" + text + "': expected NAME=URL");
    }
    target.name = text.substr(0, scheme - 1);
  } else {
    const std::string rest = target.url.substr(7);
    target.name = rest.substr(0, rest.find('/'));
  }
  if (target.name.empty()) throw std::invalid_argument("target '" + text + "': empty name");
  return target;
}

std::vector<tolvan_metrics::CellSample> pollAll(const std::vector<Target>& targets,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::future<tolvan_metrics::CellSample>> pending;
  pending.reserve(targets.size());
  for (const Target& target : targets) {
    // The async policy forces a thread per target; the default could defer the tasks and run them
    // one by one in get(). Each task refers into `targets`, so all of them must finish before this
    // function returns.
    pending.push_back(
        std::async(std::launch::async, [&target, timeout] { return poll(target, timeout); }));
  }
  std::vector<tolvan_metrics::CellSample> cells;
  cells.reserve(targets.size());
  for (auto& cell : pending) cells.push_back(cell.get());
  return cells;
}

}  // namespace tolvan_exporter
