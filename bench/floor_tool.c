/* zelmarind-bench-floor: the least a tool can do, as the floor for the turnaround benchmark.
 *
 *   zelmarind-bench-floor [--handover] DEVICE IMAGE_BYTES
 *
 * It opens DEVICE raw, sends the lone zero byte the adapter expects, and then answers like
 * the tool: a request or an acknowledgement for it brings the current frame, an acknowledgement
 * echoing the frame last sent brings the next one, and the final frame ends it. One thread,
 * blocking reads, frames built beforehand: what is left is the pseudo-terminal's round trip
 * and the scheduler's wake-up, which no real tool can beat.
 *
 * With --handover the same answers cross threads: a reading thread hands each delivery to a
 * second thread, which answers, and waits until it has. That is the least a tool whose protocol
 * runs outside its reading thread can do: the hand-over floor.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum {
  kTool = 0x11,
  kController = 0x0A,
  kRequest = 0x64,
  kData = 0x82,
  kAck = 0x83,
  kFinal = 0x84
};
enum { kFrameBytes = 16 };

static void Seal(uint8_t* frame, size_t length) {
  unsigned sum = 0;
  frame[3] = (uint8_t)length;
  for (size_t i = 0; i + 1 < length; ++i)
    sum += frame[i];
  frame[length - 1] = (uint8_t)sum;
}

struct Answerer {
  int fd;
  uint8_t (*frames)[26];
  const uint8_t* lengths;
  long count;
  long index;
  uint8_t rx[4096];
  size_t held;
  /* the hand-over */
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  const uint8_t* pending;
  size_t pending_n;
  int result; /* of the last delivery: 0 go on, 1 done, -1 failed */
  int handled;
};

/* Takes one delivery and answers what it completes: 0 to go on, 1 after the final frame, -1 on
 * a failed write. */
static int Consume(struct Answerer* a, const uint8_t* bytes, size_t n) {
  if (n > sizeof a->rx - a->held)
    a->held = 0;
  memcpy(a->rx + a->held, bytes, n);
  a->held += n;
  size_t start = 0;
  int result = 0;
  while (a->held - start >= 5) {
    const uint8_t* f = a->rx + start;
    /* The tool's header test: the echo of our own frames passes it and is skipped whole. */
    if (f[0] != 0 || f[1] < 10 || f[1] > 20 || f[2] < 10 || f[2] > 20 || f[3] < 6 || f[3] > 32 ||
        f[4] < 100) {
      ++start;
      continue;
    }
    if (a->held - start < f[3])
      break;
    const int for_us = f[1] == kTool && (f[4] == kAck || f[4] == kRequest);
    if (for_us && f[4] == kAck && f[3] >= 10 && memcmp(f + 6, a->frames[a->index] + 6, 3) == 0)
      ++a->index;
    start += f[3];
    if (!for_us)
      continue;
    const uint8_t length = a->lengths[a->index];
    if (write(a->fd, a->frames[a->index], length) != length) {
      perror("zelmarind-bench-floor: write");
      return -1;
    }
    if (a->index == a->count - 1) {
      result = 1;
      break;
    }
  }
  memmove(a->rx, a->rx + start, a->held - start);
  a->held -= start;
  return result;
}

static ssize_t ReadSome(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fprintf(stderr, "zelmarind-bench-floor: read: %s\n", n < 0 ? strerror(errno) : "end of file");
    return n;
  }
}

static int RunOneThread(struct Answerer* a) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ReadSome(a->fd, buf, sizeof buf);
    if (n <= 0)
      return 1;
    const int r = Consume(a, buf, (size_t)n);
    if (r != 0)
      return r < 0 ? 1 : 0;
  }
}

static void* AnswerThread(void* arg) {
  struct Answerer* a = arg;
  pthread_mutex_lock(&a->mutex);
  for (;;) {
    while (a->pending == NULL)
      pthread_cond_wait(&a->changed, &a->mutex);
    const uint8_t* bytes = a->pending;
    const size_t n = a->pending_n;
    pthread_mutex_unlock(&a->mutex);
    const int r = Consume(a, bytes, n);
    pthread_mutex_lock(&a->mutex);
    a->pending = NULL;
    a->result = r;
    a->handled = 1;
    pthread_cond_broadcast(&a->changed);
    if (r != 0)
      break;
  }
  pthread_mutex_unlock(&a->mutex);
  return NULL;
}

static int RunHandedOver(struct Answerer* a) {
  pthread_t answerer;
  pthread_mutex_init(&a->mutex, NULL);
  pthread_cond_init(&a->changed, NULL);
  if (pthread_create(&answerer, NULL, AnswerThread, a) != 0)
    return 1;
  uint8_t buf[4096];
  int result = 0;
  while (result == 0) {
    const ssize_t n = ReadSome(a->fd, buf, sizeof buf);
    if (n <= 0)
      return 1;
    pthread_mutex_lock(&a->mutex);
    a->pending = buf;
    a->pending_n = (size_t)n;
    a->handled = 0;
    pthread_cond_broadcast(&a->changed);
    while (!a->handled)
      pthread_cond_wait(&a->changed, &a->mutex);
    result = a->result;
    pthread_mutex_unlock(&a->mutex);
  }
  pthread_join(answerer, NULL);
  return result < 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  const int handover = argc == 4 && strcmp(argv[1], "--handover") == 0;
  if (argc != 3 + handover) {
    fprintf(stderr, "usage: zelmarind-bench-floor [--handover] DEVICE IMAGE_BYTES\n");
    return 2;
  }
  argv += handover;
  const long size = atol(argv[2]);
  if (size <= 0)
    return 2;
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    perror(argv[1]);
    return 1;
  }
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);

  /* Every frame sealed before the first byte moves. */
  const long count = (size + kFrameBytes - 1) / kFrameBytes + 1;
  uint8_t(*frames)[26] = calloc((size_t)count, sizeof *frames);
  uint8_t* lengths = calloc((size_t)count, 1);
  uint32_t sum = 0;
  for (long i = 0; i + 1 < count; ++i) {
    const long offset = i * kFrameBytes;
    const int n = (int)(size - offset < kFrameBytes ? size - offset : kFrameBytes);
    uint8_t* f = frames[i];
    f[0] = 0;
    f[1] = kController;
    f[2] = kTool;
    f[4] = kData;
    f[5] = 0;
    f[6] = (uint8_t)offset;
    f[7] = (uint8_t)(offset >> 8);
    f[8] = (uint8_t)n;
    for (int k = 0; k < n; ++k) {
      f[9 + k] = (uint8_t)((offset + k) * 7);
      sum += f[9 + k];
    }
    lengths[i] = (uint8_t)(n + 10);
    Seal(f, lengths[i]);
  }
  uint8_t* last = frames[count - 1];
  const uint8_t final[10] = {
      0, kController, kTool, 0, kFinal, 0, (uint8_t)sum, (uint8_t)(sum >> 8), (uint8_t)(sum >> 16),
      0};
  memcpy(last, final, sizeof final);
  lengths[count - 1] = 10;
  Seal(last, 10);

  const uint8_t zero = 0;
  if (write(fd, &zero, 1) != 1)
    return 1;

  struct Answerer a;
  memset(&a, 0, sizeof a);
  a.fd = fd;
  a.frames = frames;
  a.lengths = lengths;
  a.count = count;
  return handover ? RunHandedOver(&a) : RunOneThread(&a);
}
