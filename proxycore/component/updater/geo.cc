// Geodata updaters: fresh copies of the country, ASN, GeoIP and GeoSite
// databases, checked before they replace anything.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/common/alloc/alloc.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/path/path.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/component/geodata/geodata.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/component/resource/vehicle.h"
#include "proxycore/component/updater/internal.h"
#include "proxycore/component/updater/updater.h"
#include "proxycore/log/log.h"

namespace quarl::updater {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kGeoTimeout = 90s;

using Db = geodata::Database;

struct DbInfo {
  const char* label;  // as the messages name it
  std::string url;
  std::string home_path;
};

std::string OrDefault(std::string found, std::string_view name) {
  return found.empty() ? constant::Path().Resolve(name) : found;
}

DbInfo Info(Db db) {
  auto s = geodata::GetSettings();
  auto& p = constant::Path();
  switch (db) {
    case Db::kMMDB:
      return {"MMDB", s.mmdb_url, OrDefault(p.MMDB(), "geoip.velldb")};
    case Db::kASN:
      return {"ASN", s.asn_url, OrDefault(p.ASN(), constant::ASNFileName())};
    case Db::kGeoIP:
      return {"GeoIP", s.geoip_url, OrDefault(p.GeoIP(), constant::GeoIPFileName())};
    case Db::kGeoSite:
      return {"GeoSite", s.geosite_url, OrDefault(p.GeoSite(), constant::GeoSiteFileName())};
  }
  return {};
}

void Reload(Db db) {
  if (db == Db::kMMDB) mmdb::ReloadIP();
  if (db == Db::kASN) mmdb::ReloadASN();
}

void ClearCache(Db db) {
  if (db == Db::kGeoIP) geodata::ClearGeoIPCache();
  if (db == Db::kGeoSite) geodata::ClearGeoSiteCache();
}

Error Invalid(const DbInfo& info, const Error& e) {
  return Error(fmt::format("invalid {} database file: {}", info.label, e.Message()));
}

Result<resource::Vehicle::Content> ReadVehicle(const DbInfo& info, utils::HashType known) {
  auto v = std::make_shared<resource::HTTPVehicle>(info.url, info.home_path, "", http::Header{},
                                                   kGeoTimeout, 0);
  auto op = [](std::shared_ptr<resource::HTTPVehicle> v,
               utils::HashType known) -> asio::awaitable<Result<resource::Vehicle::Content>> {
    auto [ctx, cancel] = Context::WithCancel(Background());
    auto r = co_await v->Read(ctx, known);
    cancel();
    co_return r;
  };
  auto fut = asio::co_spawn(resource::DefaultExecutor(), op(v, known), asio::use_future);
  return fut.get();
}

Result<void> UpdateHome(Db db) {
  const DbInfo info = Info(db);
  utils::HashType old;
  if (auto cur = internal::ReadWholeFile(info.home_path)) old = utils::MakeHash(*cur);

  auto content = ReadVehicle(info, old);
  if (!content) {
    return Unexpected(
        Wrap(content.error(), fmt::format("can't download {} database file", info.label)));
  }
  if (content->hash.Equal(old)) return {};
  if (content->bytes.empty()) {
    return Unexpected(Error(fmt::format("can't download {} database file: no data", info.label)));
  }
  std::string_view bytes(reinterpret_cast<const char*>(content->bytes.data()),
                         content->bytes.size());
  if (auto c = geodata::CheckBytes(db, bytes); !c) return Unexpected(Invalid(info, c.error()));

  // The new file replaces the old one by rename, so a reader still mapping
  // the old file keeps valid memory until the reload hands out the new one.
  auto w = resource::SafeWrite(info.home_path, content->bytes);
  Reload(db);
  ClearCache(db);
  if (!w)
    return Unexpected(Wrap(w.error(), fmt::format("can't save {} database file", info.label)));
  return {};
}

Result<void> UpdateWithPath(Db db, const std::string& given) {
  const DbInfo info = Info(db);
  auto& p = constant::Path();
  const std::string path = p.Resolve(given);
  if (!p.IsSafePath(path)) return Unexpected(p.ErrNotSafePath(path));

  struct ReloadOnExit {
    Db db;
    ~ReloadOnExit() { Reload(db); }
  } reload{db};

  auto body = internal::DownloadForBytes(info.url, kGeoTimeout);
  if (!body) {
    return Unexpected(
        Wrap(body.error(), fmt::format("can't download {} database file", info.label)));
  }
  if (auto c = geodata::CheckBytes(db, *body); !c) return Unexpected(Invalid(info, c.error()));
  if (auto w = internal::WriteFileAtomic(path, *body, 0644); !w) {
    return Unexpected(Wrap(w.error(), fmt::format("can't save {} database file", info.label)));
  }
  return {};
}

std::atomic<bool> g_updating{false};

}  // namespace

Result<void> UpdateMMDB() { return UpdateHome(Db::kMMDB); }
Result<void> UpdateASN() { return UpdateHome(Db::kASN); }
Result<void> UpdateGeoIp() { return UpdateHome(Db::kGeoIP); }
Result<void> UpdateGeoSite() { return UpdateHome(Db::kGeoSite); }

Result<void> UpdateMMDBWithPath(const std::string& path) { return UpdateWithPath(Db::kMMDB, path); }
Result<void> UpdateASNWithPath(const std::string& path) { return UpdateWithPath(Db::kASN, path); }
Result<void> UpdateGeoIpWithPath(const std::string& path) {
  return UpdateWithPath(Db::kGeoIP, path);
}
Result<void> UpdateGeoSiteWithPath(const std::string& path) {
  return UpdateWithPath(Db::kGeoSite, path);
}

bool GeoUpdating() { return g_updating.load(); }

Result<void> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (g_updating.exchange(true)) return Unexpected(Error("GEO database is updating, skip"));
  struct Lower {
    ~Lower() { g_updating.store(false); }
  } lower;
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Db> jobs;
  if (geodata::GeoIPInUse())
    jobs.push_back(geodata::GetSettings().geodata_mode ? Db::kGeoIP : Db::kMMDB);
  if (geodata::ASNInUse()) jobs.push_back(Db::kASN);
  if (geodata::GeoSiteInUse()) jobs.push_back(Db::kGeoSite);

  std::mutex mu;
  std::optional<Error> first;
  std::vector<std::thread> threads;
  for (Db db : jobs) {
    threads.emplace_back([db, &mu, &first] {
      auto r = UpdateHome(db);
      std::lock_guard l(mu);
      if (!r && !first) first = r.error();
    });
  }
  for (auto& t : threads) t.join();
  alloc::Release();

  if (first) {
    log::Errorln("[GEO] update GEO database error: {}", first->Message());
    return Unexpected(*first);
  }
  return {};
}

}  // namespace quarl::updater
