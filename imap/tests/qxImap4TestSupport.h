#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "imap/qxImap4Records.h"

namespace qx::test {

inline constexpr uint32_t NoUID = TqxImap4MessageItem::NoUID;

// An owning list filled through Add; each item is named "m<UID>" ("m-" without one).
inline std::unique_ptr<TqxImap4MessageList> MakeList(std::initializer_list<uint32_t> AUIDs) {
  auto List = std::make_unique<TqxImap4MessageList>(true);
  for (uint32_t UID : AUIDs) {
    auto Item = std::make_unique<TqxImap4MessageItem>(UID == NoUID ? "m-" : "m" + std::to_string(UID));
    Item->UID = UID;
    List->Add(std::move(Item));
  }
  return List;
}

// An owning list in exactly the given order, as a store that appends items
// and sets their UIDs afterwards leaves it.
inline std::unique_ptr<TqxImap4MessageList> MakeStoreOrderList(std::initializer_list<uint32_t> AUIDs) {
  auto List = std::make_unique<TqxImap4MessageList>(true);
  for (uint32_t UID : AUIDs)
    List->Add(std::make_unique<TqxImap4MessageItem>(UID == NoUID ? "m-" : "m" + std::to_string(UID))).UID = UID;
  return List;
}

inline std::vector<uint32_t> UIDsOf(const TqxImap4MessageList& AList) {
  std::vector<uint32_t> Result;
  for (int I = 0; I < AList.Count(); ++I) Result.push_back(AList.Items(I).UID);
  return Result;
}

inline std::vector<uint32_t> SequenceNumbersOf(const TqxImap4MessageList& AList) {
  std::vector<uint32_t> Result;
  for (int I = 0; I < AList.Count(); ++I) Result.push_back(AList.Items(I).SequenceNumber);
  return Result;
}

inline std::vector<const TqxImap4MessageItem*> ItemsOf(const TqxImap4MessageList& AList) {
  std::vector<const TqxImap4MessageItem*> Result;
  for (int I = 0; I < AList.Count(); ++I) Result.push_back(&AList.Items(I));
  return Result;
}

}  // namespace qx::test
