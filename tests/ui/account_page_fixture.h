#pragma once
// What the page tests share: a model on the app model's fakes whose tunnel
// reports the rates the test sets, against the local test service, with its
// account in the test's own Secret Service; and a white host of the window's
// size that lays a page out as the root view does.

// model_fixture.h sorts before ui_test_support.h, and must: the fixture's
// own ensureApp() is then the only one its code sees.
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "model_fixture.h"
#include "portal/credential_store.h"
#include "ui/style.h"
#include "ui_test_support.h"

namespace harbrix::testing {

// The fake tunnel with rates.
class RatedTunnel : public FakeTunnel {
 public:
  double uploadMbps() const override { return upload; }
  double downloadMbps() const override { return download; }
  void setRates(double up, double down) {
    upload = up;
    download = down;
    emit changes();
  }
  double upload = 0;
  double download = 0;
};

class AccountPageFixture : public ModelFixture {
 public:
  void SetUp() override {
    // A widget application before the fixture would make a plain one.
    ensureApp("offscreen");
    ModelFixture::SetUp();
    SystemCredentialVault system;
    system.remove(MacAppModel::kSessionItem);
    system.remove(MacAppModel::kSetupPendingItem);
  }

  // A model on the fakes, not started: no account, `loaded` false.
  MacAppModel& pageModel() {
    auto tunnelFake = std::make_unique<RatedTunnel>();
    auto installerFake = std::make_unique<FakeInstaller>();
    auto vaultFake = std::make_unique<FakeVault>();
    tunnel = rated = tunnelFake.get();
    installer = installerFake.get();
    vault = vaultFake.get();
    MacAppModel::Timing timing;
    // No tick may interfere: every sample and refresh is the test's.
    timing.tick = std::chrono::hours(1);
    model = std::make_unique<MacAppModel>(
        makeTestClient(service), std::move(vaultFake), std::move(tunnelFake),
        std::move(installerFake), store.get(), timing,
        [this](platform::PathMonitoring::Handler handler) {
          auto monitor = std::make_unique<FakePathMonitor>(std::move(handler));
          monitors.push_back(monitor.get());
          return monitor;
        });
    return *model;
  }

  // Started without a stored account: signed out and loaded.
  MacAppModel& signedOut() {
    MacAppModel& m = pageModel();
    EXPECT_TRUE(run(m.start()));
    return m;
  }

  // An account the service knows, stored as this machine's session.
  MacSession storeAccount(std::optional<std::int64_t> selectedServer = std::nullopt) {
    MacSession session = testSession(service.createAccount(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString()));
    session.selectedServer = selectedServer;
    CredentialStore::save(session.encodeText(), MacAppModel::kSessionItem);
    return session;
  }

  // Started on a stored account with `servers` listed by the service.
  MacAppModel& signedIn(const nlohmann::json& servers,
                        std::optional<std::int64_t> selectedServer = std::nullopt) {
    service.setServers(servers);
    storeAccount(selectedServer);
    MacAppModel& m = pageModel();
    EXPECT_TRUE(run(m.start()));
    EXPECT_TRUE(m.session().has_value());
    return m;
  }

  RatedTunnel* rated = nullptr;
};

// A server as the service lists it.
inline nlohmann::json server(std::int64_t id, const std::string& name,
                             std::optional<std::string> location = std::nullopt,
                             std::optional<std::string> country = std::nullopt) {
  nlohmann::json entry = {{"id", id},
                          {"name", name},
                          {"server_type", "wireguard"},
                          {"server_category", "vpn"},
                          {"slot_eligible", true}};
  if (location) entry["location"] = *location;
  if (country) entry["country_code"] = *country;
  return entry;
}

// Six servers in cities of resolvable countries: every row has a subtitle.
inline nlohmann::json sixCities() {
  return nlohmann::json::array(
      {server(1, "Frankfurt 1", "Frankfurt", "DE"), server(2, "Amsterdam 1", "Amsterdam", "NL"),
       server(3, "Helsinki 1", "Helsinki", "FI"), server(4, "Paris 1", "Paris", "FR"),
       server(5, "Madrid 1", "Madrid", "ES"), server(6, "Warsaw 1", "Warsaw", "PL")});
}

// A white host of the window's size that lays a page out as the root view
// does: a scrolling page with 24 at the sides and the bottom, or the home
// page filling the area. The root view's header and message lines are not
// part of it.
class AccountPageHost : public QWidget {
 public:
  explicit AccountPageHost(QSize size = QSize(390, 700)) {
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::WindowText, QColor(17, 17, 17));
    setPalette(white);
    setFont(Style::font(14, FontWeight::regular));
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
    setFixedSize(size);
  }

  // Shows the host and lets it take its first layout, as a window does
  // before its first frame.
  void showLaidOut() {
    show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }

  template <typename Page>
  Page* scrolling(Page* page) {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(0);
    page->setParent(content);
    column->addWidget(page);
    column->addStretch(1);
    scroll->setWidget(content);
    stack_->addWidget(scroll);
    return page;
  }

  template <typename Page>
  Page* filling(Page* page) {
    page->setParent(this);
    stack_->addWidget(page);
    return page;
  }

 private:
  QVBoxLayout* stack_;
};

}  // namespace harbrix::testing
