// Deployment endpoints: list, read, start, stop, restart, uninstall, and
// the audit trail of one deployment and of the node.
//
// A deployment as the API shows it joins three sources that each answer
// for one part: the store's record (what is installed), the dispatcher's
// live status (what runs now) and the package's manifest (what it is).
// Nothing here is cached: every request reads the records afresh, so a
// change made by one request is visible to the next at once. A manifest
// that cannot be read never fails a request; the view and the console row
// fall back to defaults instead.
//
// The console's minion table is rebuilt after each of the API's own
// changes (start, stop, restart, uninstall, install), before the answer is
// sent; the dispatcher's state events keep its states current in between
// (console_minions.hpp).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/app.hpp"
#include "internal/api/console_minions.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/httputil.hpp"
#include "internal/audit/log.hpp"
#include "internal/console/console.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "internal/protocol/envelope.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

namespace {

constexpr int kAuditWindow = 200;
constexpr std::string_view kUnknownDeployment = "unknown deployment";

void record(audit::Log& log, const http::Request& r, std::string action, const std::string& deploymentID,
            const std::string& packageID, std::string detail, bool ok) {
  log.Record({.Time = {},
              .Actor = controllerFromRequest(r),
              .Action = std::move(action),
              .Detail = std::move(detail),
              .DeployID = deploymentID,
              .PackageID = packageID,
              .Successful = ok});
}

core::json::Array recordsJSON(const std::vector<audit::Record>& records) {
  core::json::Array out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(rec.toJSON());
  return out;
}

}  // namespace

App::FoundDeployment App::findDeployment(std::string_view id) const {
  FoundDeployment found;
  auto all = minions().records.ListDeployments();
  if (!all) return found;
  found.all = std::move(*all);
  for (const auto& d : found.all) {
    if (d.DeploymentID == id) {
      found.dep = d;
      break;
    }
  }
  return found;
}

core::json::Value App::view(const minion::Deployment& d) const {
  const MinionServices& m = minions();
  const std::optional<minion::LiveStatus> live = m.control.Status(d.DeploymentID);
  std::int64_t memory = 0;
  if (auto used = m.control.MemoryUsageBytes(d.DeploymentID)) memory = *used;

  std::string name = d.PackageID, description, category, persistence = "ephemeral", hostAccess = "none";
  std::vector<std::string> permissions;
  minion::RestartPolicy restart = minion::effectiveRestartPolicy(d, minion::Manifest{});
  if (minion::LoadedManifest loaded = m.records.LoadManifest(d.PackageID, d.Version); loaded.manifest) {
    const minion::Manifest& man = *loaded.manifest;
    restart = minion::effectiveRestartPolicy(d, man);
    name = man.Name;
    description = man.Description;
    category = man.Category;
    permissions = man.Permissions;
    persistence = man.Runtime.Persistence;
    hostAccess = man.Storage.HostAccess;
  }

  core::json::Value v = d.toJSON();
  Object& o = v.as_object();
  o.erase("restart_policy");  // the record's override; the view shows the policy that holds, last
  const minion::LiveStatus status = live.value_or(minion::LiveStatus{});
  o["state"] = status.State ? core::nameOf(minion::kRuntimeStateNames, *status.State) : "";
  core::json::putOmitEmpty(o, "detail", status.Detail);
  o["last_transition"] = core::json::timeValue(status.LastTransition);
  o["restart_count"] = status.RestartCount;
  core::json::putOmitEmpty(o, "last_exit_error", status.LastExitError);
  core::json::putOmitEmpty(o, "memory_used_bytes", memory);
  o["name"] = name;
  core::json::putOmitEmpty(o, "description", description);
  core::json::putOmitEmpty(o, "category", category);
  core::json::putOmitEmpty(o, "permissions", permissions);
  o["persistence"] = persistence;
  o["host_access"] = hostAccess;
  o["restart_policy"] = core::nameOf(minion::kRestartPolicyNames, restart);
  return v;
}

void App::refreshConsoleMinions() {
  const MinionServices& services = minions();
  RefreshConsoleMinions(console_, services.records, services.control);
}

void App::handleListDeployments(http::ResponseWriter& w, http::Request&) {
  auto all = minions().records.ListDeployments();
  if (!all) {
    writeJSONError(w, 500, all.error().message());
    return;
  }
  core::json::Array list;
  list.reserve(all->size());
  for (const auto& d : *all) list.push_back(view(d));
  Object o;
  o["deployments"] = std::move(list);
  writeJSON(w, 200, o);
}

void App::handleGetDeployment(http::ResponseWriter& w, http::Request& r) {
  FoundDeployment found = findDeployment(r.pathValue("id"));
  if (!found.dep) {
    writeJSONError(w, 404, kUnknownDeployment);
    return;
  }
  writeJSON(w, 200, view(*found.dep));
}

namespace {

// What differs between start, stop and restart.
struct lifecycleAction {
  const char* succeeded;  // audit action on success
  const char* failed;     // audit action on failure
};

// The shared steps of start, stop and restart: find, act, audit, refresh,
// answer with the view as it is after the action.
void runLifecycle(App& app, audit::Log& log, http::ResponseWriter& w, http::Request& r, lifecycleAction names,
                  const std::function<core::Result<void>(const minion::Deployment&)>& act) {
  App::FoundDeployment found = app.findDeployment(r.pathValue("id"));
  if (!found.dep) {
    writeJSONError(w, 404, kUnknownDeployment);
    return;
  }
  const minion::Deployment& d = *found.dep;
  if (auto done = act(d); !done) {
    record(log, r, names.failed, d.DeploymentID, "", done.error().message(), false);
    writeJSONError(w, 500, done.error().message());
    return;
  }
  record(log, r, names.succeeded, d.DeploymentID, "", "", true);
  app.refreshConsoleMinions();
  writeJSON(w, 200, app.view(d));
}

}  // namespace

