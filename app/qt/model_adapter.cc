#include "app/qt/model_adapter.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/qt/display_text.h"
#include "app/services/applog.h"
#include "app/services/stats_reader.h"
#include "app/services/fakeip.h"

namespace quarl::app {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

QVariant Optional(const std::optional<std::string>& v) { return v ? QVariant(Q(*v)) : QVariant(); }

QStringList List(const auto& names) {
  QStringList out;
  for (const auto& n : names) out << Q(n);
  return out;
}

QVariantMap GroupMap(const ProxyGroup& g) {
  return {{"name", Q(g.name)}, {"type", Q(g.type)}, {"now", Q(g.now)}, {"all", List(g.all)}};
}

Json ToJson(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::Double: return v.toDouble();
    default: return S(v.toString());
  }
}

QVariantMap BucketMap(const StatsBucket& b) {
  return {{"u", double(b.u)}, {"d", double(b.d)}, {"pu", double(b.pu)}, {"pd", double(b.pd)}};
}

QVariantList EntryList(const std::vector<StatsEntry>& entries) {
  QVariantList out;
  for (const auto& e : entries) out << QVariantMap{{"n", Q(e.n)}, {"c", double(e.c)}, {"u", double(e.u)}, {"d", double(e.d)}};
  return out;
}

QVariantMap SummaryMap(const StatsSummary& s) {
  QVariantList days;
  for (const auto& day : s.days) {
    QVariantList hours;
    for (const auto& h : day.hours) hours << BucketMap(h);
    days << QVariantMap{{"date", Q(day.date)}, {"hours", hours}};
  }
  QVariantMap net;
  for (const auto& [k, b] : s.net) net.insert(Q(k), BucketMap(b));
  return {{"days", days},
          {"total", BucketMap(s.total)},
          {"net", net},
          {"conns", double(s.conns)},
          {"rejects", double(s.rejects)},
          {"domainsByCount", EntryList(s.domainsByCount)},
          {"domainsByTraffic", EntryList(s.domainsByTraffic)},
          {"apps", EntryList(s.apps)}};
}

}  // namespace

ModelAdapter::ModelAdapter(AdapterServices services, QtExecutor main, QObject* parent)
    : QObject(parent), s_(std::move(services)), app_(*s_.app), main_(main), alive_(std::make_shared<bool>(true)) {
  std::weak_ptr<bool> alive = alive_;
  app_.Observe([this, alive](std::string_view field) {
    if (alive.lock()) OnField(field);
  });
  if (s_.updater) {
    s_.updater->Observe([this, alive](const UpdateState&) {
      if (alive.lock()) emit updateChanged();
    });
  }
  // The watcher lives as long as the adapter; its reports are dropped with it.
  if (s_.watch_network) net_ = NetworkWatcher::Start(main_, [this](NetworkKind k) { SetNetworkKind(k); });
}

ModelAdapter::~ModelAdapter() {
  if (s_.updater) s_.updater->Observe(nullptr);
  net_.reset();
  *alive_ = false;
}

QString ModelAdapter::networkKind() const { return QString::fromStdString(NetworkKindName(network_kind_)); }

void ModelAdapter::SetNetworkKind(NetworkKind kind) {
  if (kind == network_kind_) return;
  network_kind_ = kind;
  emit networkChanged();
}

