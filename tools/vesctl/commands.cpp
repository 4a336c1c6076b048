// The table of vesctl's commands: their arguments, options and help text.
// The parser, vesctl --help, each command's --help, the manual page and
// the completion scripts are all made from it.
#include "tools/vesctl/commands.hpp"

namespace veskarine::vesctl {

namespace {

using cli::Completes;
using cli::OptionSpec;

constexpr std::string_view kPairing = "Pairing and nodes";
constexpr std::string_view kMinions = "Minions";
constexpr std::string_view kStorage = "Storage";
constexpr std::string_view kNode = "The node";
constexpr std::string_view kScripting = "Scripting";

const OptionSpec kDataOption{.name = "--data",
                             .valueName = "JSON",
                             .help = "the request's body: the text itself, @FILE, or @- for standard input",
                             .completes = Completes::File};
const OptionSpec kConfigOption{.name = "--config",
                               .valueName = "JSON",
                               .help = "the deployment's configuration: a JSON object, or @FILE",
                               .completes = Completes::File};
const OptionSpec kSignatureOption{.name = "--signature",
                                  .valueName = "SIG",
                                  .help = "the package's signature file (default PKG.sig), or the\nsignature in hex",
                                  .completes = Completes::File};

std::vector<Command> makeCommands() {
  std::vector<Command> c;
  c.push_back({{.name = "pair",
                .group = kPairing,
                .synopsis = "[--code CODE] [--name NAME] [--id ID] [--label LABEL]",
                .summary = "pair with a node, using the code shown on its screen",
                .description = "Pairs this controller with the node. Without --code, vesctl asks the node for a\n"
                               "new pairing code, which the node shows on its screen, and asks you to type it.\n"
                               "With --code, it confirms the code already showing on the screen, without\n"
                               "asking for a new one. The node's key fingerprint is shown first: compare it\n"
                               "with the one on the node's screen.\n"
                               "\n"
                               "The credentials are kept in the config dir under a name for the node, which\n"
                               "becomes the current node: --name, else the name it already has there, else\n"
                               "its host name (\"-2\", \"-3\"... added when another node has that name). They\n"
                               "replace those of the same node paired before, and those of another node at\n"
                               "the same URL. 'vesctl nodes' lists the nodes paired.",
                .options = {{.name = "--code", .valueName = "CODE", .help = "the code on the node's screen"},
                            {.name = "--name",
                             .valueName = "NAME",
                             .help = "the node's name in 'vesctl nodes' (default: its host name)"},
                            {.name = "--id",
                             .valueName = "ID",
                             .help = "this controller's id on the node (default vesctl-HOST-XXXX)"},
                            {.name = "--label",
                             .valueName = "LABEL",
                             .help = "a name for this controller (default \"vesctl on HOST\")"}},
                .example = "vesctl --node https://192.168.1.20:8443 pair --name kitchen\nvesctl pair --code 123456",
                .needsNode = true},
               cmdPair});
  c.push_back({{.name = "controllers",
                .group = kPairing,
                .summary = "list the controllers paired with the node",
                .description = "Lists every controller paired with the node: its id, its label and when it\n"
                               "paired (UTC). A \"*\" marks this controller. Any of them can be revoked with\n"
                               "'vesctl unpair ID'. -o json prints the node's answer as it came.",
                .example = "vesctl controllers\nvesctl controllers -o json"},
               cmdControllers});
  c.push_back({{.name = "unpair",
                .group = kPairing,
                .synopsis = "[ID]",
                .summary = "revoke a controller, or this one",
                .description = "Revokes a controller's pairing with the node. It takes effect at once: the\n"
                               "controller's next request is refused, and so are the panel URLs it was given\n"
                               "and its open connections. To shut out a lost or stolen laptop, revoke it\n"
                               "from another paired controller; ID may be a unique prefix of its id (see\n"
                               "'vesctl controllers').\n"
                               "\n"
                               "Without ID this controller revokes itself and removes its credentials for\n"
                               "the node from this computer. Pairing again needs a new code from the\n"
                               "node's screen.",
                .maxArgs = 1,
                .argsProblem = "wants at most one controller ID",
                .args = {Completes::Controller},
                .example = "vesctl unpair vesctl-laptop-4f2a\nvesctl unpair"},
               cmdUnpair});
  c.push_back({{.name = "nodes",
                .group = kPairing,
                .synopsis = "[ls | rm NAME]",
                .summary = "list the nodes paired with, or forget one",
                .description = "Lists the nodes this controller is paired with, as kept in the config dir:\n"
                               "their names, URLs, node ids and this controller's id on each. \"*\" marks the\n"
                               "current node, which commands go to unless --node names another.\n"
                               "\n"
                               "nodes rm NAME forgets a node here (a unique start of its name will do). The\n"
                               "node is not told and still trusts this controller: 'vesctl unpair' also\n"
                               "revokes the pairing on the node.",
                .maxArgs = 2,
                .argsProblem = "wants ls, or rm and a node NAME",
                .args = {Completes::Choice, Completes::Node},
                .argChoices = {"ls", "rm"},
                .example = "vesctl nodes\nvesctl nodes -o json\nvesctl nodes rm garage",
                .needsNode = false},
               cmdNodes});
  c.push_back({{.name = "use",
                .group = kPairing,
                .synopsis = "NAME",
                .summary = "make another paired node the current one",
                .description = "Makes the node NAME (as 'vesctl nodes' lists it; a unique start of the name\n"
                               "will do) the current node: the one commands go to unless --node names\n"
                               "another. To talk to another node for one command only, use --node NAME.",
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one node NAME",
                .args = {Completes::Node},
                .example = "vesctl use garage\nvesctl --node kitchen deployments",
                .needsNode = false},
               cmdUse});
  c.push_back({{.name = "deployments",
                .group = kMinions,
                .summary = "list the installed deployments",
                .description = "Lists the deployments installed on the node, one a line: the id (a prefix that\n"
                               "is unique on the node, which every command accepts), name, version, state,\n"
                               "restarts, memory in use and package id.",
                .example = "vesctl deployments\nvesctl deployments -o json"},
               cmdDeployments});
  c.push_back({{.name = "show",
                .group = kMinions,
                .synopsis = "ID",
                .summary = "show one deployment in detail",
                .description = "Shows everything the node knows about one deployment.",
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one deployment ID",
                .args = {Completes::Deployment},
                .example = "vesctl show 4f2a"},
               cmdShow});
  c.push_back({{.name = "install",
                .group = kMinions,
                .synopsis = "PKG [--autostart] [--config JSON] [--signature SIG]",
                .summary = "install a minion package",
                .description = "Installs a minion package: PKG is the .vkpkg file made by vespack, signed\n"
                               "with a key the node trusts. Shows the upload's progress and the new\n"
                               "deployment.",
                .options = {{.name = "--autostart", .help = "start it now and whenever the node starts"},
                            kConfigOption,
                            kSignatureOption},
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one package file",
                .args = {Completes::File},
                .example = "vesctl install echo-minion.vkpkg --autostart --config '{\"greeting\":\"hej\"}'"},
               cmdInstall});
  c.push_back({{.name = "upgrade",
                .group = kMinions,
                .synopsis = "ID PKG [--config JSON] [--signature SIG]",
                .summary = "upgrade a deployment in place to another version",
                .description = "Upgrades a deployment in place to the package PKG (the same package, another\n"
                               "version). It keeps its id, data and (unless --config is given) configuration;\n"
                               "a running one runs the new version, or the old one again if the new one does\n"
                               "not start.",
                .options = {kConfigOption, kSignatureOption},
                .minArgs = 2,
                .maxArgs = 2,
                .argsProblem = "wants a deployment ID and a package file",
                .args = {Completes::Deployment, Completes::File},
                .example = "vesctl upgrade 4f2a echo-minion-1.1.0.vkpkg"},
               cmdUpgrade});
  for (std::string_view action : {"start", "stop", "restart"}) {
    c.push_back({{.name = action,
                  .group = kMinions,
                  .synopsis = "ID",
                  .summary = action == "start"  ? "start a deployment"
                             : action == "stop" ? "stop a deployment"
                                                : "restart a deployment",
                  .description = action == "start"  ? "Starts the deployment's minion and waits until it is ready."
                                 : action == "stop" ? "Stops the deployment's minion."
                                                    : "Stops the deployment's minion and starts it again.",
                  .minArgs = 1,
                  .maxArgs = 1,
                  .argsProblem = "wants one deployment ID",
                  .args = {Completes::Deployment},
                  .example = action == "start"  ? "vesctl start 4f2a"
                             : action == "stop" ? "vesctl stop 4f2a"
                                                : "vesctl restart 4f2a"},
                 cmdLifecycle});
  }
  c.push_back({{.name = "restart-policy",
                .group = kMinions,
                .synopsis = "ID no|on-failure",
                .summary = "whether the node restarts a deployment that exits",
                .description = "Sets whether the node starts the deployment again after it exits unexpectedly\n"
                               "(overrides the package's choice). on-failure backs off from 1 s to 5 minutes\n"
                               "and gives up after 5 failures in 10 minutes.",
                .minArgs = 2,
                .maxArgs = 2,
                .argsProblem = "wants a deployment ID and no or on-failure",
                .args = {Completes::Deployment, Completes::Choice},
                .argChoices = {"no", "on-failure"},
                .example = "vesctl restart-policy 4f2a on-failure"},
               cmdRestartPolicy});
  c.push_back({{.name = "uninstall",
                .group = kMinions,
                .synopsis = "ID [--force] [--delete-data]",
                .summary = "remove a deployment",
                .description = "Stops and removes a deployment.",
                .options = {{.name = "--force", .help = "even while it starts or stops"},
                            {.name = "--delete-data", .help = "also delete the data it was given"}},
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one deployment ID",
                .args = {Completes::Deployment},
                .example = "vesctl uninstall 4f2a --delete-data"},
               cmdUninstall});
  c.push_back({{.name = "logs",
                .group = kMinions,
                .synopsis = "ID [-f] [--tail N]",
                .summary = "print what a deployment's minion printed",
                .description = "Prints what the deployment's minion printed, a line each as \"TIME LINE\".",
                .options = {{.name = "--follow",
                             .shortName = "-f",
                             .help = "go on printing new lines until the minion stops (or Ctrl-C)"},
                            {.name = "--tail", .valueName = "N", .help = "only the last N lines"}},
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one deployment ID",
                .args = {Completes::Deployment},
                .example = "vesctl logs 4f2a --tail 20 -f"},
               cmdLogs});
  c.push_back({{.name = "op",
                .group = kMinions,
                .synopsis = "ID OPERATION [--data JSON]",
                .summary = "call an operation of a running deployment",
                .description = "Calls an operation of a running deployment's minion and prints its result\n"
                               "as JSON.",
                .options = {kDataOption},
                .minArgs = 2,
                .maxArgs = 2,
                .argsProblem = "wants a deployment ID and an OPERATION",
                .args = {Completes::Deployment, Completes::Nothing},
                .example = "vesctl op 4f2a info\nvesctl op 4f2a log --data '{\"lines\":[\"hello\"]}'"},
               cmdOp});
  c.push_back({{.name = "panel",
                .group = kMinions,
                .synopsis = "ID",
                .summary = "print a URL that opens a deployment's panel",
                .description = "Prints a URL that opens the deployment's web panel in a browser; it is valid\n"
                               "for 5 minutes.",
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants one deployment ID",
                .args = {Completes::Deployment},
                .example = "xdg-open \"$(vesctl panel 4f2a)\""},
               cmdPanel});
  c.push_back(
      {{.name = "shares",
        .group = kStorage,
        .synopsis = "[ls | create NAME [--read-only] [--guest] | rm NAME]",
        .summary = "list, create or remove the node's Samba shares",
        .description = "Manages the Samba shares of a node that runs its installed system (active mode).\n"
                       "  ls           lists them (also without a word): name, directory, access and\n"
                       "               whether guests may connect.\n"
                       "  create NAME  shares the directory NAME in the node's shares directory, making\n"
                       "               it if need be; for an existing share, sets its access anew.\n"
                       "  rm NAME      stops sharing NAME; the directory and its files stay.\n"
                       "A NAME is 1 to 32 letters, digits, - and _, the first a letter or digit; the\n"
                       "node refuses names Samba keeps for itself, such as global.",
        .options = {{.name = "--read-only", .help = "create: clients may only read the share"},
                    {.name = "--guest", .help = "create: clients may connect without an account"}},
        .maxArgs = 2,
        .argsProblem = "wants ls, create NAME or rm NAME",
        .args = {Completes::Choice, Completes::Share},
        .argChoices = {"ls", "create", "rm"},
        .example = "vesctl shares\nvesctl shares create media --guest\nvesctl shares create backup --read-only\n"
                   "vesctl shares rm media"},
       cmdShares});
  c.push_back({{.name = "disks",
                .group = kStorage,
                .summary = "list the node's disks and their partitions",
                .description = "Lists the node's whole disks: device, size, whether it is a boot medium (a\n"
                               "removable or USB disk, or the one the running system is on, which\n"
                               "'vesctl provision' refuses to write to) and model; under each disk, indented,\n"
                               "its partitions: device, size, filesystem, label and where it is mounted.\n"
                               "A disk's model stands in its partitions' FILESYSTEM column.\n"
                               "-o json prints the node's disk list unchanged; the partitions are in\n"
                               "'vesctl call GET /api/v2/system/partitions'.",
                .example = "vesctl disks\nvesctl disks -o json | jq -r '.disks[].device'"},
               cmdDisks});
  c.push_back({{.name = "info",
                .group = kNode,
                .summary = "show the node's identity (no pairing needed)",
                .description = "Shows the node's id, host name, mode, version, pairing state and key\n"
                               "fingerprint. It needs no pairing.",
                .example = "vesctl --node https://192.168.1.20:8443 info"},
               cmdInfo});
  c.push_back({{.name = "activity",
                .group = kNode,
                .summary = "show the node's recent audit trail",
                .description = "Shows the node's newest 200 audit records, oldest first.",
                .example = "vesctl activity"},
               cmdActivity});
  c.push_back({{.name = "watch",
                .group = kNode,
                .summary = "print the node's events as they happen",
                .description = "Prints every event the node sends, a line each, until the node closes the\n"
                               "connection (or Ctrl-C). -o jsonl prints each as one compact JSON object.",
                .example = "vesctl watch -o jsonl | jq ."},
               cmdWatch});
  c.push_back(
      {{.name = "provision",
        .group = kNode,
        .synopsis = "--disk DISK --image URL --sha256 HEX [--hostname NAME]",
        .summary = "install the operating system onto an internal disk",
        .description = "Installs the operating system onto an internal disk (bootstrap mode only),\n"
                       "showing its progress; the node reboots when it is done.",
        .options = {{.name = "--disk", .valueName = "DISK", .help = "the target disk, as 'vesctl disks' names it"},
                    {.name = "--image", .valueName = "URL", .help = "where the node downloads the image from"},
                    {.name = "--sha256", .valueName = "HEX", .help = "the image's SHA-256"},
                    {.name = "--hostname", .valueName = "NAME", .help = "the installed system's host name"}},
        .example = "vesctl provision --disk /dev/sda --image http://10.0.0.5/os.tgz --sha256 HEX"},
       cmdProvision});
  c.push_back({{.name = "call",
                .group = kScripting,
                .synopsis = "METHOD PATH [--data JSON] [--header 'NAME: VALUE']...",
                .summary = "send a signed request and print the answer's body",
                .description = "Sends a signed request to the node and prints the answer's body as it came.\n"
                               "PATH may carry a query string.",
                .options = {kDataOption,
                            {.name = "--header",
                             .shortName = "-H",
                             .valueName = "'NAME: VALUE'",
                             .help = "a header of the request (repeatable)",
                             .repeatable = true}},
                .minArgs = 2,
                .maxArgs = 2,
                .argsProblem = "wants METHOD and PATH",
                .args = {Completes::Choice, Completes::Nothing},
                .argChoices = {"GET", "POST", "PUT", "DELETE"},
                .example = "vesctl call GET /api/v2/activity"},
               cmdCall});
  c.push_back({{.name = "completion",
                .group = kScripting,
                .synopsis = "bash|zsh",
                .summary = "print a shell completion script",
                .description = "Prints a completion script for bash or zsh: commands, options, and the\n"
                               "deployment ids, controller ids and node names of the current node.",
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants bash or zsh",
                .args = {Completes::Choice},
                .argChoices = {"bash", "zsh"},
                .example = "source <(vesctl completion bash)\necho 'source <(vesctl completion zsh)' >> ~/.zshrc",
                .needsNode = false},
               cmdCompletion});
  c.push_back({{.name = "__complete",
                .synopsis = "KIND",
                .summary = "",
                .description = "Prints the words the completion scripts offer for KIND.",
                .minArgs = 1,
                .maxArgs = 1,
                .argsProblem = "wants a kind",
                .needsNode = false},
               cmdComplete});
  return c;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = makeCommands();
  return table;
}

const std::vector<cli::CommandSpec>& commandSpecs() {
  static const std::vector<cli::CommandSpec> specs = [] {
    std::vector<cli::CommandSpec> s;
    for (const auto& c : commands()) s.push_back(c.spec);
    return s;
  }();
  return specs;
}

}  // namespace veskarine::vesctl
