#pragma once
// The home page: the chosen server as a button that opens the server list,
// the connect control with its sentence about the connection, the rates, and
// the product name, version and account reference at the bottom.
//
// It fills exactly the space its container gives it and measures that space:
// the server button sits 28 below the top when the page is less than 550
// high, else at 0.16 of the height. It keeps nothing of its own and redraws
// from the model on every change.

#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>

#include "portal/mac_region.h"

class QBoxLayout;
class QLabel;

namespace harbrix {

namespace platform {
class Bundle;
}

class ConnectionControl;
class CountryFlag;
class FittingLabel;
class MacAppModel;
class PlainButton;
class RootViewState;
class SpeedRow;

class HomePage : public QWidget {
  Q_OBJECT

 public:
  HomePage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);
  // The same with the version of `bundle` instead of the app's own.
  HomePage(MacAppModel& model, RootViewState& state, const platform::Bundle& bundle,
           QWidget* parent = nullptr);

  // "short (build)" from an info dictionary; a key that is missing or not a
  // text gives "0.1.0" or "5".
  static QString versionLine(const nlohmann::json& info);
  // The top padding of the server button for a page `height` high.
  static int topPadding(int height);

  PlainButton* serverButton() const { return server_; }
  CountryFlag* flag() const { return flag_; }
  FittingLabel* country() const { return country_; }
  ConnectionControl* connectionControl() const { return control_; }
  QLabel* status() const { return status_; }
  SpeedRow* rates() const { return rates_; }
  QLabel* version() const { return version_; }
  QLabel* account() const { return account_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void showRegion(const std::optional<MacRegion>& region);

  MacAppModel& model_;
  PlainButton* server_;
  QBoxLayout* serverRow_;
  CountryFlag* flag_;
  FittingLabel* country_;
  // The region the flag and the country text show.
  std::optional<MacRegion> flagRegion_;
  ConnectionControl* control_;
  QLabel* status_;
  SpeedRow* rates_;
  QLabel* version_;
  QLabel* account_;
};

}  // namespace harbrix
