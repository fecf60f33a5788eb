/*
 * Holds the model's construction, the two-way mapping between pages and their raw names, the
 * published setters, the saving of settings and the life cycle. Each setter stores its value and
 * then emits changed(). start() resumes the account, then starts the path monitor and a ticker
 * that samples the tunnel and, on some ticks, reloads help or refreshes the account in the
 * background. stop() cancels the tasks that start() and the connection flows leave running.
 */
#include "app/mac_app_model.h"

#include <QPointer>
#include <array>
#include <utility>

#include "app/extension_installer.h"
#include "app/tunnel_controller.h"
#include "tasks/sleep.h"

namespace harbrix {

namespace {

// Both lookups scan this table in order; each page and each name appears once, so the first match
// is the only one.
constexpr std::array<std::pair<MacAppModel::Page, std::string_view>, 5> kPages = {{
    {MacAppModel::Page::home, "home"},
    {MacAppModel::Page::regions, "regions"},
    {MacAppModel::Page::help, "help"},
    {MacAppModel::Page::settings, "settings"},
    {MacAppModel::Page::recovery, "recovery"},
}};

}  // namespace

// A Page value outside the table, such as a cast integer, yields an empty view.
std::string_view MacAppModel::rawValue(Page page) {
  for (const auto& [candidate, raw] : kPages) {
    if (candidate == page) return raw;
  }
  return {};
}

// The comparison is exact and case-sensitive: "Home" or "home " gives none.
std::optional<MacAppModel::Page> MacAppModel::pageFromRaw(std::string_view raw) {
  for (const auto& [page, text] : kPages) {
    if (text == raw) return page;
  }
  return std::nullopt;
}

// A null tunnel or installer is replaced with the real implementation; portal and vault are taken
// as given.
MacAppModel::MacAppModel(std::unique_ptr<PortalClient> portal,
                         std::unique_ptr<MacCredentialVault> vault,
                         std::unique_ptr<TunnelDriving> tunnel,
                         std::unique_ptr<ExtensionPreparing> installer,
                         platform::Preferences* preferences, Timing timing,
                         PathMonitorFactory pathMonitorFactory, QObject* parent)
    : QObject(parent),
      tunnel_(tunnel ? std::move(tunnel) : std::make_unique<TunnelController>()),
      installer_(installer ? std::move(installer) : std::make_unique<ExtensionInstaller>()),
      preferences_(preferences),
      portal_(std::move(portal)),
      vault_(std::move(vault)),
      timing_(timing),
      pathMonitorFactory_(std::move(pathMonitorFactory)) {
  // The first value is what the store holds; it is not written back.
  settings_ = ConnectionSettings::load(preferences_);
  // Context `this`: the connections end with the model.
  connect(tunnel_.get(), &TunnelDriving::changes, this, &MacAppModel::changed);
  connect(installer_.get(), &ExtensionPreparing::changes, this, &MacAppModel::changed);
}

MacAppModel::~MacAppModel() {
  // The path monitor's thread must be gone before the model's fields are.
  if (pathMonitor_) pathMonitor_->stop();
}

// ---- Published setters.

void MacAppModel::setPage(Page page) {
  page_ = page;
  emit changed();
}

void MacAppModel::setSession(std::optional<MacSession> session) {
  session_ = std::move(session);
  emit changed();
}

void MacAppModel::setRegions(std::vector<MacRegion> regions) {
  regions_ = std::move(regions);
  emit changed();
}

void MacAppModel::setTicket(std::optional<MacTicket> ticket) {
  ticket_ = std::move(ticket);
  emit changed();
}

void MacAppModel::setUnread(std::int64_t unread) {
  unread_ = unread;
  emit changed();
}

void MacAppModel::setBusy(bool busy) {
  busy_ = busy;
  emit changed();
}

void MacAppModel::setRefreshingInBackground(bool refreshing) {
  refreshingInBackground_ = refreshing;
  emit changed();
}

void MacAppModel::setError(std::optional<std::string> error) {
  error_ = std::move(error);
  emit changed();
}

void MacAppModel::setRecoveryReceipt(std::optional<Secret> receipt) {
  recoveryReceipt_ = std::move(receipt);
  emit changed();
}

void MacAppModel::setSelectedServer(std::optional<std::int64_t> server) {
  selectedServer_ = server;
  emit changed();
}

void MacAppModel::setLoaded(bool loaded) {
  loaded_ = loaded;
  emit changed();
}

void MacAppModel::setResumePending(bool pending) {
  resumePending_ = pending;
  emit changed();
}

void MacAppModel::setConnecting(bool connecting) {
  connecting_ = connecting;
  emit changed();
}

void MacAppModel::setSupportImagesEnabled(bool enabled) {
  supportImagesEnabled_ = enabled;
  emit changed();
}

void MacAppModel::setSettings(ConnectionSettings settings) {
  settings_ = settings;
  emit changed();
  // Saved after the announcement, so slots connected to changed() on this thread see the new
  // settings before the store does.
  settings_.save(preferences_);
  // A reconnect that waits is dropped; the field keeps the handle.
  if (!settings_.reconnectOnNetworkChange) networkTask_.cancel();
}

// ---- Derived values.

std::string MacAppModel::accountLabel() const {
  if (!session_) return {};
  // A user id of 42 gives "HRX-42".
  return "HRX-" + std::to_string(session_->user.id);
}

// Returns a copy; none also when the chosen id has dropped out of regions_, for example after a
// refresh filtered it.
std::optional<MacRegion> MacAppModel::selectedRegion() const {
  if (!selectedServer_) return std::nullopt;
  for (const MacRegion& region : regions_) {
    if (region.id == *selectedServer_) return region;
  }
  return std::nullopt;
}

// ---- Life cycle.

Task<> MacAppModel::start() {
  // Set before the first wait, so a second call made while the resume runs also returns at once.
  if (started_) co_return;
  started_ = true;
  // Ends with the automatic connection attempt, when there is one.
  co_await resumeAccount();
  // The path monitor starts only after the resume and any automatic connection attempt have ended.
  startNetworkObservation();

  // Holds the model weakly: it ends at the first check after the model is gone.
  ticker_ = spawn([model = QPointer<MacAppModel>(this), period = timing_.tick]() -> Task<> {
    // Counts completed samples. With the default one-second tick, help reloads every 5 s and the
    // account refreshes every 30 s; at tick 30 both can run, help first.
    int count = 0;
    for (;;) {
      if (isCancelled()) co_return;
      try {
        co_await sleepFor(period);
      } catch (const CancellationError&) {
        // Checked below like a finished sleep.
      }
      // A cancelled sleep reaches this check too, so the loop ends without sampling.
      if (isCancelled() || !model) co_return;
      // The model can be destroyed while the sample is awaited, hence the check after it.
      co_await model->tunnel_->sample();
      if (!model) co_return;
      ++count;
      // Conditions in this order; a tick that falls while an operation runs
      // is skipped, not postponed.
      if (count % kHelpReloadTicks == 0 && model->page_ == Page::help && model->foreground_ &&
          model->session_ && !model->busy_) {
        MacAppModel* self = model.data();
        Work work = [self]() -> Task<> { co_await self->loadHelp(); };
        co_await model->pollInBackground(std::move(work));
        if (!model) co_return;
      }
      // busy_ is read again here, after any help reload above has finished.
      if (count % kAccountRefreshTicks == 0 && model->session_ && !model->busy_) {
        MacAppModel* self = model.data();
        Work work = [self]() -> Task<> { co_await self->refreshAccount(); };
        co_await model->pollInBackground(std::move(work));
        if (!model) co_return;
      }
    }
  });
}

void MacAppModel::stop() {
  // An attempt under way discards its result.
  connectionIntent_ = QUuid::createUuid();
  wantsConnection_ = false;
  connectionTask_.cancel();
  backgroundTask_.cancel();
  networkTask_.cancel();
  if (pathMonitor_) pathMonitor_->stop();
  ticker_.cancel();
  // Done last, after every task that might still send a request has been cancelled.
  portal_->invalidate();
}

}  // namespace harbrix
