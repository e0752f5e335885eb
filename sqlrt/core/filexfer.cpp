// Server-driven file transfer: while the client reads the replies of any
// request, reply 98 makes it open, read, write or close one file on the
// client machine. Each step is answered at once with a small message
// sequence ended by 12.
//
// The server chooses the file, so the step is kept to what it can safely
// do: the permission mode is masked to 0666 (the umask still applies),
// names of 500 bytes or more or with a NUL are refused, and the setting
// SQLI_XFERDIR confines transfers to one directory (relative names opened
// component by component with openat, no "..", no symbolic links) or,
// set to "off", refuses them. The open file belongs to the connection (a
// second server never reaches the first one's file) and is closed when
// the connection goes or the thread that last used it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "xfer_internal.h"

namespace {

constexpr int32_t kProto = -408;
constexpr int32_t kNameBuf = 500;     // the name and its terminator
constexpr int32_t kRecvBuf = 32000;
constexpr int64_t kMaxTotal = 0x7fffffff;
constexpr int32_t kNoFile = 9;

// Answer codes.
constexpr int32_t kAnsError = 13;
constexpr int32_t kAnsData = 106;     // file size, then the data chunks
constexpr int32_t kAnsWritten = 107;  // also the code of a received chunk

struct XferFile {
  sqlconn_t* conn;
  sqlthread_t* user;  // the thread that used it last
  int32_t fd;
  int32_t start;
  char name[kNameBuf];
  XferFile* next;
};

std::mutex g_mx;
XferFile* g_files = nullptr;

bool broken(sqlstream_t* s) { return s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0; }

int32_t err_now() {
  int e = *cexp_errno();
  return e ? e : EIO;
}

// Takes the connection's entry out of the list for the step (only the
// thread running the step sees it meanwhile); a new one when it has none.
XferFile* take(sqlconn_t* c) {
  {
    std::lock_guard<std::mutex> lk(g_mx);
    for (XferFile** p = &g_files; *p; p = &(*p)->next) {
      if ((*p)->conn == c) {
        XferFile* f = *p;
        *p = f->next;
        f->next = nullptr;
        return f;
      }
    }
  }
  auto* f = static_cast<XferFile*>(cexp_calloc(1, sizeof(XferFile)));
  if (f) {
    f->conn = c;
    f->fd = -1;
  }
  return f;
}

void put_back(XferFile* f, sqlthread_t* st) {
  if (!f) return;
  if (f->fd < 0) {  // nothing open: nothing to keep
    cexp_free(f);
    return;
  }
  f->user = st;
  std::lock_guard<std::mutex> lk(g_mx);
  f->next = g_files;
  g_files = f;
}

void close_file(XferFile* f) {
  if (f->fd >= 0) sq_rt_close(f->fd);
  f->fd = -1;
}

// Closes and forgets the entries `gone` picks.
template <typename Pred>
void drop_if(Pred gone) {
  std::lock_guard<std::mutex> lk(g_mx);
  for (XferFile** p = &g_files; *p;) {
    XferFile* f = *p;
    if (gone(f)) {
      *p = f->next;
      close_file(f);
      cexp_free(f);
    } else {
      p = &f->next;
    }
  }
}

void answer_error(int32_t code, sqlstream_t* s) {
  sqs_put_short(kAnsError, s);
  sqs_put_short(code, s);
  sqs_put_short(0, s);
  sqs_put_short(0, s);
  sqs_put_short(0, s);
}

void answer_end(sqlstream_t* s) {
  sqs_put_short(12, s);
  sqs_flush(s);
}

// Opens `name` below the directory `dir`: each component through openat,
// refusing "..", symbolic links and names that leave the directory.
int32_t open_below(const char* dir, const char* name, int flags, int mode) {
  size_t dl = std::strlen(dir);
  while (dl > 1 && dir[dl - 1] == '/') --dl;
  const char* rel = name;
  if (name[0] == '/') {
    // An absolute name is taken only inside the directory.
    if (std::strncmp(name, dir, dl) != 0 || name[dl] != '/') {
      errno = EACCES;
      return -1;
    }
    rel = name + dl + 1;
  }
  char path[kNameBuf];
  std::strcpy(path, rel);
  // The components, each checked before anything is opened.
  char* parts[kNameBuf / 2 + 1];
  int32_t n = 0;
  for (char* save = nullptr, *t = strtok_r(path, "/", &save); t; t = strtok_r(nullptr, "/", &save)) {
    if (std::strcmp(t, ".") == 0) continue;
    if (std::strcmp(t, "..") == 0) {
      errno = EACCES;
      return -1;
    }
    parts[n++] = t;
  }
  if (n == 0) {
    errno = EISDIR;
    return -1;
  }
  char top[kNameBuf];
  std::memcpy(top, dir, dl);
  top[dl] = '\0';
  int dfd = open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int next = openat(dfd, parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(dfd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dfd = next;
  }
  int fd = openat(dfd, parts[n - 1], flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  close(dfd);
  errno = e;
  return fd;
}

// Opens a file the server named: 0 and the descriptor, or the error number.
int32_t open_named(const char* name, int32_t flags, int32_t mode, int32_t* fd) {
  const char* dir = cexp_getenv("SQLI_XFERDIR");
  *cexp_errno() = 0;
  if (dir && std::strcmp(dir, "off") == 0) return EACCES;
  if (dir && *dir) {
    if (std::strlen(dir) >= static_cast<size_t>(kNameBuf)) return ENAMETOOLONG;
    *fd = open_below(dir, name, sq_file_openmode(flags), mode & 0666);
    return *fd < 0 ? (errno ? errno : EACCES) : 0;
  }
  *fd = sq_rt_open(name, sq_file_openmode(flags) | O_CLOEXEC, mode & 0666);
  return *fd < 0 ? err_now() : 0;
}

// Sub-command 0.
int32_t step_open(XferFile* f, sqlstream_t* s) {
  int32_t n = sqs_get_ushort(s);
  char name[kNameBuf];
  bool toolong = n >= kNameBuf;
  if (toolong) sqs_skip(n, s);
  else sqs_get_padded(name, n, s);
  int32_t mode = sqs_get_long(s);
  int32_t flags = sqs_get_long(s);
  int32_t start = sqs_get_long(s);
  int32_t end = sqs_get_short(s);
  if (broken(s)) return -1;
  int32_t err = 0;
  if (end != 12) err = kProto;
  else if (!f) err = -406;
  else if (toolong) err = ENAMETOOLONG;
  else if (n == 0 || std::memchr(name, '\0', static_cast<size_t>(n))) err = EINVAL;
  else if (start < 0) err = EINVAL;
  if (!err) {
    name[n] = '\0';
    close_file(f);  // a new open replaces the file open before
    std::memcpy(f->name, name, static_cast<size_t>(n) + 1);
    f->start = start;
    int32_t fd = -1;
    err = open_named(name, flags, mode, &fd);
    f->fd = err ? -1 : fd;
  }
  if (err) answer_error(err, s);
  answer_end(s);
  return 0;
}

// Sub-command 1.
int32_t step_close(XferFile* f, sqlstream_t* s) {
  int32_t end = sqs_get_short(s);
  if (broken(s)) return -1;
  if (end != 12) answer_error(kProto, s);
  else if (f) close_file(f);
  answer_end(s);
  return 0;
}

// Sub-command 2: the size answer, then the data in chunks.
int32_t step_send(XferFile* f, sqlstream_t* s) {
  int32_t chunk = sqs_get_ushort(s);
  int32_t limit = sqs_get_long(s);
  int32_t end = sqs_get_short(s);
  if (broken(s)) return -1;
  int32_t err = 0;
  char* buf = nullptr;
  int64_t total = 0;
  if (end != 12) err = kProto;
  else if (!f || f->fd < 0) err = kNoFile;
  else if (chunk == 0 || limit < -1) err = EINVAL;
  else if (!(buf = static_cast<char*>(cexp_malloc(static_cast<size_t>(chunk))))) err = -406;
  if (!err) {
    int64_t size = sq_file_size(f->fd);
    if (size < 0) err = err_now();
    total = size - f->start;
    if (total < 0) total = 0;  // a start beyond the end sends nothing
    if (limit != -1 && total > limit) total = limit;
    if (!err && total > kMaxTotal) err = EFBIG;
  }
  if (err) {
    cexp_free(buf);
    answer_error(err, s);
    answer_end(s);
    return 0;
  }
  sqs_put_short(kAnsData, s);
  sqs_put_long(static_cast<int32_t>(total), s);
  // Always from the start offset: a second send step announces and sends
  // the same bytes as the first.
  if (sq_rt_lseek(f->fd, f->start, SEEK_SET) < 0) err = err_now();
  int64_t left = total;
  while (!err && left > 0) {
    int64_t want = left < chunk ? left : chunk;
    *cexp_errno() = 0;
    int64_t got = sq_rt_read(f->fd, buf, want);
    if (got < 0) {
      err = err_now();
      break;
    }
    if (got == 0) break;
    sqs_put_short(kAnsData, s);
    sqs_put_short(static_cast<int32_t>(got), s);
    sqs_put_padded(buf, static_cast<int32_t>(got), s);
    left -= got;
  }
  // The file ended before the bytes announced: the server must not take
  // what came as the whole.
  if (!err && left > 0) err = EIO;
  cexp_free(buf);
  if (err) answer_error(err, s);
  answer_end(s);
  return 0;
}

// Sub-command 3: every chunk is read, also after a failed write or with no
// file open, so that the stream stays in step; then the one answer.
int32_t step_recv(XferFile* f, sqlstream_t* s) {
  int32_t err = (!f || f->fd < 0) ? kNoFile : 0;
  int32_t cap = 0;
  char* buf = nullptr;
  if (!err) {
    buf = static_cast<char*>(cexp_malloc(kRecvBuf));
    if (buf) cap = kRecvBuf;
    else err = -406;
  }
  int64_t pos = 0;
  if (!err && (pos = sq_rt_lseek(f->fd, 0, SEEK_CUR)) < 0) err = err_now();
  int32_t code = 0;
  for (;;) {
    code = sqs_get_short(s);
    if (broken(s)) {
      cexp_free(buf);
      return -1;
    }
    if (code != kAnsWritten) break;
    int32_t n = sqs_get_ushort(s);
    if (!err && n > cap) {
      auto* p = static_cast<char*>(cexp_realloc(buf, static_cast<size_t>(n)));
      if (p) {
        buf = p;
        cap = n;
      } else {
        err = -406;
      }
    }
    if (err) {
      sqs_skip(n, s);
      continue;
    }
    sqs_get_padded(buf, n, s);
    if (broken(s)) {
      cexp_free(buf);
      return -1;
    }
    if (pos + n > kMaxTotal) {
      err = EFBIG;
      continue;
    }
    *cexp_errno() = 0;
    int64_t w = n ? sq_rt_write(f->fd, buf, n) : 0;
    if (w != n) err = err_now();
    else pos += n;
  }
  cexp_free(buf);
  if (code == 13) {
    err = sqs_get_short(s);  // the server's own error
    if (broken(s)) return -1;
  } else if (code != 12) {
    err = kProto;
  }
  if (err) {
    answer_error(err, s);
  } else {
    int64_t now = sq_rt_lseek(f->fd, 0, SEEK_CUR);
    if (now < 0) {
      answer_error(err_now(), s);
    } else {
      sqs_put_short(kAnsWritten, s);
      sqs_put_long(static_cast<int32_t>(now), s);
    }
  }
  answer_end(s);
  return 0;
}

}  // namespace

extern "C" {

int32_t sq_file_openmode(int32_t flags) {
  int32_t m = 0;
  if ((flags & 0x20) && !(flags & 0x10)) m |= O_WRONLY | O_CREAT;
  if (flags & 0x2) m |= O_CREAT | O_APPEND;
  if (flags & 0x4) m |= O_CREAT | O_TRUNC;
  if (flags & 0x1) m |= O_CREAT | O_EXCL;
  m |= (flags & 0x80) ? O_TEXT : O_BINARY;
  return m;
}

int64_t sq_file_size(int32_t fd) {
  int64_t here = sq_rt_lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  int64_t end = sq_rt_lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (sq_rt_lseek(fd, here, SEEK_SET) < 0) return -1;
  return end;
}

int32_t sq_rd_filexfer(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  sqlconn_t* c = st->st_curconn;
  if (!s || !c) return kProto;
  int32_t sub = sqs_get_short(s);
  if (broken(s)) return -1;
  XferFile* f = take(c);
  int32_t rc = 0;
  switch (sub) {
    case 0: rc = step_open(f, s); break;
    case 1: rc = step_close(f, s); break;
    case 2: rc = step_send(f, s); break;
    case 3: rc = step_recv(f, s); break;
    default: answer_end(s); break;  // nothing to do
  }
  put_back(f, st);
  return rc;
}

void sq_xfer_conn_gone(sqlconn_t* c) {
  drop_if([c](const XferFile* f) { return f->conn == c; });
}

void sq_xfer_thread_end(sqlthread_t* st) {
  drop_if([st](const XferFile* f) { return f->user == st; });
}

int32_t sq_xfer_fd(sqlconn_t* c) {
  std::lock_guard<std::mutex> lk(g_mx);
  for (XferFile* f = g_files; f; f = f->next)
    if (f->conn == c) return f->fd;
  return -1;
}

}  // extern "C"
