/*
 * Keeps Samba shares as sections of smb.conf. Creating and deleting check the name, then hold
 * confMu while they read the file, edit its text and replace it; once the lock is released,
 * smbcontrol tells Samba to reload. Edits swap or cut the whole lines of one section, so the rest
 * of the file, comments included, stays as it was. Listing parses the same text without taking the
 * lock.
 */
#include "internal/legacynas/shares.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"
#include "internal/fsutil/dirs.hpp"

extern char** environ;

namespace veskarine::legacynas {

namespace json = core::json;

namespace {

// Creates and deletes of this process take turns from the read of the
// file to its write.
core::Mutex confMu;

// Used when there is no regular file yet whose permission bits could be kept.
constexpr mode_t kNewConfMode = 0644;

// Expects white space to be trimmed already. "[]" counts as a header with an empty name, so it
// still ends the section before it.
bool isSectionHeader(std::string_view trimmed) {
  return trimmed.starts_with('[') && trimmed.ends_with(']') && trimmed.size() >= 2;
}

// ASCII only and independent of the locale, unlike std::isalnum.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The lines [start, end) of the share's section: from its header line
// (exact name) to the next header line or the end.
struct Span {
  std::size_t start, end;
};

// Gives the first match. Blank lines and comments before the next header belong to the span: for
// the lines "[a]", "path = /x", "", "[b]" the span of "a" is {0, 3}.
std::optional<Span> findSection(const std::vector<std::string_view>& lines, std::string_view name) {
  const std::string header = "[" + std::string(name) + "]";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (core::trimSpace(lines[i]) != header) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !isSectionHeader(core::trimSpace(lines[end]))) ++end;
    return Span{i, end};
  }
  return std::nullopt;
}

// Newlines go only between elements, so a text that ends in one needs an empty last element to
// keep it.
std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The name of a section header that equals name ignoring letter case but
// not exactly, when the text has one and no section of exactly that name.
std::optional<std::string> caseClash(std::string_view text, std::string_view name) {
  const std::string lower = core::toLower(name);
  std::optional<std::string> clash;
  for (std::string_view line : core::split(text, "\n")) {
    std::string_view t = core::trimSpace(line);
    if (!isSectionHeader(t)) continue;
    std::string_view section = t.substr(1, t.size() - 2);
    // An exact match wins even after a clash was seen, so an existing share can still be updated.
    // With only "[Media]" in the text, "media" yields "Media"; with "[media]" there as well it
    // yields nullopt.
    if (section == name) return std::nullopt;
    if (!clash && core::toLower(section) == lower) clash = std::string(section);
  }
  return clash;
}

// Replaces the file, keeping the permission bits of an existing one.
core::Result<void> writeSmbConf(const std::string& path, std::string_view text) {
  // The old mode is read before the write, because afterwards the path names the new file. 07777
  // also keeps the set-id and sticky bits.
  mode_t mode = kNewConfMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto r = fsutil::WriteAtomic(path, text, mode); !r) return core::wrap("write smb.conf", r.error());
  return core::ok();
}

// The share's directory, made with mode exactly 0777. It is changed
// through a descriptor opened without following a final symbolic link:
// the shares root is writable by everyone, and a link planted there must
// not lend its target the mode.
core::Result<void> prepareShareDir(const std::string& dir) {
  if (auto r = fsutil::MkdirAll(dir, 0777); !r) return core::wrap("create share directory", r.error());
  const core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, since the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return core::wrap("chmod share directory", core::Error(dir + " is a symbolic link, not a directory"));
    }
    return core::wrap("chmod share directory", core::pathError("chmod", dir, err));
  }
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under umask 022; fchmod is
  // not subject to it.
  if (::fchmod(fd.get(), 0777) != 0) {
    return core::wrap("chmod share directory", core::pathError("chmod", dir, errno));
  }
  return core::ok();
}

}  // namespace

