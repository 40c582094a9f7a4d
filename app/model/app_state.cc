#include "app/model/app_state.h"

#include <cctype>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/fakeip.h"
#include "app/services/stats_reader.h"
#include "app/services/text.h"

namespace quarl::app {

namespace {

constexpr int kDelayTimeoutMs = 5000;
constexpr size_t kDelayWindow = 16;
constexpr std::string_view kSessionKey = "session";

std::map<std::string, std::string> StringMap(const std::optional<Json>& j) {
  std::map<std::string, std::string> out;
  if (!j || !j->is_object()) return {};
  for (auto& [k, v] : j->items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// "data" settings are kept as JSON values; a text holding JSON is read too.
std::optional<Json> DataValue(const Settings& s, const std::string& key) {
  auto v = s.Get(key);
  if (v && v->is_string()) return ParseJson(v->get<std::string>());
  return v;
}

Json MapJson(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (auto& [k, v] : m) j[k] = v;
  return j;
}

bool IsExpired(const ServiceError& e) {
  auto* a = std::get_if<ApiError>(&e);
  return a && a->fromBackend && a->statusCode && (*a->statusCode == 401 || *a->statusCode == 403);
}

std::unexpected<ServiceError> Cancelled() {
  UrlError e;
  e.code = UrlCode::kCancelled;
  e.description = "cancelled";
  return std::unexpected(ServiceError(e));
}

std::string AppendTagsFlag(const std::string& url) {
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "flag=tags";
}

bool ContainsText(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsTicketError(const ApiError& e) {
  return ContainsText(e.message, "票据") || ContainsText(Lower(e.message), "ticket");
}

bool IsLoginBlockedError(const ApiError& e) {
  if (e.statusCode == 429 || IsTicketError(e)) return true;
  std::string m = Lower(e.message);
  for (std::string_view w : {"次数过多", "too many", "停止使用", "suspended"}) {
    if (ContainsText(m, w)) return true;
  }
  return false;
}

using Signal = asio::experimental::channel<void(boost::system::error_code)>;
using DelayResult = std::pair<std::string, std::optional<int64_t>>;
using DelayChannel = asio::experimental::channel<void(boost::system::error_code, DelayResult)>;

// Braced JSON is built outside coroutines (GCC 12 mishandles the
// initializer lists' temporaries inside them).
std::string SetupInitText(const fs::path& dir) {
  return JsonString(Json{{"home-dir", dir.string()}, {"version", 0}});
}

std::string SetupParamsText(const std::string& test_url, const std::map<std::string, std::string>& selections) {
  return JsonString(Json{{"test-url", test_url}, {"selected-map", MapJson(selections)}});
}

Json TwoFactorBody(const std::string& ticket, const std::string& code, const std::string& device_id) {
  return Json{{"ticket", ticket}, {"code", code}, {"device_id", device_id}};
}

// Child tasks take everything by value: a lambda's captures would die with
// the lambda before the task ends.
asio::awaitable<void> DownloadInto(PanelClient* panel, std::string url,
                                   std::shared_ptr<std::optional<std::string>> result,
                                   std::shared_ptr<Signal> done) {
  auto r = co_await panel->DownloadSubscription(url);
  if (r) *result = std::move(*r);
  done->try_send(boost::system::error_code());
}

asio::awaitable<void> DelayOne(ControllerClient* ctl, std::string member, std::string url,
                               std::shared_ptr<DelayChannel> results) {
  auto r = co_await ctl->TestDelay(member, url, kDelayTimeoutMs);
  std::optional<int64_t> d;
  if (r) d = *r;
  results->try_send(boost::system::error_code(), DelayResult{member, d});
}

asio::awaitable<void> CloseOne(ControllerClient* ctl, std::string id, std::shared_ptr<size_t> left,
                               std::shared_ptr<Signal> done) {
  co_await ctl->Request("DELETE", "/connections/" + PercentEncodedPathComponent(id));
  if (--*left == 0) done->try_send(boost::system::error_code());
}

}  // namespace

bool IsSessionExpiry(const ServiceError& e) { return IsExpired(e); }

int LocalProxyPortFrom(int64_t stored) {
  if (stored < 1024 || stored > 65535 || stored == 9688 || stored == 9788) return 7688;
  return static_cast<int>(stored);
}

AppState::AppState(ModelServices services, BuildSettings build)
    : s_(services), build_(std::move(build)), alive_(std::make_shared<bool>(true)) {
  Settings& st = *s_.settings;
  data_consent_ = st.GetString("dataConsent") == std::optional<std::string>("1");
  mode_ = st.GetString("mode").value_or("rule");
  selected_node_ = st.GetString("selectedNode");
  group_selections_ = StringMap(DataValue(st, "groupSelections"));
  auto lang = st.GetString("lang");
  language_ = lang ? *lang : build_.system_language;
  keep_records_ = RecordsMarkerExists();
  today_bytes_ = TrafficStatsStore::TodayBytes(s_.runtime->clock().Now());
  TrafficStatsStore::PruneStats(s_.runtime->clock().Now());
  if (auto j = DataValue(st, "customRules"); j && j->is_array()) {
    custom_rules_ = DecodeCustomRules(*j).value_or(std::vector<CustomRule>{});
  }
  if (auto j = DataValue(st, "landingNodes"); j && j->is_array()) {
    landing_nodes_ = DecodeLandingNodes(*j).value_or(std::vector<LandingNode>{});
  }
  fake_ip_range_setting_ = st.GetString("fakeIPRange").value_or("");
  allow_lan_ = st.GetBool("allowLAN");
  local_proxy_port_ = LocalProxyPortFrom(st.GetInteger("localProxyPort"));
  bypass_lan_ = st.GetObjectBool("bypassLAN").value_or(true);
  custom_bypass_ = st.GetString("customBypass").value_or("");
  secure_dns_ = st.GetObjectBool("secureDNS").value_or(true);
  show_tags_ = st.GetBool("showTags");
  plain_names_ = StringMap(st.Get("plainNodeNames"));
  close_on_switch_ = st.GetObjectBool("closeOnSwitch").value_or(true);

  // The offline core's own bearer: never the tunnel core's, never stored.
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  if (auto bytes = SecureRandomBytes(32)) {
    for (unsigned char b : *bytes) offline_secret_ += kAlphabet[b % kAlphabet.size()];
  }
}

AppState::~AppState() { *alive_ = false; }

void AppState::Observe(std::function<void(std::string_view)> observer) {
  observers_.push_back(std::move(observer));
}

void AppState::Notify(std::string_view field) {
  for (auto& o : observers_) o(field);
}

std::string AppState::Text(std::string_view en, std::string_view zh) const {
  return std::string(language_ == "en" ? en : zh);
}

bool AppState::isTunnelActive() const {
  return status_ == VpnStatus::kConnected || status_ == VpnStatus::kConnecting ||
         status_ == VpnStatus::kReasserting;
}

bool AppState::isBusy() const {
  return busy_ || status_ == VpnStatus::kConnecting || status_ == VpnStatus::kDisconnecting;
}

const ProxyGroup* AppState::mainGroup() const {
  for (auto& g : groups_) {
    if (g.type == "Selector") return &g;
  }
  return nullptr;
}

std::vector<ProxyGroup> AppState::visibleGroups() const {
  const ProxyGroup* main = mainGroup();
  std::vector<ProxyGroup> out;
  for (auto& g : groups_) {
    if ((main && g.name == main->name) || g.name == "GLOBAL") continue;
    out.push_back(g);
  }
  return out;
}

std::optional<std::string> AppState::currentNode() const {
  if (auto* m = mainGroup(); m && !m->now.empty()) return m->now;
  return selected_node_;
}

std::string AppState::displayName(const std::string& name) const {
  if (!show_tags_) {
    if (auto it = plain_names_.find(name); it != plain_names_.end()) return it->second;
  }
  return name;
}

void AppState::SetStatus(VpnStatus s) { Set(status_, s, "status"); }

// ---------------------------------------------------------------- builder

std::expected<std::string, std::string> AppState::BuildCoreConfig(const std::string& profile, bool offline) {
  uint16_t ctl = offline ? build_.offline_controller_port : build_.tunnel_controller_port;
  Json rules = Json::array();
  for (auto& r : custom_rules_) {
    rules.push_back({{"type", r.type}, {"payload", r.payload}, {"target", r.target}, {"front", r.front}});
  }
  Json nodes = Json::array();
  for (auto& n : landing_nodes_) nodes.push_back(LandingNodeDictionary(n));
  Json o = Json::object();
  o["mixed-port"] = offline ? 0 : local_proxy_port_;
  o["external-controller"] = "127.0.0.1:" + std::to_string(ctl);
  o["mode"] = mode_;
  o["custom-rules"] = rules;
  o["landing-nodes"] = nodes;
  o["allow-lan"] = offline ? false : allow_lan_;
  o["low-memory"] = false;
  o["secure-dns"] = secure_dns_ && mode_ != "direct";
  if (!offline) {
    auto bypass = LocalBypassOptions(bypass_lan_, custom_bypass_, status_ == VpnStatus::kConnected,
                                     ReadSystemDns(), *s_.settings);
    if (bypass) o["local-bypass"] = *bypass;
  }
  if (offline) {
    o["secret"] = offline_secret_;
  } else if (auto secret = s_.settings->PersistentRandomSecret("controllerSecret", 32)) {
    o["secret"] = *secret;
  }
  if (auto range = ResolveFakeIPRange(); range && !range->empty()) o["fake-ip-range"] = *range;
  if (!keep_records_) o["no-history"] = true;
  if (keep_records_ && !offline) o["find-process"] = true;

  auto answer = s_.engine->PatchConfig(profile, JsonString(o));
  if (!answer) return std::unexpected(answer.error());
  auto parsed = ParseJson(*answer);
  if (!parsed || !parsed->is_object() || parsed->empty()) return *answer;
  const Json* proxies = Find(*parsed, "proxies");
  if (!proxies || !proxies->is_array()) return *answer;
  std::set<std::string> hosts;
  std::vector<std::string> names;
  for (auto& p : *proxies) {
    if (!p.is_object()) continue;
    if (auto server = TextAt(p, "server")) hosts.insert(Lower(*server));
    if (auto name = TextAt(p, "name")) names.push_back(*name);
  }
  ProxyServerHosts::Shared().Replace(std::move(hosts));
  std::set<std::string> landing;
  for (auto& n : landing_nodes_) landing.insert(n.name);
  std::vector<std::string> sub;
  for (auto& n : names) {
    if (!landing.count(n)) sub.push_back(n);
  }
  Set(subscription_node_names_, std::move(sub), "subscriptionNodeNames");
  cached_main_group_name_.reset();
  if (const Json* pg = Find(*parsed, "proxy-groups"); pg && pg->is_array()) {
    for (auto& g : *pg) {
      if (TextAt(g, "type") == std::optional<std::string>("select")) {
        cached_main_group_name_ = TextAt(g, "name");
        break;
      }
    }
  }
  return *answer;
}

std::map<std::string, std::string> AppState::CoreSelections() const {
  auto out = group_selections_;
  if (!selected_node_) return out;
  std::optional<std::string> main;
  if (auto* m = mainGroup()) {
    main = m->name;
  } else {
    main = cached_main_group_name_;
  }
  if (main) out[*main] = *selected_node_;
  return out;
}

std::optional<std::string> AppState::ResolveFakeIPRange() {
  if (!fake_ip_range_setting_.empty()) {
    Set(fake_ip_conflict_detected_, false, "fakeIPConflictDetected");
    return fake_ip_range_setting_;
  }
  if (status_ == VpnStatus::kConnected) {
    // The tunnel's own device holds an address of the range it runs with:
    // seen as another network's, the range would move and the core would
    // re-create its TUN device. It stays the range of the tunnel's start.
    auto text = ReadFileBytes(CoreDirectory() / "config.yaml");
    auto j = text ? ParseJson(*text) : std::nullopt;
    const Json* dns = j && j->is_object() ? Find(*j, "dns") : nullptr;
    if (dns && dns->is_object()) return TextAt(*dns, "fake-ip-range");
    return std::nullopt;
  }
  bool in_use = s_.default_fake_ip_in_use ? s_.default_fake_ip_in_use() : IsDefaultFakeIPRangeInUse();
  if (in_use != fake_ip_conflict_detected_) {
    Set(fake_ip_conflict_detected_, in_use, "fakeIPConflictDetected");
    if (in_use) AppLog("fake-ip: 198.18.0.0/16 is used by another network, using 198.19.0.1/16");
  }
  if (in_use) return std::string("198.19.0.1/16");
  return std::nullopt;
}

// ---------------------------------------------------------------- offline core

asio::awaitable<void> AppState::EnsureOfflineCore() {
  if (!session_) co_return;
  if (status_ == VpnStatus::kConnected || offline_running_ || offline_starting_) co_return;
  if (busy_ || status_ == VpnStatus::kConnecting || status_ == VpnStatus::kReasserting) co_return;

  std::optional<std::string> profile = profile_text_;
  if (!profile) profile = ReadFileBytes(ContainerDirectory() / "profile.yaml");
  if (!profile) {
    AppLog("offline core: no profile yet");
    co_return;
  }
  offline_starting_ = true;
  fs::path dir = OfflineCoreDirectory();
  AppLog("offline core: starting (yaml " + std::to_string(profile->size()) + " chars) dir=" +
         RedactForLog(dir.string()));
  auto config = BuildCoreConfig(*profile, true);
  std::string failure;
  if (!config) {
    failure = config.error();
  } else if (!WritePrivateFile(dir / "config.yaml", *config)) {
    failure = "could not write the offline configuration";
  }
  if (!failure.empty()) {
    AppLog("offline core: error " + RedactForLog(failure));
    Set(error_, std::optional<std::string>(RedactForLog(failure)), "error");
    offline_starting_ = false;
    co_return;
  }
  // The shipped GeoIP database, replaced when the copy's size differs.
  {
    std::error_code ec;
    fs::path res = build_.resource_dir / "geoip.velldb", dest = dir / "geoip.velldb";
    if (!build_.resource_dir.empty() && fs::exists(res, ec)) {
      std::error_code e1, e2;
      auto a = fs::file_size(res, e1), b = fs::file_size(dest, e2);
      if (e2 || e1 || a != b) fs::copy_file(res, dest, fs::copy_options::overwrite_existing, ec);
    }
  }

  std::string init = SetupInitText(dir);
  std::string setup = SetupParamsText(build_.delay_test_url, CoreSelections());
  auto alive = alive_;
  std::string answer = co_await s_.engine->QuickSetup(init, setup);
  if (!*alive) co_return;
  if (!answer.empty()) {
    AppLog("offline core: quickSetup failed: " + RedactForLog(answer));
    Set(error_, std::optional<std::string>(answer), "error");
    // The engine may have started listening before it failed: stop it.
    co_await AbandonStart();
    offline_starting_ = false;
    co_return;
  }
  s_.controller->SetController(build_.offline_controller_port, offline_secret_);
  bool up = false;
  for (int attempt = 1; attempt <= 80; ++attempt) {
    auto r = co_await s_.controller->Request("GET", "/version");
    if (!*alive) co_return;
    if (r) {
      up = true;
      break;
    }
    co_await s_.runtime->clock().SleepFor(std::chrono::milliseconds(250));
    if (!*alive) co_return;
    if (status_ == VpnStatus::kConnected || status_ == VpnStatus::kConnecting) break;
  }
  AppLog("offline core: quickSetup ok, controller " + std::to_string(build_.offline_controller_port) +
         " alive=" + (up ? "true" : "false"));
  if (up) {
    co_await RefreshOfflineGroups();
  } else if (status_ != VpnStatus::kConnected && status_ != VpnStatus::kConnecting) {
    asio::co_spawn(s_.runtime->main_executor(), LateControllerCheck(), asio::detached);
  } else {
    // Abandoned for the tunnel: the engine set up here must not keep running.
    co_await AbandonStart();
  }
  offline_starting_ = false;
}

asio::awaitable<void> AppState::AbandonStart() {
  s_.engine->StopProxyProviders();
  co_await s_.engine->Shutdown();
}

asio::awaitable<void> AppState::LateControllerCheck() {
  std::weak_ptr<bool> weak = alive_;
  for (int probe = 1; probe <= 30; ++probe) {
    co_await s_.runtime->clock().SleepFor(std::chrono::seconds(2));
    auto alive = weak.lock();
    if (!alive || !*alive || !session_ || offline_running_ || status_ == VpnStatus::kConnected) co_return;
    auto r = co_await s_.controller->Request("GET", "/version");
    if (!*alive) co_return;
    if (r) {
      AppLog("offline core: controller came up late");
      co_await RefreshOfflineGroups();
      co_return;
    }
  }
  // Never answered: the engine set up for it is stopped, not left running.
  if (auto alive = weak.lock(); alive && *alive && !offline_running_ && !offline_starting_) {
    co_await AbandonStart();
  }
}

asio::awaitable<void> AppState::RefreshOfflineGroups() {
  if (status_ != VpnStatus::kConnected && status_ != VpnStatus::kConnecting) {
    s_.controller->SetController(build_.offline_controller_port, offline_secret_);
    offline_running_ = true;
    Set(core_ready_, true, "coreReady");
    pending_reload_ = false;
    // The model may go away while these wait.
    auto alive = alive_;
    co_await s_.controller->PatchMode(mode_);
    if (!*alive) co_return;
    co_await RefreshGroups();
    if (!*alive) co_return;
    const ProxyGroup* m = mainGroup();
    AppLog("offline core: groups=" + std::to_string(groups_.size()) +
           " nodes=" + std::to_string(m ? m->all.size() : 0));
  } else {
    offline_running_ = true;
    co_await StopOfflineCore(false);
    if (auto secret = s_.settings->PersistentRandomSecret("controllerSecret", 32)) {
      s_.controller->SetController(build_.tunnel_controller_port, *secret);
    }
    if (status_ == VpnStatus::kConnected) {
      Set(core_ready_, true, "coreReady");
      co_await RefreshGroups();
    }
  }
}

asio::awaitable<void> AppState::StopOfflineCore(bool keep_groups) {
  if (!offline_running_) co_return;
  offline_running_ = false;
  Set(core_ready_, false, "coreReady");
  if (!keep_groups) Set(groups_, std::vector<ProxyGroup>{}, "groups");
  s_.engine->StopProxyProviders();
  co_await s_.engine->Shutdown();
}

asio::awaitable<void> AppState::RefreshGroups() {
  if (!core_ready_) co_return;
  auto alive = alive_;
  auto r = co_await s_.controller->FetchProxyGroups();
  if (!*alive) co_return;
  if (r && !r->empty()) {
    Set(groups_, std::move(*r), "groups");
    PruneSelections();
  }
  if (auto node = currentNode()) {
    auto it = delays_.find(*node);
    Set(current_delay_, it == delays_.end() ? std::optional<int64_t>() : std::optional<int64_t>(it->second),
        "currentDelay");
  }
}

void AppState::PruneSelections() {
  // Names of an untagged fallback profile are not the saved (tagged) ones.
  if (untagged_profile_) return;
  bool removed = false;
  auto selections = group_selections_;
  for (auto it = selections.begin(); it != selections.end();) {
    auto g = std::find_if(groups_.begin(), groups_.end(), [&](auto& x) { return x.name == it->first; });
    if (g != groups_.end() && std::find(g->all.begin(), g->all.end(), it->second) == g->all.end()) {
      AppLog("selection dropped: " + it->first + " → " + it->second + " no longer exists");
      it = selections.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) {
    Set(group_selections_, std::move(selections), "groupSelections");
    StoreSelections();
  }
  if (auto* m = mainGroup(); selected_node_ && m &&
                             std::find(m->all.begin(), m->all.end(), *selected_node_) == m->all.end()) {
    Set(selected_node_, std::optional<std::string>(), "selectedNode");
    s_.settings->Remove("selectedNode");
  }
}

void AppState::StoreSelections() { s_.settings->Set("groupSelections", MapJson(group_selections_)); }

// ---------------------------------------------------------------- subscription

asio::awaitable<std::expected<std::string, ServiceError>> AppState::FetchSubscription(Session session) {
  auto alive = alive_;
  co_await s_.panel->OpenSubscribe(session.authData);
  if (!*alive) co_return Cancelled();
  std::string url = session.subscribeUrl;
  std::string base = co_await s_.route->Base();
  if (!(subscribe_url_base_ && *subscribe_url_base_ == base)) {
    auto sub = co_await s_.panel->GetSubscribe(session.authData);
    if (!*alive) co_return Cancelled();
    // Another account's answer never reaches this one's plan or address.
    if (!session_ || session_->authData != session.authData) co_return Cancelled();
    if (sub) {
      Set(plan_, std::optional<PlanInfo>(sub->second), "plan");
      plan_fetched_at_ = s_.runtime->clock().Now();
      co_await UpdateStoredSession(sub->first);
      url = sub->first;
    } else if (IsExpired(ServiceError(sub.error()))) {
      co_return std::unexpected(ServiceError(sub.error()));
    }
  }
  // The plain profile, fetched beside the tagged one.
  auto plain_result = std::make_shared<std::optional<std::string>>();
  auto plain_done = std::make_shared<Signal>(s_.runtime->main_executor(), 1);
  asio::co_spawn(s_.runtime->main_executor(), DownloadInto(s_.panel, url, plain_result, plain_done),
                 asio::detached);

  std::string tagged_url = AppendTagsFlag(url);
  auto tagged = co_await s_.panel->DownloadSubscription(tagged_url);
  bool got_tagged = tagged.has_value();
  if (!tagged) tagged = co_await s_.panel->DownloadSubscription(url);
  co_await plain_done->async_receive(asio::use_awaitable);
  if (!*alive) co_return Cancelled();
  if (!tagged) co_return std::unexpected(tagged.error());
  if (!session_ || session_->authData != session.authData) {
    co_return Cancelled();
  }
  profile_text_ = *tagged;
  profile_fetched_at_ = s_.runtime->clock().Now();
  WritePrivateFile(ContainerDirectory() / "profile.yaml", *tagged);
  // Only a tagged profile next to its plain one yields the name map; a
  // fallback to the untagged text keeps the map and the saved selections.
  untagged_profile_ = !got_tagged;
  if (*plain_result && got_tagged) ApplySubscriptionNodeNames(*tagged, **plain_result);
  co_return *tagged;
}

std::vector<std::string> AppState::ParseProfileNodeNames(const std::string& profile) {
  Json o = {{"mixed-port", 7688},
            {"external-controller", "127.0.0.1:9688"},
            {"mode", "rule"},
            {"custom-rules", Json::array()},
            {"landing-nodes", Json::array()},
            {"allow-lan", false},
            {"low-memory", false},
            {"secure-dns", true}};
  auto answer = s_.engine->PatchConfig(profile, JsonString(o));
  if (!answer) return {};
  auto parsed = ParseJson(*answer);
  std::vector<std::string> out;
  if (!parsed || !parsed->is_object()) return out;
  if (const Json* p = Find(*parsed, "proxies"); p && p->is_array()) {
    for (auto& x : *p) {
      if (auto n = TextAt(x, "name")) out.push_back(*n);
    }
  }
  return out;
}

void AppState::ApplySubscriptionNodeNames(const std::string& tagged, const std::string& plain) {
  auto plain_names = ParseProfileNodeNames(plain);
  if (plain_names.empty()) return;
  std::set<std::string> plain_set(plain_names.begin(), plain_names.end());
  auto sorted = plain_names;
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  std::map<std::string, std::string> map;
  for (auto& name : ParseProfileNodeNames(tagged)) {
    if (plain_set.count(name)) continue;
    for (auto& p : sorted) {
      if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == ' ') {
        map[name] = p;
        break;
      }
    }
  }
  Set(plain_names_, map, "plainNames");
  s_.settings->Set("plainNodeNames", MapJson(map));
  RestoreSelections();
}

void AppState::RestoreSelections() {
  std::map<std::string, std::string> reverse;
  for (auto& [tagged, plain] : plain_names_) {
    auto [it, fresh] = reverse.emplace(plain, tagged);
    if (!fresh) it->second.clear();
  }
  auto tag = [&](const std::string& n) -> std::optional<std::string> {
    auto it = reverse.find(n);
    if (it == reverse.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (selected_node_) {
    if (auto t = tag(*selected_node_)) {
      Set(selected_node_, std::optional<std::string>(*t), "selectedNode");
      s_.settings->Set("selectedNode", *t);
    }
  }
  auto selections = group_selections_;
  bool changed = false;
  for (auto& [g, m] : selections) {
    if (auto t = tag(m)) m = *t, changed = true;
  }
  if (changed) {
    Set(group_selections_, std::move(selections), "groupSelections");
    StoreSelections();
  }
  auto nodes = landing_nodes_;
  changed = false;
  for (auto& n : nodes) {
    if (auto t = tag(n.relay)) n.relay = *t, changed = true;
    if (n.anchor) {
      if (auto t = tag(*n.anchor)) n.anchor = *t, changed = true;
    }
  }
  if (changed) {
    Set(landing_nodes_, std::move(nodes), "landingNodes");
    s_.settings->Set("landingNodes", EncodeLandingNodes(landing_nodes_));
  }
}

void AppState::ScheduleProfileFetch() {
  if (!session_ || profile_task_) return;
  profile_task_ = true;
  ++profile_tasks_;
  asio::co_spawn(s_.runtime->main_executor(), ProfileFetchTask(*session_), asio::detached);
}

asio::awaitable<void> AppState::ProfileFetchTask(Session s) {
  auto alive = alive_;
  uint64_t generation = profile_generation_;
  auto r = co_await FetchSubscription(s);
  if (!*alive) co_return;
  if (generation == profile_generation_) profile_task_ = false;
  if (generation != profile_generation_) {
    --profile_tasks_;
    co_return;  // cancelled by a sign-out meanwhile
  }
  if (r) {
    if (session_ && session_->authData == s.authData) {
      if (status_ == VpnStatus::kConnected || offline_running_) {
        co_await ApplyConfigChange();
      } else {
        co_await EnsureOfflineCore();
      }
    }
  } else if (IsExpired(r.error())) {
    co_await SessionExpired(std::get<ApiError>(r.error()));
  } else {
    AppLog("profile prefetch failed: " + DescribeServiceError(r.error()));
  }
  if (*alive) --profile_tasks_;
}

asio::awaitable<void> AppState::WaitCounter(int& counter) {
  auto alive = alive_;
  while (*alive && counter > 0) {
    asio::steady_timer t(s_.runtime->main_executor(), std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> AppState::WaitProfileFetch() { co_await WaitCounter(profile_tasks_); }
asio::awaitable<void> AppState::WaitDeviceTrust() { co_await WaitCounter(trust_tasks_); }

// ---------------------------------------------------------------- session

void AppState::AcceptDataConsent() {
  s_.settings->Set("dataConsent", "1");
  s_.settings->Set("dataConsentAt",
                   std::chrono::duration_cast<std::chrono::seconds>(
                       s_.runtime->clock().Now().time_since_epoch()).count());
  Set(data_consent_, true, "dataConsent");
  StartUpdates();
}

void AppState::DeliverAvailableUpdate(std::optional<std::string> version) {
  std::weak_ptr<bool> alive = alive_;
  asio::post(s_.runtime->main_executor(), [this, alive, version = std::move(version)]() mutable {
    auto a = alive.lock();
    if (!a || !*a) return;
    Set(available_update_version_, std::move(version), "availableUpdateVersion");
  });
}

void AppState::StartUpdates() {
  if (!s_.updater) return;
  // The updater may outlive the model: the handler holds it weakly.
  std::weak_ptr<bool> alive = alive_;
  s_.updater->onUpdateAvailable = [this, alive](std::optional<std::string> v) {
    if (auto a = alive.lock(); a && *a) DeliverAvailableUpdate(std::move(v));
  };
  s_.updater->StartUpdater();
}

asio::awaitable<void> AppState::CheckForUpdates() {
  if (!s_.updater) co_return;
  if (!s_.updater->started()) s_.updater->StartUpdater();
  co_await s_.updater->CheckForUpdates(true);
}

asio::awaitable<StatsSummary> AppState::LoadStatsSummary(int days) {
  std::function<StatsSummary()> load = [days] {
    return TrafficStatsStore::LoadStatsSummary(days, std::chrono::system_clock::now());
  };
  co_return co_await s_.runtime->Blocking(std::move(load));
}

std::string AppState::UpdateAvailableText(std::string_view version, bool chinese) {
  return chinese ? "发现新版本 " + std::string(version) : "Version " + std::string(version) + " is available";
}

asio::awaitable<void> AppState::DeclineDataConsent() {
  auto alive = alive_;
  co_await SignOut(true);
  if (!*alive) co_return;
  std::error_code ec;
  fs::remove(ContainerDirectory() / "profile.yaml", ec);
  s_.settings->Remove("dataConsent");
  s_.settings->Remove("dataConsentAt");
  Set(data_consent_, false, "dataConsent");
}

namespace {

// A query value: everything but the unreserved characters is escaped, so an
// e-mail holding "&" or "=" stays one value.
std::string QueryValue(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string AppState::SupportChatURL() const {
  if (build_.support_chat_page.empty()) return "";
  std::string url = build_.support_chat_page + "?website_id=" + QueryValue(build_.support_chat_website_id);
  if (session_ && !session_->email.empty()) url += "&email=" + QueryValue(session_->email);
  return url;
}

asio::awaitable<void> AppState::RestoreSession() {
  auto alive = alive_;
  Keychain* kc = s_.keychain;
  auto load = [kc] { return kc->Load(std::string(kSessionKey)); };
  auto bytes = co_await s_.runtime->Blocking(load);
  if (!*alive || !bytes) co_return;
  auto session = DecodeSession(*bytes);
  if (!session) co_return;
  Set(session_, std::optional<Session>(*session), "session");
  if (!s_.settings->GetBool("keychainDeviceOnly")) {
    std::string b = *bytes;
    auto save = [kc, b] {
      kc->Save(std::string(kSessionKey), b);
      return 0;
    };
    co_await s_.runtime->Blocking(save);
    s_.settings->Set("keychainDeviceOnly", true);
  }
  profile_text_ = ReadFileBytes(ContainerDirectory() / "profile.yaml");
  auto sub = co_await s_.panel->GetSubscribe(session->authData);
  if (!*alive) co_return;
  // Signed out (or in as another account) meanwhile: the answer and the rest
  // of this launch's work were for the account that has gone.
  if (!session_ || session_->authData != session->authData) co_return;
  if (sub) {
    Set(plan_, std::optional<PlanInfo>(sub->second), "plan");
    plan_fetched_at_ = s_.runtime->clock().Now();
    co_await UpdateStoredSession(sub->first);
  } else if (IsExpired(ServiceError(sub.error()))) {
    co_await SessionExpired(sub.error());
    if (auto st = co_await s_.tunnel->LoadManager()) SetStatus(*st);
    co_return;
  }
  ScheduleProfileFetch();
  ++trust_tasks_;
  asio::co_spawn(s_.runtime->main_executor(), RegisterDeviceTrust(), asio::detached);
  if (auto st = co_await s_.tunnel->LoadManager()) SetStatus(*st);
  if (status_ != VpnStatus::kConnected) co_await EnsureOfflineCore();
}

asio::awaitable<bool> AppState::RefreshPlan(bool silent) {
  if (!session_) co_return false;
  auto alive = alive_;
  std::string token = session_->authData;
  auto sub = co_await s_.panel->GetSubscribe(token);
  if (!*alive) co_return false;
  if (sub) {
    // Signed out or into another account meanwhile: the answer is not theirs.
    if (!session_ || session_->authData != token) co_return false;
    Set(plan_, std::optional<PlanInfo>(sub->second), "plan");
    plan_fetched_at_ = s_.runtime->clock().Now();
    co_await UpdateStoredSession(sub->first);
    if (!*alive) co_return false;
    profile_fetched_at_.reset();
    ScheduleProfileFetch();
    co_return true;
  }
  if (IsExpired(ServiceError(sub.error()))) {
    co_await SessionExpired(sub.error());
    co_return false;
  }
  if (!silent) {
    Set(error_, std::optional<std::string>(RedactForLog(DescribeServiceError(ServiceError(sub.error())))),
        "error");
  }
  co_return false;
}

asio::awaitable<void> AppState::AppDidBecomeActive() {
  auto alive = alive_;
  RefreshTodayBytes();
  if (!session_) co_return;
  auto now = s_.runtime->clock().Now();
  if (!plan_fetched_at_ || now - *plan_fetched_at_ > std::chrono::seconds(600)) {
    asio::co_spawn(s_.runtime->main_executor(), RefreshPlan(true), [](std::exception_ptr, bool) {});
  }
  if (auto st = co_await s_.tunnel->LoadManager()) SetStatus(*st);
  if (!*alive) co_return;
  if (status_ == VpnStatus::kConnected) {
    if (offline_running_) co_await StopOfflineCore(false);
    if (!*alive) co_return;
    if (auto secret = s_.settings->PersistentRandomSecret("controllerSecret", 32)) {
      s_.controller->SetController(build_.tunnel_controller_port, *secret);
    }
    Set(core_ready_, true, "coreReady");
    co_await RefreshGroups();
    if (*alive && !polling()) StartPolling();
  } else if (offline_running_) {
    s_.controller->SetController(build_.offline_controller_port, offline_secret_);
    auto r = co_await s_.controller->Request("GET", "/version");
    if (!*alive) co_return;
    if (r) {
      co_await RefreshGroups();
    } else {
      AppLog("offline core: controller dead after resume, restarting");
      co_await StopOfflineCore(true);
      if (!*alive) co_return;
      co_await EnsureOfflineCore();
    }
  } else {
    co_await EnsureOfflineCore();
  }
}

asio::awaitable<void> AppState::UpdateStoredSession(std::string url) {
  subscribe_url_base_ = co_await s_.route->Base();
  if (session_ && session_->subscribeUrl != url) {
    Session copy = *session_;
    copy.subscribeUrl = url;
    Set(session_, std::optional<Session>(copy), "session");
    std::string bytes = EncodeSession(copy);
    Keychain* kc = s_.keychain;
    auto save = [kc, bytes] {
      kc->Save(std::string(kSessionKey), bytes);
      return 0;
    };
    co_await s_.runtime->Blocking(save);
  }
}

asio::awaitable<void> AppState::SessionExpired(const ApiError& e) {
  if (!session_) co_return;
  AppLog("session expired, signing out (" + e.path + ": " + std::to_string(e.statusCode.value_or(0)) + " " +
         e.message + ")");
  bool connected = status_ == VpnStatus::kConnected;
  co_await SignOut(false);
  Set(login_notice_,
      std::optional<std::string>(
          connected ? Text("Your session has expired. Please sign in again. Your current VPN connection is not "
                           "affected.",
                           "登录已过期，请重新登录。当前的 VPN 连接不受影响。")
                    : Text("Your session has expired. Please sign in again.", "登录已过期，请重新登录。")),
      "loginNotice");
}

asio::awaitable<void> AppState::RegisterDeviceTrust() {
  auto alive = alive_;
  struct Done {
    std::shared_ptr<bool> alive;
    int* counter;
    ~Done() {
      if (*alive) --*counter;
    }
  } done{alive, &trust_tasks_};
  if (!session_) co_return;
  std::string key = s_.device->DeviceAccountKey(session_->email);
  std::vector<std::string> list;
  if (auto j = s_.settings->Get("deviceTrustedAccounts"); j && j->is_array()) {
    for (auto& x : *j) {
      if (x.is_string()) list.push_back(x.get<std::string>());
    }
  }
  if (std::find(list.begin(), list.end(), key) != list.end()) co_return;
  auto r = co_await s_.panel->ApiRequest("POST", "/api/v1/access/device/trust", s_.device->DeviceInfo(),
                                         session_->authData, true);
  if (!*alive) co_return;
  if (r) {
    list.push_back(key);
    if (list.size() > 20) list.erase(list.begin(), list.end() - 20);
    s_.settings->Set("deviceTrustedAccounts", Json(list));
    s_.settings->Remove("deviceTrustedFor");
    AppLog("device: registered as trusted");
  } else {
    AppLog("device: trust not registered (" +
           (r.error().statusCode ? std::to_string(*r.error().statusCode) : std::string("network")) + ")");
  }
}

std::string AppState::SignInErrorText(const ApiError& e) const {
  return e.fromBackend ? e.message : e.Describe();
}

asio::awaitable<void> AppState::SignIn(std::string email, std::string password) {
  if (!data_consent_) co_return;
  auto alive = alive_;
  Set(busy_, true, "busy");
  Set(error_, std::optional<std::string>(), "error");
  std::string base = co_await s_.route->Base();
  auto r = co_await s_.panel->Login(email, password);
  if (!*alive) co_return;
  if (r) {
    co_await HandleLoginStep(std::move(*r), email, base);
  } else {
    Set(error_, std::optional<std::string>(SignInErrorText(r.error())), "error");
  }
  Set(busy_, false, "busy");
}

asio::awaitable<void> AppState::HandleLoginStep(LoginStep step, std::string email, std::string base) {
  switch (step.kind) {
    case LoginStep::kDone:
      Set(login_challenge_, std::optional<LoginChallenge>(), "loginChallenge");
      co_await CompleteSignIn(step.session, step.plan, base);
      break;
    case LoginStep::kEmailCode: {
      LoginChallenge c;
      c.kind.twoFactor = false;
      c.kind.maskedEmail = step.maskedEmail;
      c.email = email;
      c.ticket = step.ticket;
      c.resendAvailableAt = s_.runtime->clock().Now() + std::chrono::seconds(step.resendAfter);
      Set(login_challenge_, std::optional<LoginChallenge>(c), "loginChallenge");
      break;
    }
    case LoginStep::kTwoFactor: {
      LoginChallenge c;
      c.kind.twoFactor = true;
      c.email = email;
      c.ticket = step.ticket;
      c.resendAvailableAt = std::chrono::system_clock::time_point::min();
      Set(login_challenge_, std::optional<LoginChallenge>(c), "loginChallenge");
      break;
    }
    case LoginStep::kTwoFactorSetup:
      Set(login_challenge_, std::optional<LoginChallenge>(), "loginChallenge");
      Set(error_,
          std::optional<std::string>(
              Text("This account needs to finish setting up two-step verification on the website first.",
                   "该账号需要先在网页上完成两步验证设置")),
          "error");
      break;
  }
}

asio::awaitable<void> AppState::CompleteSignIn(Session s, std::optional<PlanInfo> plan, std::string base) {
  std::string bytes = EncodeSession(s);
  Keychain* kc = s_.keychain;
  auto save = [kc, bytes] {
    kc->Save(std::string(kSessionKey), bytes);
    return 0;
  };
  co_await s_.runtime->Blocking(save);
  Set(session_, std::optional<Session>(s), "session");
  Set(login_notice_, std::optional<std::string>(), "loginNotice");
  subscribe_url_base_ = base;
  Set(plan_, plan, "plan");
  plan_fetched_at_ = s_.runtime->clock().Now();
  ScheduleProfileFetch();
  if (status_ == VpnStatus::kConnected) {
    if (auto secret = s_.settings->PersistentRandomSecret("controllerSecret", 32)) {
      s_.controller->SetController(build_.tunnel_controller_port, *secret);
    }
    Set(core_ready_, true, "coreReady");
    co_await RefreshGroups();
    if (!polling()) StartPolling();
  }
  ++trust_tasks_;
  asio::co_spawn(s_.runtime->main_executor(), RegisterDeviceTrust(), asio::detached);
}

asio::awaitable<bool> AppState::SubmitChallengeCode(std::string code) {
  if (!login_challenge_ || busy_) co_return false;
  auto alive = alive_;
  LoginChallenge c = *login_challenge_;
  Set(busy_, true, "busy");
  Set(error_, std::optional<std::string>(), "error");
  std::string base = co_await s_.route->Base();
  ApiResult<LoginStep> r;
  if (!c.kind.twoFactor) {
    r = co_await s_.panel->VerifyDeviceCode(c.email, c.ticket, code);
  } else {
    Json body = TwoFactorBody(c.ticket, code, s_.device->DeviceId().value_or(""));
    auto answer = co_await s_.panel->ApiRequest("POST", "/api/v1/portal/auth/twoFactor/verify", body,
                                                std::nullopt, false);
    if (answer) {
      r = co_await s_.panel->ParseLoginResponse(std::move(*answer), c.email);
    } else {
      r = std::unexpected(answer.error());
    }
  }
  if (!*alive) co_return false;
  if (r) {
    co_await HandleLoginStep(std::move(*r), c.email, base);
    Set(busy_, false, "busy");
    co_return session_.has_value();
  }
  if (IsLoginBlockedError(r.error())) Set(login_challenge_, std::optional<LoginChallenge>(), "loginChallenge");
  Set(error_, std::optional<std::string>(SignInErrorText(r.error())), "error");
  Set(busy_, false, "busy");
  co_return false;
}

asio::awaitable<void> AppState::ResendChallengeCode() {
  if (!login_challenge_ || login_challenge_->kind.twoFactor || busy_) co_return;
  auto alive = alive_;
  LoginChallenge c = *login_challenge_;
  Set(busy_, true, "busy");
  Set(error_, std::optional<std::string>(), "error");
  auto r = co_await s_.panel->ResendDeviceCode(c.ticket);
  if (!*alive) co_return;
  if (r) {
    c.resendAvailableAt = s_.runtime->clock().Now() + std::chrono::seconds(*r);
    ++c.resent;
    Set(login_challenge_, std::optional<LoginChallenge>(c), "loginChallenge");
  } else {
    if (IsTicketError(r.error())) Set(login_challenge_, std::optional<LoginChallenge>(), "loginChallenge");
    Set(error_, std::optional<std::string>(SignInErrorText(r.error())), "error");
  }
  Set(busy_, false, "busy");
}

asio::awaitable<void> AppState::SignOut(bool withdraw_consent) {
  auto alive = alive_;
  if (withdraw_consent) {
    // The traffic history goes with the account.
    co_await PurgeStats();
    if (!*alive) co_return;
    if (status_ == VpnStatus::kConnected) {
      AppLog("stopVPNTunnel");
      s_.tunnel->StopTunnel();
    }
    co_await s_.tunnel->RemoveConfiguration();
    if (!*alive) co_return;
  }
  ++profile_generation_;  // a fetch in flight is dropped when it ends
  profile_task_ = false;  // and the next account's fetch need not wait for it
  CancelTunnelFilesWrite();
  co_await StopOfflineCore(false);
  if (!*alive) co_return;
  Keychain* kc = s_.keychain;
  auto forget = [kc] {
    kc->Delete(std::string(kSessionKey));
    return 0;
  };
  co_await s_.runtime->Blocking(forget);
  Set(session_, std::optional<Session>(), "session");
  Set(plan_, std::optional<PlanInfo>(), "plan");
  plan_fetched_at_.reset();
  Set(groups_, std::vector<ProxyGroup>{}, "groups");
  Set(delays_, std::map<std::string, int64_t>{}, "delays");
  Set(current_delay_, std::optional<int64_t>(), "currentDelay");
  Set(subscription_node_names_, std::vector<std::string>{}, "subscriptionNodeNames");
  cached_main_group_name_.reset();
  subscribe_url_base_.reset();
  profile_text_.reset();
  profile_fetched_at_.reset();
  std::error_code ec;
  fs::remove(ContainerDirectory() / "profile.yaml", ec);
  for (auto name : {"config.yaml", "selected.json", "excluded-routes.json"}) fs::remove(CoreDirectory() / name, ec);
  fs::remove(OfflineCoreDirectory() / "config.yaml", ec);
  Set(plain_names_, std::map<std::string, std::string>{}, "plainNames");
  s_.settings->Remove("plainNodeNames");
  Set(error_, std::optional<std::string>(), "error");
}

// ---------------------------------------------------------------- selections

asio::awaitable<void> AppState::SelectNode(std::string name) {
  auto alive = alive_;
  Set(selected_node_, std::optional<std::string>(name), "selectedNode");
  s_.settings->Set("selectedNode", name);
  auto it = delays_.find(name);
  Set(current_delay_, it == delays_.end() ? std::optional<int64_t>() : std::optional<int64_t>(it->second),
      "currentDelay");
  const ProxyGroup* m = mainGroup();
  if (m) {
    auto sel = group_selections_;
    sel[m->name] = name;
    Set(group_selections_, std::move(sel), "groupSelections");
    StoreSelections();
  }
  ScheduleTunnelFilesWrite();
  if (!core_ready_ || !m) co_return;
  std::string group = m->name, previous = m->now;
  auto r = co_await s_.controller->SelectProxy(group, name);
  if (!*alive) co_return;
  if (r && close_on_switch_ && previous != name) co_await CloseConnectionsThrough(group);
  if (*alive) co_await RefreshGroups();
}

asio::awaitable<void> AppState::SelectNodeInGroup(std::string name, std::string group) {
  auto alive = alive_;
  auto sel = group_selections_;
  sel[group] = name;
  Set(group_selections_, std::move(sel), "groupSelections");
  StoreSelections();
  ScheduleTunnelFilesWrite();
  if (!core_ready_) co_return;
  std::optional<std::string> previous;
  for (auto& g : groups_) {
    if (g.name == group) {
      previous = g.now;
      break;
    }
  }
  auto r = co_await s_.controller->SelectProxy(group, name);
  if (!*alive) co_return;
  if (r && close_on_switch_ && (!previous || *previous != name)) co_await CloseConnectionsThrough(group);
  if (*alive) co_await RefreshGroups();
}

asio::awaitable<void> AppState::CloseConnectionsThrough(std::string group) {
  auto listing = co_await s_.controller->FetchConnections(true);
  if (!listing) co_return;
  std::vector<std::string> ids;
  for (auto& c : listing->connections) {
    if (std::find(c.chains.begin(), c.chains.end(), group) != c.chains.end()) ids.push_back(c.id);
  }
  if (ids.empty()) co_return;
  auto left = std::make_shared<size_t>(ids.size());
  auto done = std::make_shared<Signal>(s_.runtime->main_executor(), 1);
  for (auto& id : ids) {
    asio::co_spawn(s_.runtime->main_executor(), CloseOne(s_.controller, id, left, done), asio::detached);
  }
  co_await done->async_receive(asio::use_awaitable);
  AppLog("closed " + std::to_string(ids.size()) + " connections through " + group);
}

asio::awaitable<void> AppState::TestNodeDelay(std::string name) {
  if (!core_ready_ || name == "DIRECT" || name == "REJECT" || testing_nodes_.count(name)) co_return;
  auto alive = alive_;
  auto nodes = testing_nodes_;
  nodes.insert(name);
  Set(testing_nodes_, std::move(nodes), "testingNodes");
  auto r = co_await s_.controller->TestDelay(name, build_.delay_test_url, kDelayTimeoutMs);
  if (!*alive) co_return;
  std::optional<int64_t> d = r ? *r : std::nullopt;
  auto delays = delays_;
  if (d) {
    delays[name] = *d;
  } else {
    delays.erase(name);
  }
  Set(delays_, std::move(delays), "delays");
  if (auto cur = currentNode(); cur && *cur == name) Set(current_delay_, d, "currentDelay");
  nodes = testing_nodes_;
  nodes.erase(name);
  Set(testing_nodes_, std::move(nodes), "testingNodes");
}

asio::awaitable<void> AppState::TestGroupDelays(std::string group) {
  if (!core_ready_ || testing_groups_.count(group)) co_return;
  auto g = std::find_if(groups_.begin(), groups_.end(), [&](auto& x) { return x.name == group; });
  if (g == groups_.end()) co_return;
  auto alive = alive_;
  auto tg = testing_groups_;
  tg.insert(group);
  Set(testing_groups_, std::move(tg), "testingGroups");
  std::vector<std::string> members;
  for (auto& m : g->all) {
    if (m != "DIRECT" && m != "REJECT") members.push_back(m);
  }
  auto results = std::make_shared<DelayChannel>(s_.runtime->main_executor(), members.size() + 1);
  size_t next = 0, running = 0;
  auto start = [&](const std::string& member) {
    asio::co_spawn(s_.runtime->main_executor(), DelayOne(s_.controller, member, build_.delay_test_url, results),
                   asio::detached);
    ++running;
  };
  while (next < members.size() && running < kDelayWindow) start(members[next++]);
  while (running > 0) {
    DelayResult r = co_await results->async_receive(asio::use_awaitable);
    --running;
    if (!*alive) co_return;
    auto delays = delays_;
    if (r.second) {
      delays[r.first] = *r.second;
    } else {
      delays.erase(r.first);
    }
    Set(delays_, std::move(delays), "delays");
    if (next < members.size()) start(members[next++]);
  }
  tg = testing_groups_;
  tg.erase(group);
  Set(testing_groups_, std::move(tg), "testingGroups");
}

asio::awaitable<void> AppState::TestCurrentDelay() {
  auto node = currentNode();
  if (!core_ready_ || !node) co_return;
  auto alive = alive_;
  Set(testing_current_, true, "testingCurrent");
  auto r = co_await s_.controller->TestDelay(*node, build_.delay_test_url, kDelayTimeoutMs);
  if (!*alive) co_return;
  std::optional<int64_t> d = r ? *r : std::nullopt;
  Set(current_delay_, d, "currentDelay");
  auto delays = delays_;
  if (d) {
    delays[*node] = *d;
  } else {
    delays.erase(*node);
  }
  Set(delays_, std::move(delays), "delays");
  Set(testing_current_, false, "testingCurrent");
}

asio::awaitable<void> AppState::TestAllDelays() {
  const ProxyGroup* m = mainGroup();
  if (!core_ready_ || !m) co_return;
  auto alive = alive_;
  Set(testing_all_, true, "testingAll");
  std::string group = m->name;
  co_await TestGroupDelays(group);
  if (!*alive) co_return;
  if (auto node = currentNode()) {
    auto it = delays_.find(*node);
    Set(current_delay_, it == delays_.end() ? std::optional<int64_t>() : std::optional<int64_t>(it->second),
        "currentDelay");
  }
  Set(testing_all_, false, "testingAll");
}

asio::awaitable<void> AppState::SetMode(std::string mode) {
  bool crosses = secure_dns_ && ((mode_ == "direct") != (mode == "direct"));
  Set(mode_, mode, "mode");
  s_.settings->Set("mode", mode);
  ScheduleTunnelFilesWrite();
  if (core_ready_) co_await s_.controller->PatchMode(mode);
  if (crosses) co_await ApplyConfigChange();
}

// ---------------------------------------------------------------- rules and reloads

asio::awaitable<std::optional<std::string>> AppState::AddCustomRule(std::string type, std::string payload,
                                                                    std::string target, bool front) {
  auto checked = s_.engine->CheckRule(type, payload, target);
  if (!checked) co_return checked.error();
  CustomRule rule;
  rule.id = NewUuid().value_or("");
  rule.type = type;
  rule.payload = *checked;  // as the core normalised it
  rule.target = target;
  rule.front = front;
  auto rules = custom_rules_;
  rules.push_back(rule);
  Set(custom_rules_, std::move(rules), "customRules");
  s_.settings->Set("customRules", EncodeCustomRules(custom_rules_));
  co_await ApplyConfigChange();
  co_return std::nullopt;
}

void AppState::RevalidateRules() {
  // Refused rules stay in the list (the core's patcher leaves them out) and
  // are marked; payloads the core now normalises differently are rewritten.
  std::map<std::string, std::string> invalid;
  auto rules = custom_rules_;
  bool changed = false;
  for (auto& r : rules) {
    auto checked = s_.engine->CheckRule(r.type, r.payload, r.target);
    if (!checked) {
      invalid[r.id] = checked.error();
    } else if (*checked != r.payload) {
      r.payload = *checked;
      changed = true;
    }
  }
  size_t refused = invalid.size();
  Set(invalid_rules_, std::move(invalid), "invalidRules");
  if (changed) {
    Set(custom_rules_, std::move(rules), "customRules");
    s_.settings->Set("customRules", EncodeCustomRules(custom_rules_));
  }
  if (refused > 0) AppLog("custom rules: " + std::to_string(refused) + " invalid, skipped");
}

asio::awaitable<void> AppState::ApplyConfigChange() {
  // While a connection is being made, or the tunnel reasserts or goes down,
  // the change waits: the tunnel's core may still answer, and the offline
  // configuration must not reach it.
  if (busy_ || status_ == VpnStatus::kConnecting || status_ == VpnStatus::kReasserting ||
      status_ == VpnStatus::kDisconnecting) {
    pending_reload_ = true;
    co_return;
  }
  bool offline = status_ != VpnStatus::kConnected;
  if (offline) ScheduleTunnelFilesWrite();
  if (!core_ready_) co_return;
  std::optional<std::string> profile = profile_text_;
  if (!profile) profile = ReadFileBytes(ContainerDirectory() / "profile.yaml");
  if (!profile) co_return;
  auto fail = [this](const std::string& description) {
    std::string text = RedactForLog(description);
    AppLog("config change: " + text);
    Set(error_, std::optional<std::string>(text), "error");
  };
  auto config = BuildCoreConfig(*profile, offline);
  if (!config) {
    fail(config.error());
    co_return;
  }
  fs::path file = (offline ? OfflineCoreDirectory() : CoreDirectory()) / "config.yaml";
  if (!WritePrivateFile(file, *config)) {
    fail("could not write " + file.string());
    co_return;
  }
  if (!offline) {
    config = s_.tunnel->ReloadForm(std::move(*config));
    if (!config) {
      fail(config.error());
      co_return;
    }
  }
  auto alive = alive_;
  auto r = co_await s_.controller->ReloadConfig(*config);
  if (!*alive) co_return;
  if (!r) {
    fail(DescribeServiceError(r.error()));
    co_return;
  }
  co_await s_.controller->PatchMode(mode_);
  if (!*alive) co_return;
  co_await PushGroupSelections();
}

asio::awaitable<void> AppState::PushGroupSelections() {
  // A selection the new configuration cannot take is skipped; the rest go on.
  auto alive = alive_;
  std::vector<std::pair<std::string, std::string>> selections;
  for (auto& entry : CoreSelections()) selections.push_back(entry);
  for (size_t i = 0; i < selections.size(); ++i) {
    std::string group = selections[i].first, member = selections[i].second;
    co_await s_.controller->SelectProxy(group, member);
    if (!*alive) co_return;
  }
  co_await RefreshGroups();
}

}  // namespace quarl::app
