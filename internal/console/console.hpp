// The local console: a full-screen text dashboard on the node's video
// terminal and first serial port, for the person standing next to a node
// that has no operator at its keyboard.
//
// The console keeps a small model of what is worth showing and never reads
// system state itself (except the node's IPv4 address, looked up at every
// draw): start-up, the pairing endpoints and the deployment code push their
// facts in through Update(), and the one-shot storage setup run shows its
// progress through ShowBootProgress(), which replaces the dashboard for good.
//
// Drawing. One draw task, owned by the Console, takes redraw requests from
// a queue of one slot and draws the whole screen for each: it copies the
// model under mu_, releases the lock, opens the terminals, renders, and
// closes them again. So a slow or stuck terminal never holds up a caller,
// draws never overlap, and a burst of changes collapses into one or two
// draws that show the latest model. Terminals are opened per draw, so one
// that appears later (or is re-attached) is used from the next draw on;
// terminals that cannot be opened are skipped and write errors are
// ignored: nothing about the console ever fails towards its callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/text.hpp"
#include "internal/core/time.hpp"

namespace veskarine::console {

// One deployment, prepared for display by its caller ("stopped",
// "PERSISTENT DATA", "HOST WRITE"); the console only upper-cases, fits and
// joins the fields.
struct MinionRow {
  std::string Name;
  std::string State;
  std::string Persistence;
  std::string HostAccess;
  std::string DeploymentID;  // not shown: finds the row when its state changes
};

// The dashboard model.
struct State {
  std::string Mode;     // upper-cased in the banner
  std::string Version;  // agent version in the banner
  std::string Hostname;
  std::string NodeID;
  std::string Fingerprint;  // node identity fingerprint
  int Port = 0;             // control API port, for the "Agent" row
  bool VesstateMounted = false;
  std::uint64_t VesstateFreeBytes = 0;
  std::uint64_t VesstateCapacityBytes = 0;
  // Active mode: where the data volume is mounted, and its figures; when
  // set, the storage row shows the data volume instead of the persistent
  // partition (which an installed node does not have).
  std::string DataVolume;
  std::uint64_t DataVolumeFreeBytes = 0;
  std::uint64_t DataVolumeCapacityBytes = 0;
  bool Degraded = false;
  std::string DegradedReason;
  bool DeveloperMode = false;  // developer mode: a warning line, nothing else changes
  bool Paired = false;
  std::string ControllerLabel;
  std::string PairingCode;  // the code on offer, empty if none
  core::Time PairingExpires;
  // Wrong pairing codes hold pairing back: until PairingHeldUntil no code
  // is checked at all; each entry of PairingSourcesHeldUntil is a source
  // address refused until then.
  core::Time PairingHeldUntil;
  std::vector<core::Time> PairingSourcesHeldUntil;
  std::vector<MinionRow> Minions;
};

// Where a stage of the first-time storage setup is.
enum class StepStatus { Pending, Active, Done };

// One stage of the first-time storage setup.
struct BootStep {
  std::string Label;
  StepStatus Status = StepStatus::Pending;
};

struct BootProgress {
  std::string DeviceModel;
  std::uint64_t DeviceCapacityBytes = 0;
  std::vector<BootStep> Steps;
  bool Failed = false;
  std::string FailureSummary;
  std::string RecoveryHint;
  std::uint64_t CreatedCapacity = 0;  // bytes of storage created; 0 until finished
};

// Where a screen goes. Each write() is one piece of output (a line); what a
// writer does with an error is its own business.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view piece) = 0;
};

// Collects everything written, for rendering into memory.
class StringWriter final : public Writer {
 public:
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

// The terminals opened for one draw: writes each piece to every output in
// order; a write error on one output ends that piece's write (the outputs
// after it miss that piece) and is otherwise ignored. Owns the descriptors
// and closes them when destroyed.
class Outputs final : public Writer {
 public:
  Outputs() = default;
  explicit Outputs(std::vector<core::Fd> fds) : fds_(std::move(fds)) {}

