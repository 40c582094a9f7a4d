// The application's one observable model: the session, the settings, the
// running core's groups and delays, and the operations every screen calls
// (sign-in, the offline core, selections, delay tests). No Qt here: the
// screens' adapter observes the fields through `Observe`.
//
// Every field is read and written on the main executor only, and every
// change is announced there, by name, before the operation goes on:
//
//   AppState app(services);            // reads the stored settings
//   app.Observe([](std::string_view field) { ... re-read app.groups() ... });
//   co_await app.RestoreSession();     // the main window's start task
//   co_await app.SelectNode("node-a");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "app/model/polling.h"
#include "app/services/api_route.h"
#include "app/services/applog.h"
#include "app/services/controller.h"
#include "app/services/device.h"
#include "app/services/keychain.h"
#include "app/services/panel_client.h"
#include "app/services/runtime.h"
#include "app/services/settings.h"
#include "app/services/stats_reader.h"
#include "app/services/updater.h"
#include "app/services/values.h"
#include "app/services/version.h"

namespace quarl::app {

// The tunnel's status as the model mirrors it.
enum class VpnStatus : int {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};

// The status's name as the front ends show and print it ("connected", ...).
inline const char* VpnStatusName(VpnStatus s) {
  switch (s) {
    case VpnStatus::kInvalid: return "invalid";
    case VpnStatus::kDisconnected: return "disconnected";
    case VpnStatus::kConnecting: return "connecting";
    case VpnStatus::kConnected: return "connected";
    case VpnStatus::kReasserting: return "reasserting";
    case VpnStatus::kDisconnecting: return "disconnecting";
  }
  return "invalid";
}

// A failed tunnel start: the text for the screen, or the user's cancel.
struct TunnelStartFailure {
  std::string description;
  bool cancelled = false;
};

// What the model needs of the tunnel controller. The stand-in stays
// disconnected; the application's is the tunnel helper's (helper_tunnel.h).
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Writes the tunnel's three files and starts it (activation, configuration,
  // start options, one retry).
  virtual asio::awaitable<std::expected<void, TunnelStartFailure>> StartTunnel(std::string, std::string,
                                                                               std::vector<std::string>) {
    co_return std::unexpected(TunnelStartFailure{"The VPN helper is not available.", false});
  }
  virtual void CancelApprovalWait() {}
  virtual asio::awaitable<std::optional<std::string>> LastDisconnectError() { co_return std::nullopt; }
  // The current status and each change; the extension message and each change.
  virtual void ObserveStatus(std::function<void(VpnStatus)>) {}
  virtual void ObserveMessage(std::function<void(const std::optional<std::string>&)>) {}
  virtual VpnStatus CurrentStatus() const { return VpnStatus::kInvalid; }
  virtual std::optional<std::string> CurrentMessage() const { return std::nullopt; }
  // The configuration's current status, or nullopt when there is none.
  virtual asio::awaitable<std::optional<VpnStatus>> LoadManager() = 0;
  virtual asio::awaitable<void> RemoveConfiguration() = 0;
  virtual void StopTunnel() = 0;
  // Answers a provider message; the stand-in answers "".
  virtual asio::awaitable<std::string> SendMessage(std::string message) = 0;
  // The configuration a reload of the connected tunnel's core takes: the
  // application's `config` in the form the tunnel started with.
  virtual std::expected<std::string, std::string> ReloadForm(std::string config) const { return config; }
};

class StandInTunnel final : public Tunnel {
 public:
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override { co_return std::nullopt; }
  asio::awaitable<void> RemoveConfiguration() override { co_return; }
  void StopTunnel() override {}
  asio::awaitable<std::string> SendMessage(std::string) override { co_return std::string(); }
};

