#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/qxDemoBaseForm.h"
#include "app/qxHostCore.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qx {

// The sample window: a port and a root directory, Start and Stop, and the
// server's log. Create, use and destroy it on the application's thread;
// Log may be called from any thread.
class TMainForm : public TqxDemoBaseForm {
  Q_OBJECT

public:
  static constexpr char cCaption[] = "Trelvan IMAP4 Server - Sample";
  // The log view drops its oldest lines beyond this: a window left running
  // for months must not hold every line it ever showed.
  static constexpr int cDefaultMaxLogLines = 100000;

  explicit TMainForm(QWidget* AParent = nullptr);
  ~TMainForm() override;

  // A setting; Label5 shows it. Set while the server is stopped.
  const TqxHostAccount& DemoAccount() const noexcept { return FDemoAccount; }
  void SetDemoAccount(const TqxHostAccount& AValue);

  int MaxLogLines() const;
  void SetMaxLogLines(int AValue);

  // Settings of the window's servers (TqxTcpServer's, with its defaults
  // and its validation): the output one client may leave unread before its
  // commands wait, and the ms after which a client that takes none of it
  // is closed. Set while the server is stopped.
  int64_t OutputCeiling() const;
  void SetOutputCeiling(int64_t AValue);
  int StalledOutputTimeOut() const;
  void SetStalledOutputTimeOut(int AValue);

  // Appends AText (a line break in it starts a new line) to the log. Any
  // thread; never waits for the window's thread: the line is handed to it
  // and shown once it gets to it. Nothing while the window is destroyed.
  void Log(const std::string& AText);

  // The server and the store behind the window, for their properties.
  TqxHostCore& Core() noexcept { return *FCore; }

public slots:
  void btnStartClick();
  void btnStopClick();

protected:
  // The default error display of the application: a message box.
  virtual void ShowError(const QString& AMessage);

  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edtPort = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edtRootDir = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QLabel* Label1 = nullptr;
  QPlainTextEdit* memLog = nullptr;

private:
  void FormCreate();
  void FormDestroy();
  void UpdateAccountLabel();

  TqxHostAccount FDemoAccount = DefaultDemoAccount();
  // Serialises the hand-over of lines, so that they reach the view in the
  // order the server's threads logged them.
  std::unique_ptr<std::mutex> FLogLock;
  std::atomic<bool> FDestroying{false};
  std::unique_ptr<TqxHostCore> FCore;
};

}  // namespace qx
