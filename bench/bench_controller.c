/* zelmarind-bench-controller: a controller for the benchmarks, on a pseudo-terminal.
 *
 * It owns the master side, starts the tool under test on the slave side, asks it for data,
 * acknowledges every data frame at once, and timestamps both ends of every exchange with
 * CLOCK_MONOTONIC. Unlike zelmarind-sim it paces nothing and does no bookkeeping between
 * reading a frame and answering it, so what it measures is the tool (and the pty), not itself.
 *
 *   zelmarind-bench-controller [options] -- COMMAND [ARGS...]
 *
 * "@PTY@" in ARGS is replaced by the slave's path, and ZELMARIND_COM1 names it too. The tool
 * is started with its output sent to /dev/null (or --log FILE).
 *
 * Options:
 *   --echo          send each frame back before its acknowledgement, as the half-duplex line
 *                   does (one write, so the acknowledgement's last byte is the write's last)
 *   --retry MS      ask again when the tool has been silent this long (default 200)
 *   --stop          send SIGTERM to the tool once its final frame has come (the window in
 *                   mode 4 stays open after a write)
 *   --idle S        measure nothing of a write: once the tool has opened the port (its lone
 *                   zero byte), wait a second, then count its voluntary context switches,
 *                   all threads, over S seconds; then stop it
 *   --timeout S     give up after S seconds (default 600)
 *   --log FILE      the tool's stdout and stderr
 *
 * Prints one line of key=value pairs on stdout; exit status 0 when the write (or the idle
 * count) completed, 1 when not, 2 for a usage error.
 *
 * Turnaround is taken from the return of the write() that put the acknowledgement's last byte
 * on the master to the return of the read() that brings the first byte of the next frame.
 * Only exchanges with nothing else in flight count.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum {
  kTool = 0x11,
  kController = 0x0A,
  kRequest = 0x64,
  kData = 0x82,
  kAck = 0x83,
  kFinal = 0x84
};

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void Seal(uint8_t* frame, size_t length) {
  unsigned sum = 0;
  frame[3] = (uint8_t)length;
  for (size_t i = 0; i + 1 < length; ++i)
    sum += frame[i];
  frame[length - 1] = (uint8_t)sum;
}

static int MakeRaw(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0)
    return -1;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t);
}

static int WriteAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (w <= 0)
      return -1;
    bytes += w;
    n -= (size_t)w;
  }
  return 0;
}

/* user + system time of a process, all threads, in seconds; -1 when it cannot be read. */
static double CpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f)
    return -1;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')'); /* the command name may hold blanks */
  if (!p)
    return -1;
  unsigned long utime = 0, stime = 0;
  /* after ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime */
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* Voluntary context switches of every thread of a process; -1 when none could be read. */
static long VoluntarySwitches(pid_t pid) {
  char dir_path[64];
  snprintf(dir_path, sizeof dir_path, "/proc/%d/task", (int)pid);
  DIR* dir = opendir(dir_path);
  if (!dir)
    return -1;
  long total = -1;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.')
      continue;
    char path[384];
    snprintf(path, sizeof path, "%s/%s/status", dir_path, e->d_name);
    FILE* f = fopen(path, "r");
    if (!f)
      continue; /* the thread ended meanwhile */
    char line[256];
    while (fgets(line, sizeof line, f)) {
      long v = 0;
      if (sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1) {
        total = (total < 0 ? 0 : total) + v;
        break;
      }
    }
    fclose(f);
  }
  closedir(dir);
  return total;
}

