#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "bench/qxLoadSupport.h"

namespace qx::bench {

// The message the store-driving tools append and fill mailboxes with: a
// small multipart/alternative with an encoded subject, so that ENVELOPE
// and BODYSTRUCTURE have something to do.
inline const std::string& SampleMessage() {
  static const std::string Message =
      "From: Alice Example <alice@example.org>\r\n"
      "To: Bob <bob@example.net>, carol@example.net\r\n"
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= from the load tool\r\n"
      "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
      "Message-ID: <load@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
      "\r\n"
      "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello Bob, the numbers are in.\r\n"
      "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>Hello Bob, the numbers are in.</p>\r\n"
      "--b--\r\n";
  return Message;
}

// Fills a mailbox with messages by writing its directory directly, in the
// layout of the server behind it, before that server first opens the
// mailbox: tens of thousands of APPENDs would take far longer than the
// measurements they prepare. The server's first SELECT then takes the
// files up (ours: files without a record get UIDs; Dovecot: a new index),
// and the tools leave that first SELECT out of their figures.
class TMailBoxFiller {
public:
  enum class TLayout {
    lyStore,    // ours: <root>/<user>/ is INBOX, <root>/<user>/<name>/ a mailbox, MAIL%08d.MSG files
    lyMaildir,  // Dovecot, maildir:<root>/%u: <root>/<user>/{cur,new,tmp}, <root>/<user>/.<name>/
  };

  TMailBoxFiller(const char* AProgram, TLayout ALayout, std::string ARoot, const std::string& AOwner = "")
      : FProgram(AProgram), FLayout(ALayout), FRoot(std::move(ARoot)) {
    if (AOwner.empty()) return;
    // Dovecot run by root keeps mail as another user, who must own it.
    const passwd* User = ::getpwnam(AOwner.c_str());
    if (User == nullptr) FailLoad(FProgram, "no user " + AOwner);
    FUid = User->pw_uid;
    FGid = User->pw_gid;
  }

  // Writes ACount copies of AMessage into AMailBox of AUser ("INBOX" or a
  // top-level name), which must not have been opened by the server yet.
  void Fill(const std::string& AUser, const std::string& AMailBox, int ACount, const std::string& AMessage) const {
    MakeDir(FRoot);
    MakeDir(FRoot + "/" + AUser);
    const bool Inbox = AMailBox == "INBOX";
    if (FLayout == TLayout::lyStore) {
      const std::string Dir = FRoot + "/" + AUser + (Inbox ? "" : "/" + AMailBox);
      MakeDir(Dir);
      for (int I = 1; I <= ACount; ++I) {
        char Name[32];
        std::snprintf(Name, sizeof(Name), "/MAIL%.8d.MSG", I);
        WriteFile(Dir + Name, AMessage);
      }
      return;
    }
    const std::string Dir = FRoot + "/" + AUser + (Inbox ? "" : "/." + AMailBox);
    for (const char* Sub : {"", "/cur", "/new", "/tmp"}) MakeDir(Dir + Sub);
    for (int I = 1; I <= ACount; ++I) {
      // Maildir names: time.unique.host, the size, the info part (no flags).
      const std::string Name = Dir + "/cur/" + std::to_string(kPast + I) + ".M" + std::to_string(I) +
                               "P1.bench,S=" + std::to_string(AMessage.size()) + ":2,";
      WriteFile(Name, AMessage);
      SetPast(Name);
    }
    // Dovecot rescans a directory changed within the last moments on every
    // command, as it must when others may be writing: mail that was
    // delivered long ago does not cost it that.
    for (const char* Sub : {"/cur", "/new", "/tmp"}) SetPast(Dir + Sub);
  }

private:
  // 14 Nov 2023, well before any run.
  static constexpr long kPast = 1700000000;

  void SetPast(const std::string& APath) const {
    const timespec Times[2] = {{kPast, 0}, {kPast, 0}};
    if (::utimensat(AT_FDCWD, APath.c_str(), Times, 0) != 0) FailLoad(FProgram, "utimensat " + APath);
  }
  void Own(const std::string& APath) const {
    if (FUid != uid_t(-1) && ::chown(APath.c_str(), FUid, FGid) != 0) FailLoad(FProgram, "chown " + APath);
  }
  void MakeDir(const std::string& APath) const {
    if (::mkdir(APath.c_str(), 0700) != 0 && errno != EEXIST) FailLoad(FProgram, "mkdir " + APath);
    Own(APath);
  }
  void WriteFile(const std::string& APath, const std::string& AData) const {
    const int Fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0) FailLoad(FProgram, "create " + APath);
    const bool Written = ::write(Fd, AData.data(), AData.size()) == long(AData.size());
    ::close(Fd);
    if (!Written) FailLoad(FProgram, "write " + APath);
    Own(APath);
  }

  const char* FProgram;
  TLayout FLayout;
  std::string FRoot;
  uid_t FUid = uid_t(-1);
  gid_t FGid = gid_t(-1);
};

}  // namespace qx::bench