namespace {

// One table serves both toJSON and fromJSON, so the two directions use the same field names.
constexpr json::Field<Share> kShareFields[] = {
    json::field<&Share::Name>("name"),
    json::field<&Share::Path>("path"),
    json::field<&Share::ReadOnly>("read_only"),
    json::field<&Share::GuestOK>("guest_ok"),
};

}  // namespace

json::Value Share::toJSON() const {
  return json::encodeFields(*this, kShareFields);
}

core::Result<void> Share::fromJSON(const json::Value& v) {
  auto o = json::asObject(v);
  if (!o) return o.error();
  return json::decodeFields(**o, *this, kShareFields);
}

core::Result<void> ValidateShareName(std::string_view name) {
  // The allowed characters leave out "/", ".", "]" and newlines, so an accepted name is a single
  // path component under the shares root and cannot break the header line. front() is reached only
  // when the name is not empty. "nas-1" passes, "-nas" does not.
  bool valid = !name.empty() && name.size() <= 32 && isAlnum(name.front());
  for (char c : name) valid = valid && (isAlnum(c) || c == '-' || c == '_');
  if (!valid) return core::Error(std::string(kInvalidShareName));
  if (core::toLower(name) == "global") return core::Error(std::string(kReservedShareName));
  return core::ok();
}

// Goes line by line, filling current until the next header or the end of the text closes it. When
// a key is repeated within a section, the last value counts.
std::vector<Share> ParseSmbConfShares(std::string_view text) {
  std::vector<Share> shares;
  Share current;
  bool inSection = false;
  auto finish = [&] {
    // Samba reads "[Global]" as the server-wide section too.
    if (inSection && !current.Name.empty() && core::toLower(current.Name) != "global") {
      shares.push_back(std::move(current));
    }
    // A fresh Share keeps one section's settings from carrying over into the next.
    current = Share{};
  };
  for (std::string_view raw : core::split(text, "\n")) {
    std::string_view line = core::trimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (isSectionHeader(line)) {
      finish();
      current.Name = std::string(line.substr(1, line.size() - 2));
      inSection = true;
      continue;
    }
    // Settings before the first header belong to no share.
    if (!inSection) continue;
    // Only the first "=" separates, so "path = /srv/a=b" gives the value "/srv/a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::toLower(core::trimSpace(line.substr(0, eq)));
    const std::string_view value = core::trimSpace(line.substr(eq + 1));
    if (key == "path") {
      current.Path = std::string(value);
    } else if (key == "read only") {
      // "yes" in any letter case is true and any other value false; buildShareBlock writes "yes"
      // or "no".
      current.ReadOnly = core::toLower(value) == "yes";
    } else if (key == "guest ok") {
      current.GuestOK = core::toLower(value) == "yes";
    }
  }
  // No header follows the last section, so it is closed here.
  finish();
  return shares;
}

// Only a missing file stands for the default text. Other errors are passed on; otherwise the next
// write would replace a file that merely could not be read.
core::Result<std::string> readSmbConf(const std::string& path) {
  auto text = core::readFile(path);
  if (text) return std::move(*text);
  if (core::errnoOf(text.error()) == ENOENT) return std::string(kDefaultSmbConf);
  return text.error();
}

core::Result<std::vector<Share>> ListShares(const std::string& confPath) {
  auto text = readSmbConf(confPath);
  if (!text) return core::wrap("read smb.conf", text.error());
  return ParseSmbConfShares(*text);
}

// share.Path is not used: the path is the root plus the name, the same directory
// CreateOrUpdateShare prepares. Root "/srv/nas" and name "media" give "/srv/nas/media".
std::string buildShareBlock(const std::string& sharesRoot, const Share& share) {
  return fmt::format(
      "[{}]\n   path = {}\n   browseable = yes\n   read only = {}\n   guest ok = {}\n"
      "   create mask = 0777\n   directory mask = 0777\n",
      share.Name, sharesRoot + "/" + share.Name, share.ReadOnly ? "yes" : "no", share.GuestOK ? "yes" : "no");
}

