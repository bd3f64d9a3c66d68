// The standard process_* metrics, read from /proc at each scrape.
#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace liftpass::metrics {

namespace {

// Wraps one unlabelled value as a whole family. The value has to go into the member that matches
// the type, where the serializer looks for it; every type but Counter is treated as a gauge here.
prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {name, help, type, {metric}};
}

// The whole of a small /proc file read from its start; "" on failure.
std::string readFromStart(int fd) {
  std::array<char, 4096> buffer;
  // pread at offset 0 neither uses nor moves the descriptor's offset, so the same descriptor gives
  // the current content at each scrape without a rewind.
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Entries of the open directory, without "." and "..".
long countOpenDescriptors(int dirFd) {
  // The previous count left the offset at the end of the directory; without the rewind the next
  // one would find no entries.
  if (::lseek(dirFd, 0, SEEK_SET) != 0) return -1;
  long count = 0;
  std::array<char, 8192> buffer;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirFd, buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (n == 0) break;
    // One call returns many records of varying length, packed one after another; d_reclen leads to
    // the next.
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") ++count;
      at += entry->d_reclen;
    }
  }
  return count;
}

}  // namespace

ProcessCollector::ProcessCollector() {
  statFd_ = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  fdDirFd_ = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    // The boot time in seconds since the epoch. When the line is not found the member stays 0, and
    // Collect leaves the start time out.
    if (key == "btime") {
      stat >> bootTimeSeconds_;
      break;
    }
    // Skips the rest of the line, so that its numbers are not taken for keys.
    stat.ignore(1 << 20, '\n');
  }
}

ProcessCollector::~ProcessCollector() {
  if (statFd_ >= 0) ::close(statFd_);
  if (fdDirFd_ >= 0) ::close(fdDirFd_);
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;

  // Fields after the command name, which is in parentheses and may hold blanks.
  const std::string stat = statFd_ >= 0 ? readFromStart(statFd_) : std::string();
  // Searched from the end, since the command name may itself contain a ")".
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::array<std::string, 22> f;  // fields 3 to 24 of proc(5)
    for (std::string& field : f) fields >> field;
    // A single missing field fails the stream, so a cut-off read yields none of these metrics
    // instead of wrong zeros.
    if (fields) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // f[i] holds field i + 3, so these are fields 14 and 15, user and system time in clock
      // ticks: at 100 ticks a second, 250 + 50 ticks make 3 s.
      const double cpu =
          (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
      out.push_back(single("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           cpu));
      out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, std::strtod(f[20].c_str(), nullptr)));
      // Field 24 counts pages, hence the factor; field 23 above is in bytes already.
      out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, std::strtod(f[21].c_str(), nullptr) * pageSize));
      if (bootTimeSeconds_ > 0) {
        // Field 22 is the start in ticks after boot: at 100 ticks a second, 12000 ticks are 120 s
        // after the boot time.
        out.push_back(single(
            "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, bootTimeSeconds_ + std::strtod(f[19].c_str(), nullptr) / ticks));
      }
    }
  }
  if (fdDirFd_ >= 0) {
    // Counts the two descriptors this collector keeps open, which are as real as any.
    const long open = countOpenDescriptors(fdDirFd_);
    if (open >= 0) {
      out.push_back(single("process_open_fds", "Number of open file descriptors.",
                           MetricType::Gauge, static_cast<double>(open)));
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // This is the soft limit, the one the kernel enforces; -1 tells of no limit.
    out.push_back(
        single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
               limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace liftpass::metrics
