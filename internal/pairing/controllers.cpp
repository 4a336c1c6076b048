#include "internal/pairing/controllers.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"

namespace veskarine::pairing {

namespace json = core::json;

namespace {

constexpr json::Field<storedController> kControllerFields[] = {
    json::field<&storedController::ID>("id"),
    json::field<&storedController::Label>("label"),
    json::field<&storedController::PublicKeyHex, json::Omit::Empty>("public_key"),
    json::field<&storedController::SharedSecretHex>("shared_secret"),
    json::field<&storedController::PairedAt>("paired_at"),
};

}  // namespace

json::Value storedController::toJSON() const {
  return json::encodeFields(*this, kControllerFields);
}

core::Result<storedController> storedController::fromJSON(const json::Value& v) {
  return json::decodeRecord(v, "pairing.storedController", kControllerFields);
}

namespace {

struct Entry {
  std::string name;
  bool isDir;
};

core::Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::pathError("open", dir, errno);
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return core::pathError("readdir", dir, err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type in the listing.
      DIR* probe = ::opendir((dir + "/" + e->d_name).c_str());
      // A probe that fails for any reason, such as denied permission, counts as a file;
      // loadControllers then skips it if it cannot be read.
      isDir = probe != nullptr;
      if (probe != nullptr) ::closedir(probe);
    }
    out.push_back({std::string(name), isDir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

core::Result<std::vector<controllerFile>> loadControllerFiles(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return core::wrap("read controllers dir", entries.error());
  std::vector<controllerFile> out;
  for (const Entry& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    auto text = core::readFile(dir + "/" + e.name);
    if (!text) continue;
    auto value = json::parse(*text);
    if (!value) continue;
    auto c = storedController::fromJSON(*value);
    if (!c) continue;
    out.push_back({e.name, std::move(*c)});
  }
  return out;
}

core::Result<std::map<std::string, storedController>> loadControllers(const std::string& dir) {
  auto files = loadControllerFiles(dir);
  if (!files) return files.error();
  std::map<std::string, storedController> out;
  for (auto& f : *files) {
    std::string id = f.controller.ID;
    out.insert_or_assign(std::move(id), std::move(f.controller));
  }
  return out;
}

bool isFileNameSafe(std::string_view id) {
  return id != "." && id != ".." && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool constantTimeEqualHex(std::string_view a, std::string_view b) {
  auto x = core::hexDecode(a);
  auto y = core::hexDecode(b);
  if (!x || !y || x->size() != y->size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < x->size(); ++i) {
    // Differences accumulate without an early exit: 0x41 against 0x43 sets 0x02, and no later byte
    // can clear it.
    acc |= static_cast<unsigned char>((*x)[i] ^ (*y)[i]);
  }
  return acc == 0;
}

}  // namespace veskarine::pairing
