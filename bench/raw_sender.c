/* The least a node can pay to send on the virtual bus: one datagram (a frame's bytes as a
 * node sent them, captured) sent COUNT times as fast as the kernel takes it, one send
 * per frame as a node sends one frame per transfer. Prints its count and its own CPU
 * time: a reference for the unpaced sender's CPU per frame.
 * Usage: raw_sender FILE COUNT */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define GROUP "239.74.163.2"
#define PORT 43113

static int Fail(const char *what) {
  fprintf(stderr, "raw_sender: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: raw_sender FILE COUNT\n");
    return 2;
  }
  static char datagram[4096];
  FILE *f = fopen(argv[1], "rb");
  if (!f) return Fail(argv[1]);
  size_t size = fread(datagram, 1, sizeof datagram, f);
  fclose(f);
  long long count = strtoll(argv[2], NULL, 10);
  if (size == 0 || count <= 0) {
    fprintf(stderr, "raw_sender: nothing to send\n");
    return 2;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail("socket");
  struct in_addr interface;
  inet_pton(AF_INET, "127.0.0.1", &interface);
  unsigned char ttl = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) < 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
    return Fail("IP_MULTICAST_IF/IP_MULTICAST_TTL");
  /* Connected, as a node's send socket is: no route looked up for each datagram. */
  struct sockaddr_in group = {.sin_family = AF_INET, .sin_port = htons(PORT)};
  inet_pton(AF_INET, GROUP, &group.sin_addr);
  if (connect(fd, (struct sockaddr *)&group, sizeof group) < 0) return Fail("connect");

  for (long long i = 0; i < count; i++) {
    if (send(fd, datagram, size, 0) < 0) {
      if (errno == EINTR || errno == ENOBUFS) {
        i--;
        continue;
      }
      return Fail("send");
    }
  }

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("datagrams %lld cpu_s %.6f\n", count, cpu);
  return 0;
}
