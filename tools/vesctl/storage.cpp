// The storage commands: the node's Samba shares and its disks.
//
// shares takes a subcommand word (ls, create, rm) as its first argument;
// the table gives the command one set of options, and the options that
// only create takes are refused here for the others.
#include <iostream>
#include <optional>

#include "internal/core/text.hpp"
#include "tools/vesctl/commands.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {

namespace {

namespace json = core::json;

constexpr std::string_view kSharesPath = "/api/v2/shares";

// The fields of a Share or Disk object as a table shows them; a missing
// or mistyped field reads as empty, false or 0.
std::string stringField(const json::Object& o, std::string_view key) {
  std::string s;
  (void)json::read(o, key, s);
  return s;
}
bool boolField(const json::Object& o, std::string_view key) {
  bool b = false;
  (void)json::read(o, key, b);
  return b;
}

// The objects of the list under `key` of an answer; null (the node's way
// of saying "none" for shares) and a missing list give none.
std::vector<const json::Object*> listOf(const json::Value& v, std::string_view key) {
  std::vector<const json::Object*> out;
  const json::Value* list = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : list->as_array())
    if (e.is_object()) out.push_back(&e.as_object());
  return out;
}

// A list for people: the answer of a signed GET, parsed. Without one
// (a failure, or -o json, which prints the answer as it came) `status` is
// the exit status.
std::optional<json::Value> fetchList(Context& ctx, Session& s, std::string_view target, std::string_view what,
                                     int& status) {
  auto r = call(s, ctx, "GET", target);
  status = r.status;
  if (!r.response) return std::nullopt;
  if (ctx.output != cli::Output::Human) {
    status = printBody(*r.response);
    return std::nullopt;
  }
  auto v = answerJSON(*r.response, what);
  if (!v) {
    status = fail(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

// The rows under their header, or without rows the hint on standard error.
int showTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
              std::string_view emptyHint) {
  if (rows.empty()) {
    std::cerr << "vesctl: " << emptyHint << "\n";
    return 0;
  }
  std::cout << cli::table(header, rows) << std::flush;
  return 0;
}

int sharesList(Context& ctx, Session& s) {
  int status = 0;
  auto v = fetchList(ctx, s, kSharesPath, "share list", status);
  if (!v) return status;
  std::vector<std::vector<std::string>> rows;
  for (const auto* sh : listOf(*v, "shares"))
    rows.push_back({stringField(*sh, "name"), stringField(*sh, "path"),
                    boolField(*sh, "read_only") ? "read-only" : "read-write",
                    boolField(*sh, "guest_ok") ? "yes" : "no"});
  return showTable({"NAME", "PATH", "ACCESS", "GUEST"}, rows, "no shares; create one with 'vesctl shares create NAME'");
}

int sharesCreate(Context& ctx, Session& s, const cli::Parsed& p, const std::string& name) {
  // The node decides the directory: the path is left empty.
  json::Object share;
  share["name"] = name;
  share["path"] = "";
  share["read_only"] = p.has("--read-only");
  share["guest_ok"] = p.has("--guest");
  auto r = call(s, ctx, "POST", kSharesPath, json::encode(share), jsonContent());
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  auto v = answerJSON(*r.response, "share");
  if (!v || !v->is_object()) return fail("share: unexpected answer");
  std::cout << "created share " << stringField(v->as_object(), "name") << " at " << stringField(v->as_object(), "path")
            << "\n"
            << std::flush;
  return 0;
}

int sharesRemove(Context& ctx, Session& s, const std::string& name) {
  auto r = call(s, ctx, "DELETE", std::string(kSharesPath) + "/" + queryEscape(name));
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  std::cout << "removed share " << name << "\n" << std::flush;
  return 0;
}

}  // namespace

int cmdShares(Context& ctx, const cli::Parsed& p) {
  const std::string sub = p.positional.empty() ? "ls" : p.positional[0];
  auto usage = [](std::string message) { return cli::UsageError{std::move(message), "shares"}; };
  if (sub != "ls" && sub != "create" && sub != "rm")
    throw usage(fmt::format("shares wants ls, create or rm, not {}", core::quote(sub)));
  if (sub != "create") {
    for (std::string_view option : {"--read-only", "--guest"})
      if (p.has(option)) throw usage(fmt::format("{} goes with 'shares create' only", option));
  }
  std::string name;
  if (sub == "ls") {
    if (p.positional.size() > 1) throw usage("shares ls takes no NAME");
  } else {
    if (p.positional.size() < 2 || p.positional[1].empty()) throw usage(fmt::format("shares {} wants a NAME", sub));
    name = p.positional[1];
  }

  auto s = session(ctx);
  if (!s) return fail(s.error());
  if (sub == "create") return sharesCreate(ctx, *s, p, name);
  if (sub == "rm") return sharesRemove(ctx, *s, name);
  return sharesList(ctx, *s);
}

int completeShares(Context& ctx) {
  auto s = session(ctx);
  if (!s) return 1;
  auto r = signedCall(*s, ctx, "GET", kSharesPath);
  if (!r || !succeeded(*r)) return 1;
  auto v = json::parse(r->body);
  if (!v) return 1;
  for (const auto* sh : listOf(*v, "shares")) std::cout << stringField(*sh, "name") << "\n";
  return 0;
}

namespace {

std::string sizeCell(const json::Object& o) {
  std::uint64_t size = 0;
  (void)json::read(o, "size_bytes", size);
  return size == 0 ? "-" : core::formatBytes(size);
}
std::string orDash(const std::string& s) {
  return s.empty() ? "-" : s;
}
// As the table shows a cell: control characters as "?".
std::string printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

}  // namespace

int cmdDisks(Context& ctx, const cli::Parsed&) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  int status = 0;
  auto disks = fetchList(ctx, *s, "/api/v2/system/disks", "disk list", status);
  if (!disks) return status;
  // The partitions go under their disks; a node without the partitions
  // route (404) shows the disks alone.
  std::optional<json::Value> partitions;
  auto r = signedCall(*s, ctx, "GET", "/api/v2/system/partitions");
  if (!r) return unreachable(s->url, r.error());
  if (r->status != 404) {
    if (!succeeded(*r)) return refused(ctx, *r);
    auto v = answerJSON(*r, "partition list");
    if (!v) return fail(v.error());
    partitions = std::move(*v);
  }
  // A disk's model goes where its partitions' filesystems are, unpadded,
  // so that a long one widens no column.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<std::size_t, std::string>> models;  // row, model
  for (const auto* d : listOf(*disks, "disks")) {
    const std::string device = stringField(*d, "device");
    models.emplace_back(rows.size(), stringField(*d, "model"));
    rows.push_back({device, sizeCell(*d), boolField(*d, "is_boot_medium") ? "yes" : "no"});
    if (!partitions) continue;
    for (const auto* p : listOf(*partitions, "partitions")) {
      if (stringField(*p, "parent") != device) continue;
      rows.push_back({"  " + stringField(*p, "device"), sizeCell(*p), "", orDash(stringField(*p, "filesystem")),
                      orDash(stringField(*p, "label")), orDash(stringField(*p, "mountpoint"))});
    }
  }
  if (rows.empty()) return showTable({}, rows, "the node sees no disks");
  const std::string table = cli::table({"DEVICE", "SIZE", "BOOT", "FILESYSTEM", "LABEL", "MOUNTED AT"}, rows);
  const auto lines = core::split(table, "\n");
  const std::size_t modelColumn = lines[0].find("FILESYSTEM");
  std::string out;
  for (std::size_t i = 0, next = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::string line(lines[i]);
    if (next < models.size() && models[next].first + 1 == i) {
      if (const std::string& model = models[next++].second; !model.empty()) {
        line.resize(modelColumn, ' ');
        line += printable(model);
      }
    }
    out += line + "\n";
  }
  std::cout << out << std::flush;
  return 0;
}

}  // namespace veskarine::vesctl