void ModelAdapter::OnField(std::string_view f) {
  static const std::map<std::string_view, void (ModelAdapter::*)()> kSignals = {
      {"dataConsent", &ModelAdapter::accountChanged},
      {"session", &ModelAdapter::accountChanged},
      {"plan", &ModelAdapter::accountChanged},
      {"loginNotice", &ModelAdapter::accountChanged},
      {"loginChallenge", &ModelAdapter::accountChanged},
      {"busy", &ModelAdapter::busyChanged},
      {"error", &ModelAdapter::busyChanged},
      {"language", &ModelAdapter::languageChanged},
      {"status", &ModelAdapter::statusChanged},
      {"extensionMessage", &ModelAdapter::statusChanged},
      {"mode", &ModelAdapter::settingsChanged},
      {"allowLAN", &ModelAdapter::settingsChanged},
      {"localProxyPort", &ModelAdapter::settingsChanged},
      {"keepRecords", &ModelAdapter::settingsChanged},
      {"showTags", &ModelAdapter::groupsChanged},
      {"plainNames", &ModelAdapter::groupsChanged},
      {"coreReady", &ModelAdapter::groupsChanged},
      {"groups", &ModelAdapter::groupsChanged},
      {"selectedNode", &ModelAdapter::groupsChanged},
      {"groupSelections", &ModelAdapter::groupsChanged},
      {"delays", &ModelAdapter::delaysChanged},
      {"currentDelay", &ModelAdapter::delaysChanged},
      {"testingNodes", &ModelAdapter::delaysChanged},
      {"testingGroups", &ModelAdapter::delaysChanged},
      {"testingAll", &ModelAdapter::delaysChanged},
      {"testingCurrent", &ModelAdapter::delaysChanged},
      {"upSpeed", &ModelAdapter::liveChanged},
      {"downSpeed", &ModelAdapter::liveChanged},
      {"history", &ModelAdapter::liveChanged},
      {"connections", &ModelAdapter::liveChanged},
      {"todayBytes", &ModelAdapter::liveChanged},
      {"customRules", &ModelAdapter::rulesChanged},
      {"invalidRules", &ModelAdapter::rulesChanged},
      {"availableUpdateVersion", &ModelAdapter::updateChanged},
      {"closeOnSwitch", &ModelAdapter::settingsChanged},
      {"secureDNS", &ModelAdapter::settingsChanged},
      {"bypassLAN", &ModelAdapter::settingsChanged},
      {"customBypass", &ModelAdapter::settingsChanged},
      {"fakeIPRangeSetting", &ModelAdapter::settingsChanged},
      {"fakeIPConflictDetected", &ModelAdapter::settingsChanged},
      {"landingNodes", &ModelAdapter::landingChanged},
      {"subscriptionNodeNames", &ModelAdapter::landingChanged},
      {"purchaseLinkAllowed", &ModelAdapter::accountChanged},
  };
  if (auto it = kSignals.find(f); it != kSignals.end()) emit(this->*it->second)();
  // Both derive from the groups: the rule targets and the busy flag's status half.
  if (f == "groups") emit rulesChanged();
  if (f == "busy") emit statusChanged();
  // The switch shows in the settings; the plain names follow it in the lists.
  if (f == "showTags") emit settingsChanged();
  if (f == "showTags" || f == "plainNames") emit landingChanged();
}

void ModelAdapter::Spawn(asio::awaitable<void> task) { asio::co_spawn(main_, std::move(task), asio::detached); }

