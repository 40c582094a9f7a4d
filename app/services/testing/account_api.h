// The scripted account API stand-in (fake_account_api.py) for the services'
// and the model's tests: a control port and `listeners` HTTPS ports, all on
// free loopback ports, restarted on other ports when one was taken between
// picking and binding. Listener 0 is "default".
//
//   testing::FakeAccountApi api(FAKE_ACCOUNT_API, dir.path(), 5);
//   ASSERT_TRUE(api.running());
//   api.Script("default", "/api/v1/...", {testing::FakeAccountApi::Answer(200, "{}")});
//   "https://127.0.0.1:" + std::to_string(api.port(0))   // CA: dir / "ca.pem"
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/services/http.h"
#include "app/services/runtime.h"
#include "app/services/testing/helpers.h"
#include "app/services/text.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app::testing {

class FakeAccountApi {
 public:
  FakeAccountApi(const std::string& script, const std::filesystem::path& dir, size_t listeners) {
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
      std::set<uint16_t> taken;
      auto pick = [&] {
        uint16_t p;
        do p = net::testing::FreeLoopbackPort();
        while (!taken.insert(p).second);
        return p;
      };
      control_ = pick();
      ports_.clear();
      std::vector<std::string> argv = {"/usr/bin/python3", script, dir.string(), std::to_string(control_)};
      for (size_t i = 0; i < listeners; ++i) {
        ports_.push_back(pick());
        argv.push_back(std::to_string(ports_.back()));
      }
      server_ = std::make_unique<Child>(argv);
      if (server_->ReadLine() != "ready") server_.reset();
    }
  }

  bool running() const { return server_ != nullptr; }
  uint16_t control() const { return control_; }
  uint16_t port(size_t i) const { return ports_.at(i); }
  bool uses(uint16_t port) const {
    return port == control_ || std::find(ports_.begin(), ports_.end(), port) != ports_.end();
  }

  // A control request (GET when `body` is null), on real time of its own.
  Json Control(const std::string& path, const Json& body) {
    asio::io_context io;
    Runtime rt(io.get_executor());
    HttpClient http(rt);
    HttpRequest req;
    req.method = body.is_null() ? "GET" : "POST";
    req.url = "http://127.0.0.1:" + std::to_string(control_) + path;
    if (!body.is_null()) req.body = JsonString(body);
    auto r = net::testing::RunCo(io, http.Send(req));
    if (!r) return Json();
    auto j = ParseJson(r->body);
    return j ? *j : Json();
  }
  // The answers `listener` gives to `path`, one per request, the last repeated.
  void Script(const std::string& listener, const std::string& path, Json responses) {
    Control("/script", Json{{"listener", listener}, {"path", path}, {"responses", std::move(responses)}});
  }
  // The requests `listener` received, oldest first.
  Json Requests(const std::string& listener) { return Control("/requests?listener=" + listener, nullptr); }
  static Json Answer(int status, std::string body, Json headers = Json::object()) {
    return Json{{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}};
  }

 private:
  std::unique_ptr<Child> server_;
  uint16_t control_ = 0;
  std::vector<uint16_t> ports_;
};

}  // namespace quarl::app::testing
