// SEARCH over large mailboxes of an in-process TqxImap4Server on the file
// store: FROM, UNSEEN, BODY and TEXT, each timed on mailboxes of every
// size given, with SEARCH ALL (no message read) and FETCH 1:* RFC822.SIZE
// (every message read once, nothing parsed) as baselines of the same run.
// One client; every other message is seen; the FROM, BODY and TEXT words
// occur in one message of a hundred.
//
// --attachment K adds a base64 part of K KiB to every message, where reading
// the header alone pays off.
//
//   qx_imap_searchload [--messages N,N,...] [--rounds R] [--attachment K]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "bench/qxStoreServer.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::ParseIntList;
using TClock = std::chrono::steady_clock;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";

std::string Attachment(int AKiB) {
  if (AKiB <= 0) return {};
  std::string Part = "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string Line = std::string(76, 'Q') + "\r\n";
  for (size_t Size = 0; Size < size_t(AKiB) * 1024; Size += Line.size()) Part += Line;
  return Part;
}

// Message AIndex: its sender, subject and body word differ so that one
// message in a hundred matches each search word.
std::string Message(int AIndex, int AAttachmentKiB) {
  const bool Rare = AIndex % 100 == 42;
  const std::string Sender = Rare ? "Quentin Rare <quentin@example.org>" : "Alice Example <alice@example.org>";
  const std::string Word = Rare ? "zanzibar" : "numbers";
  return "From: " + Sender + "\r\n" +
         "To: Bob <bob@example.net>, carol@example.net\r\n"
         "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= number " +
         std::to_string(AIndex) +
         "\r\n"
         "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
         "\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Hello Bob, the " +
         Word +
         " are in. Gr=C3=BC=C3=9Fe.\r\nA second line of text to make the body a little longer than one.\r\n"
         "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>Hello Bob, the " +
         Word + " are in.</p>\r\n" + Attachment(AAttachmentKiB) + "--b--\r\n";
}

[[noreturn]] void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "qx_imap_searchload: %s\n", AWhat.c_str());
  std::exit(1);
}

class TClient : public qx::bench::TLineClient {
public:
  explicit TClient(int APort) : TLineClient("qx_imap_searchload", APort) {
    ReadLine();
    Command(std::string("a LOGIN ") + kUser + " " + kPassword);
  }
  // The untagged lines before the tagged OK.
  std::vector<std::string> Command(const std::string& ALine) {
    Send(ALine + "\r\n");
    return ReadTagged(ALine);
  }
  void Append(const std::string& AMailBox, const std::string& AMessage) {
    Send("a APPEND " + AMailBox + " {" + std::to_string(AMessage.size()) + "}\r\n");
    if (ReadLine().rfind("+", 0) != 0) Fail("no continuation for APPEND");
    Send(AMessage + "\r\n");
    ReadTagged("APPEND");
  }

private:
  std::vector<std::string> ReadTagged(const std::string& AWhat) {
    std::vector<std::string> Untagged;
    for (;;) {
      std::string Line = ReadLine();
      if (Line.rfind("a ", 0) != 0) {
        Untagged.push_back(std::move(Line));
        continue;
      }
      if (Line.rfind("a OK", 0) != 0) Fail(AWhat + " answered: " + Line);
      return Untagged;
    }
  }
};

// Numbers in the "* SEARCH" line.
size_t Hits(const std::vector<std::string>& AUntagged) {
  for (const std::string& Line : AUntagged)
    if (Line.rfind("* SEARCH", 0) == 0) {
      size_t Count = 0;
      for (const char C : Line) Count += C == ' ';
      return Count - 1;
    }
  return 0;
}

// Writes messages [AFrom, ATo) straight into the mailbox directory and its
// messages info file: APPEND rewrites that file each time, which makes
// filling 50,000 messages through the protocol take hours. Every other one
// is seen.
void Fill(const std::string& ADir, int AFrom, int ATo, int AAttachmentKiB) {
  qx::TqxImap4MessageList Records(true);
  const std::string InfoFile = ADir + qx::TqxImap4FileHandler::cDefaultMessagesInfoFile;
  if (AFrom > 0) qx::TqxImap4MessageStore(Records).LoadFromFile(InfoFile);
  for (int I = AFrom; I < ATo; ++I) {
    char Name[32];
    std::snprintf(Name, sizeof Name, "MAIL%.8d.MSG", I + 1);
    std::FILE* File = std::fopen((ADir + Name).c_str(), "wb");
    if (File == nullptr) Fail("cannot write " + ADir + Name);
    const std::string Text = Message(I, AAttachmentKiB);
    std::fwrite(Text.data(), 1, Text.size(), File);
    std::fclose(File);
    auto Item = std::make_unique<qx::TqxImap4MessageItem>(Name);
    Item->UID = uint32_t(I + 1);
    if (I % 2 == 1) Item->Flags.Include(qx::TqxMailMessageFlag::mfSeen);
    Records.Add(std::move(Item));
  }
  qx::TqxImap4MessageStore(Records).SaveToFile(InfoFile);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> Sizes{10000, 50000};
  int Rounds = 3;
  int AttachmentKiB = 0;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I], Value = argv[I + 1];
    if (Name == "--messages")
      Sizes = ParseIntList(Value);
    else if (Name == "--attachment")
      AttachmentKiB = std::stoi(Value);
    else if (Name == "--rounds")
      Rounds = std::max(1, std::stoi(Value));
    else
      Fail("unknown option " + Name);
  }
  {
    qx::bench::TStoreServer Load("qx-searchload", kUser, kPassword, 2);
    qx::TqxImap4Server& Server = Load.Server;
    const std::string& Root = Load.Root;
    Server.Start();
    std::printf("IMAP SEARCH load: file store in %s, %zu-byte messages, best of %d rounds\n", Root.c_str(),
                Message(0, AttachmentKiB).size(), Rounds);
    std::printf("%-28s %9s %8s %10s %14s %9s\n", "query", "messages", "hits", "time ms", "messages/s",
                "x ALL");

    int Filled = 0;
    for (const int Size : Sizes) {
      if (Filled == 0) TClient(Server.Port()).Command("a CREATE Search");
      Fill(Root + "/" + kUser + "/Search/", Filled, Size, AttachmentKiB);
      Filled = std::max(Filled, Size);
      TClient Client(Server.Port());
      Client.Command("a SELECT Search");
      const char* Queries[] = {"SEARCH ALL",  "FETCH 1:* RFC822.SIZE", "SEARCH FROM quentin",
                               "SEARCH UNSEEN", "SEARCH BODY zanzibar", "SEARCH TEXT zanzibar"};
      double AllSeconds = 0;
      for (const char* Query : Queries) {
        double Best = 1e30;
        size_t Found = 0;
        for (int R = 0; R < Rounds; ++R) {
          const TClock::time_point Start = TClock::now();
          const auto Untagged = Client.Command(std::string("a ") + Query);
          Best = std::min(Best, std::chrono::duration<double>(TClock::now() - Start).count());
          Found = std::string(Query).rfind("SEARCH", 0) == 0 ? Hits(Untagged) : Untagged.size();
        }
        if (AllSeconds == 0) AllSeconds = Best;
        std::printf("%-28s %9d %8zu %10.1f %14.0f %9.1f\n", Query, Filled, Found, Best * 1000, Filled / Best,
                    Best / AllSeconds);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
