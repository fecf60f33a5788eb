// The picker overlay over the home page, on a real model: the sheets'
// titles, rows and list heights, the menu card's width and place, choosing a
// server, a protocol and a resolver with the keyboard and with the mouse, and
// closing without a choice.

#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "account_page_fixture.h"
#include "ui/country_flag.h"
#include "ui/fitting_label.h"
#include "ui/home_page.h"
#include "ui/picker_overlay.h"
#include "ui/plain_button.h"
#include "ui/root_view_state.h"

namespace harbrix {
namespace {

using testing::AccountPageHost;
using testing::waitUntil;
using DNS = ConnectionSettings::DNS;
using Page = MacAppModel::Page;
using Transport = ConnectionSettings::Transport;

// The home page with the overlay over the whole host, as the root view lays
// them out.
struct Window {
  // The overlay is made as a child of the host, so the tests can compare its geometry with
  // host.rect() and expect it to cover the home page that fills the same host.
  Window(MacAppModel& model, QSize size = QSize(390, 700)) : host(size) {
    home = host.filling(new HomePage(model, state));
    overlay = new PickerOverlay(model, state, &host);
    host.showLaidOut();
  }
  // A click where the user would click: through the window, onto whatever
  // widget lies at `point` of `widget`.
  void click(QWidget* widget, QPoint point) {
    // The event goes to the window, not to `widget`, so it lands on whatever child lies at that
    // point, such as a row's label rather than the row itself; mapTo needs `widget` to be inside
    // the host.
    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, widget->mapTo(&host, point));
  }
  void click(QWidget* widget) { click(widget, widget->rect().center()); }
  // A key press where the keyboard focus is.
  void key(Qt::Key key) {
    // With nothing in the window focused the key goes to the host itself, so a press is never sent
    // to a null widget.
    QWidget* target = host.focusWidget() != nullptr ? host.focusWidget() : &host;
    QTest::keyClick(target, key);
  }
  // Row names in the overlay's order, as a screen reader would read them; the tests compare these
  // to whole expected lists.
  QStringList rowNames() const {
    QStringList names;
    for (PlainButton* row : overlay->rows()) names << row->accessibleName();
    return names;
  }
  // The first row whose accessible description says "Selected"; -1 when no row does, as with an
  // empty list.
  int selectedRow() const {
    const auto rows = overlay->rows();
    for (int i = 0; i < rows.size(); ++i) {
      if (rows[i]->accessibleDescription() == "Selected") return i;
    }
    return -1;
  }

