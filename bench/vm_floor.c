// SPDX-License-Identifier: MIT
/* The floor of bench/vm_cost.py: a single-threaded bridge that does per
 * sample only what any bridge must: poll, read the packet, send a sentence.
 *
 *   vm_floor HOST:PORT [VALUE_HANDLE CCCD_HANDLE]     (6 and 7: the test bed's instrument)
 *
 * Its set-up is the least that gets the test bed's instrument streaming on
 * hci0 (reset, scan, connect to the first "Skyvaner", write the CCCD); it
 * ends with status 0 when the link ends. Not a bridge: no discovery, no
 * filter, no retries, nothing checked that the test bed cannot get wrong. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kAfBluetooth = 31, kBtProtoHci = 1, kHciChannelUser = 1 };
#define HCIDEVDOWN _IOW('H', 202, int)

struct sockaddr_hci {
  sa_family_t family;
  uint16_t dev;
  uint16_t channel;
};

static int hci = -1;
static uint8_t in[1 + 4 + 65535];

static void die(const char* what) {
  fprintf(stderr, "vm_floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

// The next packet; the set-up gives up after 30 s, the stream waits as long as it takes.
static int streaming = 0;
static ssize_t next(void) {
  struct pollfd p = {hci, POLLIN, 0};
  if (poll(&p, 1, streaming ? -1 : 30000) != 1) die("poll");
  ssize_t n = recv(hci, in, sizeof in, 0);
  if (n <= 0) die("recv");
  return n;
}

static void put(const uint8_t* p, size_t n) {
  if (send(hci, p, n, 0) != (ssize_t)n) die("send");
}

// One command, then the events up to its Command Complete or Status.
static void command(uint16_t op, const uint8_t* param, uint8_t len) {
  uint8_t c[260] = {0x01, (uint8_t)op, (uint8_t)(op >> 8), len};
  memcpy(c + 4, param, len);
  put(c, 4u + len);
  for (;;) {
    ssize_t n = next();
    if (in[0] != 0x04 || n < 6) continue;
    if (in[1] == 0x0E && (in[4] | in[5] << 8) == op) return;
    if (in[1] == 0x0F && n >= 7 && (in[5] | in[6] << 8) == op) return;
  }
}

static int named(const uint8_t* ad, size_t len) {
  for (size_t i = 0; i + 1 < len && ad[i]; i += 1u + ad[i]) {
    if (i + 1u + ad[i] > len) return 0;
    if ((ad[i + 1] == 0x08 || ad[i + 1] == 0x09) && ad[i] > 8 && memcmp(ad + i + 2, "Skyvaner", 8) == 0) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: vm_floor HOST:PORT [VALUE_HANDLE CCCD_HANDLE]\n");
    return 2;
  }
  const uint16_t value = argc == 4 ? (uint16_t)atoi(argv[2]) : 6;
  const uint16_t cccd = argc == 4 ? (uint16_t)atoi(argv[3]) : 7;
  char host[64];
  snprintf(host, sizeof host, "%s", argv[1]);
  char* colon = strrchr(host, ':');
  if (!colon) return 2;
  *colon = 0;
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  inet_pton(AF_INET, host, &to.sin_addr);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0 || connect(udp, (struct sockaddr*)&to, sizeof to) < 0) die("udp");

  hci = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci);
  if (hci < 0) die("socket");
  struct sockaddr_hci a = {kAfBluetooth, 0, kHciChannelUser};
  for (int i = 0;; ++i) {
    (void)ioctl(hci, HCIDEVDOWN, 0);
    if (bind(hci, (struct sockaddr*)&a, sizeof a) == 0) break;
    if (i == 20) die("bind hci0");
    usleep(100000);
  }
  command(0x0C03, NULL, 0);  // Reset
  const uint8_t mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x20};  // the default and LE Meta
  command(0x0C01, mask, 8);
  const uint8_t scan[7] = {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00};  // active: the name may be in the response
  command(0x200B, scan, 7);
  const uint8_t on[2] = {0x01, 0x00}, off[2] = {0x00, 0x00};
  command(0x200C, on, 2);
  uint8_t peer[7];
  for (;;) {  // LE Advertising Report, one report an event (as btvirt sends them)
    ssize_t n = next();
    if (in[0] == 0x04 && in[1] == 0x3E && n >= 14 && in[3] == 0x02 && n >= 14 + in[13] &&
        named(in + 14, in[13])) {
      memcpy(peer, in + 6, 7);  // address type, address
      break;
    }
  }
  command(0x200C, off, 2);
  uint8_t create[25] = {0x04, 0x00, 0x04, 0x00, 0x00};
  memcpy(create + 5, peer, 7);
  const uint8_t rest[13] = {0x00, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00};
  memcpy(create + 12, rest, 13);
  command(0x200D, create, 25);
  uint16_t link;
  for (;;) {  // LE Connection Complete (or Enhanced)
    ssize_t n = next();
    if (in[0] == 0x04 && in[1] == 0x3E && n >= 7 && (in[3] == 0x01 || in[3] == 0x0A)) {
      if (in[4] != 0) die("connection failed");
      link = (uint16_t)(in[5] | (in[6] & 0x0F) << 8);
      break;
    }
  }
  const uint8_t write[] = {0x02, (uint8_t)link, (uint8_t)(link >> 8), 9, 0, 5, 0, 4, 0,
                           0x12, (uint8_t)cccd, (uint8_t)(cccd >> 8), 0x01, 0x00};
  put(write, sizeof write);

  // Per sample: poll, recv, send.
  streaming = 1;
  char s[48];
  for (;;) {
    ssize_t n = next();
    if (in[0] == 0x04 && in[1] == 0x05) return 0;  // Disconnection Complete
    if (in[0] != 0x02 || n < 1 + 4 + 4 + 3 + 5) continue;
    const uint8_t* att = in + 1 + 4 + 4;
    if ((in[7] | in[8] << 8) != 4 || att[0] != 0x1B || (att[1] | att[2] << 8) != value) continue;
    const unsigned angle = (unsigned)(att[4] | att[5] << 8), speed = (unsigned)(att[6] | att[7] << 8);
    int len = snprintf(s, sizeof s, "$WIMWV,%u.%u,R,%u.%02u,M,A*", angle / 10, angle % 10, speed / 100, speed % 100);
    uint8_t sum = 0;
    for (int i = 1; i < len - 1; ++i) sum ^= (uint8_t)s[i];
    len += snprintf(s + len, sizeof s - (size_t)len, "%02X\r\n", sum);
    (void)send(udp, s, (size_t)len, 0);
  }
}
