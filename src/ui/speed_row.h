#pragma once
// The upload and download rates of the tunnel on one line: "arrow.up" with the
// upload rate in green, "arrow.down" with the download rate in red, each as
// "%.2f mbps". The page hands it the rates on every change of the tunnel.

#include <QString>
#include <QWidget>

namespace harbrix {

class SymbolLabel;

class SpeedRow : public QWidget {
  Q_OBJECT

 public:
  explicit SpeedRow(QWidget* parent = nullptr);

  // Megabits per second.
  void setRates(double uploadMbps, double downloadMbps);

  SymbolLabel* upload() const { return upload_; }
  SymbolLabel* download() const { return download_; }

  // "%.2f mbps": 0 reads "0.00 mbps", 12.345 reads "12.35 mbps".
  static QString formatRate(double mbps);

 private:
  SymbolLabel* upload_;
  SymbolLabel* download_;
};

}  // namespace harbrix
