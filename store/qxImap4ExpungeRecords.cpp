#include "store/qxImap4ExpungeRecords.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "store/qxImap4FileSystem.h"

namespace qx {

namespace {

constexpr char cMarker[] = "QXEXPUNGED1";

}  // namespace

std::string TqxImap4ExpungeRecords::Format(uint64_t AGeneration) const {
  std::string Text = std::string(cMarker) + ' ' + std::to_string(AGeneration) + ' ' + std::to_string(FFloor) + '\n';
  for (const auto& [UID, ModSeq] : FRecords) Text += std::to_string(UID) + ' ' + std::to_string(ModSeq) + '\n';
  return Text;
}

bool TqxImap4ExpungeRecords::Parse(const std::string& AText, uint64_t& AGeneration) {
  // Every line whole: a write cut short leaves half a line, and then the
  // file is not trusted at all.
  if (AText.empty() || AText.back() != '\n') return false;
  std::istringstream Lines(AText);
  std::string Line;
  std::getline(Lines, Line);
  std::istringstream Header(Line);
  std::string Marker, Extra;
  uint64_t Generation = 0, Floor = 0;
  if (!(Header >> Marker >> Generation >> Floor) || Marker != cMarker || (Header >> Extra)) return false;
  std::vector<std::pair<uint32_t, uint64_t>> Records;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    uint64_t UID = 0, ModSeq = 0;
    if (!(Fields >> UID >> ModSeq) || (Fields >> Extra) || UID == 0 || UID > UINT32_MAX) return false;
    Records.emplace_back(uint32_t(UID), ModSeq);
  }
  AGeneration = Generation;
  FFloor = Floor;
  FRecords = std::move(Records);
  return true;
}

void TqxImap4ExpungeRecords::Load(const std::string& AFileName, uint64_t AGeneration, uint64_t ABaseModSeq,
                                  bool ANew) {
  FRecords.clear();
  FFloor = 0;
  FHighestUID = 0;
  uint64_t Generation = 0;
  try {
    if (EntryExists(AFileName) && Parse(ReadFileData(AFileName), Generation)) {
      for (const auto& Record : FRecords) FHighestUID = std::max(FHighestUID, Record.first);
      if (Generation == AGeneration) return;
    }
  } catch (const std::exception&) {
    // A file that cannot be read must not keep the mailbox from opening:
    // the records are then trusted as far as a missing file.
  }
  FRecords.clear();
  FFloor = ANew ? 0 : ABaseModSeq;
}

void TqxImap4ExpungeRecords::Add(uint32_t AUID, uint64_t AModSeq) {
  FRecords.emplace_back(AUID, AModSeq);
  FHighestUID = std::max(FHighestUID, AUID);
  if (FRecords.size() <= cMaxRecords) return;
  // Dropped in one go, so that a long run of expunges does not move the
  // whole list each time.
  const size_t Drop = FRecords.size() - cMaxRecords / 2;
  for (size_t I = 0; I < Drop; ++I) FFloor = std::max(FFloor, FRecords[I].second);
  FRecords.erase(FRecords.begin(), FRecords.begin() + std::ptrdiff_t(Drop));
}

void TqxImap4ExpungeRecords::Save(const std::string& AFileName, uint64_t AGeneration) {
  ReplaceFile(AFileName, Format(AGeneration));
}

bool TqxImap4ExpungeRecords::Since(uint64_t AModSeq, std::vector<uint32_t>& AUIDs) const {
  for (const auto& [UID, ModSeq] : FRecords)
    if (ModSeq > AModSeq) AUIDs.push_back(UID);
  return AModSeq >= FFloor;
}

}  // namespace qx
