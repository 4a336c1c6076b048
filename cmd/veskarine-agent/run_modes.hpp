// The assembly of the agent for its run mode.
#pragma once

#include <memory>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/workers.hpp"
#include "internal/audit/log.hpp"
#include "internal/audit/loglines.hpp"
#include "internal/config/config.hpp"
#include "internal/console/console.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/identity/identity.hpp"
#include "internal/minion/brokerops.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/install.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::agent {

// Everything the App references, owned for the life of the process.
struct Node {
  std::unique_ptr<console::Console> console;
  std::unique_ptr<identity::Identity> identity;
  std::string identityDir;  // where the identity's files are: the TLS port serves its certificate
  std::unique_ptr<pairing::Manager> pairing;
  std::unique_ptr<audit::LogLines> logLines;  // the agent's log lines for audit records; outlives the log
  std::unique_ptr<audit::Log> audit;
  std::unique_ptr<api::Hub> hub;
  std::unique_ptr<minion::Store> store;             // bootstrap with the partition only
  std::unique_ptr<minion::BrokerOps> broker;        // likewise; declared first: outlives the dispatcher
  std::unique_ptr<minion::Dispatcher> dispatcher;   // likewise
  std::unique_ptr<api::StoreRecords> records;       // likewise: the store as the API reads it
  std::unique_ptr<api::DispatcherControl> control;  // likewise: the dispatcher as the API uses it
  std::unique_ptr<api::App> app;                    // built last, from the parts above
};

// Builds the node for "bootstrap" or "active": console first, then the parts
// the mode allows and the App over them (its WebSocket commands run on
// tasks), the console filled, the console ticker started. Fatal failures
// log one line and end the process with status 1.
std::unique_ptr<Node> assemble(const config::Config& cfg, const core::HostPaths& paths, api::WorkerPool& tasks);

// The one-shot "vesstate-init" run; gives the exit status (0 or 1) after
// the final screen has been shown for a while.
int runVesstateInit(const core::HostPaths& paths);

}  // namespace veskarine::agent
