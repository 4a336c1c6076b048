// Samba share management: the share sections of smb.conf.
//
// The configuration file is edited as text, line by line: a change
// touches the one section of the share it is about and leaves everything
// else (comments, other shares, the server-wide [global] section and
// their formatting) as it was, apart from the line feeds at the seams.
// Every share is a directory directly under the shares root.
//
// Creates and deletes read, change and write the whole file; within the
// process they take turns (one lock held from the read to the write), so
// no change is lost. The file is replaced atomically, so a crash leaves
// either the old or the new content. Listing only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"

namespace veskarine::legacynas {

struct Share {
  std::string Name;  // the section name and the directory name
  std::string Path;  // the directory shared
  bool ReadOnly = false;
  bool GuestOK = false;

  // {"name", "path", "read_only", "guest_ok"}, none left out.
  core::json::Value toJSON() const;
  // Keys it does not know are ignored; a value of the wrong type fails.
  core::Result<void> fromJSON(const core::json::Value& v);
};

// What the package works on when the configuration file does not exist.
inline constexpr std::string_view kDefaultSmbConf =
    "[global]\n"
    "   workgroup = WORKGROUP\n"
    "   server string = Kelvarion Veskarine\n"
    "   security = user\n"
    "   map to guest = Bad User\n";

inline constexpr std::string_view kInvalidShareName =
    "share name must be 1-32 chars of letters, digits, - or _, and start with a letter/digit";
// Samba reads section names without regard to letter case, so a share
// named "global" in any case would stand for the server-wide section.
inline constexpr std::string_view kReservedShareName =
    "share name \"global\" (in any letter case) is reserved for Samba's server-wide section";

// 1 to 32 characters of letters, digits, "-" and "_", the first a letter
// or digit; and not "global" in any letter case.
core::Result<void> ValidateShareName(std::string_view name);

// The shares of the file, in file order. Error: "read smb.conf: %w".
core::Result<std::vector<Share>> ListShares(const std::string& confPath);
// Every section except the server-wide one (and one with an empty name)
// is a share.
std::vector<Share> ParseSmbConfShares(std::string_view text);

// Creates sharesRoot/NAME (mode 0777), writes the share's section in
// place of its old one or at the end, and asks Samba to reload. The
// share's Path is not used. A name that differs only in letter case from
// a section already in the file is refused: Samba would take both
// sections for one share.
core::Result<void> CreateOrUpdateShare(const std::string& confPath, const std::string& sharesRoot, const Share& share);
// Removes the share's section (a share not defined is no error) and asks
// Samba to reload. The directory and its files stay.
core::Result<void> DeleteShare(const std::string& confPath, std::string_view name);

// ---- the steps ----

// The section text for the share, its path sharesRoot + "/" + name.
std::string buildShareBlock(const std::string& sharesRoot, const Share& share);
// The text with the share's section replaced by block, or block appended
// after a blank line when the text has none. Sections are found by exact
// name, letter case included.
std::string upsertShareBlock(std::string_view text, std::string_view name, std::string_view block);
// The text without the share's section (unchanged when it has none).
std::string removeShareBlock(std::string_view text, std::string_view name);
// The whole file, or kDefaultSmbConf when it does not exist.
core::Result<std::string> readSmbConf(const std::string& path);
// Runs "smbcontrol all reload-config" and waits for it; whatever happens
// is ignored.
void reloadSamba();

}  // namespace veskarine::legacynas
