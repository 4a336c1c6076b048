// The console's minion table, kept by the deployment code: rebuilt from the
// records after every change the API makes (install, start, stop, restart,
// uninstall) and at start-up, and each row's state kept current by the
// dispatcher's state events, so that a crash or a restart the API did not
// ask for shows as well.
//
// A row's state is always read from the dispatcher inside the console's
// update, under the console's lock: whichever of a rebuild and a state
// event comes last, the row shows the dispatcher's newest state, never an
// older one that a slower caller read before. (The dispatcher reports a
// state only after it has recorded it, and never while holding its own
// lock, so taking its lock under the console's cannot deadlock.)
#pragma once

#include <string>

#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/console/console.hpp"

namespace veskarine::api {

// Replaces the console's table with one row per deployment record, in the
// store's order. When the records cannot be listed the table stays as it
// is.
void RefreshConsoleMinions(console::Console& console, const DeploymentRecords& records,
                           const DeploymentControl& control);

// Sets the state of deploymentID's row, if the table has one, to what the
// dispatcher has for it now.
void RefreshConsoleMinionState(console::Console& console, const DeploymentControl& control,
                               const std::string& deploymentID);

}  // namespace veskarine::api
