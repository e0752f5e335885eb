// Child processes and threads: spawn, spawnthread, waitchild, cbx_kill,
// command_string, cbx_popen and cbx_pclose.
//
// A process child is started with vfork and execve; in the child only
// system calls run: signal dispositions reset, standard descriptors set,
// every descriptor but 0-2 and the keep list closed (close_range). Each
// recorded child holds a pidfd (a thread an eventfd written when it ends),
// so a wait for any child polls them all and reaps the first that ended.
#include "cbx/children.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <hostbase/output.h>
#include <ntshim/sync.h>

#include "cbx/util.h"
#include "cbx_internal.h"
#include "children_internal.h"

// Starts children, records them and collects their status. spawn and cbx_popen both go through
// spawn_impl, which prepares an ExecPlan, forks, and learns from a close-on-exec pipe whether the
// exec worked. Each child that is recorded becomes a node in the list of cbx::state(); waitchild
// polls the handles of that list and reap removes the node, so a child can be waited for only
// through the state that recorded it. A thread child shares a reference-counted box with its node.
// cbx_pclose finds the pid of a stream in popen_list and then waits like any other caller.
extern char** environ;

struct cbx_thread_box {
  cbx_thread_fn start;
  void* arg;
  int efd;
  // One reference belongs to the running thread, the other to the recorded child.
  std::atomic<int> refs{2};
  std::atomic<uint32_t> code{0};
  // Zero means that the thread has not yet reported its id; spawnthread waits for it to change.
  std::atomic<int32_t> tid{0};
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
};

