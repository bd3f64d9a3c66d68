// Run: the HTTP surface of the service and its start-up; the two route handlers.
#include <boost/asio/co_spawn.hpp>

#include "http/access_log.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "log/process_log.h"
#include "service/floor_query.h"
#include "service/server_app.h"

namespace liftpass {

namespace asio = boost::asio;

namespace {
// A to-do note by the look of it, but it is the reply clients get: part of the service's
// interface, kept as it is.
constexpr std::string_view kIndexText = "Todo: Create a nice homepage for this powerful api ;)";
}  // namespace

void ServerApp::Run() {
  if (Error err = ConnectDB()) plog::Fatal("连接数据库失败: ", err);
  floorQuery_ = std::make_unique<FloorQuery>(requestChan, responseChan, db);

  auto engine = std::make_shared<http::Engine>();
  engine->Use(http::AccessLog());
  engine->Use(http::Recovery());
  engine->GET("/calc", [this](http::Context& c) { return TestServer(c); });
  engine->GET("/", [this](http::Context& c) { return IndexServer(c); });
  r = engine;

  plog::Printf("开始监听: %s", config.ListenAddr);
  // Every query waiting at the gate keeps its connection open.
  http::RaiseOpenFileLimit();
  auto onFatal = [](Error err) { plog::Fatal("监听端口失败: ", err); };
  if (Error err = http::Serve(ioc_, config.ListenAddr, r, onFatal)) onFatal(err);

  loopThread_.join();
}

asio::awaitable<void> ServerApp::TestServer(http::Context& c) { return floorQuery_->Serve(c); }

asio::awaitable<void> ServerApp::IndexServer(http::Context& c) {
  c.Text(200, kIndexText);
  co_return;
}

}  // namespace liftpass
