#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/qxDateTime.h"

// The threading algorithms of THREAD (RFC 5256 sections 3 and 4) over the
// messages a search found, and the THREAD answer. Any thread; nothing is
// shared.
namespace qx {

// What threading reads of one message.
struct TqxImap4ThreadMessage {
  // What the answer names: the sequence number or the UID.
  uint32_t Number = 0;
  // The mailbox order, for ties.
  uint32_t SequenceNumber = 0;
  // The sent date (RFC 5256 2.2): the Date header, else the internal date.
  TDateTime Sent = 0;
  // Imap4SubjectKey of the base subject, and whether a reply or forward
  // marker was taken off it.
  std::string SubjectKey;
  bool ReplyOrForward = false;
  // Empty when the message has no valid one.
  std::string MessageId;
  // The References msg-ids, oldest first; the first In-Reply-To msg-id
  // when References has none.
  std::vector<std::string> References;
};

struct TqxImap4ThreadNode {
  // Index into the messages; -1 for a dummy that stands for a parent no
  // message was found for.
  int Message = -1;
  std::vector<TqxImap4ThreadNode> Children;
};

// ORDEREDSUBJECT: messages grouped by base subject, each group's first
// message (by sent date) the parent of the others.
std::vector<TqxImap4ThreadNode> ThreadByOrderedSubject(const std::vector<TqxImap4ThreadMessage>& AMessages);

// REFERENCES: parent and child links from Message-ID and References (or
// In-Reply-To), loops refused, dummies pruned, roots of one base subject
// merged, siblings in sent date order.
std::vector<TqxImap4ThreadNode> ThreadByReferences(const std::vector<TqxImap4ThreadMessage>& AMessages);

// "THREAD (2)(3 6 (4 23)(44 7 96))", "THREAD" when there is none.
std::string FormatImap4Thread(const std::vector<TqxImap4ThreadNode>& AThreads,
                              const std::vector<TqxImap4ThreadMessage>& AMessages);

}  // namespace qx