bool ModelAdapter::dataConsent() const { return app_.dataConsent(); }
bool ModelAdapter::signedIn() const { return app_.session().has_value(); }
QString ModelAdapter::email() const { return app_.session() ? Q(app_.session()->email) : QString(); }
QVariant ModelAdapter::plan() const {
  const auto& p = app_.plan();
  if (!p) return {};
  return QVariantMap{{"uploadBytes", double(p->uploadBytes)},
                     {"downloadBytes", double(p->downloadBytes)},
                     {"totalBytes", double(p->totalBytes)},
                     {"expiredAt", p->expiredAt ? QVariant(double(*p->expiredAt)) : QVariant()},
                     {"planName", Optional(p->planName)}};
}
QVariant ModelAdapter::loginNotice() const { return Optional(app_.loginNotice()); }
QVariant ModelAdapter::loginChallenge() const {
  const auto& c = app_.loginChallenge();
  if (!c) return {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->resendAvailableAt.time_since_epoch()).count();
  return QVariantMap{{"kind", c->kind.twoFactor ? "twoFactor" : "emailCode"},
                     {"maskedEmail", Q(c->kind.maskedEmail)},
                     {"email", Q(c->email)},
                     {"ticket", Q(c->ticket)},
                     {"resendAvailableAt", double(ms)},
                     {"resent", double(c->resent)}};
}
bool ModelAdapter::busy() const { return app_.busy(); }
QVariant ModelAdapter::error() const { return Optional(app_.error()); }
QString ModelAdapter::language() const { return Q(app_.language()); }
QString ModelAdapter::status() const { return VpnStatusName(app_.status()); }
bool ModelAdapter::isBusy() const { return app_.isBusy(); }
bool ModelAdapter::needsApproval() const { return app_.needsApproval(); }
QString ModelAdapter::mode() const { return Q(app_.mode()); }
bool ModelAdapter::allowLAN() const { return app_.allowLAN(); }
int ModelAdapter::localProxyPort() const { return app_.localProxyPort(); }
bool ModelAdapter::keepRecords() const { return app_.keepRecords(); }
bool ModelAdapter::coreReady() const { return app_.coreReady(); }
QVariantList ModelAdapter::groups() const {
  QVariantList out;
  for (const auto& g : app_.visibleGroups()) out << GroupMap(g);
  return out;
}
QVariant ModelAdapter::mainGroup() const {
  const ProxyGroup* g = app_.mainGroup();
  return g ? QVariant(GroupMap(*g)) : QVariant();
}
QVariant ModelAdapter::currentNode() const { return Optional(app_.currentNode()); }
QVariantMap ModelAdapter::delays() const {
  QVariantMap out;
  for (const auto& [name, ms] : app_.delays()) out.insert(Q(name), double(ms));
  return out;
}
QVariant ModelAdapter::currentDelay() const {
  return app_.currentDelay() ? QVariant(double(*app_.currentDelay())) : QVariant();
}
QStringList ModelAdapter::testingNodes() const { return List(app_.testingNodes()); }
QStringList ModelAdapter::testingGroups() const { return List(app_.testingGroups()); }
bool ModelAdapter::testingAll() const { return app_.testingAll(); }
bool ModelAdapter::testingCurrent() const { return app_.testingCurrent(); }
double ModelAdapter::upSpeed() const { return double(app_.upSpeed()); }
double ModelAdapter::downSpeed() const { return double(app_.downSpeed()); }
QVariantList ModelAdapter::upHistory() const {
  QVariantList out;
  for (const auto& s : app_.history()) out << double(s.up);
  return out;
}
QVariantList ModelAdapter::downHistory() const {
  QVariantList out;
  for (const auto& s : app_.history()) out << double(s.down);
  return out;
}
QVariantMap ModelAdapter::connections() const {
  const auto& c = app_.connections();
  return {{"count", double(c.count)}, {"uploadTotal", double(c.uploadTotal)},
          {"downloadTotal", double(c.downloadTotal)}};
}
double ModelAdapter::todayBytes() const { return double(app_.todayBytes()); }
QVariantList ModelAdapter::customRules() const {
  QVariantList out;
  for (const auto& r : app_.customRules()) {
    out << QVariantMap{{"id", Q(r.id)}, {"type", Q(r.type)}, {"payload", Q(r.payload)},
                       {"target", Q(r.target)}, {"front", r.front}};
  }
  return out;
}
QVariantMap ModelAdapter::invalidRules() const {
  QVariantMap out;
  for (const auto& [id, e] : app_.invalidRules()) out.insert(Q(id), Q(e));
  return out;
}
QStringList ModelAdapter::ruleTargets() const { return List(app_.ruleTargets()); }
QString ModelAdapter::appVersion() const { return Q(s_.app_version); }
QVariant ModelAdapter::availableUpdateVersion() const { return Optional(app_.availableUpdateVersion()); }
QVariantMap ModelAdapter::updateState() const {
  if (!s_.updater) return {{"phase", "idle"}};
  const UpdateState& u = s_.updater->state();
  QVariantMap out{{"phase", UpdatePhaseName(u.phase)},
                  {"userInitiated", u.user_initiated},
                  {"received", double(u.received)},
                  {"expected", double(u.expected)},
                  {"message", Q(u.message)}};
  if (u.item) {
    out.insert("version", Q(u.item->DisplayVersion()));
    out.insert("notes", Q(u.item->release_notes_link));
  }
  return out;
}