  // State is declared before the host and the pages so it is built before the constructor hands it
  // to them, and is destroyed after them.
  RootViewState state;
  AccountPageHost host;
  HomePage* home = nullptr;
  PickerOverlay* overlay = nullptr;
};

// Thirty servers with ids 1 to 30 and the country code taken by `i % 6`, so id 1 is in "NL" and id
// 6 in "DE"; more rows than the list can show, which tests its height cap.
nlohmann::json thirtyServers() {
  nlohmann::json servers = nlohmann::json::array();
  const char* codes[] = {"DE", "NL", "FI", "FR", "ES", "PL"};
  for (int i = 1; i <= 30; ++i) {
    servers.push_back(testing::server(i, "Server " + std::to_string(i), "City " + std::to_string(i),
                                      codes[i % 6]));
  }
  return servers;
}

// Gives the keyring-backed tests in this file their own fixture name.
class PickerOverlayTest : public testing::AccountPageFixture {};

// serverSubtitle gives a second line only when the place differs from the country: a city gives
// "Frankfurt", a location that equals the country gives none, an empty location falls back to the
// name, and a server without a country code shows its location as the country with no subtitle.
TEST(PickerLists, ServerRowsHaveASubtitleOnlyWhenTheLabelDiffersFromTheCountry) {
  struct Case {
    const char* name;
    nlohmann::json server;
    std::optional<QString> subtitle;
  };
  const Case cases[] = {
      {"city of a resolvable country", testing::server(1, "Frankfurt 1", "Frankfurt", "DE"),
       QStringLiteral("Frankfurt")},
      {"location is the country", testing::server(2, "de-1", "Germany", "DE"), std::nullopt},
      {"empty location, name is the country", testing::server(3, "Germany", "", "DE"),
       std::nullopt},
      {"empty location, name differs", testing::server(4, "fra-1", "", "DE"),
       QStringLiteral("fra-1")},
      {"no country, location shown as the country", testing::server(5, "x", "Atlantis"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverSubtitle(MacRegion::decode(c.server)), c.subtitle) << c.name;
  }
  // Heights: 8 and 48 or 64 a row, kept between 64 and 380.
  std::vector<MacRegion> servers;
  // The "de-1" row has no subtitle and counts 48; the "Frankfurt 1" row has one and counts 64,
  // giving 8 + 48 + 64 = 120.
  EXPECT_EQ(pickerHeight(PickerList::servers, servers), 64);
  servers.push_back(MacRegion::decode(testing::server(2, "de-1", "Germany", "DE")));
  EXPECT_EQ(pickerHeight(PickerList::servers, servers), 64) << "8 + 48 is below the floor";
  servers.push_back(MacRegion::decode(testing::server(1, "Frankfurt 1", "Frankfurt", "DE")));
  EXPECT_EQ(pickerHeight(PickerList::servers, servers), 8 + 48 + 64);
  // The protocol and resolver lists have fixed heights and ignore the server vector, so an empty
  // one is enough.
  EXPECT_EQ(pickerHeight(PickerList::protocols, {}), 152);
  EXPECT_EQ(pickerHeight(PickerList::resolvers, {}), 360);
}

// listHeight is the list widget's height: 64 when empty, 380 at most in a 700-high window, and 325
// for thirty servers in a 500-high window, where the window, not the cap, limits it.
TEST_F(PickerOverlayTest, SheetsListTheirChoicesAtTheirHeights) {
  struct Case {
    const char* shot;
    nlohmann::json servers;
    std::optional<QString> picker;  // none: the server list
    int height;                     // of the window
    QString title;
    int rows;
    int listHeight;
  };
  const Case cases[] = {
      {"picker-servers-empty", nlohmann::json::array(), std::nullopt, 700, "Choose your server", 0,
       64},
      {"picker-servers-six", testing::sixCities(), std::nullopt, 700, "Choose your server", 6, 380},
      {"picker-servers-thirty", thirtyServers(), std::nullopt, 700, "Choose your server", 30, 380},
      {"picker-servers-thirty-short-window", thirtyServers(), std::nullopt, 500,
       "Choose your server", 30, 325},
      {"picker-protocol", testing::sixCities(), QStringLiteral("protocol"), 700, "Protocol", 3,
       152},
      {"picker-dns", testing::sixCities(), QStringLiteral("dns"), 700, "DNS server", 6, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // A fresh model each case so signedIn starts on that case's catalogue, with server 1 selected.
    destroyModel();
    MacAppModel& m = signedIn(c.servers, 1);
    Window window(m, QSize(390, c.height));
    EXPECT_TRUE(window.overlay->isHidden());
    // Two ways into the overlay: the server list opens through the model's regions page, the other
    // sheets through the view state's picker.
    if (c.picker) {
      window.state.setPicker(c.picker);
    } else {
      m.setPage(Page::regions);
    }
    ASSERT_FALSE(window.overlay->isHidden());
    // The overlay spans the whole host, so its dimming covers the page everywhere.
    EXPECT_EQ(window.overlay->geometry(), window.host.rect());
    EXPECT_TRUE(window.overlay->menuCard()->isHidden());
    EXPECT_EQ(window.overlay->sheetTitle()->text(), c.title);
    EXPECT_EQ(window.overlay->rows().size(), c.rows);
    EXPECT_EQ(window.overlay->list()->height(), c.listHeight);
    // The empty text is shown exactly when the list has no rows.
    EXPECT_EQ(window.overlay->emptyText()->isHidden(), c.rows != 0);
    EXPECT_EQ(window.overlay->emptyText()->text(), "Nothing here yet.");
    // The sheet sits on the bottom edge across the whole width.
    const QRect sheet = window.overlay->sheet()->geometry();
    // QRect::bottom() is inclusive, so the sheet's last pixel row is height - 1, the window's
    // bottom edge.
    EXPECT_EQ(sheet.bottom(), c.height - 1);
    EXPECT_EQ(sheet.width(), 390);
    EXPECT_NEAR(window.overlay->dimming().alphaF(), 0.3, 0.005);
    // The white page behind at 0.3 black.
    const QImage shot = testing::screenshot(window.host, QString::fromLatin1(c.shot));
    // White under 0.3 black gives 255 * 0.7 = 178.5 in the red channel; the 1.5 allows for
    // rounding either way.
    EXPECT_NEAR(qRed(shot.pixel(4, 4)), 255 * 0.7, 1.5);
  }
}

// Server 2 is selected, so row 1 is marked; the server without a country code is named by its
// location alone.
TEST_F(PickerOverlayTest, ListsNameTheirChoicesAndMarkTheCurrentOne) {
  MacAppModel& m =
      signedIn(nlohmann::json::array({testing::server(1, "Frankfurt 1", "Frankfurt", "DE"),
                                      testing::server(2, "de-1", "Germany", "DE"),
                                      testing::server(3, "x", "Atlantis")}),
               2);
  // Set before the window opens, so the protocol list later marks WireGuard (row 1) and the
  // resolver list AdGuard DNS (row 3).
  ConnectionSettings settings = m.settings();
  settings.transport = Transport::wg;
  settings.dns = DNS::adguard;
  m.setSettings(settings);
  Window window(m);
  m.setPage(Page::regions);
  EXPECT_EQ(window.rowNames(), (QStringList{"Germany, Frankfurt", "Germany", "Atlantis"}));
  EXPECT_EQ(window.selectedRow(), 1);
  // 8 plus one 64-high row with a subtitle and two 48-high rows without: 168.
  EXPECT_EQ(window.overlay->pickerHeight(), 8 + 64 + 48 + 48);
  // Rows as high as the list assumes; the subtitle in the muted colour.
  EXPECT_EQ(window.overlay->rows().at(0)->height(), 64);
  EXPECT_EQ(window.overlay->rows().at(1)->height(), 48);
  // The first label is the title and the second the subtitle, in the order findChildren returns
  // them.
  const auto texts = window.overlay->rows().at(0)->findChildren<QLabel*>();
  ASSERT_EQ(texts.size(), 2);
  EXPECT_EQ(texts[1]->palette().color(QPalette::WindowText), Style::muted());
  // The darkest red value inside the subtitle's rectangle is its text's ink; 12 allows for
  // antialiasing against the white row.
  const QImage row = window.host.grab().toImage();
  const QRect subtitle(texts[1]->mapTo(&window.host, QPoint(0, 0)), texts[1]->size());
  int darkest = 255;
  for (int y = subtitle.top(); y <= subtitle.bottom(); ++y) {
    for (int x = subtitle.left(); x <= subtitle.right(); ++x) {
      darkest = std::min(darkest, qRed(row.pixel(x, y)));
    }
  }
  EXPECT_NEAR(darkest, Style::muted().red(), 12);

  // The page wins over a picker list for the title, height and rows.
  window.state.setPicker(QStringLiteral("protocol"));
  // The regions page is still set, so the server sheet stays in front of the protocol picker.
  EXPECT_EQ(window.overlay->sheetTitle()->text(), "Choose your server");
  EXPECT_EQ(window.rowNames().size(), 3);
  // Closing leaves the regions page for home, so the protocol picker set next is the one shown.
  window.overlay->closePicker();
  EXPECT_EQ(m.page(), Page::home);

  window.state.setPicker(QStringLiteral("protocol"));
  EXPECT_EQ(window.rowNames(), (QStringList{"Automatic", "WireGuard", "AmneziaWG"}));
  EXPECT_EQ(window.selectedRow(), 1);
  window.state.setPicker(QStringLiteral("dns"));
  EXPECT_EQ(window.rowNames(),
            (QStringList{"Cloudflare, 1.1.1.1", "Google, 8.8.8.8", "Quad9, 9.9.9.9",
                         "AdGuard DNS, 94.140.14.14", "Server DNS", "System default"}));
  EXPECT_EQ(window.selectedRow(), 3);
  // Any other text is the resolver list.
  window.state.setPicker(QStringLiteral("other"));
  EXPECT_EQ(window.overlay->sheetTitle()->text(), "DNS server");
  EXPECT_EQ(window.rowNames().size(), 6);
}

// Card widths follow min(260, width - 32): 292 gives 260, 291 gives 259, 280 gives 248, with 16 at
// the right edge.
TEST_F(PickerOverlayTest, MenuCardIsAtMost260WideInTheTopRightCorner) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  struct Case {
    int width;
    int card;
  };
  const Case cases[] = {{390, 260}, {360, 260}, {292, 260}, {291, 259}, {280, 248}};
  for (const Case& c : cases) {
    Window window(m, QSize(c.width, 700));
    window.state.setPicker(QStringLiteral("menu"));
    ASSERT_FALSE(window.overlay->isHidden());
    EXPECT_TRUE(window.overlay->sheet()->isHidden());
    const QRect card = window.overlay->menuCard()->geometry();
    EXPECT_EQ(card.width(), c.card) << c.width;
    EXPECT_EQ(card.top(), 64) << c.width;
    // right() is inclusive, so the card's last column is 16 pixels in from the window's edge.
    EXPECT_EQ(card.right(), c.width - 16 - 1) << c.width;
    EXPECT_NEAR(window.overlay->dimming().alphaF(), 0.25, 0.005);
    EXPECT_EQ(window.overlay->accountLabel()->text(), QString::fromStdString(m.accountLabel()));
    EXPECT_EQ(window.rowNames(), (QStringList{"Settings", "Help"}));
    // Checked once at the full width: 0.25 black over white gives 255 * 0.75 = 191.25, while the
    // card's centre stays pure white above the dimming.
    if (c.width == 390) {
      const QImage shot = testing::screenshot(window.host, QStringLiteral("picker-menu"));
      EXPECT_NEAR(qRed(shot.pixel(4, 4)), 255 * 0.75, 1.5);
      EXPECT_EQ(shot.pixel(card.center()), qRgb(255, 255, 255));
    }
  }
}

TEST_F(PickerOverlayTest, MenuRowsOpenSettingsAndTheHelpDesk) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  Window window(m);
  window.state.setPicker(QStringLiteral("menu"));
  // Row 0 is Settings; choosing it both sets the page and clears the picker, which hides the
  // overlay.
  window.click(window.overlay->rows().at(0));
  EXPECT_EQ(m.page(), Page::settings);
  EXPECT_EQ(window.state.picker(), std::nullopt);
  EXPECT_TRUE(window.overlay->isHidden());

  m.setPage(Page::home);
  window.state.setPicker(QStringLiteral("menu"));
  // Cleared so the count below holds only the request made by opening the Help Desk.
  service.clearRequests();
  // Down to Help, then Return.
  window.key(Qt::Key_Down);
  window.key(Qt::Key_Return);
  EXPECT_EQ(window.state.picker(), std::nullopt);
  // The help page's messages load asynchronously; waiting until the model is not busy lets the
  // request be counted.
  ASSERT_TRUE(waitUntil([&] { return m.page() == Page::help && !m.busy(); }));
  EXPECT_EQ(count("/support/messages"), 1);
}

TEST_F(PickerOverlayTest, ChoosingAServerWithTheKeyboardAndTheMouse) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  Window window(m);
  // The home page's server button opens the list at the current server.
  window.click(window.home->serverButton());
  // The button switches to the regions page; waiting until the model is idle lets the list settle
  // before its rows are counted.
  ASSERT_EQ(m.page(), Page::regions);
  ASSERT_TRUE(waitUntil([&] { return !m.busy(); }));
  ASSERT_EQ(window.overlay->rows().size(), 6);
  // The current server is the first row and holds the focus, but no focus ring is shown because
  // the keyboard did not move there.
  EXPECT_EQ(window.host.focusWidget(), window.overlay->rows().at(0));
  EXPECT_FALSE(window.overlay->rows().at(0)->showsFocus()) << "opened, not moved to";

