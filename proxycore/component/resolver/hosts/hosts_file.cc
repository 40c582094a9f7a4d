#include "proxycore/component/resolver/hosts/hosts_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "proxycore/common/netip/netip.h"

namespace quarl::hosts {
namespace {

constexpr size_t kLineBuffer = 65536;
constexpr auto kCacheMaxAge = std::chrono::seconds(5);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSep(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSep(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSep(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string AbsDomainName(std::string_view name) {
  if (name.find('.') != std::string_view::npos && name.back() != '.') {
    return std::string(name) + ".";
  }
  return std::string(name);
}

namespace {
std::atomic<uint64_t> g_next_reader_id{1};
}  // namespace

HostsFile::HostsFile(std::string path, std::function<Clock::time_point()> now)
    : id_(g_next_reader_id.fetch_add(1)), path_(std::move(path)), now_(std::move(now)) {}

void HostsFile::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  version_.fetch_add(1, std::memory_order_release);
}

void HostsFile::Refresh() {
  auto now = now_();
  if (now < expire_ && read_path_ == path_ && !byname_->empty()) return;
  struct stat st;
  bool stat_ok = ::stat(path_.c_str(), &st) == 0;
  if (stat_ok && read_path_ == path_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
      st.st_mtim.tv_nsec == mtime_.tv_nsec && st.st_size == size_) {
    expire_ = now + kCacheMaxAge;
    return;
  }
  std::unordered_map<std::string, StaticHost> fresh;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "re"), &std::fclose);
  if (!f) {
    // A missing or unreadable file means no entries; anything else (out of
    // descriptors, ...) may pass, so keep what we had and try again next time.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::string line;
    std::vector<char> buf(kLineBuffer);
    bool done = false;
    while (!done) {
      line.clear();
      bool got = false;
      for (;;) {
        if (!std::fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
          done = true;
          break;
        }
        got = true;
        line.append(buf.data());
        if (!line.empty() && line.back() == '\n') break;
      }
      if (!got) break;
      if (line.size() > kLineBuffer) break;  // an overlong line ends the reading
      std::string_view l = line;
      if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
      auto fields = Fields(l);
      if (fields.size() < 2) continue;
      auto addr = netip::Addr::Parse(fields[0]);
      if (!addr) continue;
      std::string text = addr->String();
      std::string canonical = AbsDomainName(Lower(fields[1]));
      for (size_t i = 1; i < fields.size(); ++i) {
        std::string key = AbsDomainName(Lower(fields[i]));
        auto it = fresh.find(key);
        if (it != fresh.end()) {
          it->second.addrs.push_back(text);
        } else {
          fresh.emplace(std::move(key), StaticHost{{text}, canonical});
        }
      }
    }
  }
  byname_ = std::make_shared<const Table>(std::move(fresh));
  version_.fetch_add(1, std::memory_order_release);
  read_path_ = path_;
  if (stat_ok) {
    mtime_ = st.st_mtim;
    size_ = st.st_size;
  } else {
    mtime_ = {};
    size_ = -1;
  }
  expire_ = now + kCacheMaxAge;
}

std::optional<StaticHost> HostsFile::Lookup(std::string_view host) {
  // The table this thread saw at the last check, good until that check
  // expires. An empty table is checked on every lookup, as before a file
  // appears.
  struct Seen {
    uint64_t reader = 0, version = 0;
    Clock::time_point until{};
    std::shared_ptr<const Table> table;
  };
  thread_local Seen seen;
  if (seen.reader != id_ || seen.version != version_.load(std::memory_order_acquire) || !seen.table ||
      seen.table->empty() || !(now_() < seen.until)) {
    std::lock_guard lock(mu_);
    Refresh();
    seen = {id_, version_.load(std::memory_order_relaxed), expire_, byname_};
  }
  const Table& byname = *seen.table;
  if (byname.empty() || host.empty()) return std::nullopt;
  // Lower case and absolute, as the keys are, in one string.
  std::string key;
  key.reserve(host.size() + 1);
  for (char c : host) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (key.find('.') != std::string::npos && key.back() != '.') key.push_back('.');
  auto it = byname.find(key);
  if (it == byname.end()) return std::nullopt;
  return it->second;
}

namespace {
HostsFile& DefaultFile() {
  static HostsFile file;
  return file;
}
}  // namespace

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  auto hit = DefaultFile().Lookup(host);
  if (!hit) return {};
  return {std::move(hit->addrs), std::move(hit->canonical)};
}

void SetDefaultPath(std::string path) { DefaultFile().SetPath(std::move(path)); }

}  // namespace quarl::hosts
