#include "poller.h"

#include <future>
#include <stdexcept>

#include <xmlrpc-c/client.h>
#include <xmlrpc-c/client.hpp>

#include "transport/xmlrpc_http.h"

namespace tolvan_exporter {

namespace {

boost::optional<tq3_xmlrpc::Value> call(const std::string& url, const char* method,
                                        std::chrono::milliseconds timeout) {
  try {
    xmlrpc_c::clientXmlTransport_curl transport(xmlrpc_c::clientXmlTransport_curl::constrOpt()
                                                    .timeout(static_cast<unsigned>(timeout.count()))
                                                    .no_ssl_verifypeer(false));
    xmlrpc_c::client_xml client(&transport);
    xmlrpc_c::carriageParm_curl0 parm(url);
    xmlrpc_c::rpcPtr rpc(method, xmlrpc_c::paramList());
    rpc->call(&client, &parm);
    if (!rpc->isSuccessful()) return boost::none;
    return tolvan_sim::fromXmlrpc(rpc->getResult());
  } catch (const std::exception&) {
    return boost::none;  // refused, timed out, a fault, or an answer of the wrong shape
  }
}

tolvan_metrics::CellSample poll(const Target& target, std::chrono::milliseconds timeout) {
  const auto status = call(target.url, "getStatus", timeout);
  // A controller that is down is not asked twice.
  const auto statistics = status ? call(target.url, "getGripStatistics", timeout)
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

void initClient() {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_client_setup_global_const(&env);
  xmlrpc_env_clean(&env);
}

std::vector<tolvan_metrics::CellSample> pollAll(const std::vector<Target>& targets,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::future<tolvan_metrics::CellSample>> pending;
  pending.reserve(targets.size());
  for (const Target& target : targets) {
    pending.push_back(
        std::async(std::launch::async, [&target, timeout] { return poll(target, timeout); }));
  }
  std::vector<tolvan_metrics::CellSample> cells;
  cells.reserve(targets.size());
  for (auto& cell : pending) cells.push_back(cell.get());
  return cells;
}

}  // namespace tolvan_exporter
