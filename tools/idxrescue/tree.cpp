// Removal of a directory tree through directory descriptors: links are
// unlinked, never followed, and no directory change is made.
#include <dirent.h>
#include <fcntl.h>
#include <hostbase/catalog.h>
#include <hostbase/output.h>
#include <ctype.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rescue.h"

namespace {

// Deletes directory trees depth first and reads numbers from an operator. remove_tree opens the
// root and hands its descriptor to empty_dir, which calls itself with a new descriptor for each
// subdirectory, so entries are looked up relative to an open directory and the joined paths serve
// only for messages. An entry that can't be removed is reported and skipped, which also leaves its
// parent directories in place. read_number stands apart from this and repeats its prompt until it
// has an answer.
const int kSet = 3;
const char* msg(int n, const char* def) { return vdcatgets(Catd, kSet, n, def); }

// Empties the directory open as dfd (which it closes); path names it in
// messages.
void empty_dir(int dfd, const std::string& path) {
  // On success the stream owns dfd and closedir releases it; only after a failure must it be
  // closed by hand.
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    printerr(msg(154, "Unable to open directory %s\n"), path.c_str());
    return;
  }
  // All names are collected first, so the stream is not being read while its entries disappear.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int fd = dirfd(d);
  for (const std::string& n : names) {
    const std::string full = path + "/" + n;
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this fail if the entry has become a link since the fstatat above.
      const int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        printerr(msg(154, "Unable to open directory %s\n"), full.c_str());
        continue;
      }
      empty_dir(sub, full);
      if (unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0) printerr(msg(157, "Unable to delete %s\n"), full.c_str());
      continue;
    }
    // Read-only files get owner write permission first, for example 0444 becomes 0644. If that
    // fails, the unlink is still tried.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) &&
        fchmodat(fd, n.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0)
      printerr(msg(155, "Unable to make %s writable\n"), full.c_str());
    if (unlinkat(fd, n.c_str(), 0) != 0) printerr(msg(157, "Unable to delete %s\n"), full.c_str());
  }
  closedir(d);
}

}  // namespace

bool remove_tree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    printerr(msg(154, "Unable to open directory %s\n"), path.c_str());
    return false;
  }
  empty_dir(fd, path);
  if (rmdir(path.c_str()) != 0) printerr(msg(157, "Unable to delete %s\n"), path.c_str());
  return true;
}

bool read_number(FILE* in, FILE* out, const char* text, const char* dflt, std::string* value) {
  for (;;) {
    if (dflt)
      fprintf(out, "%s [%s]: ", text, dflt);
    else
      fprintf(out, "%s []: ", text);
    fflush(out);
    char line[1024];
    if (!fgets(line, sizeof line, in)) {
      if (dflt) {
        *value = dflt;
        return true;
      }
      return false;
    }
    // An empty line takes the default; without one the prompt is repeated, unlike at end of input,
    // which returns false.
    if (line[0] == '\n' || line[0] == '\r' || line[0] == 0) {
      if (dflt) {
        *value = dflt;
        return true;
      }
      continue;
    }
    size_t n = strlen(line);
    // The newline goes first so that the carriage return before it becomes the last character:
    // "12\r\n" ends as "12".
    if (n && line[n - 1] == '\n') line[--n] = 0;
    if (n && line[n - 1] == '\r') line[--n] = 0;
    bool digits = n > 0;
    for (size_t i = 0; i < n; ++i) digits = digits && isdigit(static_cast<unsigned char>(line[i]));
    if (digits) {
      *value = line;
      return true;
    }
    printerr(msg(149, "%s is not a valid number.\n"), line);
  }
}
