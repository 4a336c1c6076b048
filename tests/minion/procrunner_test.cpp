// Launching real minions as real users: small shell scripts and the probe
// program (tests/minion/testminions/probe.cpp) started through Start, with
// a stand-in cgroup tree in a temporary directory (this machine's cgroup v2
// has no memory controller, and the host's tree is never written).
//
// Every process a test starts is its own descendant and is ended by the
// Process (Stop, or its destructor) or by pid in the test itself.
#include "internal/minion/procrunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/removeall.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using veskarine::minion::Deployment;
using veskarine::minion::ensureDataDir;
using veskarine::minion::LaunchPaths;
using veskarine::minion::LogRing;
using veskarine::minion::Manifest;
using veskarine::minion::Process;
using veskarine::testutil::readFileText;
using veskarine::testutil::TempDir;

namespace {

// Also the expected group id of the process and its directories. The output of id is compared with
// bare numbers, which holds while no account or group on the machine has this number.
constexpr int kUID = 61000;
constexpr const char* kDeploymentID = "dep-0123456789abcdef0123456789abcdef";

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What lstat says about a path. ok is false when the path could not be read; without it the zeros
// would look like something owned by root.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool ok = false;
};
// Uses lstat, so a symbolic link is reported itself and not its target. The mask 07777 drops the
// file type but keeps the set-user-ID bit: a regular file of mode 04755 gives 04755.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777, true};
}

// directory_iterator has no fixed order, so an ordered comparison of the result is reliable for
// one entry at most.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Waits up to 10 s for pred; a bound against hanging, not a measurement.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether pid has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line reads like "4242 (sleep) S 1 ...". The name in parentheses may itself hold spaces or
  // a ')', so the search goes from the end; here the ')' is at index 11 and the state letter two
  // further on, at 13.
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Kills a stray test process by pid when the scope ends.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    // A pid of 0 would signal the test's own process group and a negative one a whole other group,
    // so both are left out.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// The next line from the minion's control socket, without its line feed.