static int CompareDouble(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Quantile(const double* sorted, size_t n, double q) {
  if (n == 0)
    return 0;
  size_t i = (size_t)(q * (double)(n - 1) + 0.5);
  if (i >= n)
    i = n - 1;
  return sorted[i];
}

static void Usage(void) {
  fprintf(stderr,
          "usage: zelmarind-bench-controller [--echo] [--retry MS] [--stop] [--idle S]\n"
          "       [--timeout S] [--log FILE] -- COMMAND [ARGS...]  (@PTY@ names the tool's end)\n");
}

int main(int argc, char** argv) {
  int echo = 0, stop = 0;
  double retry = 0.2, idle = 0, timeout = 600;
  const char* log_path = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else if (strcmp(argv[i], "--echo") == 0) {
      echo = 1;
    } else if (strcmp(argv[i], "--stop") == 0) {
      stop = 1;
    } else if (strcmp(argv[i], "--retry") == 0 && i + 1 < argc) {
      retry = atof(argv[++i]) / 1000.0;
    } else if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = atof(argv[++i]);
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = atof(argv[++i]);
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log_path = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  if (i >= argc || retry <= 0) {
    Usage();
    return 2;
  }

  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, NULL, NULL) != 0 || MakeRaw(master) != 0 ||
      MakeRaw(slave) != 0) {
    perror("zelmarind-bench-controller: openpty");
    return 1;
  }
  /* Our copy of the slave stays open, so the master never reports a hang-up while the tool
   * closes and reopens its port. */
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);

  char** args = calloc((size_t)(argc - i + 1), sizeof *args);
  for (int k = i; k < argc; ++k)
    args[k - i] = strcmp(argv[k], "@PTY@") == 0 ? name : argv[k];
  setenv("ZELMARIND_COM1", name, 1);

  signal(SIGPIPE, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) {
    perror("zelmarind-bench-controller: fork");
    return 1;
  }
  if (child == 0) {
    const int out = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(args[0], args);
    _exit(127);
  }

  /* Room for a 16 MiB image's frames. */
  const size_t max_samples = (size_t)1 << 21;
  double* samples = malloc(max_samples * sizeof *samples);
  size_t n_samples = 0;

  uint8_t request[6] = {0x00, kTool, kController, 0, kRequest, 0};
  Seal(request, sizeof request);

  uint8_t rx[8192];
  size_t held = 0;
  uint8_t out[64];
  const double began = Now();
  const double deadline = began + timeout;
  double last_sent = 0; /* when we last put a request or an acknowledgement out */
  double ack_at = -1;   /* a measurable acknowledgement is waiting for its answer */
  int port_open = 0;    /* the tool's lone zero byte has come */
  double port_open_at = 0;
  double first_frame = -1, final_at = -1;
  double cpu_first = -1, cpu_final = -1;
  long frames = 0, retries = 0, requests = 0;
  int child_gone = 0, child_status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  long switches_start = -1, switches_end = -1;
  double idle_from = -1, idle_to = -1;

  for (;;) {
    const double now = Now();
    if (now >= deadline || final_at >= 0 || child_gone || idle_to > 0)
      break;

    if (idle > 0) {
      if (port_open && idle_from < 0 && now >= port_open_at + 1.0) {
        idle_from = Now();
        switches_start = VoluntarySwitches(child);
      } else if (idle_from > 0 && now >= idle_from + idle) {
        switches_end = VoluntarySwitches(child);
        idle_to = Now();
        continue;
      }
    } else if (port_open && now >= last_sent + retry) {
      /* The tool has not answered: ask (again). Before the first frame that is only the tool
       * still starting; after it, an answer got lost. */
      if (first_frame >= 0)
        ++retries;
      ++requests;
      ack_at = -1;
      WriteAll(master, request, sizeof request);
      last_sent = Now();
    }

    /* Sleep until the next thing we must do, but look at the child at least every 50 ms. */
    double next = now + 0.05;
    if (idle > 0 && port_open && idle_from < 0)
      next = port_open_at + 1.0;
    if (idle > 0 && idle_from > 0)
      next = idle_from + idle;
    if (idle <= 0 && port_open)
      next = last_sent + retry;
    double wait_s = next - Now();
    if (wait_s > 0.05)
      wait_s = 0.05;
    if (wait_s < 0)
      wait_s = 0;
    struct pollfd p = {master, POLLIN, 0};
    const int ready = poll(&p, 1, (int)(wait_s * 1000.0 + 0.999));
    if (ready <= 0 || !(p.revents & POLLIN)) {
      if (wait4(child, &child_status, WNOHANG, &usage) == child)
        child_gone = 1;
      continue;
    }
    const ssize_t n = read(master, rx + held, sizeof rx - held);
    const double arrived = Now();
    if (n <= 0)
      continue;
    if (ack_at >= 0 && held == 0 && n_samples < max_samples) {
      samples[n_samples++] = arrived - ack_at;
    }
    ack_at = -1;
    held += (size_t)n;
    if (!port_open) {
      /* The tool writes only once its port is open: its lone zero byte says so. */
      port_open = 1;
      port_open_at = arrived;
    }

    /* Frames from the tool: 00 0A 11 len cmd; anything else at the front is dropped (the
     * lone zero byte after opening among it). */
    size_t start = 0;
    while (held - start >= 5) {
      const uint8_t* f = rx + start;
      const int plausible = f[0] == 0 && f[1] == kController && f[2] == kTool && f[3] >= 10 &&
                            f[3] <= 26 && (f[4] == kData || f[4] == kFinal);
      if (!plausible) {
        ++start;
        continue;
      }
      const size_t length = f[3];
      if (held - start < length)
        break;
      if (f[4] == kFinal) {
        final_at = arrived;
        cpu_final = CpuSeconds(child);
        start += length;
        break;
      }
      if (first_frame < 0) {
        first_frame = arrived;
        cpu_first = CpuSeconds(child);
      }
      ++frames;
      size_t k = 0;
      if (echo) {
        memcpy(out, f, length);
        k = length;
      }
      const uint8_t ack[10] = {0x00, kTool, kController, 10, kAck, f[5], f[6], f[7], f[8], 0};
      memcpy(out + k, ack, sizeof ack);
      Seal(out + k, sizeof ack);
      k += sizeof ack;
      start += length;
      WriteAll(master, out, k);
      last_sent = Now();
      /* Measured only when the acknowledgement answers the last bytes we hold. */
      ack_at = start == held ? last_sent : -1;
    }
    /* A lone zero byte (the tool's after opening) in front of a frame is dropped above;
     * alone it would spoil the first measurement, so it goes now. */
    if (first_frame < 0 && held - start == 1 && rx[start] == 0)
      ++start;
    memmove(rx, rx + start, held - start);
    held -= start;
    if (held == sizeof rx)
      held = 0; /* a flood of junk */
  }

  if (!child_gone) {
    if (stop || idle > 0 || final_at < 0)
      kill(child, SIGTERM);
    const double give_up = Now() + 10;
    while (!child_gone && Now() < give_up) {
      if (wait4(child, &child_status, WNOHANG, &usage) == child) {
        child_gone = 1;
        break;
      }
      poll(NULL, 0, 5);
    }
    if (!child_gone) {
      kill(child, SIGKILL);
      wait4(child, &child_status, 0, &usage);
    }
  }
  const double cpu_total = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6 +
                           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6;
  const int exit_code = WIFEXITED(child_status) ? WEXITSTATUS(child_status) : -1;

  if (idle > 0) {
    const int ok = switches_start >= 0 && switches_end >= 0 && idle_to > idle_from;
    printf("idle_s=%.3f voluntary_switches=%ld per_s=%.2f exit=%d\n", idle_to - idle_from,
           switches_end - switches_start,
           ok ? (double)(switches_end - switches_start) / (idle_to - idle_from) : -1.0, exit_code);
    return ok ? 0 : 1;
  }

  qsort(samples, n_samples, sizeof *samples, CompareDouble);
  const double seconds = final_at >= 0 && first_frame >= 0 ? final_at - first_frame : -1;
  const double cpu_write = cpu_first >= 0 && cpu_final >= 0 ? cpu_final - cpu_first : -1;
  printf(
      "answers=%zu median_us=%.1f p99_us=%.1f max_us=%.1f frames=%ld seconds=%.4f "
      "frames_per_s=%.0f cpu_write_s=%.3f cpu_per_1000=%.4f cpu_total_s=%.3f "
      "retries=%ld requests=%ld final=%d exit=%d\n",
      n_samples, Quantile(samples, n_samples, 0.5) * 1e6, Quantile(samples, n_samples, 0.99) * 1e6,
      n_samples ? samples[n_samples - 1] * 1e6 : 0.0, frames, seconds,
      seconds > 0 ? (double)(frames + 1) / seconds : 0.0, cpu_write,
      cpu_write >= 0 && frames > 0 ? cpu_write / (double)(frames + 1) * 1000.0 : -1.0, cpu_total,
      retries, requests, final_at >= 0, exit_code);
  free(samples);
  free(args);
  return final_at >= 0 ? 0 : 1;
}
