/*
 * Converts audit entries to and from JSON through one shared field table, and picks an entry's
 * retention list from its action.
 */
#include "internal/audit/record.hpp"

namespace veskarine::audit {

namespace json = core::json;

namespace {

// A new Record field needs a row here to be both written and read back.
constexpr json::Field<Record> kRecordFields[] = {
    json::field<&Record::Time>("time"),
    json::field<&Record::Actor>("actor"),
    json::field<&Record::Action>("action"),
    json::field<&Record::Detail, json::Omit::Empty>("detail"),
    json::field<&Record::DeployID, json::Omit::Empty>("deployment_id"),
    json::field<&Record::PackageID, json::Omit::Empty>("package_id"),
    json::field<&Record::Successful>("successful"),
};

}  // namespace

json::Value Record::toJSON() const {
  return json::encodeFields(*this, kRecordFields);
}

core::Result<Record> Record::fromJSON(const json::Value& v) {
  return json::decodeRecord(v, "audit.Record", kRecordFields);
}

Retention RetentionOf(std::string_view action) {
  // The prefix match needs the dot: "gateway.open" is Traffic, while a bare "gateway" is Lasting,
  // like every action not listed here.
  if (action.starts_with("gateway.") || action == "log_line" || action == "pairing.confirm_failed") {
    return Retention::Traffic;
  }
  return Retention::Lasting;
}

}  // namespace veskarine::audit
