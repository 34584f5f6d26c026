#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/qxLoadSupport.h"

namespace qx::bench {

// A blocking IMAP client for the load tools that drive any IMAP server
// (ours in-process, our daemon, Dovecot) through the wire alone. It reads
// literals in answers without keeping them, so a 20 MB FETCH costs the
// client no memory, and it follows the mailbox size through EXISTS and
// EXPUNGE so that sequence numbers it picks stay valid.
class TImapBenchClient : public TLineClient {
public:
  enum class TStatus { stOk, stNo, stBad };
  struct TAnswer {
    TStatus Status = TStatus::stBad;
    int Untagged = 0;
    uint64_t LiteralBytes = 0;
    std::string Tagged;
  };

  TImapBenchClient(const char* AProgram, int APort) : TLineClient(AProgram, APort) {
    if (ReadLine().rfind("* OK", 0) != 0) Fail("no OK greeting");
  }

  // Sends ALine (without its tag) and reads up to its tagged answer.
  TAnswer Command(const std::string& ALine) {
    const std::string Tag = NextTag();
    Send(Tag + " " + ALine + "\r\n");
    return ReadAnswer(Tag);
  }
  // As Command, but ends the program unless the answer is OK.
  TAnswer Require(const std::string& ALine) {
    TAnswer Answer = Command(ALine);
    if (Answer.Status != TStatus::stOk) Fail(ALine + " answered: " + Answer.Tagged);
    return Answer;
  }
  // APPEND with a synchronizing literal, which every server takes.
  TAnswer Append(const std::string& AMailBox, std::string_view AMessage) {
    const std::string Tag = NextTag();
    Send(Tag + " APPEND " + AMailBox + " {" + std::to_string(AMessage.size()) + "}\r\n");
    for (;;) {
      const std::string Line = ReadLine();
      if (Line.rfind("+", 0) == 0) break;
      if (Line.rfind(Tag + " ", 0) == 0) Fail("APPEND refused: " + Line);
    }
    SendView(AMessage);
    Send("\r\n");
    return ReadAnswer(Tag);
  }
  void Login(const std::string& AUser, const std::string& APassword) {
    Require("LOGIN " + AUser + " " + APassword);
  }
  void Logout() { Command("LOGOUT"); }

  // Messages in the selected mailbox as this session was last told.
  long Exists() const noexcept { return FExists; }

protected:
  // Today's store takes seconds for some commands on large mailboxes; a
  // hung server still ends the run.
  long RawReceive(char* ABuffer, size_t ASize) override {
    pollfd Poll{Fd(), POLLIN, 0};
    if (::poll(&Poll, 1, kAnswerTimeoutMs) != 1) Fail("answer timed out");
    return long(::recv(Fd(), ABuffer, ASize, 0));
  }

private:
  static constexpr int kAnswerTimeoutMs = 600000;

  std::string NextTag() { return "t" + std::to_string(++FTagNumber); }

  void SendView(std::string_view AData) {
    size_t Done = 0;
    while (Done < AData.size()) {
      const long N = RawSend(AData.data() + Done, AData.size() - Done);
      if (N <= 0) Fail("send");
      Done += size_t(N);
    }
  }

  // Drops the next ACount bytes of the stream.
  void SkipBytes(uint64_t ACount) {
    while (ACount > 0) {
      if (Input().empty()) Receive();
      const size_t Take = size_t(std::min<uint64_t>(ACount, Input().size()));
      Input().erase(0, Take);
      ACount -= Take;
    }
  }

  // A line that ends in "{N}" announces N bytes and then the line goes on.
  static bool LiteralSize(const std::string& ALine, uint64_t& ASize) {
    if (ALine.empty() || ALine.back() != '}') return false;
    const size_t Open = ALine.rfind('{');
    if (Open == std::string::npos) return false;
    const std::string Digits = ALine.substr(Open + 1, ALine.size() - Open - 2);
    if (Digits.empty() || Digits.find_first_not_of("0123456789") != std::string::npos) return false;
    ASize = std::strtoull(Digits.c_str(), nullptr, 10);
    return true;
  }

  void Track(const std::string& ALine) {
    // "* 12 EXISTS", "* 3 EXPUNGE"
    if (ALine.size() < 3 || ALine[2] < '0' || ALine[2] > '9') return;
    char* End = nullptr;
    const long Number = std::strtol(ALine.c_str() + 2, &End, 10);
    const std::string_view Rest(End);
    if (Rest == " EXISTS")
      FExists = Number;
    else if (Rest == " EXPUNGE")
      --FExists;
  }

  TAnswer ReadAnswer(const std::string& ATag) {
    TAnswer Answer;
    for (;;) {
      std::string Line = ReadLine();
      uint64_t Size = 0;
      while (LiteralSize(Line, Size)) {
        SkipBytes(Size);
        Answer.LiteralBytes += Size;
        Line = ReadLine();
      }
      if (Line.rfind(ATag + " ", 0) != 0) {
        if (Line.rfind("* ", 0) == 0) {
          ++Answer.Untagged;
          Track(Line);
        }
        continue;
      }
      const std::string_view Status = std::string_view(Line).substr(ATag.size() + 1);
      Answer.Status = Status.rfind("OK", 0) == 0   ? TStatus::stOk
                      : Status.rfind("NO", 0) == 0 ? TStatus::stNo
                                                   : TStatus::stBad;
      Answer.Tagged = std::move(Line);
      return Answer;
    }
  }

  long FTagNumber = 0;
  long FExists = 0;
};

// Milliseconds AAction took.
template <class TAction>
double TimeMs(TAction AAction) {
  const auto Start = std::chrono::steady_clock::now();
  AAction();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace qx::bench
