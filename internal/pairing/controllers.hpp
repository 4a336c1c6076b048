// Paired controllers as they are kept on disk, and the comparison of
// secrets.
//
// Each paired controller is one small JSON file in the controllers
// directory, named by the controller's id plus ".json". The files are the
// only durable copy of the shared secrets, so they are written atomically,
// readable by root alone, and loaded leniently: a file that cannot be read
// or decoded is skipped rather than stopping the agent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/time.hpp"

namespace veskarine::pairing {

// One paired controller.
struct storedController {
  // Chosen by the controller at pairing.
  std::string ID;
  // A display name chosen by the controller; free text.
  std::string Label;
  // Never filled by this agent; kept when a file carries it.
  std::string PublicKeyHex;
  // 64 lowercase hexadecimal digits: the 32-byte secret.
  std::string SharedSecretHex;
  core::Time PairedAt;

  // {"id","label","public_key"?,"shared_secret","paired_at"} in that order;
  // "public_key" is left out when empty.
  core::json::Value toJSON() const;
  // Unknown keys are ignored; a value of the wrong type, or a time that
  // does not parse, fails.
  static core::Result<storedController> fromJSON(const core::json::Value& v);

  bool operator==(const storedController&) const = default;
};

// One file of the controllers directory that loaded, and the controller in it.
struct controllerFile {
  std::string name;  // the file's name in the directory
  storedController controller;
};

// Every file of dir that loads as a controller, in name order; what
// loadControllers skips is left out. Error: "read controllers dir: <cause>".
core::Result<std::vector<controllerFile>> loadControllerFiles(const std::string& dir);

// The controllers found in dir, keyed by the id inside each file. Files are
// taken in name order, so of two files holding one id the later wins;
// directories, names not ending in ".json" and files that cannot be read
// or decoded are skipped. Error: "read controllers dir: <cause>".
core::Result<std::map<std::string, storedController>> loadControllers(const std::string& dir);

// Whether id, with ".json" appended, names a file inside the controllers
// directory: no "/" and no NUL, and not "." or "..". (An empty id is
// refused earlier, with its own message.)
bool isFileNameSafe(std::string_view id);

// Whether the two hexadecimal texts (either case) denote the same bytes.
// Texts that do not decode, or decode to different lengths, never match.
// For texts of equal decoded length the time taken does not depend on
// where the bytes differ.
bool constantTimeEqualHex(std::string_view a, std::string_view b);

}  // namespace veskarine::pairing
