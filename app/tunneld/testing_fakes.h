// Stand-ins for polkit and the core, for tests of the helper and of its
// clients: answers per uid, a check that waits for the user until
// cancelled, a core that starts, fails or hangs on stop as told.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/tunneld/authorizer.h"
#include "app/tunneld/runner.h"

namespace quarl::tunneld {

class FakeAuthorizer final : public Authorizer {
 public:
  void Check(Subject s, bool interactive, std::string id, std::function<void(AuthOutcome)> done) override {
    std::lock_guard lock(mu);
    asked.push_back({s.uid, interactive});
    auto it = answers.find(s.uid);
    AuthOutcome::Kind kind = it == answers.end() ? AuthOutcome::kGranted : it->second;
    if (kind == AuthOutcome::kChallenge && interactive) {
      if (wait_for_user) {
        waiting[id] = std::move(done);
        return;
      }
      kind = AuthOutcome::kGranted;
    }
    done({kind, kind == AuthOutcome::kDenied ? "Authentication is required (polkit said no)" : ""});
  }
  void Cancel(const std::string& id) override {
    std::function<void(AuthOutcome)> done;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;
      done = std::move(it->second);
      waiting.erase(it);
    }
    done({AuthOutcome::kCancelled, ""});
  }
  std::mutex mu;
  std::map<uid_t, AuthOutcome::Kind> answers;
  bool wait_for_user = false;
  std::vector<std::pair<uid_t, bool>> asked;
  std::map<std::string, std::function<void(AuthOutcome)>> waiting;
};

class FakeRunner final : public TunnelRunner {
 public:
  asio::awaitable<std::string> Start(uid_t uid, std::map<std::string, std::string> options) override {
    std::lock_guard lock(mu);
    starts.push_back({uid, options});
    co_return fail;
  }
  asio::awaitable<void> Stop() override {
    bool hang;
    {
      std::lock_guard lock(mu);
      ++stops;
      hang = hang_on_stop;
    }
    if (hang) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<std::string> Message(std::string text) override {
    std::lock_guard lock(mu);
    messages.push_back(text);
    co_return "reply to " + text;
  }
  std::mutex mu;
  std::string fail;
  std::vector<std::pair<uid_t, std::map<std::string, std::string>>> starts;
  int stops = 0;
  bool hang_on_stop = false;
  std::vector<std::string> messages;
};

}  // namespace quarl::tunneld
