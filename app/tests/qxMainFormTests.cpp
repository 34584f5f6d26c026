#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <string>
#include <thread>

#include "app/qxMainForm.h"
#include "testing/qxImapClient.h"

namespace qx {
namespace {

// The window with its error display recorded instead of shown.
class TTestForm : public TMainForm {
public:
  QStringList Errors;
  QString LogText() const { return findChild<QPlainTextEdit*>(QStringLiteral("memLog"))->toPlainText(); }
  QStringList LogLines() const { return LogText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
  QString LastLine() const { return LogLines().value(LogLines().size() - 1); }
  QLineEdit* Edit(const char* AName) const { return findChild<QLineEdit*>(QString::fromLatin1(AName)); }
  void Click(const char* AName) {
    QTest::mouseClick(findChild<QPushButton*>(QString::fromLatin1(AName)), Qt::LeftButton);
  }

protected:
  void ShowError(const QString& AMessage) override { Errors << AMessage; }
};

class TUrlRecorder : public QObject {
  Q_OBJECT
public:
  QList<QUrl> Opened;
public slots:
  void Open(const QUrl& AUrl) { Opened << AUrl; }
};

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<TTestForm> Form;
  std::unique_ptr<QTemporaryDir> Temp;
  QString Root;

  int Count(const QString& ALine) const { return int(Form->LogLines().count(ALine)); }

private slots:
  void init() {
    Temp = std::make_unique<QTemporaryDir>();
    QVERIFY(Temp->isValid());
    Root = Temp->path() + QStringLiteral("/mail");
    Form = std::make_unique<TTestForm>();
    Form->Core().Server().SetLocalBinding("127.0.0.1");
    Form->Core().Server().SetSessionTimeOut(0);
    // The system chooses the port; clients ask the server which it got.
    Form->Edit("edtPort")->setText(QStringLiteral("0"));
    Form->Edit("edtRootDir")->setText(Root);
    Form->show();
  }
  void cleanup() {
    Form.reset();
    Temp.reset();
  }

  void defaults_showTheSampleTextsAndSettings() {
    TMainForm Fresh;
    QCOMPARE(Fresh.windowTitle(), QStringLiteral("Trelvan IMAP4 Server - Sample"));
    QCOMPARE(Fresh.findChild<QLineEdit*>(QStringLiteral("edtPort"))->text(), QStringLiteral("143"));
    QVERIFY(Fresh.findChild<QLineEdit*>(QStringLiteral("edtRootDir"))->text().endsWith(
        QStringLiteral("/TrelvanMailBox/")));
    QCOMPARE(Fresh.findChild<QLabel*>(QStringLiteral("Label5"))->text(),
             QStringLiteral("Please use the \"TrelvanTester\" user name and \"mossgardener\" password to log-in."));
    QCOMPARE(Fresh.Core().Server().UserAccounts().Count(), 1);
    QCOMPARE(Fresh.Core().Server().MaxDataSize(), -1);
    QCOMPARE(Fresh.MaxLogLines(), TMainForm::cDefaultMaxLogLines);
  }

  void label5_followsTheDemoAccountSetting() {
    Form->SetDemoAccount({"ann", "s3cret", "Ann", "", {}});
    QCOMPARE(Form->findChild<QLabel*>(QStringLiteral("Label5"))->text(),
             QStringLiteral("Please use the \"ann\" user name and \"s3cret\" password to log-in."));
    QCOMPARE(Form->Core().Server().UserAccounts().Items(0)->UserName(), std::string("ann"));
  }

  void start_createsTheRootAndTheDemoFolderAndLogsTheBanner() {
    Form->Click("btnStart");
    QVERIFY(Form->Errors.isEmpty());
    QVERIFY(Form->Core().Active());
    QVERIFY(QDir(Root + QStringLiteral("/TrelvanTester")).exists());
    QTRY_COMPARE(Form->LogLines(), QStringList({QStringLiteral("=================="), QStringLiteral("Start Server")}));
    // The window guards its logins as the daemon does.
    QCOMPARE(Form->Core().Server().Guard(), &Form->Core().Guard());
  }

  void clientThatLogsIn_isLogged() {
    Form->Click("btnStart");
    {
      test::TImapClient Client(Form->Core().Server().BoundPort());
      QVERIFY(Client.Connected());
      QCOMPARE(Client.ReadLine(), std::string("* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready"));
      Client.Send("a1 LOGIN TrelvanTester mossgardener\r\n");
      QCOMPARE(Client.ReadLine(), std::string("a1 OK LOGIN completed"));
      QTRY_COMPARE(Count(QStringLiteral("Reply: a1 OK LOGIN completed")), 1);
    }
    QTRY_COMPARE(Count(QStringLiteral("Close Connection. Host: 127.0.0.1")), 1);
    const QStringList Lines = Form->LogLines();
    const QStringList Expected = {
        QStringLiteral("Accept Connection. Host: 127.0.0.1"),
        QStringLiteral("Reply: * OK IMAP4rev1 Trelvan Suite IMAP4 service Ready"),
        QStringLiteral("Command: LOGIN TrelvanTester ********"),
        QStringLiteral("Authenticate user: TrelvanTester"),
        QStringLiteral("Reply: a1 OK LOGIN completed"),
        QStringLiteral("Close Connection. Host: 127.0.0.1"),
    };
    QCOMPARE(Lines.mid(2), Expected);
    QVERIFY(!Form->LogText().contains(QStringLiteral("mossgardener")));
  }