  // Down and Tab each move one row, 0 to 1 to 2; row 2 is server 3, in Finland.
  window.key(Qt::Key_Down);
  window.key(Qt::Key_Tab);
  EXPECT_EQ(window.host.focusWidget(), window.overlay->rows().at(2));
  EXPECT_TRUE(window.overlay->rows().at(2)->showsFocus());
  testing::screenshot(window.host, QStringLiteral("picker-servers-keyboard-focus"));
  // Return closes the overlay at once; the server change itself finishes later, which the wait
  // below covers.
  window.key(Qt::Key_Return);
  // Closed before the model works.
  EXPECT_EQ(m.page(), Page::home);
  EXPECT_TRUE(window.overlay->isHidden());
  ASSERT_TRUE(waitUntil([&] { return m.selectedServer() == 3 && !m.busy(); }));
  EXPECT_EQ(window.home->country()->text(), "Finland");
  // The keyboard is back on the button that opened the list.
  EXPECT_EQ(window.host.focusWidget(), window.home->serverButton());

  // The mouse, on the subtitle of the sixth row, after scrolling it into view.
  m.setPage(Page::regions);
  PlainButton* warsaw = window.overlay->rows().at(5);
  window.overlay->list()->ensureWidgetVisible(warsaw);
  auto* subtitle = warsaw->findChildren<QLabel*>().at(1);
  ASSERT_EQ(subtitle->text(), "Warsaw");
  // A click on the row's subtitle label still chooses the row.
  window.click(subtitle);
  EXPECT_EQ(m.page(), Page::home);
  ASSERT_TRUE(waitUntil([&] { return m.selectedServer() == 6 && !m.busy(); }));
  EXPECT_EQ(window.home->country()->text(), "Poland");
  // The choice is also kept in the stored session.
  EXPECT_EQ(m.session()->selectedServer, 6);
}