namespace {

constexpr size_t kPathMax = 1560;

void box_release(cbx_thread_box* b) {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder: 2 to 1 keeps
  // the box, 1 to 0 destroys it.
  if (b->refs.fetch_sub(1) == 1) {
    close(b->efd);
    delete b;
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void record(cbx_t* t, cbx_child* c) {
  c->next = t->children;
  t->children = c;
}

void unlink_child(cbx_t* t, cbx_child* c) {
  // Walking the links rather than the nodes lets the head be removed like any other. The node
  // itself is not freed here.
  for (cbx_child** l = &t->children; *l; l = &(*l)->next)
    if (*l == c) {
      *l = c->next;
      return;
    }
}

// Everything the vfork child uses, prepared before the fork.
struct ExecPlan {
  // The pointers borrow the locals of spawn_impl. They stay valid because vfork holds the parent
  // until the child has called execve or _exit.
  const char* path;
  char** argv;
  char** envp;
  int src[3];                 // descriptors for 0, 1, 2
  std::vector<int> stay;      // keep list and error pipe: sorted, unique, >= 3
  int errfd;                  // write end of the exec-error pipe
  int flags;
  sigset_t mask;              // the caller's signal mask
};

// Runs in the parent's memory while the calling thread is suspended. It must not allocate, take
// locks or return: a return would unwind the stack frame that the parent still needs.
[[noreturn]] void child_exec(const ExecPlan& p) {
  // Signals: default dispositions for what the parent catches, then the
  // caller's mask back.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa;
    // Ignored signals stay ignored through exec, as the parent had them. A caught signal is reset
    // now, because once the mask is lifted the parent's handler would run on shared memory.
    if (syscall(SYS_rt_sigaction, s, nullptr, &sa, _NSIG / 8) == 0 && sa.sa_handler != SIG_IGN &&
        sa.sa_handler != SIG_DFL) {
      signal(s, SIG_DFL);
    }
  }
  if (p.flags & CBX_SPAWN_NEWGROUP) setpgid(0, 0);
  if (p.flags & (CBX_SPAWN_DETACH | CBX_SPAWN_NOCONSOLE)) setsid();
  int tmp[3];
  // Sources are first copied to descriptors of 3 and above, so that no dup2 below overwrites one
  // still needed. With output from 2 and errors from 1, a direct dup2(2, 1) would already have
  // lost the old 1.
  for (int i = 0; i < 3; ++i) tmp[i] = p.src[i] == i ? i : fcntl(p.src[i], F_DUPFD_CLOEXEC, 3);
  for (int i = 0; i < 3; ++i) {
    if (tmp[i] < 0) continue;
    // A dup2 of a descriptor onto itself leaves its close-on-exec flag set, so the flag is cleared
    // by hand.
    if (tmp[i] == i)
      fcntl(i, F_SETFD, 0);
    else
      dup2(tmp[i], i);
  }
  // Close all but 0-2, the keep list and the error pipe (closed by exec).
  unsigned lo = 3;
  // Closes the gaps between kept descriptors, which relies on the sorted, unique list. For 5 and 9
  // it closes 3-4 and 6-8, and the call after the loop closes 10 and up.
  for (int fd : p.stay) {
    unsigned u = static_cast<unsigned>(fd);
    if (u > lo) syscall(SYS_close_range, lo, u - 1, 0);
    lo = u + 1;
    // The error pipe keeps its close-on-exec flag: a successful exec closes it, and the parent
    // then reads end of file.
    if (fd != p.errfd) fcntl(fd, F_SETFD, 0);
  }
  syscall(SYS_close_range, lo, ~0u, 0);
  sigprocmask(SIG_SETMASK, &p.mask, nullptr);
  execve(p.path, p.argv, p.envp);
  int e = errno;
  // Reached only when execve failed. The parent takes these bytes as the reason.
  ssize_t w = write(p.errfd, &e, sizeof e);
  (void)w;
  // _exit skips the exit handlers and stdio buffers, which belong to the parent.
  _exit(127);
}

// vfork in a frame of its own: the child runs only child_exec.
__attribute__((noinline)) pid_t fork_exec(const ExecPlan& p) {
  pid_t pid = vfork();
  if (pid == 0) child_exec(p);
  return pid;
}

// The program file: as given when it holds a '/', else the first
// executable of that name on PATH.
std::string find_program(const char* path) {
  if (strchr(path, '/')) return path;
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  for (;;) {
    size_t end = dirs.find(':', pos);
    std::string d = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // An empty entry in PATH stands for the current directory.
    std::string f = (d.empty() ? std::string(".") : d) + "/" + path;
    if (access(f.c_str(), X_OK) == 0) return f;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return path;
}

std::string shell_quote(const char* s) {
  // Inside single quotes the shell leaves everything alone but the quote itself, which is closed,
  // escaped and reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char* p = s; *p; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  out += '\'';
  return out;
}

std::mutex& create_lock() {
  static std::mutex m;
  return m;
}

// spawn with the shell text given (popen) or made from argv.
int32_t spawn_impl(int32_t flags, char** argv, const char* shell_text, const int32_t* keep, const int32_t* fds,
                   char** env) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  // Environment: CBX_MAST first, the caller's strings, then ours.
  std::string mast = std::string("CBX_MAST=") + (getMyname() ? getMyname() : "");
  std::vector<char*> envp;
  envp.push_back(mast.data());
  // A name that occurs twice is passed twice. getenv returns the first match, so the caller's
  // strings stand before the inherited ones.
  for (char** e = env; e && *e; ++e) envp.push_back(*e);
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  char pathbuf[kPathMax];
  const char* prog = execpath(argv[0], pathbuf, sizeof pathbuf);
  std::string file;
  std::string text;
  std::vector<char*> args;
  static char sh[] = "/bin/sh";
  static char dash_c[] = "-c";
  if (flags & CBX_SPAWN_SHELL) {
    // Text from cbx_popen is a shell command and goes in as it is. Arguments from argv are quoted
    // one by one, so the shell splits and expands none of them.
    if (shell_text) {
      text = shell_text;
    } else {
      text = shell_quote(prog);
      for (char** a = argv + 1; *a; ++a) text += " " + shell_quote(*a);
    }
    file = sh;
    args = {sh, dash_c, text.data(), nullptr};
  } else {
    file = find_program(prog);
    args.push_back(const_cast<char*>(prog));
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
  }

  ExecPlan p{};
  p.flags = flags;
  p.path = file.c_str();
  p.argv = args.data();
  p.envp = envp.data();
  int devnull = -1;
  int in = fds ? fds[0] : -1;
  // Without a descriptor for input the child reads /dev/null, not the parent's input; output and
  // errors fall back to the parent's 1 and 2.
  if (in < 0) {
    devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    in = devnull;
  }
  p.src[0] = in;
  p.src[1] = fds && fds[1] >= 0 ? fds[1] : 1;
  p.src[2] = fds && fds[2] >= 0 ? fds[2] : 2;
  if (keep) {
    // keep[0] is the number of entries that follow, held between 0 and CBX_KEEP_MAX. Entries below
    // 3 are dropped, as p.src decides those: {2, 1, 7} keeps only 7.
    int32_t n = std::min<int32_t>(std::max<int32_t>(keep[0], 0), CBX_KEEP_MAX);
    for (int32_t i = 1; i <= n; ++i)
      if (keep[i] >= 3) p.stay.push_back(keep[i]);
  }
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    if (devnull >= 0) close(devnull);
    return -1;
  }
  p.errfd = errpipe[1];
  p.stay.push_back(p.errfd);
  std::sort(p.stay.begin(), p.stay.end());
  p.stay.erase(std::unique(p.stay.begin(), p.stay.end()), p.stay.end());

  sigset_t all;
  sigfillset(&all);
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(create_lock());
    // With all signals blocked, no handler of the parent can run in the child while both share
    // memory. The old mask is saved in the plan for the child to restore before exec.
    pthread_sigmask(SIG_BLOCK, &all, &p.mask);
    pid = fork_exec(p);
    pthread_sigmask(SIG_SETMASK, &p.mask, nullptr);
  }
  // Saved before the close calls below can change it.
  int e = errno;
  // The parent must drop its write end before reading, or the read would never see end of file.
  close(errpipe[1]);
  if (devnull >= 0) close(devnull);
  if (pid > 0) {
    int child_errno = 0;
    ssize_t r;
    do r = read(errpipe[0], &child_errno, sizeof child_errno);
    while (r < 0 && errno == EINTR);
    // A full int means that exec failed; end of file means that the program started. The failed
    // child is reaped here, so it leaves no zombie and is never recorded.
    if (r == static_cast<ssize_t>(sizeof child_errno)) {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
      e = child_errno;
    }
  }
  close(errpipe[0]);
  if (pid < 0) {
    hb_dprintf(1, "cannot exec %s: %s\n", argv[0], strerror(e));
    // Set again after the message, which may have changed it.
    errno = e;
    return -1;
  }
  // A detached child is not recorded, so waitchild does not find it.
  if (!(flags & CBX_SPAWN_DETACH)) {
    auto* c = static_cast<cbx_child*>(calloc(1, sizeof(cbx_child)));
    int pfd = pidfd_open(pid);
    cbx_t* t = cbx::state();
    if (!c || pfd < 0 || !t) {
      // Not recordable: the child runs on, unwaited.
      free(c);
      if (pfd >= 0) close(pfd);
    } else {
      c->handle = pfd;
      c->id = pid;
      record(t, c);
    }
  }
  hb_dprintf(1, "%s started, pid %d\n", argv[0], static_cast<int>(pid));
  if (flags & CBX_SPAWN_WAIT) {
    hb_dprintf(1, "%s waiting, pid %d\n", argv[0], static_cast<int>(pid));
    int32_t st = 0;
    // Any nonzero status, whether from an exit code or a signal, turns the result into -1. On
    // success the returned pid names a child that has already been reaped.
    if (waitchild(pid, &st, 0) == pid && st != 0) {
      hb_dprintf(1, "%s terminated abnormally, pid %d\n", argv[0], static_cast<int>(pid));
      return -1;
    }
  }
  return pid;
}

