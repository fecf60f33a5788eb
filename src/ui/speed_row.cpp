/*
 * Lays out two SymbolLabels centred between equal stretches, with the upload rate left of the
 * download rate. setRates formats both rates with formatRate and passes the texts on.
 */
#include "ui/speed_row.h"

#include <QHBoxLayout>

#include "ui/style.h"
#include "ui/symbol_label.h"

namespace harbrix {

namespace {

constexpr int kSpacing = 16;
constexpr qreal kMinimumScale = 0.75;

}  // namespace

// Both labels start at formatRate(0), "0.00 mbps", before the first setRates call.
SpeedRow::SpeedRow(QWidget* parent)
    : QWidget(parent),
      upload_(new SymbolLabel(QStringLiteral("arrow.up"), formatRate(0), this)),
      download_(new SymbolLabel(QStringLiteral("arrow.down"), formatRate(0), this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kSpacing);
  // Equal stretches on both sides keep the pair centred however wide the row is.
  row->addStretch(1);
  for (SymbolLabel* label : {upload_, download_}) {
    label->setFont(Style::font(18, FontWeight::bold));
    // The labels may shrink to 0.75 of bold 18 when the row is narrow.
    label->setMinimumScaleFactor(kMinimumScale);
    row->addWidget(label, 0, Qt::AlignVCenter);
  }
  row->addStretch(1);
  upload_->setColour(Style::green());
  download_->setColour(Style::red());
}

void SpeedRow::setRates(double uploadMbps, double downloadMbps) {
  upload_->setText(formatRate(uploadMbps));
  download_->setText(formatRate(downloadMbps));
}

QString SpeedRow::formatRate(double mbps) {
  return QString::asprintf("%.2f mbps", mbps);
}

}  // namespace harbrix
