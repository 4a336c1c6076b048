// One audit entry and its JSON form.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/time.hpp"

namespace veskarine::audit {

struct Record {
  // Moment of the entry; a zero time is stamped with the current UTC time
  // when the record is added to a Log.
  core::Time Time;
  // A controller id, "system", or "gateway".
  std::string Actor;
  // "<area>.<event>", lower case with underscores: "minion.started".
  std::string Action;
  std::string Detail;
  std::string DeployID;
  std::string PackageID;
  bool Successful = false;

  // {"time","actor","action","detail"?,"deployment_id"?,"package_id"?,"successful"}
  // in that order; the marked keys are left out when empty.
  core::json::Value toJSON() const;
  // From a JSON object; unknown keys are ignored, a value of the wrong type
  // (or a time that does not parse) fails.
  static core::Result<Record> fromJSON(const core::json::Value& v);

  bool operator==(const Record&) const = default;
};

// The two lists a Log keeps, each up to the log's maximum. Traffic is what
// anyone on the network, or a minion, can cause in any number: gateway
// requests ("gateway.*"), minion output lines ("log_line") and failed
// pairing confirmations ("pairing.confirm_failed"). Lasting is everything
// else: pairings, installs, starts and stops, provisioning, shares. Kept
// apart, no amount of traffic pushes a lasting record out.
enum class Retention { Traffic, Lasting };

// The list a record belongs to, known from its action alone, so the file
// needs no mark of its own and reads back into the same lists.
Retention RetentionOf(std::string_view action);

}  // namespace veskarine::audit
