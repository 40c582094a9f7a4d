// The services under QCoreApplication: coroutines on the Qt executor run on
// the application's thread, hand exchanges to the I/O thread and resume on
// the application's thread again.
#include "app/qt/qt_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/services/http.h"
#include "app/services/probe.h"
#include "app/services/runtime.h"

namespace quarl::app {
namespace {

static_assert(asio::execution::is_executor_v<QtExecutor>);

TEST(QtExecutorTest, AwaitablesResumeOnTheApplicationThread) {
  int argc = 1;
  char name[] = "app_qt_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QObject anchor;
  QtExecutor main(&anchor);
  Runtime rt(main);
  QThread* gui = QThread::currentThread();

  asio::io_context server_io;
  asio::ip::tcp::acceptor listening(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = listening.local_endpoint().port();

  std::vector<bool> on_gui;
  bool listening_seen = false, done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      main,
      [&]() -> asio::awaitable<void> {
        on_gui.push_back(QThread::currentThread() == gui);
        listening_seen = co_await IsListening(rt, port);
        on_gui.push_back(QThread::currentThread() == gui);
        bool elapsed = co_await rt.OnIo(rt.clock().SleepFor(std::chrono::milliseconds(1)));
        on_gui.push_back(elapsed && QThread::currentThread() == gui);
        auto id = co_await rt.Blocking([] { return QThread::currentThread(); });
        on_gui.push_back(id != gui && QThread::currentThread() == gui);
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
        app.quit();
      });
  QTimer::singleShot(20000, &app, [&] { app.quit(); });
  app.exec();
  ASSERT_TRUE(done);
  EXPECT_FALSE(failure);
  EXPECT_TRUE(listening_seen);
  EXPECT_EQ(on_gui, (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace quarl::app