void App::handleStart(http::ResponseWriter& w, http::Request& r) {
  runLifecycle(*this, audit_, w, r, {"minion.started", "minion.start_failed"},
               [this](const minion::Deployment& d) { return minions().control.Start(d); });
}

void App::handleStop(http::ResponseWriter& w, http::Request& r) {
  runLifecycle(*this, audit_, w, r, {"minion.stopped", "minion.stop_failed"},
               [this](const minion::Deployment& d) { return minions().control.Stop(d.DeploymentID); });
}

void App::handleRestart(http::ResponseWriter& w, http::Request& r) {
  runLifecycle(*this, audit_, w, r, {"minion.restarted", "minion.restart_failed"},
               [this](const minion::Deployment& d) { return minions().control.Restart(d); });
}

// A POST like the other changes of a deployment: the browser origins are
// allowed GET, POST and DELETE only. Setting the value it already has
// changes nothing. The dispatcher reads the policy from the record at each unexpected exit,
// so the change holds from the next one on, also for a restart already
// waiting out its back-off.
void App::handleSetRestartPolicy(http::ResponseWriter& w, http::Request& r) {
  FoundDeployment found = findDeployment(r.pathValue("id"));
  if (!found.dep) {
    writeJSONError(w, 404, kUnknownDeployment);
    return;
  }
  core::json::Value body;
  if (!decodeJSON(w, r, body)) return;
  const core::json::Value* given = body.is_object() ? body.as_object().if_contains("restart_policy") : nullptr;
  const std::string word = given != nullptr && given->is_string() ? std::string(given->as_string()) : "";
  if (!core::valueOf(minion::kRestartPolicyNames, word)) {
    writeJSONError(w, 400, R"(restart_policy must be "no" or "on-failure")");
    return;
  }
  const std::string& id = found.dep->DeploymentID;
  std::optional<minion::Deployment> changed;
  auto updated = minions().store.UpdateDeployment(id, [&](minion::Deployment& d) -> core::Result<void> {
    d.RestartPolicy = word;
    changed = d;
    return core::ok();
  });
  if (!updated) {
    record(audit_, r, "minion.restart_policy_change_failed", id, "", updated.error().message(), false);
    writeJSONError(w, 500, updated.error().message());
    return;
  }
  if (!*updated) {  // uninstalled meanwhile
    writeJSONError(w, 404, kUnknownDeployment);
    return;
  }
  record(audit_, r, "minion.restart_policy_changed", id, "", "restart_policy " + word, true);
  writeJSON(w, 200, view(*changed));
}

void App::handleUninstall(http::ResponseWriter& w, http::Request& r) {
  FoundDeployment found = findDeployment(r.pathValue("id"));
  if (!found.dep) {
    writeJSONError(w, 404, kUnknownDeployment);
    return;
  }
  const minion::Deployment& d = *found.dep;
  MinionServices& services = minions();

  // A start, stop or upgrade in flight is the only thing guarded against;
  // the caller may override it.
  const auto live = services.control.Status(d.DeploymentID);
  const bool busy =
      (live && (live->State == minion::RuntimeState::Starting || live->State == minion::RuntimeState::Stopping)) ||
      upgrading(d.DeploymentID);
  if (busy && pairing::queryValue(r.rawQuery(), "force") != "true") {
    writeJSONError(w, 409, "an operation is in progress; retry with ?force=true to override");
    return;
  }
  const bool deleteData = pairing::queryValue(r.rawQuery(), "delete_data") == "true";

  if (auto stopped = services.control.StopForUninstall(d, deleteData); !stopped) {
    writeJSONError(w, 500, "failed to stop before uninstall: " + stopped.error().message());
    return;
  }
  if (auto removed = services.store.Uninstall(found.all, d); !removed) {
    record(audit_, r, "minion.uninstall_failed", d.DeploymentID, "", removed.error().message(), false);
    writeJSONError(w, 500, removed.error().message());
    return;
  }

  record(audit_, r, "minion.uninstalled", d.DeploymentID, d.PackageID, "", true);
  Object payload;
  payload["package_id"] = d.PackageID;
  hub_.Broadcast(protocol::NewEvent(d.DeploymentID, "", "uninstall_complete", payload));
  refreshConsoleMinions();
  Object o;
  o["ok"] = true;
  writeJSON(w, 200, o);
}

void App::handleEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.pathValue("id"));
  std::vector<audit::Record> kept;
  for (auto& rec : audit_.Recent(kAuditWindow)) {
    if (rec.DeployID == id) kept.push_back(std::move(rec));
  }
  const minion::LiveStatus status = minions().control.Status(id).value_or(minion::LiveStatus{});
  Object o;  // a dictionary: keys in sorted order
  o["events"] = recordsJSON(kept);
  o["status"] = status.toJSON();
  writeJSON(w, 200, o);
}

void App::handleActivity(http::ResponseWriter& w, http::Request&) {
  Object o;
  o["events"] = recordsJSON(audit_.Recent(kAuditWindow));
  writeJSON(w, 200, o);
}

}  // namespace veskarine::api
