#pragma once
// Pages on a real app model: the model's fakes and the local HTTPS test
// service (tests/app/model_fixture.h), the Secret Service of the keyring
// session the tests run in, and a host that places a page as the window does.

#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "model_fixture.h"
#include "portal/system_credential_vault.h"
#include "portal_test_client.h"
#include "ui/root_view_state.h"
#include "ui/style.h"
#include "ui_test_support.h"

namespace harbrix::testing {

// The window's main area: 390 x 700, white, the page in a vertical scroll
// area with `sides` at the sides and 24 at the bottom.
class PageHost : public QWidget {
 public:
  PageHost(QWidget* page, int sides) {
    setFixedSize(390, 700);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::WindowText, Style::ink());
    setPalette(white);
    setAutoFillBackground(true);
    setFont(Style::font(14, FontWeight::regular));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    inner->setPalette(white);
    auto* padding = new QVBoxLayout(inner);
    padding->setContentsMargins(sides, 0, sides, 24);
    padding->addWidget(page);
    scroll->setWidget(inner);
    layout->addWidget(scroll);
    scroll_ = scroll;
  }

  // Scrolls so that `child` is in view.
  void reveal(QWidget* child) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll_->ensureWidgetVisible(child, 0, 0);
  }

 private:
  QScrollArea* scroll_;
};

class PageFixture : public ModelFixture {
 public:
  void SetUp() override {
    // The widgets need a QApplication before the model's fixture makes a core one.
    ensureApp("offscreen");
    ModelFixture::SetUp();
    SystemCredentialVault system;
    system.remove(MacAppModel::kSessionItem);
    system.remove(MacAppModel::kSetupPendingItem);
  }

  void TearDown() override {
    host.reset();
    ModelFixture::TearDown();
  }

  // An account the service knows, stored as this machine's session.
  MacSession storedAccount() {
    MacSession session = testSession(service.createAccount(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString()));
    CredentialStore::save(session.encodeText(), MacAppModel::kSessionItem);
    return session;
  }

  // A model started on the stored items, with a ticker too slow to interfere.
  MacAppModel& started() {
    MacAppModel::Timing timing;
    timing.tick = std::chrono::hours(1);
    MacAppModel& m = makeModel(timing);
    EXPECT_TRUE(run(m.start()));
    return m;
  }

  // Shows `page` as the window would, owned by the fixture.
  void show(QWidget* page, int sides) {
    host = std::make_unique<PageHost>(page, sides);
    host->show();
  }

  RootViewState state;
  std::unique_ptr<PageHost> host;
};

}  // namespace harbrix::testing
