#include "proxycore/tunnel/nat/nat.h"

#include <map>
#include <mutex>

#include "proxycore/common/xsync/map.h"

namespace quarl::nat {

namespace {

struct Entry {
  constant::PacketSenderPtr sender;
  std::mutex mu;
  std::map<std::string, net::PacketConnPtr, std::less<>> local_conns;
  std::map<std::string, constant::LocalConnLockPtr, std::less<>> local_locks;
};
using EntryPtr = std::shared_ptr<Entry>;

class Table final : public constant::NatTable {
 public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<constant::PacketSenderPtr()>& make) override {
    auto [entry, loaded] = map_.LoadOrStoreFn(std::string(key), [&] {
      auto e = std::make_shared<Entry>();
      e->sender = make();
      return e;
    });
    return {entry->sender, loaded};
  }

  void Delete(std::string_view key) override { map_.Delete(std::string(key)); }
  void Clear() override { map_.Clear(); }

  bool AddForLocalConn(std::string_view key, std::string_view remote_key,
                       net::PacketConnPtr conn) override {
    auto e = Get(key);
    if (!e) return false;
    std::lock_guard lock(e->mu);
    e->local_conns[std::string(remote_key)] = std::move(conn);
    return true;
  }

  net::PacketConnPtr GetForLocalConn(std::string_view key, std::string_view remote_key) override {
    auto e = Get(key);
    if (!e) return nullptr;
    std::lock_guard lock(e->mu);
    auto it = e->local_conns.find(remote_key);
    return it == e->local_conns.end() ? nullptr : it->second;
  }

  void DeleteForLocalConn(std::string_view key, std::string_view remote_key) override {
    if (auto e = Get(key)) {
      std::lock_guard lock(e->mu);
      if (auto it = e->local_conns.find(remote_key); it != e->local_conns.end()) {
        e->local_conns.erase(it);
      }
    }
  }

  void DeleteLockForLocalConn(std::string_view key, std::string_view remote_key) override {
    if (auto e = Get(key)) {
      std::lock_guard lock(e->mu);
      if (auto it = e->local_locks.find(remote_key); it != e->local_locks.end()) {
        e->local_locks.erase(it);
      }
    }
  }

  std::pair<constant::LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(
      std::string_view key, std::string_view remote_key) override {
    auto e = Get(key);
    if (!e) return {nullptr, false};
    std::lock_guard lock(e->mu);
    auto it = e->local_locks.find(remote_key);
    if (it != e->local_locks.end()) return {it->second, true};
    auto l = std::make_shared<constant::LocalConnLock>();
    e->local_locks.emplace(std::string(remote_key), l);
    return {l, false};
  }

  void RangeForLocalConn(
      std::string_view key,
      const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) override {
    auto e = Get(key);
    if (!e) return;
    std::vector<std::pair<std::string, net::PacketConnPtr>> copy;
    {
      std::lock_guard lock(e->mu);
      copy.assign(e->local_conns.begin(), e->local_conns.end());
    }
    for (const auto& [k, c] : copy) {
      if (!visit(k, c)) break;
    }
  }

 private:
  EntryPtr Get(std::string_view key) {
    auto [e, ok] = map_.Load(std::string(key));
    return ok ? e : nullptr;
  }
  xsync::Map<std::string, EntryPtr> map_;
};

}  // namespace

constant::NatTablePtr New() { return std::make_shared<Table>(); }

}  // namespace quarl::nat