  void write(std::string_view piece) override;
  bool empty() const { return fds_.empty(); }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<core::Fd> fds_;
};

// The document, in the source tree, that tells the person at a degraded
// node, or one whose first-time setup failed, what to do.
inline constexpr std::string_view kRecoveryDoc = "docs/recovery.md";

// What the address lookup gives when the node has no usable address; the
// "Agent" row then shows no URL.
inline constexpr std::string_view kWaitingForDHCP = "waiting for DHCP...";

// The console's address lookup; primaryIPv4 in production.
using AddressSource = std::function<std::string()>;

class Console;

// A console with an empty model and no boot progress, its draw task
// running. paths.tty1 and paths.ttyS0 are the terminals drawn on, in that
// order.
std::unique_ptr<Console> New(const core::HostPaths& paths);

class Console {
 public:
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Stops the ticker and the draw task (after the draw in progress, if
  // any) and joins them.
  ~Console();

  // Applies change to the model under the lock, then requests a redraw.
  // change must not call back into the console.
  void Update(const std::function<void(State&)>& change);

  // Starts the ticker, a thread of the console that requests a redraw
  // every 5 seconds, so the pairing countdown and the address stay
  // current, until the console is destroyed. Call it once.
  void Start();

  // Shows the boot progress screen, from a copy of boot, instead of the
  // dashboard from the next draw on; later calls replace it.
  void ShowBootProgress(BootProgress boot);

  // Puts a redraw request into the queue without waiting; dropped when one
  // is already pending.
  void requestRedraw();

  // Waits until every change made so far (Update, ShowBootProgress) is on
  // screen, that is until a draw that copied the model after it has
  // completed (a draw with no terminal to open counts as completed). False
  // when timeout passes first. Lets a run that exits after its final screen
  // make sure it was drawn.
  bool WaitDrawn(std::chrono::milliseconds timeout) const;
  // Draws completed since creation.
  std::uint64_t DrawCount() const;
  // Whether the last draw could open at least one terminal: whether the
  // node shows its screen to anyone. False before the first draw.
  bool HasTerminal() const { return hasTerminal_.load(); }

 private:
  friend std::unique_ptr<Console> New(const core::HostPaths& paths);
  explicit Console(const core::HostPaths& paths);

  void drawLoop();
  void tickLoop();
  void draw();

  const core::HostPaths paths_;  // tty1 and ttyS0: the terminals

  // The model. changes_ counts the changes made to it, so that WaitDrawn
  // can tell which draws show them.
  mutable core::Mutex mu_;
  State state_ VK_GUARDED_BY(mu_);
  std::vector<std::string> activity_ VK_GUARDED_BY(mu_);
  std::optional<BootProgress> boot_ VK_GUARDED_BY(mu_);
  std::uint64_t changes_ VK_GUARDED_BY(mu_) = 0;

  // The redraw queue of one slot, and the stop request of the destructor.
  core::Mutex redrawMu_;
  core::CondVar redrawCv_;
  bool redraw_ VK_GUARDED_BY(redrawMu_) = false;
  bool stop_ VK_GUARDED_BY(redrawMu_) = false;
  core::CondVar tickCv_;  // wakes the ticker for stop_

  // What the draw task has completed.
  mutable core::Mutex drawnMu_;
  mutable core::CondVar drawnCv_;
  std::uint64_t drawCount_ VK_GUARDED_BY(drawnMu_) = 0;
  std::uint64_t drawnChanges_ VK_GUARDED_BY(drawnMu_) = 0;
  std::atomic<bool> hasTerminal_{false};  // set by each draw

  std::thread ticker_;    // started by Start()
  std::thread drawTask_;  // last: starts once everything above exists
};

// The dashboard from state and the activity lines. now decides the pairing
// countdown; address (primaryIPv4 when empty) gives the node's IPv4 address
// or kWaitingForDHCP, and is asked once.
void drawDashboard(Writer& out, const std::vector<std::string>& activity, const State& state,
                   core::Time now = core::Time::now(), const AddressSource& address = nullptr);

// The first-time setup progress screen.
void drawBootProgress(Writer& out, const BootProgress& boot);

// Every line of every screen is kScreenWidth columns wide: the width of a
// standard console, on which no line wraps.
inline constexpr std::size_t kScreenWidth = 80;
// Visible columns of a framed line's text, between "| " and " |".
inline constexpr std::size_t kFramedWidth = kScreenWidth - 4;

// One framed line "| text |", padded to kFramedWidth visible columns
// between the frame's blanks; a wider text is cut to kFramedWidth - 3
// columns plus "...".
void consoleLine(Writer& out, std::string_view text);

// text without its ESC "[" ... "m" sequences (an unterminated one takes
// the rest of the text with it); any other ESC stays.
std::string stripANSI(std::string_view text);

// The columns text takes on a UTF-8 terminal: colour sequences none, each
// character what the C library's wcwidth gives (two for wide East Asian
// characters, none for combining marks; one for what it calls
// unprintable); invalid bytes one each, as U+FFFD.
std::size_t visibleWidth(std::string_view text);

// The longest front of text that takes at most width columns, never
// splitting a character or a colour sequence; when a colour is left on at
// the cut, "\033[0m" is added.
std::string cutToWidth(std::string_view text, std::size_t width);

// text in exactly width columns: cut as by cutToWidth, then padded with
// blanks (a wide character that does not fit leaves a blank).
std::string fitToWidth(std::string_view text, std::size_t width);

// text broken into at most maxLines lines of at most width columns, at
// blanks where it can (the blanks at a break go), else within a word. The
// last line holds the rest and may be wider: framing cuts it.
std::vector<std::string> wrapToWidth(std::string_view text, std::size_t width, std::size_t maxLines);

// "1023 B", "1.5 KiB", "1024.0 KiB": the byte counts of every screen.
using core::formatBytes;

// d rounded to whole seconds (halves away from zero), in compact form:
// "0s", "59s", "4m59s", "1h0m0s"; negative values get a leading "-".
std::string formatDuration(core::Duration d);

// The first IPv4 address (also in IPv4-mapped IPv6 form) of the host's
// interfaces, in the order the system lists them, that is neither loopback
// nor link-local; kWaitingForDHCP when there is none or the list cannot be
// read.
std::string primaryIPv4();

// The terminals of paths opened write-only, without creating them and
// without becoming their controlling terminal: tty1, then ttyS0, those that
// fail silently left out.
Outputs consoleOutputs(const core::HostPaths& paths);

}  // namespace veskarine::console
