#include "imap/qxImap4Thread.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace qx {
namespace {

using TMessages = std::vector<TqxImap4ThreadMessage>;

bool SentBefore(const TqxImap4ThreadMessage& A, const TqxImap4ThreadMessage& B) noexcept {
  if (A.Sent != B.Sent) return A.Sent < B.Sent;
  return A.SequenceNumber < B.SequenceNumber;
}

// The container graph of section 4, by index: a message, or a dummy for
// a msg-id that only references name.
class TReferenceThreader {
public:
  explicit TReferenceThreader(const TMessages& AMessages) : FMessages(AMessages) {}

  std::vector<TqxImap4ThreadNode> Run() {
    LinkMessages();
    std::vector<int> Roots;
    for (int C = 0; C < int(FContainers.size()); ++C)
      if (FContainers[size_t(C)].Parent < 0) Roots.push_back(C);
    FIds.clear();
    Roots = Pruned(Roots, true);
    for (const int Root : Roots) SortTree(Root);
    MergeBySubject(Roots);
    for (const int Root : Roots) SortTree(Root);
    SortSiblings(Roots);
    std::vector<TqxImap4ThreadNode> Result;
    Result.reserve(Roots.size());
    for (const int Root : Roots) Result.push_back(Node(Root));
    return Result;
  }

private:
  struct TContainer {
    int Message = -1;
    int Parent = -1;
    std::vector<int> Children;
  };

  TContainer& At(int AIndex) { return FContainers[size_t(AIndex)]; }

  int NewContainer() {
    FContainers.emplace_back();
    return int(FContainers.size()) - 1;
  }

  int ContainerOf(const std::string& AId) {
    const auto [It, Added] = FIds.try_emplace(AId, -1);
    if (Added) It->second = NewContainer();
    return It->second;
  }

  // Whether AChild is AParent or above it.
  bool WouldLoop(int AParent, int AChild) {
    // A container without children is no one's ancestor: most links are
    // known safe without a walk up a long thread.
    if (At(AChild).Children.empty()) return AParent == AChild;
    for (int C = AParent; C >= 0; C = At(C).Parent)
      if (C == AChild) return true;
    return false;
  }

  void Link(int AParent, int AChild) {
    At(AChild).Parent = AParent;
    At(AParent).Children.push_back(AChild);
  }

  void Unlink(int AChild) {
    std::vector<int>& Siblings = At(At(AChild).Parent).Children;
    Siblings.erase(std::find(Siblings.begin(), Siblings.end(), AChild));
    At(AChild).Parent = -1;
  }

  // Step 1.
  void LinkMessages() {
    for (int M = 0; M < int(FMessages.size()); ++M) {
      const TqxImap4ThreadMessage& Message = FMessages[size_t(M)];
      // A msg-id a message already holds goes to the first one only.
      int Own = -1;
      if (!Message.MessageId.empty()) {
        Own = ContainerOf(Message.MessageId);
        if (At(Own).Message >= 0) Own = -1;
      }
      if (Own < 0) Own = NewContainer();
      At(Own).Message = M;
      int Previous = -1;
      for (const std::string& Id : Message.References) {
        const int Reference = ContainerOf(Id);
        // Links already made stand; none that would close a loop.
        if (Previous >= 0 && At(Reference).Parent < 0 && !WouldLoop(Previous, Reference)) Link(Previous, Reference);
        Previous = Reference;
      }
      // The message's own word on its parent beats what others implied.
      if (At(Own).Parent >= 0) Unlink(Own);
      if (Previous >= 0 && !WouldLoop(Previous, Own)) Link(Previous, Own);
    }
  }

  // Step 4 over one level: dummies without children go, dummies with
  // children give them to this level, except at the root when they are
  // more than one.
  std::vector<int> Pruned(const std::vector<int>& ALevel, bool ARoot) {
    std::vector<int> Result;
    for (const int C : ALevel) {
      At(C).Children = Pruned(At(C).Children, false);
      if (At(C).Message >= 0 || (ARoot && At(C).Children.size() > 1)) {
        Result.push_back(C);
        continue;
      }
      for (const int Child : At(C).Children) {
        At(Child).Parent = ARoot ? -1 : At(C).Parent;
        Result.push_back(Child);
      }
      At(C).Children.clear();
    }
    return Result;
  }

  // The message a container sorts and is named by: its own, or for a
  // dummy its first child's.
  const TqxImap4ThreadMessage* Representative(int AContainer) {
    for (int C = AContainer; C >= 0;) {
      if (At(C).Message >= 0) return &FMessages[size_t(At(C).Message)];
      C = At(C).Children.empty() ? -1 : At(C).Children.front();
    }
    return nullptr;
  }

  void SortSiblings(std::vector<int>& ASiblings) {
    std::stable_sort(ASiblings.begin(), ASiblings.end(), [&](int A, int B) {
      const TqxImap4ThreadMessage* First = Representative(A);
      const TqxImap4ThreadMessage* Second = Representative(B);
      if (First == nullptr || Second == nullptr) return First != nullptr;
      return SentBefore(*First, *Second);
    });
  }

  // Step 6 below AContainer: the youngest siblings first, so that a dummy
  // sorts by its first child once that is known.
  void SortTree(int AContainer) {
    for (const int Child : At(AContainer).Children) SortTree(Child);
    SortSiblings(At(AContainer).Children);
  }