TEST_F(PickerOverlayTest, ChoosingAProtocolAndAResolverSavesTheSettings) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  Window window(m);
  window.state.setPicker(QStringLiteral("protocol"));
  // The focus starts on the current transport, Automatic in row 0.
  EXPECT_EQ(window.host.focusWidget(), window.overlay->rows().at(0)) << "the current choice";
  window.key(Qt::Key_Down);
  window.key(Qt::Key_Down);
  // Three presses on three rows: 0 to 1 to 2, and the third leaves it on AmneziaWG.
  window.key(Qt::Key_Down);  // stays on the last row
  window.key(Qt::Key_Return);
  EXPECT_EQ(m.settings().transport, Transport::awg);
  // Loading from the store shows the choice was written, not only held in the model.
  EXPECT_EQ(ConnectionSettings::load(store.get()).transport, Transport::awg);
  EXPECT_EQ(window.state.picker(), std::nullopt);
  EXPECT_TRUE(window.overlay->isHidden());

  window.state.setPicker(QStringLiteral("dns"));
  // Row 2 of the resolver list is Quad9.
  window.click(window.overlay->rows().at(2));
  EXPECT_EQ(m.settings().dns, DNS::quad9);
  EXPECT_EQ(ConnectionSettings::load(store.get()).dns, DNS::quad9);
  EXPECT_EQ(m.settings().transport, Transport::awg) << "one field at a time";
  EXPECT_TRUE(window.overlay->isHidden());

  // The resolver already chosen is written again, and the sheet closes.
  store->setData(QStringLiteral("connection-settings-v1"), "stale");
  window.state.setPicker(QStringLiteral("dns"));
  QSignalSpy changed(&m, &MacAppModel::changed);
  window.click(window.overlay->rows().at(2));
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(ConnectionSettings::load(store.get()).dns, DNS::quad9);
  EXPECT_TRUE(window.overlay->isHidden());
}

