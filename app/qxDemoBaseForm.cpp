#include "app/qxDemoBaseForm.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

namespace qx {

namespace {

const QColor cBandDark(0x1f, 0x3b, 0x5c);
const QColor cBandLight(0x3f, 0x6f, 0x9a);

// The band is drawn here rather than shipped as pictures: three pieces that
// join without a seam whatever width the middle one is stretched to.
QPixmap LeftLogo() {
  QPixmap Picture(TqxDemoBaseForm::cLogoLeftWidth, TqxDemoBaseForm::cLogoHeight);
  QPainter Painter(&Picture);
  Painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient Fill(0, 0, Picture.width(), 0);
  Fill.setColorAt(0, cBandDark);
  Fill.setColorAt(1, cBandLight);
  Painter.fillRect(Picture.rect(), Fill);
  // A leaf: the mark of the suite.
  Painter.setPen(Qt::NoPen);
  Painter.setBrush(QColor(0x8f, 0xd1, 0x7a));
  QPainterPath Leaf;
  Leaf.moveTo(22, 58);
  Leaf.cubicTo(18, 26, 40, 14, 62, 16);
  Leaf.cubicTo(64, 40, 48, 60, 22, 58);
  Painter.drawPath(Leaf);
  Painter.setPen(QPen(cBandDark, 2));
  Painter.drawLine(QPointF(24, 56), QPointF(56, 22));
  QFont Title(QStringLiteral("DejaVu Sans"), 20, QFont::Bold);
  Painter.setFont(Title);
  Painter.setPen(Qt::white);
  Painter.drawText(QRect(78, 10, 320, 36), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Trelvan Suite"));
  QFont Subtitle(QStringLiteral("DejaVu Sans"), 9);
  Painter.setFont(Subtitle);
  Painter.setPen(QColor(0xd8, 0xe6, 0xf3));
  Painter.drawText(QRect(80, 46, 320, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Internet server components"));
  return Picture;
}

QPixmap MiddleLogo() {
  QPixmap Picture(8, TqxDemoBaseForm::cLogoHeight);
  Picture.fill(cBandLight);
  return Picture;
}

QPixmap RightLogo() {
  QPixmap Picture(TqxDemoBaseForm::cLogoRightWidth, TqxDemoBaseForm::cLogoHeight);
  QPainter Painter(&Picture);
  Painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient Fill(0, 0, Picture.width(), 0);
  Fill.setColorAt(0, cBandLight);
  Fill.setColorAt(1, cBandDark);
  Painter.fillRect(Picture.rect(), Fill);
  QFont Text(QStringLiteral("DejaVu Sans"), 12, QFont::Bold);
  Painter.setFont(Text);
  Painter.setPen(Qt::white);
  Painter.drawText(Picture.rect().adjusted(0, 0, -14, 0), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("IMAP4 Server"));
  return Picture;
}

QLabel* MakeLogo(QWidget* AParent, const char* AName, const QPixmap& APicture) {
  auto* Logo = new QLabel(AParent);
  Logo->setObjectName(QString::fromLatin1(AName));
  Logo->setPixmap(APicture);
  Logo->setCursor(Qt::PointingHandCursor);
  return Logo;
}

}  // namespace

TqxDemoBaseForm::TqxDemoBaseForm(QWidget* AParent) : QWidget(AParent) {
  QFont Font;
  Font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  Font.setPointSize(8);
  setFont(Font);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  resize(cClientWidth, cClientHeight);

  pnlLogo = new QWidget(this);
  pnlLogo->setObjectName(QStringLiteral("pnlLogo"));
  pnlLogo->setFixedHeight(cLogoHeight);
  imLogoLeft = MakeLogo(pnlLogo, "imLogoLeft", LeftLogo());
  imLogoLeft->setFixedWidth(cLogoLeftWidth);
  imLogoMiggle = MakeLogo(pnlLogo, "imLogoMiggle", MiddleLogo());
  imLogoMiggle->setScaledContents(true);
  imLogoMiggle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  imLogoRight = MakeLogo(pnlLogo, "imLogoRight", RightLogo());
  imLogoRight->setFixedWidth(cLogoRightWidth);
  auto* Band = new QHBoxLayout(pnlLogo);
  Band->setContentsMargins(0, 0, 0, 0);
  Band->setSpacing(0);
  Band->addWidget(imLogoLeft);
  Band->addWidget(imLogoMiggle, 1);
  Band->addWidget(imLogoRight);
  for (QLabel* Logo : {imLogoLeft, imLogoMiggle, imLogoRight}) Logo->installEventFilter(this);

  pnlMain = new QWidget(this);
  pnlMain->setObjectName(QStringLiteral("pnlMain"));
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  Layout->addWidget(pnlLogo);
  Layout->addWidget(pnlMain, 1);

  if (const QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());
}

void TqxDemoBaseForm::imLogoLeftClick() { QDesktopServices::openUrl(QUrl(SupportUrl())); }

bool TqxDemoBaseForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton &&
      (AWatched == imLogoLeft || AWatched == imLogoMiggle || AWatched == imLogoRight)) {
    imLogoLeftClick();
    return true;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

}  // namespace qx