void ModelAdapter::windowStarted() {
  Spawn([](ModelAdapter* self) -> asio::awaitable<void> {
    AppState& app = self->app_;
    ApiRoute* route = self->s_.route;
    app.RevalidateRules();
    if (!app.dataConsent()) co_return;
    app.StartUpdates();
    co_await route->EnsurePrepared();
    co_await app.RestoreSession();
  }(this));
}

void ModelAdapter::acceptDataConsent() {
  Spawn([](AppState& app, ApiRoute* route) -> asio::awaitable<void> {
    app.AcceptDataConsent();
    co_await route->EnsurePrepared();
    co_await app.RestoreSession();
  }(app_, s_.route));
}

void ModelAdapter::declineDataConsent() { Spawn(app_.DeclineDataConsent()); }
void ModelAdapter::setLanguage(const QString& language) { app_.SetLanguage(S(language)); }
void ModelAdapter::signIn(const QString& email, const QString& password) {
  Spawn(app_.SignIn(S(email), S(password)));
}

void ModelAdapter::submitChallengeCode(const QString& code) {
  std::weak_ptr<bool> alive = alive_;
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, std::string code) -> asio::awaitable<void> {
    bool ok = co_await self->app_.SubmitChallengeCode(code);
    if (alive.lock()) emit self->challengeAnswered(ok);
  }(this, alive, S(code)));
}

void ModelAdapter::resendChallengeCode() { Spawn(app_.ResendChallengeCode()); }
void ModelAdapter::backToSignIn() {
  app_.DismissLoginChallenge();
  app_.SetError(std::nullopt);
}
void ModelAdapter::setError(const QString& message) { app_.SetError(S(message)); }
void ModelAdapter::clearError() { app_.SetError(std::nullopt); }

// Code points, so that digits outside the basic plane count once.
QString ModelAdapter::filterCode(const QString& text, bool recovery) const {
  QString out;
  int kept = 0, limit = recovery ? 16 : 6;
  for (char32_t c : text.toUcs4()) {
    bool keep = recovery ? (QChar::isLetterOrNumber(c) || c == U'-') : QChar::isNumber(c);
    if (!keep || kept == limit) continue;
    out += QString::fromUcs4(&c, 1);
    ++kept;
  }
  return out;
}

int ModelAdapter::codeCharacters(const QString& text, bool recovery) const {
  int n = 0;
  for (char32_t c : text.toUcs4()) n += recovery ? QChar::isLetterOrNumber(c) : QChar::isNumber(c);
  return n;
}
void ModelAdapter::setConnected(bool on) { Spawn(app_.SetConnected(on)); }

void ModelAdapter::screenShown() {
  Spawn([](AppState& app) -> asio::awaitable<void> {
    co_await app.EnsureOfflineCore();
    co_await app.RefreshGroups();
  }(app_));
}

void ModelAdapter::setMode(const QString& mode) { Spawn(app_.SetMode(S(mode))); }
void ModelAdapter::setAllowLAN(bool on) { Spawn(app_.SetAllowLAN(on)); }
void ModelAdapter::selectNode(const QString& name, const QString& group) {
  const ProxyGroup* main = app_.mainGroup();
  if (main && main->name == S(group)) {
    Spawn(app_.SelectNode(S(name)));
  } else {
    Spawn(app_.SelectNodeInGroup(S(name), S(group)));
  }
}
void ModelAdapter::testNodeDelay(const QString& name) { Spawn(app_.TestNodeDelay(S(name))); }
void ModelAdapter::testGroupDelays(const QString& group) { Spawn(app_.TestGroupDelays(S(group))); }
void ModelAdapter::testAllDelays() { Spawn(app_.TestAllDelays()); }
void ModelAdapter::testCurrentDelay() { Spawn(app_.TestCurrentDelay()); }