std::string nextLine(Process& p) {
  // The deadline turns a silent minion into a failed comparison instead of a hang. It is cleared
  // after the read so that it does not stay in force for later use of the socket.
  p.Control->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto line = p.Control->readLine();
  p.Control->setReadDeadline(std::nullopt);
  // An error comes back as text in angle brackets, so a failed comparison shows its cause, and
  // readReport can tell it from a report line by the leading '<'.
  if (!line.ok()) return "<" + line.error().message() + ">";
  std::string text = *line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The probe's report: its "env=" entries in order and every other fact,
// up to its closing "end" line.
struct Report {
  std::vector<std::string> env;
  std::map<std::string, std::string> facts;
};
// Reads through nextLine until "end" or an error. It does not fail by itself: after an early stop
// the facts are incomplete, and the caller's facts.at() throws for a missing key.
Report readReport(Process& p) {
  Report r;
  // Bounds a report that has no closing line; a report of more than 200 lines would be cut here.
  for (int i = 0; i < 200; ++i) {
    const std::string line = nextLine(p);
    if (line == "end" || line.rfind('<', 0) == 0) break;
    // Splits at the first '=', since values may contain more of them: "env=HOME=/nonexistent"
    // gives the key "env" and the value "HOME=/nonexistent".
    const std::size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "env") {
      r.env.push_back(value);
    } else {
      r.facts[key] = value;
    }
  }
  return r;
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting minions as other users needs root";
    // With a fixed umask the modes checked later do not depend on the shell that ran the tests: a
    // directory created with 0777 comes out as 0755.
    oldUmask_ = ::umask(022);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // The store root as first-time setup leaves it: every level 0755, so
    // the minion's user reaches its entry point.
    pkgDir_ = tmp_ / "minions/packages/com.example.probe/1.0.0";
    fs::create_directories(pkgDir_ + "/bin");
    // Climbs from bin to the level just below the temporary directory, five in all: bin, 1.0.0,
    // com.example.probe, packages and minions. One level without search permission would keep the
    // minion's user from its entry point.
    for (std::string dir = pkgDir_ + "/bin"; dir != tmp_.path(); dir = fs::path(dir).parent_path().string()) {
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    // Where a script may leave notes that outlive its runtime directory.
    shared_ = tmp_ / "shared";
    fs::create_directories(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);

    cgroupRoot_ = tmp_ / "cgroup";
    fs::create_directories(cgroupRoot_);
    writeFile(cgroupRoot_ + "/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    paths_.runtimeRoot = tmp_ / "run/minions";
    paths_.cgroupRoot = cgroupRoot_;

    manifest_.Runtime.EntryPoint = "bin/app";
    // 64 MiB (64 * 1024 * 1024), which must turn up unchanged as text in the group's memory.max.
    manifest_.Runtime.RAMLimitBytes = 67108864;
    dep_.DeploymentID = kDeploymentID;
    dep_.UID = kUID;
  }
  void TearDown() override {
    // The value -1 means that SetUp skipped before it changed the umask, so there is nothing to
    // restore; TearDown runs after a skip too.
    if (oldUmask_ != static_cast<mode_t>(-1)) ::umask(oldUmask_);
  }

  // Makes body the entry point, replacing what an earlier call installed. Descriptor 3 is the
  // minion's control socket: "echo ready >&3" is the line start() waits for, and what follows it
  // is read with nextLine.
  void script(const std::string& body) {
    const std::string path = pkgDir_ + "/bin/app";
    writeFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  void probe() {
    const std::string path = pkgDir_ + "/bin/app";
    fs::copy_file(VESKARINE_TEST_MINION_PROBE, path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Runs Start with the fixture's current state. An empty dataDir stands for no data directory,
  // and then the minion gets no VESKARINE_DATA_DIR either. The Process in the result owns the
  // minion, so it has to stay alive for as long as the test needs it running.
  veskarine::core::Result<std::unique_ptr<Process>> start(const std::string& dataDir = "", bool cgroups = true) {
    return veskarine::minion::Start(manifest_, pkgDir_, paths_, cgroups, dataDir, dep_);
  }
  std::string runtimeDir() const { return paths_.runtimeRoot + "/" + kDeploymentID; }
  std::string groupDir() const { return cgroupRoot_ + "/veskarine/" + kDeploymentID; }
  std::string program() const { return pkgDir_ + "/bin/app"; }

  TempDir tmp_{"procrunner"};
  mode_t oldUmask_ = static_cast<mode_t>(-1);
  std::string pkgDir_, shared_, cgroupRoot_;
  LaunchPaths paths_;
  Manifest manifest_;
  Deployment dep_;
};

// ---------------------------------------------------------------- the child

TEST_F(Launch, ProbeSeesExactlyItsSandbox) {
  probe();
  // What the agent has that the minion must not get: an ignored SIGPIPE,
  // a blocked signal, and a descriptor someone opened without
  // close-on-exec.
  struct sigaction oldPipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  veskarine::core::Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 0);

  // Blocked signals and ignored signal actions pass through both fork and exec, so the minion
  // starts with clean ones only if they are reset for it on the way.
  auto proc = start();

  // The three settings are undone before the first assertion on proc, because a failed ASSERT
  // leaves the test at once and would leave them to the tests after it.
  leaked.reset();
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  Process& p = **proc;
  EXPECT_EQ(p.DeploymentID, kDeploymentID);
  EXPECT_EQ(p.RuntimeDir(), runtimeDir());

  // The report arrived in the same write as the readiness line.
  const Report r = readReport(p);
  EXPECT_THAT(r.env, ElementsAre("HOME=/nonexistent", "PATH=/usr/bin:/bin",
                                 std::string("VESKARINE_DEPLOYMENT_ID=") + kDeploymentID));
  const std::string uid = std::to_string(kUID);
  EXPECT_EQ(r.facts.at("uid"), uid);
  EXPECT_EQ(r.facts.at("euid"), uid);
  EXPECT_EQ(r.facts.at("gid"), uid);
  EXPECT_EQ(r.facts.at("egid"), uid);
  // The first fact is the number of supplementary groups, the second the kernel's own list of
  // them. Groups kept from root would give the minion access beyond its uid and gid.
  EXPECT_EQ(r.facts.at("groups"), "0");
  EXPECT_EQ(r.facts.at("status.Groups"), "");
  // Leading its own process group lets a stop signal the minion together with its children without
  // hitting the test program.
  EXPECT_EQ(r.facts.at("pgid_is_pid"), "yes");
  EXPECT_EQ(r.facts.at("cwd"), runtimeDir());
  EXPECT_EQ(r.facts.at("fds"), "0,1,2,3");
  EXPECT_EQ(r.facts.at("fd0"), "/dev/null");
  EXPECT_THAT(r.facts.at("fd1"), StartsWith("pipe:"));
  // The link text of a pipe contains its inode number, so equal text means the same pipe. Sharing
  // one pipe keeps stdout and stderr lines in the order they were written.
  EXPECT_EQ(r.facts.at("fd2"), r.facts.at("fd1"));
  EXPECT_EQ(r.facts.at("fd3"), "socket");
  EXPECT_EQ(r.facts.at("status.NoNewPrivs"), "1");
  // Both are bit masks in hexadecimal, with signal n at bit n - 1. With the usual Linux numbers a
  // leaked SIGUSR1 (10) would read 0000000000000200 and a leaked SIGPIPE (13) 0000000000001000.
  EXPECT_EQ(r.facts.at("status.SigBlk"), "0000000000000000");
  EXPECT_EQ(r.facts.at("status.SigIgn"), "0000000000000000");

  const Owner rd = ownerOf(runtimeDir());
  EXPECT_TRUE(rd.ok);
  EXPECT_EQ(rd.uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(rd.gid, static_cast<gid_t>(kUID));
  EXPECT_EQ(rd.mode, 0700u);
  // The shared root stays open to search so that a minion can reach its directory; the privacy
  // comes from the 0700 of the directory itself.
  EXPECT_EQ(ownerOf(paths_.runtimeRoot).mode, 0755u);

  EXPECT_EQ(p.cgroup().Path, groupDir());
  EXPECT_EQ(readFileText(cgroupRoot_ + "/veskarine/cgroup.subtree_control"), "+memory +pids");
  EXPECT_EQ(readFileText(groupDir() + "/memory.max"), "67108864");
  EXPECT_EQ(readFileText(groupDir() + "/pids.max"), "256");
  EXPECT_EQ(readFileText(groupDir() + "/cgroup.procs"), std::to_string(p.Pid()));
  EXPECT_FALSE(p.Done());

  auto stopped = p.Stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(p.Done());
  // The probe does not ignore SIGTERM, so the stop ends here without a SIGKILL.
  EXPECT_EQ(p.ExitError(), "signal: terminated");
  EXPECT_FALSE(fs::exists(runtimeDir()));
  EXPECT_TRUE(ended(p.Pid()));
}

// The pid is in cgroup.procs before the entry point runs, so nothing the
// minion forks at once starts outside its group.
TEST_F(Launch, MinionStartsInsideItsGroup) {
  // cgroup.procs holds the pid without a line feed here, so read reports failure but still sets
  // procs, and the script goes on. $$ is the shell's own pid; the two are equal only if the pid
  // was written before the shell got this far.
  script("read procs < " + groupDir() + "/cgroup.procs\necho ready >&3\necho \"$procs $$\" >&3\nexec sleep 600\n");
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  const std::string pid = std::to_string((*proc)->Pid());
  EXPECT_EQ(nextLine(**proc), pid + " " + pid);
  EXPECT_TRUE((*proc)->Stop().ok());
}

TEST_F(Launch, SetUserIDProgramRunsWithoutPrivilege) {
  const std::string id = pkgDir_ + "/bin/id";
  fs::copy_file("/usr/bin/id", id);
  // The owner comes before the mode: a chown of an executable file clears its set-user-ID bit on
  // Linux, so the other order would lose it.
  ASSERT_EQ(::chown(id.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(id.c_str(), 04755), 0);
  // Without the bit id would report the plain uid in any case, and the test would prove nothing.
  ASSERT_TRUE(ownerOf(id).mode & S_ISUID);
  script("echo ready >&3\n" + id + " >&3\nexec sleep 600\n");

  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  const std::string uid = std::to_string(kUID);
  // Without the no-new-privileges flag id would report euid=0.
  EXPECT_EQ(nextLine(**proc), "uid=" + uid + " gid=" + uid + " groups=" + uid);
  EXPECT_TRUE((*proc)->Stop().ok());
}

// ---------------------------------------------------------------- output

TEST_F(Launch, OutputLinesReachTheLogRingAndOnLine) {
  // The script waits at "read go" after its first four lines. That gives the test time to register
  // its callback, so "after" is the one line written later.
  script(
      "printf 'a\\n\\nb\\n'\n"
      "echo err >&2\n"
      "echo ready >&3\n"
      "read go <&3\n"
      "echo after\n"
      "exec sleep 600\n");
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  Process& p = **proc;
  // Output travels through a pipe on its own path, so readiness does not mean that the lines have
  // reached the ring yet.
  ASSERT_TRUE(eventually([&] { return p.Logs->Lines().size() == 4; }));
  EXPECT_THAT(p.Logs->Lines(), ElementsAre("a", "", "b", "err"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  // The callback may run on another thread than the test, so reported is touched under mu on both
  // sides.
  p.Logs->SetOnLine([&](const std::string& line) {
    std::lock_guard lock(mu);
    reported.push_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(p.Control->writeAll("go\n").ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !reported.empty(); }));
    EXPECT_THAT(reported, ElementsAre("after"));
  }
  // No further wait is needed: a line is in the ring before the callback hears of it.
  EXPECT_THAT(p.Logs->Lines(), ElementsAre("a", "", "b", "err", "after"));
  EXPECT_TRUE(p.Stop().ok());
}

// A chunk loses its trailing line feeds and the rest is split at each line feed. "a\n\nb\n"
// becomes "a\n\nb" and gives three lines, while "\n\n\n" becomes empty and gives one empty line.
// Nothing is carried over to the next chunk, so "hel" and "lo\n" stay two lines.
TEST(LogRing, SplitsEachChunkOnItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"empty line inside", {"a\n\nb\n"}, {"a", "", "b"}},
           Case{"only line feeds", {"\n\n\n"}, {""}},
           Case{"no line feed", {"partial"}, {"partial"}},
           Case{"a line in two chunks", {"hel", "lo\n"}, {"hel", "lo"}},
           Case{"carriage return kept", {"dos\r\n"}, {"dos\r"}},
           Case{"leading line feed", {"\nx"}, {"", "x"}},
       }) {
    SCOPED_TRACE(c.name);
    LogRing ring(200);
    // Write reports the whole chunk as taken, line feeds included, and not the number of bytes it
    // stored.
    for (const std::string& chunk : c.chunks) EXPECT_EQ(ring.Write(chunk), chunk.size());
    EXPECT_EQ(ring.Lines(), c.want);
  }
}

TEST(LogRing, KeepsTheNewestAndReportsOnlyLaterLines) {
  LogRing ring(200);
  for (int i = 1; i <= 200; ++i) (void)ring.Write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(ring.Lines().front(), "line 1");

  std::vector<std::string> reported;
  ring.SetOnLine([&](const std::string& line) {
    // Called outside the ring's lock: reading the ring here must not
    // deadlock.
    EXPECT_EQ(ring.Lines().back(), "line 202");
    reported.push_back(line);
  });
  (void)ring.Write("line 201\nline 202\n");
  const auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 3");
  EXPECT_EQ(lines.back(), "line 202");
  EXPECT_THAT(reported, ElementsAre("line 201", "line 202"));
}

// ---------------------------------------------------------------- readiness

TEST_F(Launch, ExitBeforeReadyShowsTheOutcome) {
  // A normal exit is worded by its status and a death by signal by the signal's name. "started"
  // goes to the output and not to the control socket, so it does not count as readiness.
  struct Case {
    const char* body;
    const char* outcome;
  };
  for (const Case& c : {
           Case{"echo started\nexit 3\n", "exit status 3"},
           Case{"kill -TERM $$\n", "signal: terminated"},
           Case{"kill -KILL $$\n", "signal: killed"},
       }) {
    SCOPED_TRACE(c.body);
    script(c.body);
    auto proc = start();
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().message(), std::string("minion process exited before becoming ready: ") + c.outcome);
    EXPECT_FALSE(fs::exists(runtimeDir()));
  }
}

TEST_F(Launch, SilentMinionIsStoppedAfterTenSeconds) {
  // exec keeps the process id, so the number noted here is still that of the sleep which the
  // timeout has to end. The note lies in shared_ because the runtime directory is gone by the time
  // it is read.
  script("echo $$ > " + shared_ + "/pid\nexec sleep 600\n");
  auto proc = start();
  ASSERT_FALSE(proc.ok());
  EXPECT_EQ(proc.error().message(), "minion did not become ready within 10s: i/o timeout");
  EXPECT_FALSE(fs::exists(runtimeDir()));
  const std::string pid(veskarine::core::trimSpace(readFileText(shared_ + "/pid")));
  // Shows that the script really ran; otherwise the timeout could come from a minion that never
  // got going, and stoi would throw on the empty text.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ended(std::stoi(pid)));
}

TEST_F(Launch, EntryPointThatCannotRun) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: no entry point at all
    const char* cause;
  };
  for (const Case& c : {
           Case{"not executable", 0644, "permission denied"},
           Case{"missing", 0, "no such file or directory"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(program());
    if (c.mode != 0) {
      // Run by mistake, this script would report readiness and make the start succeed, so the
      // refusal must come from the exec itself.
      writeFile(program(), "#!/bin/sh\necho ready >&3\n");
      ASSERT_EQ(::chmod(program().c_str(), c.mode), 0);
    }
    auto proc = start();
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().message(), "start minion process: fork/exec " + program() + ": " + c.cause);
    EXPECT_FALSE(fs::exists(runtimeDir()));
  }
}

TEST_F(Launch, CgroupFailureRunsNothingAndRemovesTheRuntimeDir) {
  // A directory where the group's control file belongs: making the group
  // (before the fork) or joining it (before the exec) fails.
  struct Case {
    const char* file;
    const char* step;
  };
  for (const Case& c : {Case{"memory.max", "set memory.max"}, Case{"cgroup.procs", "add process to cgroup"}}) {
    SCOPED_TRACE(c.file);
    // Clears the obstacle of the round before. A memory.max directory left over would fail the
    // second case at the first step, before it reaches cgroup.procs.
    fs::remove_all(groupDir());
    // Opening a directory for writing fails for root too, which a file without write permission
    // would not.
    fs::create_directories(groupDir() + "/" + c.file);
    script("touch " + shared_ + "/ran\necho ready >&3\nexec sleep 600\n");
    auto proc = start();
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().message(), std::string(c.step) + ": open " + groupDir() + "/" + c.file + ": is a directory");
    // In the cgroup.procs case a child already exists when the step fails, so the missing note
    // shows that it ended without running the script.
    EXPECT_FALSE(fs::exists(shared_ + "/ran"));
    EXPECT_FALSE(fs::exists(runtimeDir()));
    EXPECT_TRUE(fs::exists(paths_.runtimeRoot));
  }
}

