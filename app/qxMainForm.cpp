#include "app/qxMainForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace qx {

namespace {

// The platform's conversion error, in the words users of the sample know.
int PortFromText(const QString& AText) {
  bool Ok = false;
  const int Value = AText.toInt(&Ok);
  if (!Ok) throw std::invalid_argument("'" + AText.toStdString() + "' is not a valid integer value");
  return Value;
}

}  // namespace

TMainForm::TMainForm(QWidget* AParent) : TqxDemoBaseForm(AParent), FCore(std::make_unique<TqxHostCore>()) {
  setWindowTitle(QString::fromLatin1(cCaption));

  Label4 = new QLabel(QStringLiteral("This is a sample IMAP server. You can use any mail client with IMAP support to "
                                     "connect to this server."),
                      pnlMain);
  Label4->setObjectName(QStringLiteral("Label4"));
  Label4->setWordWrap(true);
  QPalette Navy = Label4->palette();
  Navy.setColor(QPalette::WindowText, QColor(0, 0, 0x80));
  Label4->setPalette(Navy);

  Label5 = new QLabel(pnlMain);
  Label5->setObjectName(QStringLiteral("Label5"));
  Label5->setWordWrap(true);
  QFont Bold = Label5->font();
  Bold.setBold(true);
  Label5->setFont(Bold);

  Label2 = new QLabel(QStringLiteral("Port"), pnlMain);
  Label2->setObjectName(QStringLiteral("Label2"));
  edtPort = new QLineEdit(QString::number(TqxImap4Server::cDefaultPort), pnlMain);
  edtPort->setObjectName(QStringLiteral("edtPort"));
  Label2->setBuddy(edtPort);
  Label3 = new QLabel(QStringLiteral("Root Dir"), pnlMain);
  Label3->setObjectName(QStringLiteral("Label3"));
  edtRootDir = new QLineEdit(QString::fromStdString(DefaultRootDir()), pnlMain);
  edtRootDir->setObjectName(QStringLiteral("edtRootDir"));
  Label3->setBuddy(edtRootDir);
  btnStart = new QPushButton(QStringLiteral("Start"), pnlMain);
  btnStart->setObjectName(QStringLiteral("btnStart"));
  btnStop = new QPushButton(QStringLiteral("Stop"), pnlMain);
  btnStop->setObjectName(QStringLiteral("btnStop"));
  Label1 = new QLabel(QStringLiteral("Log"), pnlMain);
  Label1->setObjectName(QStringLiteral("Label1"));
  memLog = new QPlainTextEdit(pnlMain);
  memLog->setObjectName(QStringLiteral("memLog"));
  memLog->setReadOnly(true);
  memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memLog->setMaximumBlockCount(cDefaultMaxLogLines);
  memLog->setFixedHeight(204);

  auto* Fields = new QGridLayout;
  Fields->setHorizontalSpacing(8);
  Fields->addWidget(Label2, 0, 0);
  Fields->addWidget(edtPort, 0, 1);
  Fields->addWidget(btnStart, 0, 2);
  Fields->addWidget(Label3, 1, 0);
  Fields->addWidget(edtRootDir, 1, 1);
  Fields->addWidget(btnStop, 1, 2);
  Fields->setColumnStretch(1, 1);

  auto* Layout = new QVBoxLayout(pnlMain);
  Layout->setContentsMargins(12, 10, 12, 10);
  Layout->addWidget(Label4);
  Layout->addWidget(Label5);
  Layout->addSpacing(6);
  Layout->addLayout(Fields);
  Layout->addStretch(1);
  Layout->addWidget(Label1);
  Layout->addWidget(memLog);

  connect(btnStart, &QPushButton::clicked, this, &TMainForm::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TMainForm::btnStopClick);

  FCore->SetAccounts({FDemoAccount});
  FCore->SetOnLog([this](const std::string& AText) { Log(AText); });
  UpdateAccountLabel();
  FormCreate();
}

TMainForm::~TMainForm() {
  FDestroying.store(true);
  // Stopped here, while the view still exists: the server's threads must be
  // gone before the window's children are.
  FCore.reset();
  FormDestroy();
}

void TMainForm::FormCreate() { FLogLock = std::make_unique<std::mutex>(); }

void TMainForm::FormDestroy() { FLogLock.reset(); }

void TMainForm::SetDemoAccount(const TqxHostAccount& AValue) {
  FDemoAccount = AValue;
  FCore->SetAccounts({FDemoAccount});
  UpdateAccountLabel();
}

void TMainForm::UpdateAccountLabel() {
  Label5->setText(QStringLiteral("Please use the \"%1\" user name and \"%2\" password to log-in.")
                      .arg(QString::fromStdString(FDemoAccount.UserName), QString::fromStdString(FDemoAccount.Password)));
}

int TMainForm::MaxLogLines() const { return memLog->maximumBlockCount(); }

void TMainForm::SetMaxLogLines(int AValue) {
  if (AValue > 0) memLog->setMaximumBlockCount(AValue);
}

int64_t TMainForm::OutputCeiling() const { return FCore->Server().OutputCeiling(); }

void TMainForm::SetOutputCeiling(int64_t AValue) {
  for (TqxImap4Server* Server : FCore->Servers()) Server->SetOutputCeiling(AValue);
}

int TMainForm::StalledOutputTimeOut() const { return FCore->Server().StalledOutputTimeOut(); }

void TMainForm::SetStalledOutputTimeOut(int AValue) {
  for (TqxImap4Server* Server : FCore->Servers()) Server->SetStalledOutputTimeOut(AValue);
}

void TMainForm::Log(const std::string& AText) {
  if (FDestroying.load()) return;
  QString Text = QString::fromStdString(AText);
  Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  std::lock_guard Guard(*FLogLock);
  // Queued even on the window's own thread, so that its lines keep their
  // place among those of the server's threads.
  QMetaObject::invokeMethod(
      memLog, [View = memLog, Text] { View->appendPlainText(Text); }, Qt::QueuedConnection);
}

void TMainForm::btnStartClick() {
  try {
    FCore->Server().SetPort(PortFromText(edtPort->text()));
    FCore->SetRootDir(edtRootDir->text().toStdString());
    FCore->Start();
  } catch (const std::exception& E) {
    ShowError(QString::fromStdString(E.what()));
  }
}

void TMainForm::btnStopClick() {
  try {
    FCore->Stop();
  } catch (const std::exception& E) {
    ShowError(QString::fromStdString(E.what()));
  }
}

void TMainForm::ShowError(const QString& AMessage) { QMessageBox::critical(this, windowTitle(), AMessage); }

}  // namespace qx