  void stopWithAClientConnected_logsNoCloseLineThenStopServer() {
    Form->Click("btnStart");
    test::TImapClient Client(Form->Core().Server().BoundPort());
    QVERIFY(Client.Connected());
    QTRY_COMPARE(Count(QStringLiteral("Accept Connection. Host: 127.0.0.1")), 1);
    Form->Click("btnStop");
    QVERIFY(!Form->Core().Active());
    QVERIFY(!Form->Core().Stopping());
    QTRY_COMPARE(Form->LastLine(), QStringLiteral("Stop Server"));
    QVERIFY(!Form->LogText().contains(QStringLiteral("Close Connection")));

    // A second Stop finds nothing to stop and logs nothing.
    const int Before = int(Form->LogLines().size());
    Form->Click("btnStop");
    QCoreApplication::processEvents();
    QCOMPARE(int(Form->LogLines().size()), Before);
    QVERIFY(Form->Errors.isEmpty());
  }

  void startTwice_showsAlreadyStarted() {
    Form->Click("btnStart");
    Form->Click("btnStart");
    QCOMPARE(Form->Errors, QStringList{QStringLiteral("The server is already started")});
    QTRY_COMPARE(Count(QStringLiteral("Start Server")), 1);
    QCoreApplication::processEvents();
    QCOMPARE(Count(QStringLiteral("Start Server")), 1);
  }

  void portThatIsNoNumber_showsTheConversionErrorAndChangesNothing() {
    const int PortBefore = Form->Core().Server().Port();
    Form->Edit("edtPort")->setText(QStringLiteral("14x"));
    Form->Click("btnStart");
    QCOMPARE(Form->Errors, QStringList{QStringLiteral("'14x' is not a valid integer value")});
    QVERIFY(!Form->Core().Active());
    QCOMPARE(Form->Core().Server().Port(), PortBefore);
    QVERIFY(!QDir(Root).exists());
    QCoreApplication::processEvents();
    QVERIFY(Form->LogText().isEmpty());
  }

  void busyPort_showsTheServerErrorWithoutABanner() {
    TqxHostCore Blocker;
    Blocker.SetRootDir(Root.toStdString());
    Blocker.Server().SetLocalBinding("127.0.0.1");
    Blocker.Server().SetPort(0);
    Blocker.Start();
    Form->Edit("edtPort")->setText(QString::number(Blocker.Server().BoundPort()));
    Form->Click("btnStart");
    QCOMPARE(Form->Errors.size(), 1);
    QVERIFY(!Form->Core().Active());
    QCoreApplication::processEvents();
    QVERIFY(Form->LogText().isEmpty());
  }

  void logFromAnotherThread_neverWaitsForTheWindowAndKeepsOrder() {
    // The window's thread is busy joining: a Log that waited for it would
    // never return.
    std::thread Worker([this] {
      for (int Index = 0; Index < 50; ++Index) Form->Log("line " + std::to_string(Index));
    });
    Worker.join();
    QTRY_COMPARE(int(Form->LogLines().size()), 50);
    QCOMPARE(Form->LogLines().first(), QStringLiteral("line 0"));
    QCOMPARE(Form->LogLines().last(), QStringLiteral("line 49"));
  }

  void log_dropsTheOldestLinesBeyondTheCap() {
    Form->SetMaxLogLines(5);
    for (int Index = 0; Index < 8; ++Index) Form->Log("line " + std::to_string(Index));
    QTRY_COMPARE(Form->LastLine(), QStringLiteral("line 7"));
    QCOMPARE(Form->LogLines(), QStringList({QStringLiteral("line 3"), QStringLiteral("line 4"),
                                            QStringLiteral("line 5"), QStringLiteral("line 6"),
                                            QStringLiteral("line 7")}));
  }

  void clickOnAnyLogo_opensTheSupportAddress() {
    TUrlRecorder Recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &Recorder, "Open");
    Form->SetSupportUrl(QStringLiteral("https://support.trelvan.example/imap"));
    for (const char* Name : {"imLogoLeft", "imLogoMiggle", "imLogoRight"})
      QTest::mouseClick(Form->findChild<QLabel*>(QString::fromLatin1(Name)), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(Recorder.Opened.size(), 3);
    for (const QUrl& Url : Recorder.Opened) QCOMPARE(Url, QUrl(QStringLiteral("https://support.trelvan.example/imap")));
  }
};

}  // namespace qx

QTEST_MAIN(qx::MainFormTest)
#include "qxMainFormTests.moc"