// ---------------------------------------------------------------- termination

TEST_F(Launch, TerminateKillsAMinionThatIgnoresSIGTERMAndItsGroup) {
  // SIGTERM is ignored before the minion says it is ready, so the stop
  // cannot land before the trap (the child inherits the ignoring; the
  // group's SIGKILL ends it too).
  script(
      "trap '' TERM\n"
      "sleep 600 &\n"
      "echo ready >&3\n"
      "echo $! >&3\n"
      "while :; do sleep 1; done\n");
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  // The second line is $!, the pid of the background sleep. It belongs to the minion's process
  // group, because a script's background jobs get no group of their own.
  const pid_t child = std::stoi(nextLine(**proc));
  KillOnExit guard{child};
  EXPECT_FALSE(ended(child));

  EXPECT_TRUE((*proc)->Stop().ok());
  // The script outlives SIGTERM, so this outcome shows that the stop went on to SIGKILL.
  EXPECT_EQ((*proc)->ExitError(), "signal: killed");
  // The sleep is not a child of the test, so Stop cannot wait for it, and its end may show a
  // little later. It may also remain a zombie if its new parent does not reap it, which ended()
  // accepts.
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

// A descendant that left the process group and still holds the output
// (setsid in the background) would keep `done` from firing for ever.
TEST_F(Launch, StopEndsWhileAnEscapedDescendantHoldsTheOutput) {
  // "3>&-" closes the control socket in the background job, so the output pipe is what it still
  // holds of the minion's descriptors.
  script(
      "setsid sleep 600 3>&- &\n"
      "echo ready >&3\n"
      "echo $! >&3\n"
      "exec sleep 600\n");
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  const pid_t escaped = std::stoi(nextLine(**proc));
  // The job left the process group through setsid, so a signal to that group misses it. The guard
  // ends it also when an assertion fails first.
  KillOnExit guard{escaped};
  // (The background job is the setsid program until it has become sleep.)
  ASSERT_TRUE(eventually([&] { return readFileText("/proc/" + std::to_string(escaped) + "/comm") == "sleep\n"; }));

  EXPECT_TRUE((*proc)->Stop().ok());
  EXPECT_TRUE((*proc)->Done());
  EXPECT_EQ((*proc)->ExitError(), "signal: terminated");
}

// Where the kernel has cgroup.kill, a stop ends everything in the group,
// also what left the process group.
TEST_F(Launch, StopKillsTheCgroup) {
  probe();
  fs::create_directories(groupDir());
  // An empty file plays the part of a kernel that offers cgroup.kill; the other tests run without
  // one. Start has to accept a group directory that already exists.
  writeFile(groupDir() + "/cgroup.kill", "");
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  // Still empty after the start, so the "1" found below was written by the stop.
  EXPECT_EQ(readFileText(groupDir() + "/cgroup.kill"), "");
  EXPECT_TRUE((*proc)->Stop().ok());
  EXPECT_EQ(readFileText(groupDir() + "/cgroup.kill"), "1");
}

// Calls terminate and Cleanup one by one, to take the directory away between them. Cleanup has to
// succeed with nothing left to remove, and once more when it is repeated.
TEST_F(Launch, CleanupOfAnAlreadyRemovedRuntimeDir) {
  probe();
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  (*proc)->terminate();
  EXPECT_TRUE((*proc)->Done());
  ASSERT_TRUE(veskarine::fsutil::RemoveAllNoFollow(runtimeDir()).ok());
  auto cleaned = (*proc)->Cleanup();
  EXPECT_TRUE(cleaned.ok()) << cleaned.error().message();
  EXPECT_TRUE((*proc)->Cleanup().ok());
}

// ---------------------------------------------------------------- directories

TEST_F(Launch, CgroupsUnavailableRefusesBeforeTouchingAnything) {
  probe();
  fs::create_directories(runtimeDir());
  // A normal start would clear this file as a leftover. Finding it afterwards shows that the
  // refusal came before any clearing.
  writeFile(runtimeDir() + "/leftover", "x");
  auto proc = start(tmp_ / "data/dep", /*cgroups=*/false);
  ASSERT_FALSE(proc.ok());
  EXPECT_EQ(proc.error().message(),
            "resource isolation (cgroups v2) is unavailable on this node; refusing to start an unconfined Minion");
  EXPECT_EQ(readFileText(runtimeDir() + "/leftover"), "x");
  EXPECT_FALSE(fs::exists(cgroupRoot_ + "/veskarine"));
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

// An id that is not one path component would put the runtime directory
// (cleared recursively) or the group elsewhere; uid 0 would run as root.
TEST_F(Launch, RefusesIDsThatLeaveTheirRootAndTheRootUser) {
  probe();
  struct Case {
    const char* id;
    int uid;
    const char* message;
  };
  // With the runtime root at run/minions, an empty id names the root itself, while ".." and
  // "dep/../.." both lead to run. Clearing such a directory would take the directories of other
  // deployments with it.
  for (const Case& c : {
           Case{"", kUID, "invalid deployment id \"\""},
           Case{"..", kUID, "invalid deployment id \"..\""},
           Case{"dep/../..", kUID, "invalid deployment id \"dep/../..\""},
           Case{kDeploymentID, 0, "invalid isolation uid 0"},
       }) {
    SCOPED_TRACE(c.id);
    dep_.DeploymentID = c.id;
    dep_.UID = c.uid;
    auto proc = start();
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().message(), c.message);
    // Not even the root was created, so the ids are checked before the first directory is made.
    EXPECT_FALSE(fs::exists(paths_.runtimeRoot));
    EXPECT_FALSE(fs::exists(cgroupRoot_ + "/veskarine"));
  }
}

TEST_F(Launch, LeftoverRuntimeDirIsReplacedWithoutFollowingLinks) {
  probe();
  fs::create_directories(runtimeDir() + "/sub/deeper");
  writeFile(runtimeDir() + "/sub/deeper/file", "old");
  fs::create_directories(tmp_ / "victim");
  writeFile(tmp_ / "victim/precious", "keep");
  // Two traps: clearing the directory through "escape" would delete the file in victim, and
  // writing the configuration through the planted config.json would overwrite it. The check for
  // "keep" below catches both.
  fs::create_directory_symlink(tmp_ / "victim", runtimeDir() + "/escape");
  fs::create_symlink(tmp_ / "victim/precious", runtimeDir() + "/config.json");
  // The stale directory is open to everyone, so the 0700 found later cannot have been taken over
  // from it.
  ASSERT_EQ(::chmod(runtimeDir().c_str(), 0777), 0);

  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  // Only the configuration, written afresh: not through the planted link.
  EXPECT_THAT(listDir(runtimeDir()), ElementsAre("config.json"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runtimeDir() + "/config.json")));
  const Owner rd = ownerOf(runtimeDir());
  EXPECT_EQ(rd.mode, 0700u);
  EXPECT_EQ(rd.uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(rd.gid, static_cast<gid_t>(kUID));
  EXPECT_EQ(readFileText(tmp_ / "victim/precious"), "keep");
  EXPECT_TRUE((*proc)->Stop().ok());
}

TEST_F(Launch, DataDirectoryIsPassedAndCreated) {
  probe();
  const std::string data = tmp_ / "minions/data/dep";
  fs::create_directories(tmp_ / "minions/data");
  auto proc = start(data);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  const Report r = readReport(**proc);
  // The same three variables as without a data directory, with the path added at the end.
  // ElementsAre also fails on any further variable that leaks in.
  EXPECT_THAT(r.env,
              ElementsAre("HOME=/nonexistent", "PATH=/usr/bin:/bin",
                          std::string("VESKARINE_DEPLOYMENT_ID=") + kDeploymentID, "VESKARINE_DATA_DIR=" + data));
  const Owner o = ownerOf(data);
  EXPECT_EQ(o.mode, 0700u);
  EXPECT_EQ(o.uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(o.gid, static_cast<gid_t>(kUID));
  EXPECT_TRUE((*proc)->Stop().ok());
  EXPECT_TRUE(fs::exists(data)) << "the data directory outlives the process";
}

TEST_F(Launch, DataDirectoryThatIsAFileFailsTheStart) {
  probe();
  const std::string data = tmp_ / "datafile";
  writeFile(data, "");
  auto proc = start(data);
  ASSERT_FALSE(proc.ok());
  EXPECT_EQ(proc.error().message(), "data dir " + veskarine::core::quote(data) + " exists and is not a directory");
  // The start fails as a whole: neither a runtime directory nor a group is left behind for a
  // minion that did not run.
  EXPECT_FALSE(fs::exists(runtimeDir()));
  EXPECT_FALSE(fs::exists(groupDir()));
}

// The configuration reaches the minion as config.json in its working
// directory, in the form the record keeps, and only the minion reads it.
TEST_F(Launch, ConfigurationIsInTheWorkingDirectoryForTheMinionAlone) {
  // config.json ends without a line feed, so the bare echo after cat completes the line that
  // nextLine reads. The stat that follows reports owner, group and mode on a line of its own.
  script(
      "echo ready >&3\n"
      "cat config.json >&3\n"
      "echo >&3\n"
      "stat -c '%u %g %a' config.json >&3\n"
      "exec sleep 600\n");
  const auto object = [](std::string_view text) { return veskarine::core::json::parse(text)->as_object(); };
  const struct {
    const char* name;
    std::optional<veskarine::core::json::Object> configuration;
    std::string file;
  } cases[] = {
      {"none", std::nullopt, "null"},
      {"empty", object("{}"), "{}"},
      {"nested", object(R"({"z":{"b":2,"a":[1,"x",null]},"port":8080,"name":"<n>"})"),
       R"({"name":"\u003cn\u003e","port":8080,"z":{"a":[1,"x",null],"b":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dep_.Configuration = c.configuration;
    auto proc = start();
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    EXPECT_EQ(nextLine(**proc), c.file);
    const std::string uid = std::to_string(kUID);
    // Mode 400 lets the owner read the file and gives group and others nothing.
    EXPECT_EQ(nextLine(**proc), uid + " " + uid + " 400");
    EXPECT_TRUE((*proc)->Stop().ok());
  }
}

TEST(EnsureDataDir, CreatesOrKeeps) {
  TempDir tmp{"datadir"};
  // Missing, with a missing parent: both made 0700, only the leaf chowned.
  const std::string fresh = tmp / "a/b";
  ASSERT_TRUE(ensureDataDir(fresh, kUID).ok());
  EXPECT_EQ(ownerOf(fresh).uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(ownerOf(fresh).gid, static_cast<gid_t>(kUID));
  EXPECT_EQ(ownerOf(fresh).mode, 0700u);
  EXPECT_EQ(ownerOf(tmp / "a").uid, ::geteuid());

  // Existing: owner, mode and content untouched.
  const std::string kept = tmp / "kept";
  fs::create_directories(kept);
  ASSERT_EQ(::chmod(kept.c_str(), 0750), 0);
  writeFile(kept + "/state", "v1");
  ASSERT_TRUE(ensureDataDir(kept, kUID).ok());
  EXPECT_EQ(ownerOf(kept).uid, ::geteuid());
  EXPECT_EQ(ownerOf(kept).mode, 0750u);
  EXPECT_EQ(readFileText(kept + "/state"), "v1");

  writeFile(tmp / "file", "");
  // The parent is a regular file, so stat fails with "not a directory" and not with "no such
  // file". Only the latter means a missing directory that may be created.
  auto notDir = ensureDataDir(tmp / "file/below", kUID);
  ASSERT_FALSE(notDir.ok());
  // The / of the TempDir binds tighter than +, so the path is joined first and then put between
  // the two pieces of text.
  EXPECT_EQ(notDir.error().message(), "stat data dir: stat " + tmp / "file/below" + ": not a directory");
}

// ---------------------------------------------------------------- mounts

class LaunchWithMounts : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the mount
    // namespace would be set up even in a run without root.
    if (IsSkipped()) return;
    // The result is the reason why no private namespace could be had; an empty one means the
    // mounts of these tests may go ahead.
    if (const auto& why = veskarine::testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A volume still mounted in the runtime directory is neither emptied by
// the clean-up nor by the next start's clearing of the stale directory.
TEST_F(LaunchWithMounts, MountBelowRuntimeDirIsNotEntered) {
  probe();
  auto proc = start();
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  const std::string vol = runtimeDir() + "/vol";
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  // A mount point cannot be removed while it is in use, which gives the "device or resource busy"
  // expected below. The file is written after the mount and so lies on the tmpfs, where a clean-up
  // that descended into it would delete it.
  ASSERT_EQ(::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  writeFile(vol + "/data", "precious");

  auto stopped = (*proc)->Stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "unlinkat " + vol + ": device or resource busy");
  EXPECT_EQ(readFileText(vol + "/data"), "precious");

  // The directory left by the failed clean-up is now a stale one, so the new start stops at
  // clearing it and no second minion runs.
  auto again = start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "clear stale runtime dir: unlinkat " + vol + ": device or resource busy");
  EXPECT_EQ(readFileText(vol + "/data"), "precious");

  // Once the volume is unmounted the same removal succeeds, so the mount was the one obstacle. It
  // also leaves nothing mounted below the temporary directory when that is removed.
  ASSERT_EQ(::umount2(vol.c_str(), 0), 0);
  EXPECT_TRUE(veskarine::fsutil::RemoveAllNoFollow(runtimeDir()).ok());
}

}  // namespace
