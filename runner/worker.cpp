// Launching the worker process.
#include "runner/worker.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "log/logger.h"
#include "runner/errno_text.h"

namespace runner {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string SignalText(int signal, bool core_dumped) {
  const char* name = strsignal(signal);
  std::string text = name ? name : ("signal " + std::to_string(signal));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  std::string out = "signal: " + text;
  if (core_dumped) out += " (core dumped)";
  return out;
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int step;  // 0 chdir, 1 exec
  int code;
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  return set;
}

// In the child between fork and exec: only async-signal-safe calls.
void PrepareChild(pid_t host) {
  // The host's blocked signals and ignored SIGPIPE would outlive the exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The host may have died before the line above took effect.
  if (getppid() != host) _exit(127);
  // Whatever descriptor the host or a library opened without close-on-exec
  // ends at the exec; the standard streams stay.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
}

// Waits for the worker, passing stop signals on. Returns its wait status.
exchange::Result<int> WaitWorker(pid_t pid, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const sigset_t signals = StopSignals();
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return exchange::Errorf("wait: %v", ErrnoText(errno));
    // SIGCHLD ends the wait early; the period only bounds the grace check.
    auto wait = std::chrono::milliseconds(100);
    if (kill_at && !killed) {
      wait =
          std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - Clock::now()),
                     std::chrono::milliseconds(1), wait);
    }
    timespec period{0, static_cast<long>(wait.count()) * 1'000'000};
    siginfo_t info{};
    int got = sigtimedwait(&signals, &info, &period);
    if (got == SIGTERM || got == SIGINT) {
      logging::Infof("tarnwell got %v, stopping the worker", SignalText(got, false));
      // A terminal's signal already reached the worker's whole process group.
      if (info.si_code != SI_KERNEL) kill(pid, got);
      if (!kill_at) kill_at = Clock::now() + grace;
    }
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      logging::Warnf("tarnwell worker is still running %v after the stop signal, killing it",
                     grace);
      kill(pid, SIGKILL);
      killed = true;
    }
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

exchange::Result<std::string> LookPath(const std::string& program, const std::string& search_path) {
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (true) {
    size_t end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return exchange::Errorf("exec: %q: executable file not found in $PATH", program);
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;  // name -> index of its last entry
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

exchange::Error RunWorker(const WorkerCommand& command, const std::string& search_path) {
  auto path = LookPath(command.program, search_path);
  if (!path.ok()) return path.err();

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls run, since the host may have other threads.
  std::vector<std::string> env = DedupEnv(command.env);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* exec_path = path->c_str();
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();

  // A stop signal that came during start-up: the worker is not started at all.
  const sigset_t stop = StopSignals();
  timespec now{0, 0};
  for (int got; (got = sigtimedwait(&stop, nullptr, &now)) > 0;) {
    if (got != SIGCHLD) {
      return exchange::Errorf("%v before the worker started", SignalText(got, false));
    }
  }

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return exchange::Errorf("pipe: %v", ErrnoText(errno));
  const pid_t host = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int code = errno;
    close(status_pipe[0]);
    close(status_pipe[1]);
    return exchange::Errorf("fork/exec %v: %v", *path, ErrnoText(code));
  }
  if (pid == 0) {
    PrepareChild(host);
    ChildFailure failure{0, 0};
    if (dir != nullptr && chdir(dir) != 0) {
      failure = {0, errno};
    } else {
      execve(exec_path, argv.data(), envp.data());
      failure = {1, errno};
    }
    ssize_t ignored = write(status_pipe[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  close(status_pipe[1]);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(status_pipe[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);

  auto waited = WaitWorker(pid, command.stop_grace);
  if (!waited.ok()) return waited.err();
  int status = *waited;
  if (n == sizeof failure) {
    if (failure.step == 0)
      return exchange::Errorf("chdir %v: %v", command.dir, ErrnoText(failure.code));
    return exchange::Errorf("fork/exec %v: %v", *path, ErrnoText(failure.code));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return exchange::Errorf("exit status %v", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status))
    return exchange::Error::New(SignalText(WTERMSIG(status), WCOREDUMP(status)));
  return exchange::Errorf("exit status %v", status);
}

}  // namespace runner
