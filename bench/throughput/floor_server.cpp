// The floor of the throughput benchmark: the least any server can do per keep-alive GET /
// while keeping liftpass's contract on the wire and in the log, with nothing else in the
// way. One thread, edge-triggered epoll; per request a recv, the same reply bytes in one
// send, an access line of the same shape, and the lines of one epoll turn in one write;
// beside it the same memory ballast and copy loop as liftpass (six 100 MiB buffers, one
// copied into the next every half second). No parser, no routing, no hooks, no
// coroutines: what liftpass spends above this is its own code and the event loop's.
//
//   floor_server PORT [--no-ballast]
//
// It listens on 127.0.0.1:PORT and writes its access lines to standard output;
// --no-ballast leaves the ballast out, to show what the ballast's copies cost.
//
// Built and run by bench/throughput/measure.py; it is not part of the product.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

constexpr std::string_view kBody = "Todo: Create a nice homepage for this powerful api ;)";

// --- the ballast, as liftpass keeps it ------------------------------------------------

constexpr std::size_t kBallastSize = 104857600;

char* ballastBuffer(unsigned factor, bool fill) {
  void* p = std::aligned_alloc(2 << 20, kBallastSize);
  if (p == nullptr) std::abort();
  ::madvise(p, kBallastSize, MADV_HUGEPAGE);
  auto* bytes = static_cast<char*>(p);
  if (!fill) {
    std::memset(bytes, 0, kBallastSize);
    return bytes;
  }
  for (std::size_t k = 0; k < 199 && k < kBallastSize; ++k) {
    bytes[k] = static_cast<char>(factor * (k + 1) % 199);
  }
  for (std::size_t k = 199; k < kBallastSize; k += 199) {
    std::memcpy(bytes + k, bytes, std::min<std::size_t>(199, kBallastSize - k));
  }
  return bytes;
}

[[noreturn]] void ballastLoop(char** buffers) {
  std::size_t i = 0;
  for (;;) {
    std::memmove(buffers[i], buffers[i + 1], kBallastSize);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    i = i + 1 == 5 ? 1 : i + 1;
  }
}

// --- texts ------------------------------------------------------------------------------

struct SecondTexts {
  std::time_t second = -1;
  std::string date;   // the Date header's value
  std::string stamp;  // the access line's local time
};

const SecondTexts& secondTexts() {
  static SecondTexts texts;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != texts.second) {
    texts.second = now.tv_sec;
    char buffer[64];
    std::tm tm{};
    ::gmtime_r(&now.tv_sec, &tm);
    texts.date.assign(buffer, std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    ::localtime_r(&now.tv_sec, &tm);
    texts.stamp.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y/%m/%d - %H:%M:%S", &tm));
  }
  return texts;
}

void appendReply(std::string& out) {
  out += "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  out += secondTexts().date;
  out += "\r\nContent-Length: 53\r\n\r\n";
  out += kBody;
}

void appendAccessLine(std::string& out, std::chrono::nanoseconds latency) {
  char number[32];
  const int n = std::snprintf(number, sizeof number, "%.3fµs",
                              static_cast<double>(latency.count()) / 1000.0);
  out += "[FLOORREF] ";  // as long as liftpass's tag
  out += secondTexts().stamp;
  out += " | 200 | ";
  if (n > 0 && n < 14) out.append(static_cast<std::size_t>(14 - n), ' ');
  out.append(number, n > 0 ? static_cast<std::size_t>(n) : 0);
  out += " |       127.0.0.1 | GET      \"/\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  const bool ballast = !(argc == 3 && std::string_view(argv[2]) == "--no-ballast");
  if (argc != 2 && ballast) {
    std::fprintf(stderr, "usage: floor_server PORT [--no-ballast]\n");
    return 2;
  }
  static char* buffers[6];
  if (ballast) {
    for (unsigned b = 0; b < 6; ++b) buffers[b] = ballastBuffer(b == 0 ? 0 : b - 1, b != 0);
    std::thread(ballastLoop, buffers).detach();
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int poller = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

  std::unordered_map<int, std::string> unparsed;  // bytes of a request not yet whole
  std::string reply;
  std::string lines;
  char chunk[64 * 1024];
  epoll_event events[128];
  for (;;) {
    const int ready = ::epoll_wait(poller, events, 128, -1);
    for (int e = 0; e < ready; ++e) {
      const int fd = events[e].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          epoll_event added{};
          added.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          added.data.fd = c;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, c, &added);
        }
        continue;
      }
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            unparsed.erase(fd);
            ::close(fd);
          }
          break;
        }
        const auto start = std::chrono::steady_clock::now();
        std::string& pending = unparsed[fd];
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
          pending.erase(0, end + 4);
          reply.clear();
          appendReply(reply);
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          appendAccessLine(lines, std::chrono::steady_clock::now() - start);
        }
        // A short read took everything there was: the edge re-arms on the next bytes.
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
      }
    }
    if (!lines.empty()) {
      for (std::size_t done = 0; done < lines.size();) {
        const ssize_t w = ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      lines.clear();
    }
  }
}