void ModelAdapter::loadRules() {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive) -> asio::awaitable<void> {
    auto rules = co_await self->app_.LoadRules();
    if (!alive.lock()) co_return;
    QVariantList out;
    for (const auto& r : rules) {
      out << QVariantMap{{"id", double(r.id)}, {"type", Q(r.type)}, {"payload", Q(r.payload)},
                         {"target", Q(r.target)}};
    }
    emit self->rulesLoaded(out);
  }(this, alive_));
}

void ModelAdapter::addCustomRule(const QString& type, const QString& payload, const QString& target, bool front) {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, std::string type, std::string payload,
           std::string target, bool front) -> asio::awaitable<void> {
    auto error = co_await self->app_.AddCustomRule(type, payload, target, front);
    if (alive.lock()) emit self->customRuleAdded(Optional(error));
  }(this, alive_, S(type), S(payload), S(target), front));
}

void ModelAdapter::deleteCustomRule(const QString& id) { Spawn(app_.DeleteCustomRule(S(id))); }

void ModelAdapter::fetchConnections() {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive) -> asio::awaitable<void> {
    auto listing = co_await self->s_.controller->FetchConnections(false);
    if (!alive.lock() || !listing) co_return;
    QVariantList list;
    for (const auto& c : listing->connections) {
      list << QVariantMap{{"id", Q(c.id)},
                          {"host", Q(c.host)},
                          {"network", Q(c.network)},
                          {"destination", Q(c.destination)},
                          {"source", Q(c.source)},
                          {"process", Q(c.process)},
                          {"upload", double(c.upload)},
                          {"download", double(c.download)},
                          {"chains", List(c.chains)},
                          {"rule", Q(c.rule)},
                          {"start", Q(c.start)}};
    }
    const auto& sum = listing->summary;
    emit self->connectionsFetched({{"count", double(sum.count)},
                                   {"uploadTotal", double(sum.uploadTotal)},
                                   {"downloadTotal", double(sum.downloadTotal)},
                                   {"list", list}});
  }(this, alive_));
}

void ModelAdapter::closeAllConnections() {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive) -> asio::awaitable<void> {
    co_await self->s_.controller->Request("DELETE", "/connections");
    if (alive.lock()) emit self->connectionsClosed();
  }(this, alive_));
}

void ModelAdapter::closeConnection(const QString& id) {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, std::string id) -> asio::awaitable<void> {
    co_await self->s_.controller->Request("DELETE", "/connections/" + id);
    if (alive.lock()) emit self->connectionsClosed();
  }(this, alive_, QUrl::toPercentEncoding(id).toStdString()));
}

QString ModelAdapter::displayName(const QString& name) const { return Q(app_.displayName(S(name))); }
QStringList ModelAdapter::formatBytes(double bytes) const {
  auto [n, u] = FormatBytes(static_cast<int64_t>(bytes));
  return {Q(n), Q(u)};
}
QStringList ModelAdapter::formatSpeed(double rate) const {
  auto [n, u] = FormatSpeed(static_cast<int64_t>(rate));
  return {Q(n), Q(u)};
}
QStringList ModelAdapter::splitStoredSet(const QString& stored) const { return List(SplitStoredSet(S(stored))); }
QString ModelAdapter::toggleStoredSet(const QString& stored, const QString& name) const {
  return Q(ToggleStoredSet(S(stored), S(name)));
}

QVariant ModelAdapter::viewSetting(const QString& key, const QVariant& fallback) const {
  auto v = s_.settings->Get(S(key));
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return Q(v->get<std::string>());
  if (v->is_number()) return v->get<double>();
  return fallback;
}

void ModelAdapter::setViewSetting(const QString& key, const QVariant& value) {
  s_.settings->Set(S(key), ToJson(value));
  emit viewSettingChanged(key);
}

