/*
 * Pins down how events and commands turn into JSON and how command text is read back, down to key
 * order, number forms, escapes and error messages. A payload is held as JSON text in a string:
 * NewEvent encodes a value into it, toJSON embeds it as a real JSON value, and decodeCommand
 * writes the received value out again in compact form. An empty string means there is no payload
 * key, which differs from the text "null".
 */
#include "internal/protocol/envelope.hpp"

#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core = veskarine::core;
namespace json = veskarine::core::json;
using namespace veskarine::protocol;

namespace {

// 2026-12-22T13:45:07Z
constexpr std::int64_t kSec = 1797947107;

// The fixed time lets whole encoded texts be compared. The default of half a second also shows
// that trailing zeros are trimmed, giving ".5Z".
Event bare(std::int32_t nanos = 500000000) {
  Event ev;
  ev.Type = "event";
  ev.Event = "install_complete";
  ev.Timestamp = core::Time::fromUnix(kSec, nanos);
  return ev;
}

TEST(Event, OnlySetKeysAreWrittenInOrder) {
  Event ev = bare();
  EXPECT_EQ(json::encode(ev.toJSON()),
            R"({"type":"event","event":"install_complete","timestamp":"2026-12-22T13:45:07.5Z"})");

  ev.Payload = R"({"deployment_id":"d1"})";
  EXPECT_EQ(json::encode(ev.toJSON()),
            R"({"type":"event","event":"install_complete","timestamp":"2026-12-22T13:45:07.5Z",)"
            R"("payload":{"deployment_id":"d1"}})");

  // These fields are set after the payload, yet both ids appear before "event" in the output: the
  // order is that of the envelope, not of assignment.
  ev.RequestID = "r1";
  ev.DeploymentID = "d1";
  ev.Error = "boom";
  EXPECT_EQ(json::encode(ev.toJSON()),
            R"({"type":"event","request_id":"r1","deployment_id":"d1","event":"install_complete",)"
            R"("timestamp":"2026-12-22T13:45:07.5Z","payload":{"deployment_id":"d1"},"error":"boom"})");
}

TEST(Event, TimestampText) {
  // Zero nanoseconds drop the dot as well, while leading zeros of the fraction must stay: 100 ns
  // is ".0000001".
  struct Case {
    std::int32_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, "2026-12-22T13:45:07Z"},
      {123456789, "2026-12-22T13:45:07.123456789Z"},
      {100, "2026-12-22T13:45:07.0000001Z"},
      {120000000, "2026-12-22T13:45:07.12Z"},
  };
  for (const Case& c : cases) {
    const json::Value v = bare(c.nanos).toJSON();
    EXPECT_EQ(v.at("timestamp").as_string(), c.want);
  }
}

// Filling Payload by hand bypasses the encoding done by NewEvent, so toJSON has to cope with text
// that does not parse.
TEST(Event, HandFilledPayloadThatIsNotJSONIsLeftOut) {
  Event ev = bare();
  ev.Payload = "{not json";
  EXPECT_FALSE(ev.toJSON().as_object().contains("payload"));
}

