// Running external programs: with their standard streams connected to strings and waited
// for (Process), or detached to open an address with the desktop's handler (Open).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "sys/fd.h"
#include "sys/sys.h"

extern char** environ;

namespace avto::sys {
namespace {

Error SysError(const std::string& what, int err) {
  return Error(what + ": " + strerror(err));
}

// A pipe whose both ends are closed on exec; the child gets its end through dup2.
Status MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return Ok();
}

// Where a standard stream of the child goes.
constexpr int kDevNull = -1;  // the null device
constexpr int kInherit = -2;  // the parent's own stream

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &fa_; }

  void Connect(int target, int source) {
    if (source == kInherit) return;
    if (source == kDevNull) {
      posix_spawn_file_actions_addopen(&fa_, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa_, source, target);
    }
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    // The server blocks its stop signals for a signal thread and may ignore SIGPIPE; the
    // child starts with a clean signal state instead of inheriting either.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The environment of a child: the process's own, with the entries of `extra` ("NAME=value")
// added or put in place of those of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || name(x) == name(entry);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Starts the program (searched in PATH) with its standard streams connected as given, with
// the entries of `env` added to its environment.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, int in,
                    int out, int err, const std::vector<std::string>& env = {}) {
  FileActions actions;
  actions.Connect(STDIN_FILENO, in);
  actions.Connect(STDOUT_FILENO, out);
  actions.Connect(STDERR_FILENO, err);
  SpawnAttr attr;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (!env.empty()) {
    entries = ChildEnvironment(env);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), actions.Get(), attr.Get(), argv.data(), childEnv);
  if (rc != 0) return SysError("exec: \"" + program + "\"", rc);
  return pid;
}

// Blocks SIGPIPE in the calling thread while writing to a child that may have gone, so a
// closed pipe shows as EPIPE instead of ending the process; a SIGPIPE raised meanwhile is
// taken off before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (sawEpipe_ && !wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void SawEpipe() { sawEpipe_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool sawEpipe_ = false;
};

// Feeds `input` to `in` and collects `out` and `err` until all three are done, without
// blocking on any one of them (a child filling its output pipe while we still write its
// input would otherwise deadlock).
Status Pump(Fd& in, std::string_view input, Fd& out, std::string* outText, Fd& err,
            std::string* errText) {
  SigpipeGuard guard;
  size_t written = 0;
  if (in.valid()) {
    if (input.empty()) {
      in.Reset();
    } else {
      int flags = fcntl(in.get(), F_GETFL);
      fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  char buf[65536];
  while (in.valid() || out.valid() || err.valid()) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.valid()) inIdx = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out.valid()) outIdx = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) errIdx = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in.Reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE) or the pipe broke: the rest of the input is
        // dropped and the exit status tells whether the run went well.
        if (errno == EPIPE) guard.SawEpipe();
        in.Reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string* text) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        text->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.Reset();
      }
    };
    drain(outIdx, out, outText);
    drain(errIdx, err, errText);
  }
  return Ok();
}

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  return status;
}

}  // namespace

Status Process(const std::string& program, const std::vector<std::string>& args,
               const ProcessIO& io) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (io.input) AVTO_TRY(MakePipe(inRead, inWrite));
  if (io.output) AVTO_TRY(MakePipe(outRead, outWrite));
  if (io.error) AVTO_TRY(MakePipe(errRead, errWrite));

  auto pid = Spawn(program, args, inRead.valid() ? inRead.get() : kDevNull,
                   outWrite.valid() ? outWrite.get() : kDevNull,
                   errWrite.valid() ? errWrite.get() : kDevNull, io.env);
  // The child holds its own copies now; ours must go so that end of file can be seen.
  inRead.Reset();
  outWrite.Reset();
  errWrite.Reset();
  if (!pid.ok()) return std::move(pid).error();

  Status pumped = Pump(inWrite, io.input ? std::string_view(*io.input) : std::string_view(),
                       outRead, io.output, errRead, io.error);
  inWrite.Reset();
  outRead.Reset();
  errRead.Reset();
  AVTO_ASSIGN_OR_RETURN(int status, Wait(*pid));
  AVTO_TRY(pumped);

  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    return Error(std::string("signal: ") +
                 (name ? name : std::to_string(WTERMSIG(status)).c_str()));
  }
  return Error("exit status " + std::to_string(status));
}

Result<uint64_t> RaiseOpenFiles() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Error(std::string("setrlimit: ") + std::strerror(errno));
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

void Open(const std::string& target) {
  auto pid = Spawn("xdg-open", {target}, kDevNull, kInherit, kInherit);
  if (!pid.ok()) return;
  // Not waited for by the caller, but reaped so that no zombie stays behind.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace avto::sys
