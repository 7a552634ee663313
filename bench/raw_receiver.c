/* The least a node can pay to hear the virtual bus: a socket bound to the group and port
 * as a node's is, read with recvmmsg, nothing decoded. It counts datagrams until the bus
 * has been idle for a while after the first, then prints its count, the datagrams the
 * kernel dropped for it and its own CPU time. The exchange benchmark runs it beside a
 * listener on the same stream, so that the listener's CPU per frame has a floor to be
 * held against.
 * Usage: raw_receiver [--idle-ms MS] [--save FILE]
 * Prints "ready" once joined; --save writes the 1000th datagram's bytes to FILE. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define GROUP "239.74.163.2"
#define PORT 43113
#define BATCH 64
#define DATAGRAM_MAX 4096
#define SAVED_INDEX 1000
/* Long enough for the other nodes to start, short enough that a broken run ends. */
#define FIRST_WAIT_S 120

static int Fail(const char *what) {
  fprintf(stderr, "raw_receiver: %s: %s\n", what, strerror(errno));
  return 1;
}

static int SetTimeout(int fd, long ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int main(int argc, char **argv) {
  long idle_ms = 2000;
  const char *save = NULL;
  for (int i = 1; i < argc; i += 2) {
    const char *value = i + 1 < argc ? argv[i + 1] : NULL;
    if (value && strcmp(argv[i], "--idle-ms") == 0 && (idle_ms = strtol(value, NULL, 10)) > 0) continue;
    if (value && strcmp(argv[i], "--save") == 0) {
      save = value;
      continue;
    }
    fprintf(stderr, "usage: raw_receiver [--idle-ms MS] [--save FILE]\n");
    return 2;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail("socket");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
    return Fail("SO_REUSEADDR/SO_REUSEPORT");
  /* Datagrams lost to a full buffer would make the floor look cheaper. */
  int buffer = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(PORT)};
  inet_pton(AF_INET, GROUP, &address.sin_addr);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0) return Fail("bind");
  struct ip_mreq join;
  inet_pton(AF_INET, GROUP, &join.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) < 0) return Fail("IP_ADD_MEMBERSHIP");
  if (SetTimeout(fd, FIRST_WAIT_S * 1000L) < 0) return Fail("SO_RCVTIMEO");
  printf("ready\n");
  fflush(stdout);

  static char buffers[BATCH][DATAGRAM_MAX];
  struct iovec iov[BATCH];
  struct mmsghdr messages[BATCH];
  memset(messages, 0, sizeof messages);
  for (int i = 0; i < BATCH; i++) {
    iov[i] = (struct iovec){buffers[i], DATAGRAM_MAX};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  long long count = 0;
  for (;;) {
    int n = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, NULL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail("recvmmsg");
    }
    if (count == 0 && SetTimeout(fd, idle_ms) < 0) return Fail("SO_RCVTIMEO");
    if (save && count < SAVED_INDEX && count + n >= SAVED_INDEX) {
      const struct mmsghdr *m = &messages[SAVED_INDEX - 1 - count];
      FILE *f = fopen(save, "wb");
      if (!f || fwrite(m->msg_hdr.msg_iov->iov_base, 1, m->msg_len, f) != m->msg_len || fclose(f) != 0)
        return Fail(save);
    }
    count += n;
  }

  unsigned int meminfo[SK_MEMINFO_VARS] = {0};
  socklen_t length = sizeof meminfo;
  getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("datagrams %lld dropped %u cpu_s %.6f\n", count, meminfo[SK_MEMINFO_DROPS], cpu);
  return 0;
}