// One window is reused for every case, so each must leave the overlay closed for the next one to
// open it.
TEST_F(PickerOverlayTest, EscapeAndClicksOnTheDimmedAreaCloseWithoutAChoice) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  const ConnectionSettings before = m.settings();
  Window window(m);
  struct Case {
    const char* name;
    std::optional<QString> picker;  // none: the server list
    bool escape;
  };
  const Case cases[] = {
      {"menu, Escape", QStringLiteral("menu"), true},
      {"menu, click", QStringLiteral("menu"), false},
      {"servers, Escape", std::nullopt, true},
      {"servers, click", std::nullopt, false},
      {"protocol, Escape", QStringLiteral("protocol"), true},
      {"protocol, click", QStringLiteral("protocol"), false},
      {"dns, Escape", QStringLiteral("dns"), true},
      {"dns, click", QStringLiteral("dns"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.picker) {
      window.state.setPicker(c.picker);
    } else {
      m.setPage(Page::regions);
    }
    ASSERT_FALSE(window.overlay->isHidden());
    // The menu shows its card; every other case shows the sheet.
    QWidget* front =
        c.picker == QStringLiteral("menu") ? window.overlay->menuCard() : window.overlay->sheet();
    // A click on the card or the sheet outside its rows keeps it open.
    window.click(front, QPoint(front->width() / 2, 3));
    EXPECT_FALSE(window.overlay->isHidden());
    if (c.escape) {
      window.key(Qt::Key_Escape);
    } else {
      // Beside the card, or above the sheet.
      window.click(window.overlay, front == window.overlay->menuCard() ? QPoint(8, front->y() + 8)
                                                                       : QPoint(8, front->y() - 8));
    }
    EXPECT_TRUE(window.overlay->isHidden());
    EXPECT_EQ(m.page(), Page::home);
    EXPECT_EQ(window.state.picker(), std::nullopt);
  }
  // Eight closings without a choice leave server 1 and the settings as they were.
  EXPECT_EQ(m.selectedServer(), 1);
  EXPECT_EQ(m.settings(), before);
}

