/* zelmarind-bench-floor: the least a tool can do, as the floor for the turnaround benchmark.
 *
 *   zelmarind-bench-floor DEVICE IMAGE_BYTES
 *
 * It opens DEVICE raw, sends the lone zero byte the adapter expects, and then answers like
 * the tool: a request or an acknowledgement for it brings the current frame, an acknowledgement
 * echoing the frame last sent brings the next one, and the final frame ends it. One thread,
 * blocking reads, frames built beforehand: what is left is the pseudo-terminal's round trip
 * and the scheduler's wake-up, which no real tool can beat.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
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

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zelmarind-bench-floor DEVICE IMAGE_BYTES\n");
    return 2;
  }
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

  uint8_t rx[4096];
  size_t held = 0;
  long index = 0;
  for (;;) {
    const ssize_t n = read(fd, rx + held, sizeof rx - held);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fprintf(stderr, "zelmarind-bench-floor: read: %s\n", n < 0 ? strerror(errno) : "end of file");
      return 1;
    }
    held += (size_t)n;
    size_t start = 0;
    while (held - start >= 5) {
      const uint8_t* f = rx + start;
      /* The tool's header test: the echo of our own frames passes it and is skipped whole. */
      if (f[0] != 0 || f[1] < 10 || f[1] > 20 || f[2] < 10 || f[2] > 20 || f[3] < 6 || f[3] > 32 ||
          f[4] < 100) {
        ++start;
        continue;
      }
      if (held - start < f[3])
        break;
      const int for_us = f[1] == kTool && (f[4] == kAck || f[4] == kRequest);
      if (for_us && f[4] == kAck && f[3] >= 10 && memcmp(f + 6, frames[index] + 6, 3) == 0)
        ++index;
      start += f[3];
      if (!for_us)
        continue;
      if (write(fd, frames[index], lengths[index]) != lengths[index]) {
        perror("zelmarind-bench-floor: write");
        return 1;
      }
      if (index == count - 1)
        return 0;
    }
    memmove(rx, rx + start, held - start);
    held -= start;
    if (held == sizeof rx)
      held = 0;
  }
}
