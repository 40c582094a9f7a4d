// The screens' view of the one AppState: its observable fields as Qt
// properties (grouped change signals, fired from the model's own change
// announcements) and its operations as invokable methods that start a task
// on the main executor and return at once. Answers the screens wait for come
// back as signals. Nothing here keeps a copy of the model's state.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/model/app_state.h"
#include "app/qt/qt_executor.h"
#include "app/services/net_watch.h"

namespace quarl::app {

struct AdapterServices {
  AppState* app = nullptr;
  ApiRoute* route = nullptr;
  ControllerClient* controller = nullptr;
  Settings* settings = nullptr;
  std::string app_version;
  // Off in tests that set the network kind themselves.
  bool watch_network = true;
  // The update window's source, or none.
  AppUpdater* updater = nullptr;
};

class ModelAdapter : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dataConsent READ dataConsent NOTIFY accountChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
  Q_PROPERTY(QString email READ email NOTIFY accountChanged)
  Q_PROPERTY(QVariant plan READ plan NOTIFY accountChanged)
  Q_PROPERTY(QVariant loginNotice READ loginNotice NOTIFY accountChanged)
  Q_PROPERTY(QVariant loginChallenge READ loginChallenge NOTIFY accountChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QVariant error READ error NOTIFY busyChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY statusChanged)
  // While polkit asks for the administrator's password to start the tunnel.
  Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY statusChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY settingsChanged)
  Q_PROPERTY(bool allowLAN READ allowLAN NOTIFY settingsChanged)
  Q_PROPERTY(int localProxyPort READ localProxyPort NOTIFY settingsChanged)
  Q_PROPERTY(bool keepRecords READ keepRecords NOTIFY settingsChanged)
  Q_PROPERTY(bool coreReady READ coreReady NOTIFY groupsChanged)
  Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
  Q_PROPERTY(QVariant mainGroup READ mainGroup NOTIFY groupsChanged)
  Q_PROPERTY(QVariant currentNode READ currentNode NOTIFY groupsChanged)
  Q_PROPERTY(QVariantMap delays READ delays NOTIFY delaysChanged)
  Q_PROPERTY(QVariant currentDelay READ currentDelay NOTIFY delaysChanged)
  Q_PROPERTY(QStringList testingNodes READ testingNodes NOTIFY delaysChanged)
  Q_PROPERTY(QStringList testingGroups READ testingGroups NOTIFY delaysChanged)
  Q_PROPERTY(bool testingAll READ testingAll NOTIFY delaysChanged)
  Q_PROPERTY(bool testingCurrent READ testingCurrent NOTIFY delaysChanged)
  Q_PROPERTY(double upSpeed READ upSpeed NOTIFY liveChanged)
  Q_PROPERTY(double downSpeed READ downSpeed NOTIFY liveChanged)
  Q_PROPERTY(QVariantList upHistory READ upHistory NOTIFY liveChanged)
  Q_PROPERTY(QVariantList downHistory READ downHistory NOTIFY liveChanged)
  Q_PROPERTY(QVariantMap connections READ connections NOTIFY liveChanged)
  Q_PROPERTY(double todayBytes READ todayBytes NOTIFY liveChanged)
  Q_PROPERTY(QVariantList customRules READ customRules NOTIFY rulesChanged)
  Q_PROPERTY(QVariantMap invalidRules READ invalidRules NOTIFY rulesChanged)
  Q_PROPERTY(QStringList ruleTargets READ ruleTargets NOTIFY rulesChanged)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  // "wifi", "cellular", "wired", "other" or "none", for the dashboard's network chip.
  Q_PROPERTY(QString networkKind READ networkKind NOTIFY networkChanged)
  // The found update's display version, or null.
  Q_PROPERTY(QVariant availableUpdateVersion READ availableUpdateVersion NOTIFY updateChanged)
  // The update window: phase ("idle", "checking", "found", "notFound",
  // "checkFailed", "downloading", "installing", "installed", "aborted"),
  // userInitiated, version, notes, received, expected, message.
  Q_PROPERTY(QVariantMap updateState READ updateState NOTIFY updateChanged)
  // The settings screen's switches and ranges, and the landing nodes.
  Q_PROPERTY(bool closeOnSwitch READ closeOnSwitch NOTIFY settingsChanged)
  Q_PROPERTY(bool secureDNS READ secureDNS NOTIFY settingsChanged)
  Q_PROPERTY(bool showTags READ showTags NOTIFY settingsChanged)
  Q_PROPERTY(bool bypassLAN READ bypassLAN NOTIFY settingsChanged)
  Q_PROPERTY(QString customBypass READ customBypass NOTIFY settingsChanged)
  Q_PROPERTY(QString fakeIPRangeSetting READ fakeIPRangeSetting NOTIFY settingsChanged)
  Q_PROPERTY(bool fakeIPConflictDetected READ fakeIPConflictDetected NOTIFY settingsChanged)
  Q_PROPERTY(QString appBuild READ appBuild CONSTANT)
  Q_PROPERTY(QVariantList landingNodes READ landingNodes NOTIFY landingChanged)
  Q_PROPERTY(QStringList subscriptionNodeNames READ subscriptionNodeNames NOTIFY landingChanged)
  Q_PROPERTY(QStringList missingRelays READ missingRelays NOTIFY landingChanged)
  // The account page's links.
  Q_PROPERTY(bool purchaseLinkAllowed READ purchaseLinkAllowed NOTIFY accountChanged)
  Q_PROPERTY(QString supportChatURL READ supportChatURL NOTIFY accountChanged)

 public:
  ModelAdapter(AdapterServices services, QtExecutor main, QObject* parent = nullptr);
  ~ModelAdapter() override;

  QString networkKind() const;
  // What the network watcher reports (main thread).
  void SetNetworkKind(NetworkKind kind);

  bool dataConsent() const;
  bool signedIn() const;
  QString email() const;
  QVariant plan() const;
  QVariant loginNotice() const;
  QVariant loginChallenge() const;
  bool busy() const;
  QVariant error() const;
  QString language() const;
  QString status() const;
  bool isBusy() const;
  bool needsApproval() const;
  QString mode() const;
  bool allowLAN() const;
  int localProxyPort() const;
  bool keepRecords() const;
  bool coreReady() const;
  QVariantList groups() const;
  QVariant mainGroup() const;
  QVariant currentNode() const;
  QVariantMap delays() const;
  QVariant currentDelay() const;
  QStringList testingNodes() const;
  QStringList testingGroups() const;
  bool testingAll() const;
  bool testingCurrent() const;
  double upSpeed() const;
  double downSpeed() const;
  QVariantList upHistory() const;
  QVariantList downHistory() const;
  QVariantMap connections() const;
  double todayBytes() const;
  QVariantList customRules() const;
  QVariantMap invalidRules() const;
  QStringList ruleTargets() const;
  QString appVersion() const;
  QVariant availableUpdateVersion() const;
  QVariantMap updateState() const;
  bool closeOnSwitch() const;
  bool secureDNS() const;
  bool showTags() const;
  bool bypassLAN() const;
  QString customBypass() const;
  QString fakeIPRangeSetting() const;
  bool fakeIPConflictDetected() const;
  QString appBuild() const;
  QVariantList landingNodes() const;
  QStringList subscriptionNodeNames() const;
  QStringList missingRelays() const;
  bool purchaseLinkAllowed() const;
  QString supportChatURL() const;
  // Where openUrl sends addresses (tests record them); the default browser otherwise.
  void SetUrlOpener(std::function<void(const QString&)> opener) { url_opener_ = std::move(opener); }

  // The main window's start task: the custom rules' check, then with consent
  // the account-API route and the stored session.
  Q_INVOKABLE void windowStarted();
  Q_INVOKABLE void acceptDataConsent();
  Q_INVOKABLE void declineDataConsent();
  Q_INVOKABLE void setLanguage(const QString& language);
  Q_INVOKABLE void signIn(const QString& email, const QString& password);
  // Answers through challengeAnswered.
  Q_INVOKABLE void submitChallengeCode(const QString& code);
  Q_INVOKABLE void resendChallengeCode();
  // "Back to sign in": the pending step and its error are dropped.
  Q_INVOKABLE void backToSignIn();
  Q_INVOKABLE void setError(const QString& message);
  Q_INVOKABLE void clearError();
  // The code field's filter: numbers only, at most 6; with `recovery`
  // letters, numbers and "-", at most 16.
  Q_INVOKABLE QString filterCode(const QString& text, bool recovery) const;
  // The numbers in `text`; with `recovery` the letters and numbers.
  Q_INVOKABLE int codeCharacters(const QString& text, bool recovery) const;
  // The model's connect and disconnect: the tunnel controller starts the
  // tunnel, or stops it before the live figures go.
  Q_INVOKABLE void setConnected(bool on);
  // A screen that shows the core's figures was shown.
  Q_INVOKABLE void screenShown();
  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void setAllowLAN(bool on);
  Q_INVOKABLE void selectNode(const QString& name, const QString& group);
  Q_INVOKABLE void testNodeDelay(const QString& name);
  Q_INVOKABLE void testGroupDelays(const QString& group);
  Q_INVOKABLE void testAllDelays();
  Q_INVOKABLE void testCurrentDelay();
  // Answers through rulesLoaded.
  Q_INVOKABLE void loadRules();
  // Answers through customRuleAdded (null when added, else the message).
  Q_INVOKABLE void addCustomRule(const QString& type, const QString& payload, const QString& target, bool front);
  Q_INVOKABLE void deleteCustomRule(const QString& id);
  // The connections screen reads and closes through the controller itself;
  // answers through connectionsFetched (not sent when the read failed).
  Q_INVOKABLE void fetchConnections();
  Q_INVOKABLE void closeAllConnections();
  Q_INVOKABLE void closeConnection(const QString& id);

  Q_INVOKABLE QString displayName(const QString& name) const;
  Q_INVOKABLE QStringList formatBytes(double bytes) const;
  Q_INVOKABLE QStringList formatSpeed(double rate) const;
  Q_INVOKABLE QStringList splitStoredSet(const QString& stored) const;
  Q_INVOKABLE QString toggleStoredSet(const QString& stored, const QString& name) const;
  // Persisted view settings (expanded groups, sorting), kept with the
  // application's other stored settings.
  Q_INVOKABLE QVariant viewSetting(const QString& key, const QVariant& fallback) const;
  Q_INVOKABLE void setViewSetting(const QString& key, const QVariant& value);

  // The application commands and the custom-rule editor.
  // Fetches the plan again; a failure shows in `error`. Answers through planRefreshed.
  Q_INVOKABLE void refreshPlan();
  // `text` with what must not reach a screen or log (addresses, names) masked.
  Q_INVOKABLE QString redactForLog(const QString& text) const;

  // The statistics screen. Each answers through statsSummaryLoaded with the
  // summary of the last `days` days, read off the main thread. `step` comes
  // first: "" nothing, "refresh" the model's refreshStats (all day files
  // while connected and recording), "sync" today's file from the tunnel and
  // today's total (only while connected and recording), "clear" resetStats.
  Q_INVOKABLE void loadStatsSummary(int days, const QString& step);
  Q_INVOKABLE void setKeepRecords(bool on);
  // Software updates.
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void installUpdate();
  Q_INVOKABLE void dismissUpdate();
  Q_INVOKABLE QString updateAvailableText(const QString& version) const;
  // Opens the download's folder (an application not run from the package).
  Q_INVOKABLE bool installedFromPackage() const;
  // Settings. The port and the fake-IP range answer through
  // localProxyPortAnswered and fakeIPRangeAnswered with the request number
  // they return (null when taken, else the message).
  Q_INVOKABLE void setCloseOnSwitch(bool on);
  Q_INVOKABLE void setShowTags(bool on);
  Q_INVOKABLE void setSecureDNS(bool on);
  Q_INVOKABLE void setBypassLAN(bool on);
  Q_INVOKABLE void setCustomBypass(const QString& text);
  Q_INVOKABLE int setLocalProxyPort(double port);
  Q_INVOKABLE int setFakeIPRange(const QString& text);
  Q_INVOKABLE QString cidrNetwork(const QString& range) const;
  // The date `seconds` after 1970 in the system's medium style, in the
  // system's locale and time zone (not the application's language).
  Q_INVOKABLE QString mediumDate(double seconds) const;
  // Landing nodes. The check answers through landingYamlChecked with the
  // request number it returns (null when the core builds the entry, else its error).
  Q_INVOKABLE QString detectProxyType(const QString& yaml) const;
  Q_INVOKABLE int checkLandingYaml(const QString& yaml);
  Q_INVOKABLE void saveLandingNode(const QVariantMap& node);
  Q_INVOKABLE void deleteLandingNode(const QString& id);
  Q_INVOKABLE QString newUuid() const;
  // The account page: a full sign-out, and an address in the default browser.
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void openUrl(const QString& url);

 signals:
  void accountChanged();
  void busyChanged();
  void languageChanged();
  void statusChanged();
  void settingsChanged();
  void groupsChanged();
  void delaysChanged();
  void liveChanged();
  void rulesChanged();
  void challengeAnswered(bool signedIn);
  void rulesLoaded(const QVariantList& rules);
  void customRuleAdded(const QVariant& error);
  void connectionsFetched(const QVariantMap& snapshot);
  void connectionsClosed();
  void viewSettingChanged(const QString& key);
  void networkChanged();
  void statsSummaryLoaded(int days, const QVariantMap& summary);
  void updateChanged();
  void landingChanged();
  void planRefreshed(bool ok);
  void localProxyPortAnswered(int request, const QVariant& error);
  void fakeIPRangeAnswered(int request, const QVariant& error);
  void landingYamlChecked(int request, const QVariant& error);

 private:
  void OnField(std::string_view field);
  void Spawn(asio::awaitable<void> task);

  AdapterServices s_;
  AppState& app_;
  QtExecutor main_;
  std::shared_ptr<bool> alive_;
  NetworkKind network_kind_ = NetworkKind::kOther;
  std::shared_ptr<NetworkWatcher> net_;
  std::function<void(const QString&)> url_opener_;
  int last_request_ = 0;
};

}  // namespace quarl::app