void ModelAdapter::refreshPlan() {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive) -> asio::awaitable<void> {
    bool ok = co_await self->app_.RefreshPlan(false);
    if (alive.lock()) emit self->planRefreshed(ok);
  }(this, alive_));
}

QString ModelAdapter::redactForLog(const QString& text) const { return Q(RedactForLog(S(text))); }

void ModelAdapter::loadStatsSummary(int days, const QString& step) {
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, int days, std::string step) -> asio::awaitable<void> {
    AppState& app = self->app_;
    if (step == "refresh") {
      co_await app.RefreshStats(false);
    } else if (step == "sync") {
      if (app.status() != VpnStatus::kConnected || !app.keepRecords()) co_return;
      co_await app.SyncStatsFromTunnel(false);
      if (!alive.lock()) co_return;
      app.RefreshTodayBytes();
    } else if (step == "clear") {
      co_await app.ResetStats();
    }
    if (!alive.lock()) co_return;
    StatsSummary summary = co_await app.LoadStatsSummary(days);
    if (alive.lock()) emit self->statsSummaryLoaded(days, SummaryMap(summary));
  }(this, alive_, days, S(step)));
}

void ModelAdapter::setKeepRecords(bool on) { Spawn(app_.SetKeepRecords(on)); }

void ModelAdapter::checkForUpdates() { Spawn(app_.CheckForUpdates()); }
void ModelAdapter::installUpdate() {
  if (s_.updater) Spawn(s_.updater->InstallUpdate());
}
void ModelAdapter::dismissUpdate() {
  if (s_.updater) s_.updater->Dismiss();
}
QString ModelAdapter::updateAvailableText(const QString& version) const {
  return Q(AppState::UpdateAvailableText(S(version), app_.language() != "en"));
}
bool ModelAdapter::installedFromPackage() const {
  std::error_code ec;
  return InstalledFromPackage(std::filesystem::read_symlink("/proc/self/exe", ec));
}

bool ModelAdapter::closeOnSwitch() const { return app_.closeOnSwitch(); }
bool ModelAdapter::secureDNS() const { return app_.secureDNS(); }
bool ModelAdapter::showTags() const { return app_.showTags(); }
bool ModelAdapter::bypassLAN() const { return app_.bypassLAN(); }
QString ModelAdapter::customBypass() const { return Q(app_.customBypass()); }
QString ModelAdapter::fakeIPRangeSetting() const { return Q(app_.fakeIPRangeSetting()); }
bool ModelAdapter::fakeIPConflictDetected() const { return app_.fakeIPConflictDetected(); }
QString ModelAdapter::appBuild() const { return QStringLiteral(KELO_BUILD_NUMBER); }
QVariantList ModelAdapter::landingNodes() const {
  QVariantList out;
  for (const auto& n : app_.landingNodes()) {
    out << QVariantMap{{"id", Q(n.id)}, {"name", Q(n.name)}, {"rawYaml", Q(n.rawYaml)}, {"relay", Q(n.relay)},
                       {"position", Optional(n.position)}, {"anchor", Optional(n.anchor)}};
  }
  return out;
}
QStringList ModelAdapter::subscriptionNodeNames() const { return List(app_.subscriptionNodeNames()); }
QStringList ModelAdapter::missingRelays() const { return List(app_.missingRelays()); }
bool ModelAdapter::purchaseLinkAllowed() const { return app_.purchaseLinkAllowed(); }
QString ModelAdapter::supportChatURL() const { return Q(app_.SupportChatURL()); }

void ModelAdapter::setCloseOnSwitch(bool on) { app_.SetCloseOnSwitch(on); }
void ModelAdapter::setShowTags(bool on) { app_.SetShowTags(on); }
void ModelAdapter::setSecureDNS(bool on) { Spawn(app_.SetSecureDNS(on)); }
void ModelAdapter::setBypassLAN(bool on) { app_.SetBypassLAN(on); }
void ModelAdapter::setCustomBypass(const QString& text) { app_.SetCustomBypass(S(text)); }