// The catalogue that scripts/run's demo service lists: its two servers lie in
// places of their own, so the list tells them apart by country, city and
// flag, and the home page shows the chosen one's.
TEST_F(PickerOverlayTest, TheDemoServersAreToldApartByPlaceAndFlag) {
  // HARBRIX_DEMO_SERVERS names the catalogue file; parsing with exceptions off yields a discarded
  // value on bad input, so the array check fails instead of throwing.
  std::ifstream file(HARBRIX_DEMO_SERVERS);
  const nlohmann::json catalogue = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(catalogue.is_array()) << HARBRIX_DEMO_SERVERS;
  struct Row {
    const char* name;
    QString country;
    QString city;
    QString flag;
  };
  const Row expected[] = {
      {"Demo WireGuard", "Netherlands", "Amsterdam", QString::fromUcs4(U"\U0001F1F3\U0001F1F1")},
      {"Demo AmneziaWG", "Germany", "Frankfurt", QString::fromUcs4(U"\U0001F1E9\U0001F1EA")},
  };
  // One expected row per catalogue entry, so the loop below covers the whole file.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  MacAppModel& m = signedIn(catalogue, 1);
  Window window(m);
  // Server 1, the first catalogue entry, is shown on the home page before the list opens.
  EXPECT_EQ(window.home->country()->text(), "Netherlands");
  EXPECT_EQ(window.home->flag()->text(), expected[0].flag);

  m.setPage(Page::regions);
  const auto rows = window.overlay->rows();
  ASSERT_EQ(rows.size(), 2);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Row& row = expected[i];
    SCOPED_TRACE(row.name);
    // The catalogue's order matches the table, so row i is the entry expected at i.
    EXPECT_EQ(catalogue[i]["name"], row.name);
    const auto texts = rows[i]->findChildren<QLabel*>();
    ASSERT_GE(texts.size(), 2);
    // The first label holds the country and the second the city.
    EXPECT_EQ(texts[0]->text(), row.country);
    EXPECT_EQ(texts[1]->text(), row.city);
    const auto flags = rows[i]->findChildren<CountryFlag*>();
    ASSERT_EQ(flags.size(), 1);
    EXPECT_EQ(flags[0]->text(), row.flag);
  }
  testing::screenshot(window.host, QStringLiteral("picker-servers-demo"));

  // Choosing the second row selects server 2 once the model has finished.
  window.click(rows[1]);
  ASSERT_TRUE(waitUntil([&] { return m.selectedServer() == 2 && !m.busy(); }));
  EXPECT_EQ(window.home->country()->text(), "Germany");
  EXPECT_EQ(window.home->flag()->text(), expected[1].flag);
}

}  // namespace
}  // namespace harbrix
