#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace qx {

// The window every sample is built on: a logo band on top whose pictures
// open the support page, and pnlMain below for the derived window's
// controls.
class TqxDemoBaseForm : public QWidget {
  Q_OBJECT

public:
  static constexpr int cClientWidth = 639;
  static constexpr int cClientHeight = 480;
  static constexpr int cLogoHeight = 78;
  static constexpr int cLogoLeftWidth = 406;
  static constexpr int cLogoRightWidth = 209;
  static constexpr char cDefaultSupportUrl[] = "https://www.trelvan.example/support/";

  explicit TqxDemoBaseForm(QWidget* AParent = nullptr);

  // A setting; a derived window may answer with another address.
  virtual QString SupportUrl() const { return FSupportUrl; }
  void SetSupportUrl(const QString& AValue) { FSupportUrl = AValue; }

public slots:
  // Hands the support address to the desktop's browser.
  void imLogoLeftClick();

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

  QWidget* pnlLogo = nullptr;
  QLabel* imLogoLeft = nullptr;
  QLabel* imLogoMiggle = nullptr;
  QLabel* imLogoRight = nullptr;
  QWidget* pnlMain = nullptr;

private:
  QString FSupportUrl = QString::fromLatin1(cDefaultSupportUrl);
};

}  // namespace qx