int ModelAdapter::setLocalProxyPort(double port) {
  // A number past int's range is as out of range for the setter as 70000.
  int p = port < 1024 ? 0 : port > 65535 ? 65536 : static_cast<int>(port);
  int request = ++last_request_;
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, int port, int request) -> asio::awaitable<void> {
    auto error = co_await self->app_.SetLocalProxyPort(port);
    if (alive.lock()) emit self->localProxyPortAnswered(request, Optional(error));
  }(this, alive_, p, request));
  return request;
}

int ModelAdapter::setFakeIPRange(const QString& text) {
  int request = ++last_request_;
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, std::string text, int request) -> asio::awaitable<void> {
    auto error = co_await self->app_.SetFakeIPRange(text);
    if (alive.lock()) emit self->fakeIPRangeAnswered(request, Optional(error));
  }(this, alive_, S(text), request));
  return request;
}

QString ModelAdapter::cidrNetwork(const QString& range) const { return Q(CidrNetwork(S(range))); }

QString ModelAdapter::mediumDate(double seconds) const {
  QLocale locale = QLocale::system();
  // The long form without the weekday and with the short month name.
  QString format = locale.dateFormat(QLocale::LongFormat);
  format.remove(QRegularExpression(R"(dddd[,\s]*)"));
  format.replace("MMMM", "MMM");
  QDate date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toLocalTime().date();
  return locale.toString(date, format.trimmed());
}

// The first of three patterns that matches names the type: a key at the
// start of a line, after indentation or a list dash, or inside an inline map.
QString ModelAdapter::detectProxyType(const QString& yaml) const {
  static const QRegularExpression kPatterns[] = {
      QRegularExpression(R"(^type[ \t]*:[ \t]*["']?([\w-]+))",
                         QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption),
      QRegularExpression(R"(^[ \t]*-?[ \t]*type[ \t]*:[ \t]*["']?([\w-]+))",
                         QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption),
      QRegularExpression(R"([{,][ \t]*type[ \t]*:[ \t]*["']?([\w-]+))",
                         QRegularExpression::UseUnicodePropertiesOption)};
  for (const auto& re : kPatterns) {
    auto m = re.match(yaml);
    if (!m.hasMatch()) continue;
    QString type = m.captured(1).toLower();
    return type == "ss" ? QStringLiteral("shadowsocks") : type;
  }
  return {};
}

int ModelAdapter::checkLandingYaml(const QString& yaml) {
  int request = ++last_request_;
  Spawn([](ModelAdapter* self, std::weak_ptr<bool> alive, std::string yaml, int request) -> asio::awaitable<void> {
    auto error = co_await self->app_.CheckLandingYaml(yaml);
    if (alive.lock()) emit self->landingYamlChecked(request, Optional(error));
  }(this, alive_, S(yaml), request));
  return request;
}

void ModelAdapter::saveLandingNode(const QVariantMap& node) {
  LandingNode n{S(node.value("id").toString()), S(node.value("name").toString()),
                S(node.value("rawYaml").toString()), S(node.value("relay").toString()), std::nullopt, std::nullopt};
  QVariant position = node.value("position"), anchor = node.value("anchor");
  if (!position.isNull() && !position.toString().isEmpty()) n.position = S(position.toString());
  if (!anchor.isNull() && !anchor.toString().isEmpty()) n.anchor = S(anchor.toString());
  Spawn(app_.SaveLandingNode(std::move(n)));
}

void ModelAdapter::deleteLandingNode(const QString& id) { Spawn(app_.DeleteLandingNode(S(id))); }
QString ModelAdapter::newUuid() const { return Q(NewUuid().value_or("")); }
void ModelAdapter::signOut() { Spawn(app_.SignOut(true)); }

void ModelAdapter::openUrl(const QString& url) {
  if (url_opener_) {
    url_opener_(url);
  } else {
    QDesktopServices::openUrl(QUrl(url));
  }
}

}  // namespace quarl::app