void* thread_main(void* a) {
  auto* b = static_cast<cbx_thread_box*>(a);
  pthread_mutex_lock(&b->mu);
  // Set under the mutex so that spawnthread cannot miss the signal between its test and its wait.
  b->tid = static_cast<int32_t>(gettid());
  pthread_cond_signal(&b->cv);
  pthread_mutex_unlock(&b->mu);
  // The exit code is stored before the eventfd is written, so whoever sees the handle ready finds
  // the code in place.
  b->code = b->start(b->arg);
  uint64_t one = 1;
  ssize_t w = write(b->efd, &one, sizeof one);
  (void)w;
  // Given up only after the write, because the last release closes the eventfd.
  box_release(b);
  return nullptr;
}

// Reaps a child whose handle is ready; its status.
int32_t reap(cbx_t* t, cbx_child* c) {
  // Stays 255 when waitpid cannot deliver the child's status.
  int32_t st = 255;
  if (c->is_thread) {
    pthread_join(c->thread, nullptr);
    // The code is shifted to where a process's wait status holds it, so callers decode both alike:
    // code 3 gives 768.
    st = static_cast<int32_t>(c->box->code.load() << 8);
    box_release(c->box);
  } else {
    int ws = 0;
    pid_t r;
    do r = waitpid(c->id, &ws, 0);
    while (r < 0 && errno == EINTR);
    if (r == c->id) st = ws;
  }
  close(c->handle);
  unlink_child(t, c);
  hb_dprintf(1, "waitchild reaped, %s %d\n", c->is_thread ? "tid" : "pid", static_cast<int>(c->id));
  free(c);
  return st;
}

struct PopenEntry {
  FILE* fp;
  int32_t pid;
};
// Guards popen_list, which all threads share.
std::mutex popen_mu;
std::vector<PopenEntry> popen_list;

}  // namespace