TEST(NewEvent, FillsTheEnvelope) {
  // NewEvent is given no clock, so its timestamp can only be bracketed between two readings. The
  // bounds are inclusive because neighbouring readings may be equal.
  const core::Time before = core::Time::now();
  const Event ev = NewEvent("d1", "r1", "operation.result", json::Object{{"ok", true}});
  const core::Time after = core::Time::now();

  EXPECT_EQ(ev.Type, "event");
  EXPECT_EQ(ev.DeploymentID, "d1");
  EXPECT_EQ(ev.RequestID, "r1");
  EXPECT_EQ(ev.Event, "operation.result");
  EXPECT_EQ(ev.Payload, R"({"ok":true})");
  EXPECT_EQ(ev.Error, "");
  EXPECT_LE(before, ev.Timestamp);
  EXPECT_LE(ev.Timestamp, after);
  // The fraction is optional but must end in a nonzero digit: ".5" matches, ".50" does not.
  EXPECT_THAT(std::string(ev.toJSON().at("timestamp").as_string()),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"));
}

TEST(NewEvent, Payloads) {
  struct Case {
    const char* name;
    json::Value payload;
    const char* want;  // the Payload text
  };
  json::Object progress;
  progress["msg"] = "Partitioning <disk> & more";
  progress["pct"] = 10;
  progress["stage"] = "partition";
  // Infinity and NaN have no JSON form, and one of them at any depth empties the whole payload
  // text. The largest unsigned 64-bit number must keep all its digits, which a double could not
  // hold. In the "string" row the input contains the real U+2028 character, while the raw literal
  // expects its six-character escape.
  const Case cases[] = {
      {"absent payload is null and kept", nullptr, "null"},
      {"HTML characters escaped", json::Value(progress),
       R"({"msg":"Partitioning \u003cdisk\u003e \u0026 more","pct":10,"stage":"partition"})"},
      {"numbers", json::Array{8080, 1.5, -0.25, std::uint64_t{18446744073709551615u}},
       "[8080,1.5,-0.25,18446744073709551615]"},
      {"string", json::Value("line\u2028two"), R"("line\u2028two")"},
      {"not encodable", json::Object{{"x", std::numeric_limits<double>::infinity()}}, ""},
      {"nested not encodable", json::Array{json::Array{std::numeric_limits<double>::quiet_NaN()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Event ev = NewEvent("", "", "log_line", c.payload);
    EXPECT_EQ(ev.Payload, c.want);
    // The key must be present exactly when the text is nonempty, so "null" counts as a payload.
    EXPECT_EQ(ev.toJSON().as_object().contains("payload"), *c.want != '\0');
  }
  // Leaving out the payload argument acts like passing null. The payload closes the object here
  // because no error follows it.
  const Event absent = NewEvent("d", "", "state_changed");
  EXPECT_THAT(json::encode(absent.toJSON()), ::testing::EndsWith(R"(,"payload":null})"));
}

TEST(NewErrorEvent, CarriesTheErrorWithoutPayload) {
  const Event ev = NewErrorEvent("", "r2", "provision_error", "invalid provisioning payload");
  EXPECT_EQ(ev.Type, "event");
  EXPECT_EQ(ev.Payload, "");
  const json::Object o = ev.toJSON().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Matches the complete key list in order, which also proves that the empty deployment id and the
  // payload are left out.
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "request_id", "event", "timestamp", "error"));
  EXPECT_EQ(o.at("error").as_string(), "invalid provisioning payload");
}

TEST(DecodeCommand, Fields) {
  auto cmd = decodeCommand(R"({"type":"x","request_id":"r1","deployment_id":"D","operation":"O",)"
                           R"("payload": { "a" : [1, 2.50, "<"] },"extra":{"ignored":true}})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  EXPECT_EQ(cmd->Type, "x");
  EXPECT_EQ(cmd->RequestID, "r1");
  EXPECT_EQ(cmd->DeploymentID, "D");
  EXPECT_EQ(cmd->Operation, "O");
  // The payload is not kept byte for byte: spaces go, 2.50 becomes 2.5 and "<" is escaped. The
  // unknown "extra" key does not cause an error.
  EXPECT_EQ(cmd->Payload, R"({"a":[1,2.5,"\u003c"]})");
}

TEST(DecodeCommand, PayloadForms) {
  struct Case {
    const char* message;
    const char* payload;
  };
  // A missing payload gives an empty string and an explicit null gives "null", so a caller can
  // tell them apart. Scalars and arrays are accepted as well as objects.
  const Case cases[] = {
      {R"({"operation":"system.provision_target_disk"})", ""},
      {R"({"payload":null})", "null"},
      {R"({"payload":"text"})", R"("text")"},
      {R"({"payload":42})", "42"},
      {R"({"payload":[]})", "[]"},
  };
  for (const Case& c : cases) {
    auto cmd = decodeCommand(c.message);
    ASSERT_TRUE(cmd.ok()) << c.message << ": " << cmd.error().message();
    EXPECT_EQ(cmd->Payload, c.payload) << c.message;
  }
}

TEST(DecodeCommand, NullFieldsAndNullMessageGiveEmptyValues) {
  auto cmd = decodeCommand(R"({"request_id":null,"operation":"op"})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  EXPECT_EQ(cmd->RequestID, "");
  EXPECT_EQ(cmd->Operation, "op");

  // A bare null, even with spaces around it, decodes to an empty command instead of an error.
  auto null = decodeCommand(" null ");
  ASSERT_TRUE(null.ok()) << null.error().message();
  EXPECT_EQ(null->Operation, "");
  EXPECT_EQ(null->Payload, "");
}

TEST(DecodeCommand, Refused) {
  struct Case {
    const char* message;
    const char* error;  // empty: any error
  };
  // Wrong types must name the JSON kind found and the field, or "command" when the top level is
  // not an object. Malformed text only has to fail, whatever the wording. A second object after
  // the first is refused too, so one message holds one command.
  const Case cases[] = {
      {R"({"request_id":5})", R"(json: cannot unmarshal number into field "request_id" of type string)"},
      {R"({"operation":["a"]})", R"(json: cannot unmarshal array into field "operation" of type string)"},
      {R"({"type":true})", R"(json: cannot unmarshal bool into field "type" of type string)"},
      {R"({"deployment_id":{}})", R"(json: cannot unmarshal object into field "deployment_id" of type string)"},
      {R"(["operation"])", "json: cannot unmarshal array into command"},
      {R"("text")", "json: cannot unmarshal string into command"},
      {"not json", ""},
      {"", ""},
      {R"({"operation":"a"} {"operation":"b"})", ""},
      {R"({"operation":"a")", ""},
  };
  for (const Case& c : cases) {
    auto cmd = decodeCommand(c.message);
    ASSERT_FALSE(cmd.ok()) << c.message;
    if (*c.error != '\0') {
      EXPECT_EQ(cmd.error().message(), c.error);
    }
  }
}

TEST(Command, EncodesAndDecodesBack) {
  // The initialisers follow the member order type, request id, deployment id, operation, payload.
  // The empty deployment id leaves no key in the text.
  Command cmd{"command", "r9", "", "system.provision_target_disk", R"({"target_disk":"/dev/sda"})"};
  const std::string text = json::encode(cmd.toJSON());
  EXPECT_EQ(text, R"({"type":"command","request_id":"r9","operation":"system.provision_target_disk",)"
                  R"("payload":{"target_disk":"/dev/sda"}})");
  auto back = decodeCommand(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->RequestID, "r9");
  // Equality holds because this payload is already compact; one written with spaces would come
  // back without them.
  EXPECT_EQ(back->Payload, cmd.Payload);
}

}  // namespace
