// vespack: builds, signs and inspects minion packages.
//
// Exit status: 0 on success, 1 when something failed (one line on standard
// error), 2 on a usage error. Results go to standard output as
// "<word> <value>" lines that scripts can pick apart.
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/error.hpp"
#include "internal/core/text.hpp"
#include "tools/vespack/lib/build.hpp"
#include "tools/vespack/lib/inspect.hpp"
#include "tools/vespack/lib/keys.hpp"

namespace core = veskarine::core;
namespace vespack = veskarine::vespack;

namespace {

constexpr std::string_view kUsage = R"(usage: vespack COMMAND [ARGS]

Commands:
  keygen -o KEYFILE    create an Ed25519 signing key: the private key goes to KEYFILE
                       (PKCS #8 PEM, mode 0600, never overwritten), the public key is
                       printed as 64 hex digits, the form the node's trusted keys take
  build DIR -o PKG     validate DIR/manifest.json as the node does (DIR is the package
                       root), then write DIR as a reproducible gzip-compressed tar to
                       PKG and print "digest <sha256>"
  sign PKG --key KEYFILE
                       print "digest <sha256>" and "signature <ed25519>": the signature
                       is over the 32 raw bytes of the package's SHA-256 digest
  inspect PKG          list the package's entries (type, mode, size, path) and print
                       the manifest's id, version and name, and the package's digest

Packages are reproducible: entries are sorted by path (a directory before its
contents), owned by 0:0 with no user or group names, dated 0 (1970-01-01), and
keep their permission bits only (set-id and sticky bits are dropped). Regular
files, directories and symbolic links can be packaged; nothing else can.

Options:
  -h, --help           show this text

Exit status: 0 success, 1 failure, 2 usage error.
)";

struct UsageError {
  std::string message;
};

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> output;
  std::optional<std::string> key;
};

// A value option of a command and where its value goes.
struct Option {
  std::string_view spelling;
  std::optional<std::string> Args::*slot;
};
constexpr Option kOutput[] = {{"-o", &Args::output}, {"--output", &Args::output}};
constexpr Option kKey[] = {{"--key", &Args::key}};

// Parses a command's arguments (args[0] is the command). Options, written
// "NAME VALUE" or "NAME=VALUE", may come anywhere; "--" ends them.
Args parseArgs(const std::vector<std::string>& args, std::span<const Option> options) {
  Args out;
  bool optionsDone = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    const Option* opt = nullptr;
    std::optional<std::string> value;
    for (const Option& o : options) {
      if (a == o.spelling) {
        opt = &o;
      } else if (a.starts_with(o.spelling) && a.size() > o.spelling.size() && a[o.spelling.size()] == '=') {
        opt = &o;
        value = a.substr(o.spelling.size() + 1);
      }
      if (opt != nullptr) break;
    }
    if (opt == nullptr) throw UsageError{fmt::format("unknown option {}", a)};
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{fmt::format("option {} needs a value", opt->spelling)};
      value = args[++i];
    }
    if (value->empty()) throw UsageError{fmt::format("option {} needs a non-empty value", opt->spelling)};
    std::optional<std::string>& slot = out.*(opt->slot);
    if (slot) throw UsageError{fmt::format("option {} given twice", opt->spelling)};
    slot = std::move(value);
  }
  return out;
}

int fail(const core::Error& err) {
  std::cerr << "vespack: " << err.message() << "\n";
  return 1;
}

int cmdKeygen(const Args& a) {
  if (!a.positional.empty()) throw UsageError{"keygen takes no arguments besides -o KEYFILE"};
  if (!a.output) throw UsageError{"keygen wants -o KEYFILE"};
  auto pub = vespack::Keygen(*a.output);
  if (!pub) return fail(pub.error());
  std::cout << *pub << "\n";
  return 0;
}

int cmdBuild(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"build wants one DIR"};
  if (!a.output) throw UsageError{"build wants -o PKG"};
  auto res = vespack::Build(a.positional[0], *a.output);
  if (!res) return fail(res.error());
  std::cout << "digest " << res->digest << "\n";
  return 0;
}

int cmdSign(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"sign wants one PKG"};
  if (!a.key) throw UsageError{"sign wants --key KEYFILE"};
  auto sig = vespack::SignPackage(a.positional[0], *a.key);
  if (!sig) return fail(sig.error());
  std::cout << "digest " << sig->digest << "\n"
            << "signature " << sig->signature << "\n";
  return 0;
}

int cmdInspect(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"inspect wants one PKG"};
  auto in = vespack::Inspect(a.positional[0]);
  if (!in) return fail(in.error());
  for (const auto& e : in->entries) std::cout << vespack::formatEntry(e) << "\n";
  if (!in->manifest) {
    std::cout.flush();
    return fail(in->manifest.error());
  }
  std::cout << "id " << in->manifest->ID << "\n"
            << "version " << in->manifest->Version << "\n"
            << "name " << in->manifest->Name << "\n"
            << "digest " << in->digest << "\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command given"};
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  const std::string& command = args[0];
  if (command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "keygen") return cmdKeygen(parseArgs(args, kOutput));
  if (command == "build") return cmdBuild(parseArgs(args, kOutput));
  if (command == "sign") return cmdSign(parseArgs(args, kKey));
  if (command == "inspect") return cmdInspect(parseArgs(args, {}));
  throw UsageError{fmt::format("unknown command {}", core::quote(command))};
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "vespack: " << e.message << "\n"
              << "Run \"vespack --help\" for usage.\n";
    return 2;
  }
}