std::string upsertShareBlock(std::string_view text, std::string_view name, std::string_view block) {
  while (block.ends_with('\n')) block.remove_suffix(1);
  const std::vector<std::string_view> lines = core::split(text, "\n");
  const std::optional<Span> span = findSection(lines, name);
  if (!span) {
    std::string out(text);
    // Without this newline the blank line meant to precede the new header would be used up ending
    // the last line. Text "a" and block "b" give "a\n\nb\n".
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
    out.push_back('\n');
    out.append(block);
    out.push_back('\n');
    return out;
  }
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(span->start));
  // The block goes in as one element although it holds several lines. Its final newlines were
  // stripped above because joinLines adds the one that separates it from what follows.
  out.push_back(block);
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(span->end), lines.end());
  return joinLines(out);
}

std::string removeShareBlock(std::string_view text, std::string_view name) {
  const std::vector<std::string_view> lines = core::split(text, "\n");
  const std::optional<Span> span = findSection(lines, name);
  if (!span) return std::string(text);
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(span->start));
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(span->end), lines.end());
  return joinLines(out);
}

// Best effort: neither a failed start nor the exit status is reported, as the file is already
// written by then. The call blocks until smbcontrol exits.
void reloadSamba() {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // The agent opens its descriptors close-on-exec; this also covers any
  // a library left inheritable.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A blocked signal mask and ignored signals survive exec, so the child is given an empty mask
  // and default handling instead of this process's settings.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("smbcontrol"), const_cast<char*>("all"), const_cast<char*>("reload-config"),
                  nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself. When it is not 0 there is no
  // child to wait for.
  const int rc = ::posix_spawnp(&pid, "smbcontrol", &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  // The status is not looked at, but the wait is needed to reap the child, which would otherwise
  // stay a zombie.
  int status = 0;
  (void)core::retryEintr([&] { return ::waitpid(pid, &status, 0); });
}

core::Result<void> CreateOrUpdateShare(const std::string& confPath, const std::string& sharesRoot, const Share& share) {
  if (auto r = ValidateShareName(share.Name); !r) return r;
  {
    // Held from the read to the write, so that two changes cannot both start from the same text
    // and one be lost. The scope ends before the reload, so other callers do not wait for
    // smbcontrol.
    core::MutexLock lock(confMu);
    auto text = readSmbConf(confPath);
    if (!text) return core::wrap("read smb.conf", text.error());
    // Checked before the directory is made, so a refused name leaves nothing behind.
    if (auto clash = caseClash(*text, share.Name)) {
      return core::errorf(
          "share name {} differs only in letter case from the section {} in smb.conf; Samba would take them "
          "for one share",
          core::quote(share.Name), core::quote(*clash));
    }
    // The directory comes before the section: if it cannot be prepared, smb.conf stays unchanged.
    if (auto r = prepareShareDir(sharesRoot + "/" + share.Name); !r) return r;
    const std::string updated = upsertShareBlock(*text, share.Name, buildShareBlock(sharesRoot, share));
    if (auto r = writeSmbConf(confPath, updated); !r) return r;
  }
  reloadSamba();
  return core::ok();
}

// Removes only the section; the share's directory and its files stay.
core::Result<void> DeleteShare(const std::string& confPath, std::string_view name) {
  if (auto r = ValidateShareName(name); !r) return r;
  {
    core::MutexLock lock(confMu);
    auto text = readSmbConf(confPath);
    if (!text) return core::wrap("read smb.conf", text.error());
    // A name without a section is no error: the text is written back unchanged and Samba reloads
    // all the same.
    if (auto r = writeSmbConf(confPath, removeShareBlock(*text, name)); !r) return r;
  }
  reloadSamba();
  return core::ok();
}

}  // namespace veskarine::legacynas
