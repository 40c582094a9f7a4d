#include "proxycore/constant/adapters.h"

#include <time.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quarl::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return "";
    case 1:
      return front();
    default:
      return fmt::format("{}[{}]", back(), front());
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

template <typename J>
void DelayHistoryJSON(J& j, const DelayHistory& h) {
  j = J::object();
  j["time"] = FormatRFC3339Nano(h.Time);
  j["delay"] = h.Delay;
}

template <typename J>
void ProxyStateJSON(J& j, const ProxyState& s) {
  j = J::object();
  j["alive"] = s.Alive;
  J history = J::array();
  for (const auto& h : s.History) {
    J item;
    DelayHistoryJSON(item, h);
    history.push_back(std::move(item));
  }
  j["history"] = std::move(history);
}

}  // namespace

void to_json(nlohmann::json& j, const DelayHistory& h) { DelayHistoryJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const DelayHistory& h) { DelayHistoryJSON(j, h); }
void to_json(nlohmann::json& j, const ProxyState& s) { ProxyStateJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const ProxyState& s) { ProxyStateJSON(j, s); }

void ChainRecorder::Append(const ProxyAdapter& adapter) {
  // Read outside the lock: the adapter may take locks of its own.
  std::string name = adapter.Name();
  std::string provider = adapter.ProxyInfo().ProviderName;
  std::lock_guard lock(mu_);
  chain_.push_back(std::move(name));
  providers_.push_back(std::move(provider));
}

Chain ChainRecorder::Chains() const {
  std::lock_guard lock(mu_);
  return chain_;
}

Chain ChainRecorder::ProviderChains() const {
  std::lock_guard lock(mu_);
  return providers_;
}

std::string RemoteDestinationOf(const net::Socksaddr& remote, std::string_view server_addr) {
  if (remote.IsFqdn()) return remote.fqdn;
  if (remote.IsIP()) return remote.addr.Unmap().String();
  if (auto hp = netip::SplitHostPort(server_addr)) return hp->host;
  return "";
}

asio::awaitable<Result<PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  // Large enough for any UDP payload.
  auto buf = std::make_shared<std::vector<uint8_t>>(65535);
  auto r = co_await ReadFrom(*buf);
  if (!r) co_return Unexpected(r.error());
  WaitReadResult out;
  out.data = std::span<const uint8_t>(buf->data(), r->n);
  out.from = r->from;
  out.release = [buf]() mutable { buf.reset(); };
  co_return out;
}

}  // namespace quarl::constant