  bool IsDummy(int AContainer) { return At(AContainer).Message < 0; }

  // Step 5.
  void MergeBySubject(std::vector<int>& ARoots) {
    std::unordered_map<std::string, int> Subjects;
    for (const int Root : ARoots) {
      const TqxImap4ThreadMessage* Message = Representative(Root);
      if (Message == nullptr || Message->SubjectKey.empty()) continue;
      const auto [It, Added] = Subjects.try_emplace(Message->SubjectKey, Root);
      if (Added) continue;
      const int Held = It->second;
      if ((IsDummy(Root) && !IsDummy(Held)) ||
          (!IsDummy(Root) && !IsDummy(Held) && Representative(Held)->ReplyOrForward && !Message->ReplyOrForward))
        It->second = Root;
    }
    std::vector<bool> Gone(FContainers.size(), false);
    for (size_t R = 0; R < ARoots.size(); ++R) {
      const int Root = ARoots[R];
      if (Gone[size_t(Root)]) continue;
      const TqxImap4ThreadMessage* Message = Representative(Root);
      if (Message == nullptr || Message->SubjectKey.empty()) continue;
      int& Held = Subjects[Message->SubjectKey];
      if (Held == Root) continue;
      const int Other = Held;
      if (IsDummy(Other) && IsDummy(Root)) {
        for (const int Child : At(Root).Children) Link(Other, Child);
        At(Root).Children.clear();
        Gone[size_t(Root)] = true;
      } else if (IsDummy(Other)) {
        Link(Other, Root);
        Gone[size_t(Root)] = true;
      } else if (IsDummy(Root)) {
        Link(Root, Other);
        Gone[size_t(Other)] = true;
        Held = Root;
      } else if (!Representative(Other)->ReplyOrForward && Message->ReplyOrForward) {
        Link(Other, Root);
        Gone[size_t(Root)] = true;
      } else {
        const int Dummy = NewContainer();
        Gone.resize(FContainers.size(), false);
        Link(Dummy, Other);
        Link(Dummy, Root);
        Gone[size_t(Root)] = true;
        std::replace(ARoots.begin(), ARoots.end(), Other, Dummy);
        Held = Dummy;
      }
    }
    std::erase_if(ARoots, [&](int C) { return Gone[size_t(C)]; });
  }

  TqxImap4ThreadNode Node(int AContainer) {
    TqxImap4ThreadNode Result;
    Result.Message = At(AContainer).Message;
    Result.Children.reserve(At(AContainer).Children.size());
    for (const int Child : At(AContainer).Children) Result.Children.push_back(Node(Child));
    return Result;
  }

  const TMessages& FMessages;
  std::vector<TContainer> FContainers;
  std::unordered_map<std::string, int> FIds;
};

void AppendNode(std::string& AText, const TqxImap4ThreadNode& ANode, const TMessages& AMessages) {
  if (ANode.Message < 0 && ANode.Children.size() == 1) {
    AppendNode(AText, ANode.Children.front(), AMessages);
    return;
  }
  if (ANode.Message >= 0) {
    AText += std::to_string(AMessages[size_t(ANode.Message)].Number);
    if (!ANode.Children.empty()) AText += ' ';
  }
  if (ANode.Children.size() == 1) {
    AppendNode(AText, ANode.Children.front(), AMessages);
    return;
  }
  for (const TqxImap4ThreadNode& Child : ANode.Children) {
    AText += '(';
    AppendNode(AText, Child, AMessages);
    AText += ')';
  }
}

}  // namespace

std::vector<TqxImap4ThreadNode> ThreadByOrderedSubject(const TMessages& AMessages) {
  std::vector<int> Order(AMessages.size());
  std::iota(Order.begin(), Order.end(), 0);
  std::sort(Order.begin(), Order.end(), [&](int A, int B) {
    const TqxImap4ThreadMessage& First = AMessages[size_t(A)];
    const TqxImap4ThreadMessage& Second = AMessages[size_t(B)];
    if (First.SubjectKey != Second.SubjectKey) return First.SubjectKey < Second.SubjectKey;
    return SentBefore(First, Second);
  });
  std::vector<TqxImap4ThreadNode> Threads;
  for (size_t I = 0; I < Order.size(); ++I) {
    const int M = Order[I];
    if (I > 0 && AMessages[size_t(M)].SubjectKey == AMessages[size_t(Order[I - 1])].SubjectKey) {
      Threads.back().Children.push_back({M, {}});
    } else {
      Threads.push_back({M, {}});
    }
  }
  std::stable_sort(Threads.begin(), Threads.end(), [&](const TqxImap4ThreadNode& A, const TqxImap4ThreadNode& B) {
    return SentBefore(AMessages[size_t(A.Message)], AMessages[size_t(B.Message)]);
  });
  return Threads;
}

std::vector<TqxImap4ThreadNode> ThreadByReferences(const TMessages& AMessages) {
  return TReferenceThreader(AMessages).Run();
}

std::string FormatImap4Thread(const std::vector<TqxImap4ThreadNode>& AThreads, const TMessages& AMessages) {
  std::string Result = "THREAD";
  if (!AThreads.empty()) Result += ' ';
  for (const TqxImap4ThreadNode& Thread : AThreads) {
    Result += '(';
    AppendNode(Result, Thread, AMessages);
    Result += ')';
  }
  return Result;
}

}  // namespace qx