// The offline core's engine: libquarl.so in the application, a fake in tests.
class CoreEngine {
 public:
  virtual ~CoreEngine() = default;
  virtual asio::awaitable<std::string> QuickSetup(std::string init, std::string setup) = 0;
  virtual asio::awaitable<std::string> Shutdown() = 0;
  virtual void StopProxyProviders() = 0;
  // patchConfig: the text, or the error ("error: ..." or "patchConfig returned null").
  virtual std::expected<std::string, std::string> PatchConfig(const std::string& profile,
                                                              const std::string& options) = 0;
  // validateRule: nullopt when accepted, else the error.
  virtual std::optional<std::string> ValidateRule(const std::string& type, const std::string& payload,
                                                  const std::string& target) = 0;
  // validateRule with its answer whole: the payload as the core normalised
  // it, else the error. Engines whose check does not normalise keep the
  // payload as given.
  virtual std::expected<std::string, std::string> CheckRule(const std::string& type, const std::string& payload,
                                                            const std::string& target) {
    if (auto error = ValidateRule(type, payload, target)) return std::unexpected(*error);
    return payload;
  }
  // One proxy entry in the profile's YAML form, built by the core's own
  // parser: nullopt when it builds, else the core's error text.
  virtual asio::awaitable<std::optional<std::string>> CheckProxy(std::string) { co_return std::nullopt; }
};

// The services the model drives, all made by the caller and outliving it.
// Every member has an initializer, so designated initializers may leave any out.
struct ModelServices {
  Runtime* runtime = nullptr;
  Settings* settings = nullptr;
  Keychain* keychain = nullptr;
  DeviceIdentity* device = nullptr;
  ApiRoute* route = nullptr;
  PanelClient* panel = nullptr;
  ControllerClient* controller = nullptr;
  CoreEngine* engine = nullptr;
  Tunnel* tunnel = nullptr;
  // Whether the default fake-IP range is taken by another network; empty
  // asks the system (interfaces and routes).
  std::function<bool()> default_fake_ip_in_use{};
  // The application's updater, or none (tests, kelo-headless).
  AppUpdater* updater = nullptr;
};

struct BuildSettings {
  std::string app_version = AppVersion();
  std::string delay_test_url = "http://www.gstatic.com/generate_204";
  // The folder holding geoip.velldb to copy beside the cores.
  std::filesystem::path resource_dir;
  // "en" or "zh" when no language is stored.
  std::string system_language = "en";
  // Controller ports (tests move them off the fixed ones).
  uint16_t tunnel_controller_port = ControllerClient::kTunnelPort;
  uint16_t offline_controller_port = ControllerClient::kOfflinePort;
  // The outside live-chat service's page (none: no support chat) and this
  // application's site id there.
  std::string support_chat_page;
  std::string support_chat_website_id;
};

struct LoginOutcome;

class AppState {
 public:
  AppState(ModelServices services, BuildSettings build);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Called with a field's name after each change, on the main executor.
  void Observe(std::function<void(std::string_view field)> observer);

