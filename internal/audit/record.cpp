#include "internal/audit/record.hpp"

namespace veskarine::audit {

namespace json = core::json;

json::Value Record::toJSON() const {
  json::Object o;
  o["time"] = json::timeValue(Time);
  o["actor"] = Actor;
  o["action"] = Action;
  json::putOmitEmpty(o, "detail", Detail);
  json::putOmitEmpty(o, "deployment_id", DeployID);
  json::putOmitEmpty(o, "package_id", PackageID);
  o["successful"] = Successful;
  return o;
}

core::Result<Record> Record::fromJSON(const json::Value& v) {
  auto obj = json::asObject(v, "audit.Record");
  if (!obj) return obj.error();
  const json::Object& o = **obj;
  Record r;
  for (auto res : {json::read(o, "time", r.Time), json::read(o, "actor", r.Actor), json::read(o, "action", r.Action),
                   json::read(o, "detail", r.Detail), json::read(o, "deployment_id", r.DeployID),
                   json::read(o, "package_id", r.PackageID), json::read(o, "successful", r.Successful)}) {
    if (!res) return res.error();
  }
  return r;
}

Retention RetentionOf(std::string_view action) {
  if (action.starts_with("gateway.") || action == "log_line" || action == "pairing.confirm_failed") {
    return Retention::Traffic;
  }
  return Retention::Lasting;
}

}  // namespace veskarine::audit