namespace cbx {
void children_free(cbx_child* list) {
  while (list) {
    cbx_child* n = list->next;
    if (list->is_thread) {
      pthread_detach(list->thread);
      // A thread still running holds its own reference, so the box and its eventfd last until it
      // ends.
      box_release(list->box);
    } else {
      close(list->handle);
    }
    free(list);
    list = n;
  }
}
}  // namespace cbx

extern "C" {

CBX_EXPORT int32_t spawn(int32_t flags, char** argv, const int32_t* keep, const int32_t* fds, char** env) {
  return spawn_impl(flags, argv, nullptr, keep, fds, env);
}

CBX_EXPORT int32_t spawnthread(cbx_thread_fn start, void* arg, void*, void*) {
  cbx_t* t = cbx::state();
  auto* c = static_cast<cbx_child*>(calloc(1, sizeof(cbx_child)));
  int efd = eventfd(0, EFD_CLOEXEC);
  if (!t || !c || efd < 0 || !start) {
    free(c);
    if (efd >= 0) close(efd);
    hb_dprintf(1, "thread cannot exec: %s\n", strerror(start ? ENOMEM : EINVAL));
    return -1;
  }
  auto* b = new cbx_thread_box;
  b->start = start;
  b->arg = arg;
  b->efd = efd;
  int rc = pthread_create(&c->thread, nullptr, thread_main, b);
  if (rc != 0) {
    // No thread exists to hold the second reference, so the box is deleted directly.
    close(efd);
    delete b;
    free(c);
    hb_dprintf(1, "thread cannot exec: %s\n", strerror(rc));
    return -1;
  }
  // The thread's id becomes the child's id, so the call returns only after the thread has reported
  // it.
  pthread_mutex_lock(&b->mu);
  while (b->tid == 0) pthread_cond_wait(&b->cv, &b->mu);
  pthread_mutex_unlock(&b->mu);
  c->handle = efd;
  c->id = b->tid;
  c->is_thread = 1;
  c->box = b;
  record(t, c);
  hb_dprintf(1, "thread started, tid %d\n", static_cast<int>(c->id));
  return c->id;
}

// Takes one id, or any child when id is negative. Returns the id of the child reaped, 0 when bit 0
// of flags forbids waiting and none has ended, or -1 with errno set.
CBX_EXPORT int32_t waitchild(int32_t id, int32_t* status, int32_t flags) {
  int32_t dummy;
  if (!status) status = &dummy;
  *status = 255;
  cbx_t* t = cbx::state();
  if (!t || !t->children) {
    errno = ECHILD;
    return -1;
  }
  std::vector<cbx_child*> set;
  for (cbx_child* c = t->children; c; c = c->next)
    if (id < 0 || c->id == id) set.push_back(c);
  if (set.empty()) {
    errno = ECHILD;
    return -1;
  }
  // The list is newest first: the oldest child is polled first.
  std::reverse(set.begin(), set.end());
  std::vector<pollfd> pf(set.size());
  for (size_t i = 0; i < set.size(); ++i) pf[i] = {set[i]->handle, POLLIN, 0};
  for (;;) {
    int n = poll(pf.data(), pf.size(), (flags & 1) ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // Only the first ready child is taken. The others stay ready in the list for later calls.
    for (size_t i = 0; i < set.size(); ++i)
      if (pf[i].revents) {
        // Copied first, since reap frees the node.
        int32_t cid = set[i]->id;
        *status = reap(t, set[i]);
        return cid;
      }
  }
}

CBX_EXPORT int32_t cbx_kill(int32_t id, int32_t sig) {
  if (sig == 18) return 0;
  // Zero or the negated own pid addresses the recorded children. Any other id, with its sign
  // dropped, gets its kill event set and sig is not passed on.
  if (id != 0 && id != -static_cast<int32_t>(getpid())) {
    if (id < 0) id = -id;
    if (!ntshim::sync::set_kill_event(id)) {
      int e = errno;
      if (e == EPERM)
        hb_dprintf(2, "Kill failed error code %d", e);
      else
        hb_dprintf(2, "Kill failed on %s with error code %d", ntshim::sync::kill_event_name(id).c_str(), e);
      errno = e;
      return -1;
    }
    return 0;
  }
  cbx_t* t = cbx::state();
  int32_t rc = 0;
  for (cbx_child* c = t ? t->children : nullptr; c; c = c->next) {
    if (c->is_thread) continue;
    // Signalling through the pidfd cannot hit another process that has taken over the number.
    if (sig == 9)
      rc = syscall(SYS_pidfd_send_signal, c->handle, SIGKILL, nullptr, 0) == 0 ? 0 : -1;
    else
      rc = ntshim::sync::set_kill_event(c->id) ? 0 : -1;
  }
  return rc;
}

CBX_EXPORT char* command_string(char** argv, int32_t escape, char* buf, uint32_t size) {
  if (!argv || !argv[0]) return nullptr;
  bool own = false;
  if (!buf) {
    // Each argument at most doubled, with its quotes and a separator; the
    // final zero.
    size_t need = 1;
    // An argument needs at most twice its length, two quotes and a separator. For the single
    // argument a b that is 1 + 2 * 3 + 3 = 10 bytes, of which the quoted form uses 6.
    for (char** a = argv; *a; ++a) {
      size_t len = strlen(*a);
      // The limit is rearranged so that the test itself cannot overflow.
      if (len > (SIZE_MAX - need - 3) / 2) return nullptr;
      need += 2 * len + 3;
    }
    if (need > UINT32_MAX) return nullptr;
    size = static_cast<uint32_t>(need);
    buf = static_cast<char*>(malloc(size));
    if (!buf) return nullptr;
    own = true;
  }
  if (size == 0) return nullptr;
  size_t pos = 0;
  auto fail = [&]() -> char* {
    if (own) free(buf);
    return nullptr;
  };
  for (char** a = argv; *a; ++a) {
    const char* s = *a;
    bool special = strpbrk(s, " \t\r\n\"'") != nullptr;
    // Without escaping, an argument that already holds a double quote is copied unchanged.
    bool plain = !special || (escape == 0 && strchr(s, '"'));
    std::string w;
    if (plain) {
      w = s;
    } else {
      w = "\"";
      size_t len = strlen(s);
      if (escape) {
        for (size_t i = 0; i < len; ++i) {
          if (s[i] == '"' || s[i] == '\\') w += '\\';
          w += s[i];
        }
      } else {
        size_t end = len;
        while (end > 0 && s[end - 1] == '\\') --end;
        w.append(s, len);
        w.append(len - end, '\\');
      }
      w += '"';
    }
    size_t sep = a == argv ? 0 : 1;
    // Counts the separator, the word and the final zero, so the terminator after the loop always
    // fits.
    if (pos + sep + w.size() + 1 > size) return fail();
    if (sep) buf[pos++] = ' ';
    memcpy(buf + pos, w.data(), w.size());
    pos += w.size();
  }
  buf[pos] = '\0';
  return buf;
}

CBX_EXPORT FILE* cbx_popen(const char* command, const char* mode) {
  if (!command || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
    errno = EINVAL;
    return nullptr;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  bool rd = mode[0] == 'r';
  int32_t fds[3] = {-1, -1, -1};
  if (rd)
    fds[1] = p[1];
  else
    fds[0] = p[0];
  char sh[] = "sh";
  // Only names the child for the checks and messages; the shell runs the command text.
  char* argv[] = {sh, nullptr};
  int32_t pid = spawn_impl(CBX_SPAWN_SHELL, argv, command, nullptr, fds, nullptr);
  // The parent gives up the child's end. Holding the write end would keep a reader from ever
  // seeing end of file.
  close(rd ? p[1] : p[0]);
  int mine = rd ? p[0] : p[1];
  if (pid < 0) {
    close(mine);
    return nullptr;
  }
  FILE* fp = fdopen(mine, rd ? "r" : "w");
  if (!fp) {
    // Closed before the wait, so that a child reading from the pipe sees its end and can finish.
    close(mine);
    int32_t st;
    waitchild(pid, &st, 0);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(popen_mu);
  popen_list.push_back({fp, pid});
  return fp;
}

CBX_EXPORT int32_t cbx_pclose(FILE* stream) {
  int32_t pid = -1;
  {
    // The lock covers only the lookup and removal, so a slow child does not hold up other streams.
    std::lock_guard<std::mutex> g(popen_mu);
    auto it = std::find_if(popen_list.begin(), popen_list.end(), [&](const PopenEntry& e) { return e.fp == stream; });
    if (it == popen_list.end()) return -1;
    pid = it->pid;
    popen_list.erase(it);
  }
  // Must come before the wait: a child that reads until end of file would otherwise never exit.
  fclose(stream);
  int32_t st = 0;
  // The result is a wait status, not a bare exit code: exit code 2 gives 512.
  return waitchild(pid, &st, 0) == pid ? st : -1;
}

}  // extern "C"
