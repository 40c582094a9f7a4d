// The main executor of the application: an Asio executor that runs work as
// queued calls on a QObject's thread (the GUI thread for the model), so the
// services' awaitables resume inside Qt's event loop.
//
//   QCoreApplication app(argc, argv);
//   QObject anchor;
//   quarl::app::Runtime rt(quarl::app::QtExecutor(&anchor));
//   asio::co_spawn(quarl::app::QtExecutor(&anchor), Model::Start(rt), asio::detached);
//   return app.exec();
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace quarl::app {

namespace asio = boost::asio;

class QtExecutor {
 public:
  // Work runs on `context`'s thread while `context` lives; afterwards it is
  // dropped.
  explicit QtExecutor(QObject* context) : context_(context) {}

  template <typename F>
  void execute(F&& f) const {
    // Qt stores queued calls by copy; Asio's handlers may only move.
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    if (QObject* context = context_.data())
      QMetaObject::invokeMethod(context, [work] { std::move(*work)(); }, Qt::QueuedConnection);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return Context(); }
  static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::fork_t) const { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::continuation_t) const { return *this; }
  template <typename Allocator>
  QtExecutor prefer(asio::execution::allocator_t<Allocator>) const {
    return *this;
  }

  bool operator==(const QtExecutor& other) const noexcept { return context_ == other.context_; }
  bool operator!=(const QtExecutor& other) const noexcept { return !(*this == other); }

 private:
  static asio::execution_context& Context() {
    static asio::execution_context context;
    return context;
  }
  QPointer<QObject> context_;
};

}  // namespace quarl::app