  // Fields.
  const std::optional<Session>& session() const { return session_; }
  bool dataConsent() const { return data_consent_; }
  const std::optional<PlanInfo>& plan() const { return plan_; }
  const std::optional<std::string>& loginNotice() const { return login_notice_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::string& mode() const { return mode_; }
  const std::optional<std::string>& selectedNode() const { return selected_node_; }
  const std::map<std::string, std::string>& groupSelections() const { return group_selections_; }
  const std::vector<ProxyGroup>& groups() const { return groups_; }
  const std::map<std::string, int64_t>& delays() const { return delays_; }
  VpnStatus status() const { return status_; }
  const std::string& language() const { return language_; }
  bool coreReady() const { return core_ready_; }
  const std::optional<int64_t>& currentDelay() const { return current_delay_; }
  const std::set<std::string>& testingNodes() const { return testing_nodes_; }
  const std::set<std::string>& testingGroups() const { return testing_groups_; }
  bool keepRecords() const { return keep_records_; }
  const std::vector<CustomRule>& customRules() const { return custom_rules_; }
  const std::map<std::string, std::string>& invalidRules() const { return invalid_rules_; }
  const std::vector<LandingNode>& landingNodes() const { return landing_nodes_; }
  const std::vector<std::string>& subscriptionNodeNames() const { return subscription_node_names_; }
  const std::string& fakeIPRangeSetting() const { return fake_ip_range_setting_; }
  const std::optional<LoginChallenge>& loginChallenge() const { return login_challenge_; }
  bool allowLAN() const { return allow_lan_; }
  int localProxyPort() const { return local_proxy_port_; }
  bool bypassLAN() const { return bypass_lan_; }
  const std::string& customBypass() const { return custom_bypass_; }
  bool secureDNS() const { return secure_dns_; }
  bool showTags() const { return show_tags_; }
  const std::map<std::string, std::string>& plainNames() const { return plain_names_; }
  bool closeOnSwitch() const { return close_on_switch_; }
  bool offlineRunning() const { return offline_running_; }
  const std::optional<std::string>& cachedMainGroupName() const { return cached_main_group_name_; }
  bool testingCurrent() const { return testing_current_; }
  bool testingAll() const { return testing_all_; }
  bool fakeIPConflictDetected() const { return fake_ip_conflict_detected_; }
  // Links to the service's web site (sign-up, buying a plan) may be shown.
  bool purchaseLinkAllowed() const { return purchase_link_allowed_; }
  void SetPurchaseLinkAllowed(bool on) { Set(purchase_link_allowed_, on, "purchaseLinkAllowed"); }
  bool pendingReload() const { return pending_reload_; }

  // Derived values.
  bool isTunnelActive() const;
  bool isBusy() const;
  const ProxyGroup* mainGroup() const;
  std::vector<ProxyGroup> visibleGroups() const;
  std::optional<std::string> currentNode() const;
  std::string displayName(const std::string& name) const;
  // Custom-rule targets for the pickers: the selector groups (or the last
  // built configuration's main group), then "DIRECT" and "REJECT".
  std::vector<std::string> ruleTargets() const;
  // Relays named by landing nodes that the subscription does not hold
  // (empty before any configuration was built).
  std::set<std::string> missingRelays() const;
  // The address other devices reach this computer at (dashboard, LAN access).
  std::optional<std::string> primaryLANAddress() const;

  // Mirrors the tunnel controller's status.
  void SetStatus(VpnStatus s);

  // Connect and disconnect (connect.cc).
  const std::optional<std::string>& extensionMessage() const { return extension_message_; }
  bool needsApproval() const { return extension_message_ == std::optional<std::string>("needs-approval"); }
  bool connectedSetup() const { return connected_setup_; }
  bool userStopped() const { return user_stopped_; }
  // Start-up: mirrors the tunnel controller's status and message from now on.
  void InstallTunnelObservers();
  asio::awaitable<void> Connect();
  asio::awaitable<void> SetConnected(bool on);
  void TunnelStatusChanged(VpnStatus s);
  asio::awaitable<void> RunConnectedSetup();
  void TunnelDidStop();

  // Configuration builder.
  std::expected<std::string, std::string> BuildCoreConfig(const std::string& profile, bool offline);
  std::map<std::string, std::string> CoreSelections() const;
  // The offline core's controller secret: random, made once per run, never stored.
  const std::string& offlineSecret() const { return offline_secret_; }

  // Offline core.
  asio::awaitable<void> EnsureOfflineCore();
  asio::awaitable<void> StopOfflineCore(bool keep_groups);
  asio::awaitable<void> RefreshGroups();
  void PruneSelections();

  // Subscription.
  asio::awaitable<std::expected<std::string, ServiceError>> FetchSubscription(Session session);
  std::vector<std::string> ParseProfileNodeNames(const std::string& profile);
  void ApplySubscriptionNodeNames(const std::string& tagged, const std::string& plain);
  // Resolves once the profile fetch running now (if any) has ended.
  asio::awaitable<void> WaitProfileFetch();
  asio::awaitable<void> WaitDeviceTrust();

  // Session and sign-in.
  // Also starts the updater, its found versions going to availableUpdateVersion.
  void AcceptDataConsent();
  // Software updates: the display version of the update the last check
  // found, or none.
  const std::optional<std::string>& availableUpdateVersion() const { return available_update_version_; }
  // The updater's handler: stores the version in a task on the main executor;
  // nothing once the model is gone.
  void DeliverAvailableUpdate(std::optional<std::string> version);
  // Installs DeliverAvailableUpdate as the updater's handler and starts it.
  void StartUpdates();
  // The user asked: the updater starts when it has not, then checks.
  asio::awaitable<void> CheckForUpdates();
  static std::string UpdateAvailableText(std::string_view version, bool chinese);
  // A full sign-out that also forgets the profile and the consent.
  asio::awaitable<void> DeclineDataConsent();
  // The support chat page, with the signed-in e-mail when there is one; ""
  // when the build names no page.
  std::string SupportChatURL() const;
  // Nothing to approve on Linux: the tunnel helper needs no user approval.
  void OpenExtensionSettings() {}
  asio::awaitable<void> RestoreSession();
  asio::awaitable<void> SignIn(std::string email, std::string password);
  asio::awaitable<bool> SubmitChallengeCode(std::string code);
  // Asks for another e-mailed code; the challenge then says when the next may be asked.
  asio::awaitable<void> ResendChallengeCode();
  asio::awaitable<void> SignOut(bool withdraw_consent);
  // The code screen's own writes: its short-code message, and "Back to sign
  // in", which drops the pending step.
  void SetError(std::optional<std::string> message) { Set(error_, std::move(message), "error"); }
  void DismissLoginChallenge() { Set(login_challenge_, std::optional<LoginChallenge>(), "loginChallenge"); }
  // Asks the account API for the plan again; true when it was refreshed.
  // `silent` keeps a failure out of `error`.
  asio::awaitable<bool> RefreshPlan(bool silent);
  // The application came to the front again: today's figure, a stale plan,
  // the tunnel's status, and the core that should answer now.
  asio::awaitable<void> AppDidBecomeActive();

  // Selections and delays.
  asio::awaitable<void> SelectNode(std::string name);
  asio::awaitable<void> SelectNodeInGroup(std::string name, std::string group);
  asio::awaitable<void> TestNodeDelay(std::string name);
  asio::awaitable<void> TestGroupDelays(std::string group);
  asio::awaitable<void> TestCurrentDelay();
  asio::awaitable<void> TestAllDelays();
  asio::awaitable<void> SetMode(std::string mode);

  // Custom rules: nullopt when added, else the error text for the screen.
  asio::awaitable<std::optional<std::string>> AddCustomRule(std::string type, std::string payload,
                                                            std::string target, bool front);
  // Checks every custom rule with the core again; refused ones are marked.
  void RevalidateRules();
  // Removes the rule (every entry with that id) and applies the change.
  asio::awaitable<void> DeleteCustomRule(std::string id);
  // Landing nodes: a node saved with a known id replaces that entry in place,
  // a new one goes last; either way no other node keeps its name.
  asio::awaitable<void> SaveLandingNode(LandingNode node);
  asio::awaitable<void> DeleteLandingNode(std::string id);
  // The running core's rules for the rules screen; empty without a core.
  asio::awaitable<std::vector<RuleEntry>> LoadRules();
  // Rebuilds the running core's configuration and reloads it.
  asio::awaitable<void> ApplyConfigChange();
  // The tunnel's files (config.yaml, selected.json, excluded-routes.json in
  // the core folder) are rewritten once, 1 s after the last call, while the
  // tunnel is down and a tunnel start has written them before.
  void ScheduleTunnelFilesWrite();
  void CancelTunnelFilesWrite();

  // The texts for the screens, in the model's language.
  std::string Text(std::string_view en, std::string_view zh) const;

  // Live figures while the tunnel is up (polling.cc).
  int64_t upSpeed() const { return up_speed_; }
  int64_t downSpeed() const { return down_speed_; }
  const std::vector<SpeedSample>& history() const { return history_; }
  const ConnectionsSummary& connections() const { return connections_; }
  int64_t todayBytes() const { return today_bytes_; }
  // The loops run (the traffic loop's handle is set).
  bool polling() const { return static_cast<bool>(traffic_task_); }
  // Replaces any running loops by a fresh set; StopPolling leaves the figures.
  void StartPolling();
  void StopPolling();
  // Zeroes the speeds, the history and the connection figures (the tunnel
  // went down); today's total stays.
  void ClearLiveFigures();
  // Today's total, pulled out of the tunnel first while it keeps records.
  asio::awaitable<void> RefreshTodayStats();
  void RefreshTodayBytes();

  // Settings actions and statistics commands (settings_actions.cc). Those
  // answering text answer nullopt when the value was taken, else the message
  // for the screen.
  asio::awaitable<std::optional<std::string>> SetLocalProxyPort(int port);
  asio::awaitable<void> SetSecureDNS(bool on);
  asio::awaitable<void> SetAllowLAN(bool on);
  asio::awaitable<std::optional<std::string>> SetFakeIPRange(std::string text);
  void SetLanguage(std::string language);
  // The bypass settings: each stores its key and has the tunnel's files
  // rewritten; a running tunnel takes the routes when it starts again.
  // The two switches the settings write directly, each stored at once.
  void SetCloseOnSwitch(bool on);
  void SetShowTags(bool on);
  // The landing-node editor's check before saving: nullopt when the core
  // builds the entry, else its error.
  asio::awaitable<std::optional<std::string>> CheckLandingYaml(std::string yaml);
  void SetBypassLAN(bool on);
  void SetCustomBypass(std::string text);
  // The bypass screen's hint under the custom list.
  std::string CustomBypassHint() const;
  asio::awaitable<void> SetKeepRecords(bool on);
  // Copies the tunnel's day files (all of them, or today's) into the stats folder.
  asio::awaitable<void> SyncStatsFromTunnel(bool all);
  asio::awaitable<void> RefreshStats(bool today_only);
  // The summary of the last `days` days up to now, read and merged off the
  // main executor.
  asio::awaitable<StatsSummary> LoadStatsSummary(int days);
  asio::awaitable<void> ResetStats();
  // At sign-out: the history goes with the account.
  asio::awaitable<void> PurgeStats();

 private:
  void Notify(std::string_view field);
  template <typename T>
  void Set(T& slot, T value, std::string_view field) {
    if (slot == value) return;
    slot = std::move(value);
    Notify(field);
  }
  void StoreSelections();
  void RestoreSelections();
  asio::awaitable<void> RefreshOfflineGroups();
  asio::awaitable<void> LateControllerCheck();
  asio::awaitable<void> AbandonStart();
  asio::awaitable<void> HandleLoginStep(LoginStep step, std::string email, std::string base);
  asio::awaitable<void> CompleteSignIn(Session s, std::optional<PlanInfo> plan, std::string base);
  asio::awaitable<void> UpdateStoredSession(std::string url);
  asio::awaitable<void> SessionExpired(const ApiError& e);
  void ScheduleProfileFetch();
  asio::awaitable<void> ProfileFetchTask(Session s);
  asio::awaitable<void> RegisterDeviceTrust();
  asio::awaitable<void> CloseConnectionsThrough(std::string group);
  asio::awaitable<void> PushGroupSelections();
  asio::awaitable<void> WaitCounter(int& counter);
  asio::awaitable<void> TunnelFilesTask(uint64_t generation);
  void WriteTunnelFiles();
  std::optional<std::string> ResolveFakeIPRange();
  void StoreLandingNodes();
  std::string SignInErrorText(const ApiError& e) const;
  asio::awaitable<void> TrafficLoop(std::shared_ptr<PollLoop> loop);
  asio::awaitable<void> ConnectionsLoop(std::shared_ptr<PollLoop> loop);
  asio::awaitable<void> RefreshLoop(std::shared_ptr<PollLoop> loop);
  void AcceptTrafficSample(const TrafficSample& sample);
  void SetResetFlags();
  void RestoreLocalProxyPort(int port);

  ModelServices s_;
  BuildSettings build_;
  std::optional<std::string> extension_message_;
  bool connected_setup_ = false, user_stopped_ = false;
  std::shared_ptr<bool> alive_;
  std::vector<std::function<void(std::string_view)>> observers_;

  std::optional<Session> session_;
  bool data_consent_ = false;
  std::optional<PlanInfo> plan_;
  std::optional<std::string> login_notice_;
  bool busy_ = false;
  std::optional<std::string> error_;
  std::string mode_ = "rule";
  std::optional<std::string> selected_node_;
  std::map<std::string, std::string> group_selections_;
  std::vector<ProxyGroup> groups_;
  std::map<std::string, int64_t> delays_;
  VpnStatus status_ = VpnStatus::kInvalid;
  std::string language_ = "en";
  bool core_ready_ = false;
  std::optional<int64_t> current_delay_;
  bool testing_current_ = false, testing_all_ = false;
  std::set<std::string> testing_nodes_, testing_groups_;
  bool keep_records_ = false;
  std::optional<std::string> available_update_version_;
  std::vector<CustomRule> custom_rules_;
  std::map<std::string, std::string> invalid_rules_;
  std::vector<LandingNode> landing_nodes_;
  std::vector<std::string> subscription_node_names_;
  std::string fake_ip_range_setting_;
  std::optional<LoginChallenge> login_challenge_;
  bool allow_lan_ = false;
  int local_proxy_port_ = 7688;
  bool bypass_lan_ = true;
  std::string custom_bypass_;
  bool secure_dns_ = true;
  bool show_tags_ = false;
  std::map<std::string, std::string> plain_names_;
  bool close_on_switch_ = true;
  bool purchase_link_allowed_ = true;

  std::optional<std::chrono::system_clock::time_point> plan_fetched_at_, profile_fetched_at_;
  std::optional<std::string> profile_text_, subscribe_url_base_, cached_main_group_name_;
  bool offline_running_ = false, offline_starting_ = false, pending_reload_ = false;
  bool untagged_profile_ = false;
  std::string offline_secret_;
  // Background tasks in flight (the driver waits for them).
  int profile_tasks_ = 0, trust_tasks_ = 0;
  uint64_t profile_generation_ = 0;
  // The current account's fetch is running (a sign-out lets it go).
  bool profile_task_ = false;
  bool fake_ip_conflict_detected_ = false;
  uint64_t tunnel_files_generation_ = 0;

  // Live figures and their loops.
  int64_t up_speed_ = 0, down_speed_ = 0;
  std::vector<SpeedSample> history_;
  ConnectionsSummary connections_;
  int64_t today_bytes_ = 0;
  std::chrono::system_clock::time_point last_speed_sample_at_ = std::chrono::system_clock::time_point::min();
  int64_t sample_id_ = 0;
  PollTask traffic_task_, connections_task_, refresh_task_;
};

// An account-API error that ends the session (401 or 403 from the backend).
bool IsSessionExpiry(const ServiceError& e);

// Reads a stored local proxy port by the range rule.
int LocalProxyPortFrom(int64_t stored);


// The engine of libquarl.so.
std::unique_ptr<CoreEngine> MakeLibraryEngine();

}  // namespace quarl::app
