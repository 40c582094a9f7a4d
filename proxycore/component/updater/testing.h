// Test helpers: a scratch home directory and a loopback server answering from
// a table of paths.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"
#include "proxycore/component/http/testing.h"

namespace quarl::updater::testing {

namespace fs = std::filesystem;

struct Answer {
  int code = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Paths not in the table answer 404.
class Routes {
 public:
  Routes()
      : srv_([this](const http::testing::Request& r) {
          std::lock_guard l(mu_);
          std::string target(r.target());
          ++hits_[target];
          auto it = table_.find(target);
          if (it == table_.end()) return http::testing::MakeReply(404, "not found");
          auto a = it->second;
          if (a.code == 304 && r[boost::beast::http::field::if_none_match].empty())
            a.code = 200;  // unconditional requests get the full body
          return http::testing::MakeReply(a.code, a.code == 304 ? "" : a.body, a.headers);
        }) {}
  void Set(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    table_[path] = std::move(a);
  }
  int Hits(const std::string& path) {
    std::lock_guard l(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }
  std::string URL(const std::string& path) { return srv_.URL(path); }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> table_;
  std::map<std::string, int> hits_;
  http::testing::Server srv_;
};

inline fs::path ScratchDir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("quarl-upd-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

}  // namespace quarl::updater::testing
