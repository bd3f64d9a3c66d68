// The four commands, start, updatedb, democonfig and version, and their start-up sequences.
#include "cli/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ballast/memory_cat.h"
#include "base/reason_text.h"
#include "base/write_all.h"
#include "cli/config_flag.h"
#include "cli/config_load.h"
#include "cli/standard_streams.h"
#include "cli/usage.h"
#include "config/server_config.h"
#include "log/process_log.h"
#include "notice/catalogue.h"
#include "notice/standard_error.h"
#include "service/server_app.h"

namespace liftpass::cli {

namespace {

constexpr std::string_view kVersionLine = "电梯门禁卡程序 后端 v1";

// Parses -config for the command `name`; help and parse errors end the process here.
std::string configPathFromArgs(std::string_view name, int argc, char** argv) {
  std::vector<std::string_view> args(argv + 2, argv + argc);
  ConfigFlagResult r = ParseConfigFlag(args);
  switch (r.outcome) {
    case ConfigFlagResult::Outcome::kPath:
      return r.path;
    case ConfigFlagResult::Outcome::kHelp:
      notice::Tell(ConfigFlagHelp(name));
      std::exit(0);
    case ConfigFlagResult::Outcome::kError:
      notice::Tell(r.message + "\n" + ConfigFlagHelp(name));
      std::exit(2);
  }
  std::exit(2);
}

// The configuration lives for the whole process: service::ServerApp keeps a reference to it.
const config::ServerConfig& loadForProcess(const std::string& path) {
  static const config::ServerConfig* config = new config::ServerConfig(LoadServerConfig(path));
  return *config;
}

int runUpdateDB(int argc, char** argv) {
  log::Println(notice::kWelcome.text);
  std::string path = configPathFromArgs("updatedb", argc, argv);
  const config::ServerConfig& config = loadForProcess(path);
  std::shared_ptr<service::ServerApp> app = service::NewServerApp(config);
  if (base::Error e = app->UpdateDB()) log::Fatalf(notice::kUpdateFailed.text, e);
  log::Printf(notice::kUpdateDone.text);
  return 0;
}

int runStart(int argc, char** argv) {
  // Before any thread: a hangup that comes before the service takes it waits for it.
  service::HoldHangups();
  log::Println(notice::kWelcome.text);
  std::string path = configPathFromArgs("start", argc, argv);
  const config::ServerConfig& config = loadForProcess(path);

  int logFd = log::OpenLogFile(config.LogPath);
  if (logFd < 0) {
    // Not a log line: the log has nowhere to go yet, and the text carries no date.
    base::WriteAll(STDOUT_FILENO,
                   notice::Format(notice::kLogFileFailed.text,
                                  {base::SystemErrorText("open", config.LogPath, errno)}));
    return 1;  // the service did not start, so this is a failure
  }
  // Serving must outlast a reader of standard output that goes away (`| head`, a log
  // shipper restarting): such writes now fail and are dropped; the log file keeps its lines.
  IgnoreBrokenPipe();
  log::SetOutput(std::make_unique<log::TeeWriter>(std::make_unique<log::FdWriter>(STDOUT_FILENO),
                                                  std::make_unique<log::FdWriter>(logFd)));
  // A hangup opens it again, after a rotation has moved it away.
  log::SetReopenableFile(logFd, config.LogPath);
  log::Println(notice::kInitialising.text);
  ballast::MemoryCat cat = ballast::NewMemoryCat();
  log::Println(notice::kInitialised.text);
  std::thread([cat = std::move(cat)]() mutable { cat.Run(); }).detach();

  std::shared_ptr<service::ServerApp> app = service::NewServerApp(config);
  app->ReloadFrom(path, [path] { return ReadServerConfig(path); });
  app->Run();
  ::close(logFd);
  return 0;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  if (base::Error err = EnsureStandardStreams()) {
    notice::Tell(err.Text() + "\n");
    return 1;
  }
  std::string_view exec = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (argc <= 1) {
    printUseage(exec);
    return 1;
  }
  std::string_view command = argv[1];
  if (command == "start") return runStart(argc, argv);
  if (command == "updatedb") return runUpdateDB(argc, argv);
  if (command == "democonfig") {
    base::WriteAll(STDOUT_FILENO, config::EncodeServerConfigIndented(config::SampleServerConfig()));
    return 0;
  }
  if (command == "version") {
    base::WriteAll(STDOUT_FILENO, kVersionLine);
    return 0;
  }
  printUseage(exec);
  return 1;
}

}  // namespace liftpass::cli
