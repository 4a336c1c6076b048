// A test minion that reports how it was started: it writes its readiness
// line and, in the same write, one "key=value" line per fact to its control
// socket (descriptor 3), then waits to be signalled.
//
// Facts: every environment entry in order ("env=..."), its credentials,
// whether it leads its own process group, its working directory, its open
// descriptors and what 0 to 3 are, and the NoNewPrivs, SigBlk, SigIgn and
// Groups lines of /proc/self/status.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

extern char** environ;

namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

std::string openDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  const int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    out += (out.empty() ? "" : ",") + name;
  }
  ::closedir(d);
  return out;
}

std::string statusLines() {
  std::string text;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);  // raw: the probe links nothing of the agent
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    for (const char* key : {"NoNewPrivs:", "SigBlk:", "SigIgn:", "Groups:"}) {
      if (line.rfind(key, 0) == 0) {
        std::string value = line.substr(std::string(key).size());
        while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        out += "status." + std::string(key, std::string(key).size() - 1) + "=" + value + "\n";
      }
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

int main() {
  std::string out = "ready\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env=") + *e + "\n";
  out += "uid=" + std::to_string(::getuid()) + "\n";
  out += "euid=" + std::to_string(::geteuid()) + "\n";
  out += "gid=" + std::to_string(::getgid()) + "\n";
  out += "egid=" + std::to_string(::getegid()) + "\n";
  out += "groups=" + std::to_string(::getgroups(0, nullptr)) + "\n";
  out += std::string("pgid_is_pid=") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n";
  char cwd[PATH_MAX];
  out += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  out += "fds=" + openDescriptors() + "\n";
  struct stat st {};
  out += std::string("fd3=") + (::fstat(3, &st) == 0 && S_ISSOCK(st.st_mode) ? "socket" : "other") + "\n";
  for (int fd = 0; fd < 3; ++fd) {
    out += "fd" + std::to_string(fd) + "=" + readLink("/proc/self/fd/" + std::to_string(fd)) + "\n";
  }
  out += statusLines();
  out += "end\n";

  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(3, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;  // by hand: the probe links nothing of the agent
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  for (;;) ::pause();
}
