// Fuzzes the manifest decoder and validator with arbitrary manifest.json
// bytes. Neither may crash, and beyond that two properties must hold for
// every input that decodes:
//  - re-encoding the manifest and decoding it again gives the same
//    manifest (nothing the decoder accepts is lost or altered on the way);
//  - validation confines both entry points: whatever it accepts resolves
//    inside the package root.
// Validation runs against a small real package tree made once per process
// in a fresh temporary directory, so the file system checks see a file
// that passes, files that fail and names that are missing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/core/json.hpp"
#include "internal/minion/manifest.hpp"

namespace {

using namespace veskarine;

std::string makePackageTree() {
  char tmpl[] = "/tmp/manifest-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::string root = tmpl;
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/panel");
  std::ofstream(root + "/bin/app") << "#!/bin/sh\n";
  std::ofstream(root + "/bin/data") << "x\n";
  std::ofstream(root + "/panel/index.html") << "<html></html>\n";
  ::chmod((root + "/bin/app").c_str(), 0755);
  ::chmod((root + "/bin/data").c_str(), 0644);
  std::filesystem::create_symlink("app", root + "/bin/link");
  return root;
}

// Never destroyed, so the exit handler that removes the tree can still
// read it.
const std::string& packageRoot() {
  static const std::string* root = [] {
    auto* r = new std::string(makePackageTree());
    std::atexit([] { std::filesystem::remove_all(packageRoot()); });
    return r;
  }();
  return *root;
}

bool inside(const std::string& root, const std::string& p) {
  return p == root || p.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = minion::ParseManifest(text);
  if (!m.ok()) return 0;

  auto again = minion::ParseManifest(core::json::encode(m->toJSON()));
  if (!again.ok() || !(*again == *m)) {
    std::fprintf(stderr, "manifest changed on re-encoding\n");
    std::abort();
  }

  const std::string& root = packageRoot();
  if (!minion::Validate(*m, minion::DefaultPolicy(), root).ok()) return 0;
  for (const std::string& ep : {m->Runtime.EntryPoint, m->Panel.EntryPoint}) {
    if (ep.empty()) continue;
    auto p = minion::containedPath(root, ep);
    if (!p.ok() || !inside(root, *p)) {
      std::fprintf(stderr, "accepted entry point outside the package root\n");
      std::abort();
    }
  }
  return 0;
}
