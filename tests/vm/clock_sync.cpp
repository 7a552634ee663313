// The wall clocks of the two hosts of the VM scenarios made one, as chrony or linuxptp
// would keep them: "serve PORT" answers each request with its CLOCK_REALTIME; "set
// PEER PORT" asks 200 times, takes the answer of the shortest round trip and sets this
// host's clock by it, twice, then asks 200 times more and prints the offset left and
// that round trip. The hosts are VMs of this machine on a network of their own (192.0.2.0/24).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSamples = 200;

int64_t WallNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int Serve(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return std::perror("bind"), 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int64_t request;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (recvfrom(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &size) != sizeof request) {
      continue;
    }
    if (request < 0) return 0;  // the other host is done
    const int64_t answer[2] = {request, WallNs()};
    sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), size);
  }
}

// The peer's clock less this one's, at the sample of the shortest round trip.
bool Measure(int fd, int64_t& offsetNs, int64_t& roundTripNs) {
  roundTripNs = INT64_MAX;
  for (int i = 0; i < kSamples; ++i) {
    const int64_t sent = WallNs();
    if (send(fd, &sent, sizeof sent, 0) != sizeof sent) return false;
    int64_t answer[2];
    if (recv(fd, answer, sizeof answer, 0) != sizeof answer || answer[0] != sent) continue;
    const int64_t back = WallNs();
    if (back - sent < roundTripNs) {
      roundTripNs = back - sent;
      offsetNs = answer[1] - (sent + back) / 2;
    }
  }
  return roundTripNs != INT64_MAX;
}

int Set(const char* peer, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, peer, &to.sin_addr) != 1) return std::fprintf(stderr, "no address %s\n", peer), 2;
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::perror("connect"), 1;
  int64_t offset = 0, roundTrip = 0;
  // Twice: the second takes off what the first left.
  for (int pass = 0; pass < 2; ++pass) {
    if (!Measure(fd, offset, roundTrip)) return std::fprintf(stderr, "no answer from %s\n", peer), 1;
    const int64_t now = WallNs() + offset;
    const timespec set{static_cast<time_t>(now / 1'000'000'000), static_cast<long>(now % 1'000'000'000)};
    if (clock_settime(CLOCK_REALTIME, &set) != 0) return std::perror("clock_settime"), 1;
  }
  if (!Measure(fd, offset, roundTrip)) return 1;
  std::printf("clock set to %s's: %lld us off, round trip %lld us\n", peer, static_cast<long long>(offset / 1000),
              static_cast<long long>(roundTrip / 1000));
  const int64_t done = -1;
  send(fd, &done, sizeof done, 0);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(static_cast<uint16_t>(std::atoi(argv[2])));
  if (mode == "set" && argc == 4) return Set(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  std::fprintf(stderr, "usage: clock_sync serve PORT | set PEER PORT\n");
  return 2;
}
