/* Stand-in for the storage manager's programs that the administration
 * tools run (cbxmm, cbxclone, scanner, mediarpt). Installed under those
 * names beside the tool, it
 *   - appends its argument vector to the file $TOOLSTUB_LOG as one record:
 *     the count in decimal and each argument, every piece ended by a NUL;
 *   - prints $TOOLSTUB_OUTPUT on standard output;
 *   - creates the files listed in $TOOLSTUB_WRITE (colon-separated paths,
 *     each file's directory made when missing, as the scanner writes the
 *     recovered resource files);
 *   - with $TOOLSTUB_WAIT_KILL set, waits (at most that many milliseconds)
 *     for its kill event and then exits with code 1;
 *   - ends with the signal $TOOLSTUB_SIGNAL, or the exit code that
 *     $TOOLSTUB_EXITS gives for this call: a comma-separated list indexed
 *     by the number of records already in the log (the last one repeats).
 */
#include <fcntl.h>
#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/killevent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int count_records(int fd) {
  char buf[4096];
  int records = 0, pieces_left = 0, in_count = 1;
  char num[16];
  size_t nl = 0;
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (in_count) {
        if (buf[i] == '\0') {
          num[nl < sizeof num ? nl : sizeof num - 1] = '\0';
          pieces_left = atoi(num);
          nl = 0;
          in_count = 0;
          ++records;
          if (pieces_left == 0) in_count = 1;
        } else if (nl < sizeof num - 1) {
          num[nl++] = buf[i];
        }
      } else if (buf[i] == '\0' && --pieces_left == 0) {
        in_count = 1;
      }
    }
  }
  return records;
}

int main(int argc, char** argv) {
  int index = 0;
  const char* log = getenv("TOOLSTUB_LOG");
  if (log && *log) {
    int fd = open(log, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 120;
    flock(fd, LOCK_EX);
    index = count_records(fd);
    char num[16];
    int len = snprintf(num, sizeof num, "%d", argc);
    if (write(fd, num, (size_t)len + 1) < 0) return 121;
    for (int i = 0; i < argc; ++i)
      if (write(fd, argv[i], strlen(argv[i]) + 1) < 0) return 121;
    flock(fd, LOCK_UN);
    close(fd);
  }
  const char* out = getenv("TOOLSTUB_OUTPUT");
  if (out) {
    fputs(out, stdout);
    fflush(stdout);
  }
  const char* files = getenv("TOOLSTUB_WRITE");
  if (files && *files) {
    char* list = strdup(files);
    for (char* p = strtok(list, ":"); p; p = strtok(NULL, ":")) {
      char* slash = strrchr(p, '/');
      if (slash && slash != p) {
        *slash = 0;
        mkdir(p, 0700);
        *slash = '/';
      }
      FILE* f = fopen(p, "w");
      if (!f) return 122;
      fprintf(f, "recovered by %s\n", argv[0]);
      fclose(f);
    }
    free(list);
  }
  const char* wait_kill = getenv("TOOLSTUB_WAIT_KILL");
  if (wait_kill && *wait_kill) {
    /* The platform library's kill-event thread sets Quit. */
    vdinit();
    long ms = atol(wait_kill);
    struct timespec step = {0, 5 * 1000 * 1000};
    for (long waited = 0; waited < ms; waited += 5) {
      if (Quit) return 1;
      nanosleep(&step, NULL);
    }
    return 124;
  }
  const char* sig = getenv("TOOLSTUB_SIGNAL");
  if (sig && *sig) {
    signal(atoi(sig), SIG_DFL);
    raise(atoi(sig));
  }
  const char* exits = getenv("TOOLSTUB_EXITS");
  int code = 0;
  if (exits && *exits) {
    const char* p = exits;
    for (int k = 0;; ++k) {
      code = atoi(p);
      const char* c = strchr(p, ',');
      if (k == index || !c) break;
      p = c + 1;
    }
  }
  return code;
}
