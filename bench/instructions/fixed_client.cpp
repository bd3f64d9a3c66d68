// Sends exactly N keep-alive GET / requests over M connections, one in flight on each,
// and exits once every reply has been read whole. wrk runs for a time, not a count;
// counting instructions per request needs a count.
//
//   fixed_client PORT N M
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Bytes of whole replies at the start of `in`, 0 when the first is not whole yet.
std::size_t wholeReply(const std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const std::size_t field = in.find("\r\nContent-Length: ");
  if (field == std::string::npos || field > end) return end + 4;
  const std::size_t length = std::strtoul(in.c_str() + field + 18, nullptr, 10);
  return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fixed_client PORT N M\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long total = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  std::vector<pollfd> fds(connections);
  std::vector<std::string> pending(connections);
  long sent = 0;
  long answered = 0;
  for (int i = 0; i < connections; ++i) {
    fds[i] = {::socket(AF_INET, SOCK_STREAM, 0), POLLIN, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fds[i].fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
  }
  auto send = [&](int i) {
    if (sent >= total) return;
    if (::write(fds[i].fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
      std::perror("write");
      std::exit(1);
    }
    ++sent;
  };
  for (int i = 0; i < connections; ++i) send(i);
  char chunk[65536];
  while (answered < total) {
    if (::poll(fds.data(), fds.size(), 60000) <= 0) {
      std::fprintf(stderr, "no reply for 60 s after %ld\n", answered);
      return 1;
    }
    for (int i = 0; i < connections; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed after %ld replies\n", answered);
        return 1;
      }
      pending[i].append(chunk, static_cast<std::size_t>(n));
      while (std::size_t used = wholeReply(pending[i])) {
        pending[i].erase(0, used);
        ++answered;
        send(i);
      }
    }
  }
  std::printf("%ld\n", answered);
  return 0;
}
