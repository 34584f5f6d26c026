#include "store/qxImap4MailBoxFiles.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/qxError.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"
#include "store/qxImap4UidValidity.h"

namespace qx {

namespace {

constexpr char cMessageMask[] = "*.MSG";
constexpr uint32_t cMaxUID = uint32_t(std::numeric_limits<int32_t>::max());

// The info files keep UIDs as signed 32-bit numbers; -1 is "none".
bool IsUsableUID(uint32_t AUID) noexcept { return AUID >= 1 && AUID <= cMaxUID; }

std::string_view LastLevel(std::string_view APath) noexcept {
  const size_t Separator = APath.find_last_of("/\\");
  return Separator == std::string_view::npos ? APath : APath.substr(Separator + 1);
}

// ADir + the file's name as it is spelt on disk, or as configured when the
// file is not there.
std::string InfoFileIn(const std::string& ADir, const std::string& AName, bool& AExists) {
  const auto Found = FindEntry(ADir, AName, TqxEntryKind::ekFile);
  AExists = Found.has_value();
  return ADir + Found.value_or(AName);
}

// A damaged file is one whose bytes do not read as the record; a file that
// cannot be opened or read is an error of its own and goes up.
bool ReadStore(TqxImap4InfoStore& AStore, const std::string& AFileName) {
  TqxMemoryStream Data(ReadFileData(AFileName));
  try {
    AStore.LoadFromStream(Data);
  } catch (const EqxStreamError&) {
    return false;
  }
  return true;
}

uint32_t HighestUID(const TqxImap4MessageList& ARecords) {
  uint32_t Highest = 0;
  for (int I = 0; I < ARecords.Count(); ++I)
    if (IsUsableUID(ARecords.Items(I).UID)) Highest = std::max(Highest, ARecords.Items(I).UID);
  return Highest;
}

// The number of "MAIL<number>.MSG", any case; 0 for another name.
int32_t MessageNumber(std::string_view AName) {
  if (AName.size() <= 8 || !StartsText("MAIL", AName) || !SameText(AName.substr(AName.size() - 4), ".MSG")) return 0;
  int64_t Number = 0;
  for (const char C : AName.substr(4, AName.size() - 8)) {
    if (C < '0' || C > '9') return 0;
    Number = std::min<int64_t>(Number * 10 + (C - '0'), std::numeric_limits<int32_t>::max());
  }
  return int32_t(Number);
}

std::vector<std::string> MessageFileNames(const std::vector<TqxDirEntry>& AEntries) {
  std::vector<std::string> Names;
  for (const TqxDirEntry& Entry : AEntries)
    if (Entry.IsFile && MatchesMask(Entry.Name, cMessageMask)) Names.push_back(Entry.Name);
  return Names;
}

// For each file name, the stored record it keeps (null: none), by the rules
// of the class comment.
std::vector<const TqxImap4MessageItem*> MatchRecords(const TqxImap4MessageList& ARecords,
                                                     const std::vector<std::string>& AFileNames,
                                                     const std::string& ADir) {
  std::unordered_map<std::string, std::vector<int>> Exact, Folded;
  for (int I = 0; I < ARecords.Count(); ++I) {
    const std::string Level(LastLevel(ARecords.Items(I).Name));
    Exact[Level].push_back(I);
    Folded[UpperCase(Level)].push_back(I);
  }
  std::vector<bool> Taken(size_t(ARecords.Count()), false);
  const auto Pick = [&](const std::vector<int>& ACandidates, const std::string& AFileName) {
    int Best = -1;
    bool BestNamesPath = false;
    for (const int I : ACandidates) {
      if (Taken[size_t(I)]) continue;
      const bool NamesPath = ARecords.Items(I).Name == ADir + AFileName;
      if (Best < 0 || NamesPath || !BestNamesPath) {
        Best = I;
        BestNamesPath = NamesPath;
      }
    }
    if (Best < 0) return static_cast<const TqxImap4MessageItem*>(nullptr);
    Taken[size_t(Best)] = true;
    return static_cast<const TqxImap4MessageItem*>(&ARecords.Items(Best));
  };
  std::vector<const TqxImap4MessageItem*> Matched(AFileNames.size(), nullptr);
  for (size_t I = 0; I < AFileNames.size(); ++I)
    if (const auto Found = Exact.find(AFileNames[I]); Found != Exact.end())
      Matched[I] = Pick(Found->second, AFileNames[I]);
  for (size_t I = 0; I < AFileNames.size(); ++I)
    if (Matched[I] == nullptr)
      if (const auto Found = Folded.find(UpperCase(AFileNames[I])); Found != Folded.end())
        Matched[I] = Pick(Found->second, AFileNames[I]);
  return Matched;
}

}  // namespace

TqxImap4MailBoxFiles::TqxImap4MailBoxFiles(std::string ADir, std::string AInfoFile, std::string AMessagesFile,
                                           std::string ALogName, TqxLogProc ALog)
    : FDir(std::move(ADir)), FInfoFile(std::move(AInfoFile)), FMessagesFile(std::move(AMessagesFile)),
      FLogName(std::move(ALogName)), FLog(std::move(ALog)) {}

void TqxImap4MailBoxFiles::Log(const std::string& AText) const {
  if (FLog) FLog(AText);
}

TqxImap4MailBoxFiles::TqxFileState TqxImap4MailBoxFiles::ReadInfo() {
  bool Exists = false;
  const std::string FileName = InfoFileIn(FDir, FInfoFile, Exists);
  if (!Exists) return TqxFileState::fsMissing;
  TqxImap4MailBoxStore Store(FInfo);
  if (!ReadStore(Store, FileName)) return TqxFileState::fsDamaged;
  // Nothing sound writes a UIDNEXT of 0 or one past the signed range.
  if (!IsUsableUID(FInfo.UIDNext)) return TqxFileState::fsDamaged;
  return TqxFileState::fsLoaded;
}

TqxImap4MailBoxFiles::TqxFileState TqxImap4MailBoxFiles::ReadRecords(TqxImap4MessageList& ARecords) {
  bool Exists = false;
  const std::string FileName = InfoFileIn(FDir, FMessagesFile, Exists);
  if (!Exists) return TqxFileState::fsMissing;
  TqxImap4MessageStore Store(ARecords);
  if (ReadStore(Store, FileName)) return TqxFileState::fsLoaded;
  ARecords.Clear();
  return TqxFileState::fsDamaged;
}

void TqxImap4MailBoxFiles::RenewUIDValidity(const std::string& ALogLine) {
  // One new value per load is enough, however many repairs asked for one.
  if (!FUIDValidityRenewed) FInfo.UIDValidity = NewUIDValidity();
  FUIDValidityRenewed = true;
  FInfoChanged = true;
  Log(ALogLine);
}

void TqxImap4MailBoxFiles::RebuildInfo(TqxFileState AState, bool ADefaultSubscribed,
                                       const TqxImap4MessageList& ARecords,
                                       const std::vector<std::string>& AFileNames) {
  FInfo.Subscribed = ADefaultSubscribed;
  FInfo.UIDNext = HighestUID(ARecords) + 1;
  FInfo.LastMessageNumber = 0;
  for (const std::string& Name : AFileNames) FInfo.LastMessageNumber = std::max(FInfo.LastMessageNumber, MessageNumber(Name));
  if (AState == TqxFileState::fsDamaged)
    RenewUIDValidity("Mailbox info of " + FLogName + " was damaged and has been rebuilt (new UIDVALIDITY)");
  else
    FInfo.UIDValidity = NewUIDValidity();
  FUIDValidityRenewed = true;
  FInfoChanged = true;
}

void TqxImap4MailBoxFiles::CheckUIDValidity() {
  if (IsUIDValidity(FInfo.UIDValidity)) return;
  FInfo.UIDValidity = UIDValidityFromText(FInfo.UIDValidity);
  FInfoChanged = true;
  Log("UIDVALIDITY of " + FLogName + " was no 32-bit number and has been replaced by " + FInfo.UIDValidity);
}

void TqxImap4MailBoxFiles::LoadInfo(bool ADefaultSubscribed) {
  const TqxFileState State = ReadInfo();
  if (State == TqxFileState::fsLoaded) {
    CheckUIDValidity();
    return;
  }
  TqxImap4MessageList Records(true);
  ReadRecords(Records);
  RebuildInfo(State, ADefaultSubscribed, Records, MessageFileNames(ReadDirectory(FDir)));
}

uint32_t TqxImap4MailBoxFiles::NextUID() {
  if (FInfo.UIDNext >= cMaxUID) throw EqxError("No UID left in mailbox " + FLogName);
  FInfoChanged = true;
  return FInfo.UIDNext++;
}

void TqxImap4MailBoxFiles::Load() {
  const std::vector<TqxDirEntry> Entries = ReadDirectory(FDir);
  for (const TqxDirEntry& Entry : Entries) FTakenNames.insert(UpperCase(Entry.Name));
  const std::vector<std::string> FileNames = MessageFileNames(Entries);

  TqxImap4MessageList Stored(true);
  const TqxFileState RecordsState = ReadRecords(Stored);
  const TqxFileState InfoState = ReadInfo();
  if (InfoState == TqxFileState::fsLoaded)
    CheckUIDValidity();
  else
    RebuildInfo(InfoState, false, Stored, FileNames);
  const bool RecordsLost = RecordsState == TqxFileState::fsDamaged;
  if (RecordsLost) {
    RenewUIDValidity("Messages info of " + FLogName + " was damaged and has been rebuilt (new UIDVALIDITY, flags lost)");
    FRecordsChanged = true;
  }

  const std::vector<const TqxImap4MessageItem*> Matched = MatchRecords(Stored, FileNames, FDir);
  std::set<uint32_t> Seen;
  bool Inconsistent = false;
  int Live = 0;
  for (const TqxImap4MessageItem* Record : Matched) {
    if (Record == nullptr) continue;
    ++Live;
    if (!IsUsableUID(Record->UID)) continue;
    if (!Seen.insert(Record->UID).second || Record->UID >= FInfo.UIDNext) Inconsistent = true;
  }
  // Dropped records take their UIDs with them: UIDNEXT must stay above.
  if (const uint32_t Highest = HighestUID(Stored); Highest >= FInfo.UIDNext) {
    FInfo.UIDNext = Highest + 1;
    FInfoChanged = true;
  }
  if (Inconsistent)
    RenewUIDValidity("UIDs of " + FLogName + " were duplicate or above UIDNEXT and have been renumbered (new UIDVALIDITY)");
  if (Live != Stored.Count()) FRecordsChanged = true;

  Seen.clear();
  std::vector<TqxImap4MessageItem*> Records;
  for (size_t I = 0; I < FileNames.size(); ++I) {
    auto Record = std::make_unique<TqxImap4MessageItem>(FileNames[I]);
    const TqxImap4MessageItem* Old = Matched[I];
    if (Old != nullptr) {
      // A full path or another spelling is written as the file's name once.
      if (Old->Name != FileNames[I]) FRecordsChanged = true;
      Record->UID = Old->UID;
      Record->Flags = Old->Flags;
      Record->Keywords = Old->Keywords;
      Record->Date = Old->Date;
    }
    if (Old == nullptr || !IsUsableUID(Old->UID)) {
      Record->UID = NextUID();
      if (!RecordsLost) Record->Flags.Include(TqxMailMessageFlag::mfRecent);
      FRecordsChanged = true;
    } else if (!Seen.insert(Old->UID).second) {
      Record->UID = NextUID();
      FRecordsChanged = true;
    }
    FFiles.push_back({FileNames[I], &FRecords.Add(std::move(Record))});
    IndexFile(FFiles.size() - 1);
  }
}

void TqxImap4MailBoxFiles::IndexFile(size_t AIndex) {
  const std::string& Name = FFiles[AIndex].Name;
  FByName[Name] = AIndex;
  FByFoldedName.emplace(UpperCase(Name), AIndex);
}

TqxImap4MessageItem* TqxImap4MailBoxFiles::FindRecord(std::string_view AName) const {
  if (const auto Found = FByName.find(std::string(AName)); Found != FByName.end()) return FFiles[Found->second].Record;
  if (const auto Found = FByFoldedName.find(UpperCase(AName)); Found != FByFoldedName.end())
    return FFiles[Found->second].Record;
  return nullptr;
}

bool TqxImap4MailBoxFiles::IsNameTaken(std::string_view AName) const {
  return FTakenNames.contains(UpperCase(AName));
}

TqxImap4MessageItem& TqxImap4MailBoxFiles::AddFile(const std::string& AName, TqxMailMessageFlags AFlags,
                                                  const TqxKeywordList& AKeywords) {
  RemoveFile(AName);
  auto Record = std::make_unique<TqxImap4MessageItem>(AName);
  Record->UID = NextUID();
  Record->Flags = AFlags;
  Record->Keywords = AKeywords;
  TqxImap4MessageItem& Added = FRecords.Add(std::move(Record));
  FFiles.push_back({AName, &Added});
  FTakenNames.insert(UpperCase(AName));
  IndexFile(FFiles.size() - 1);
  FRecordsChanged = true;
  return Added;
}

void TqxImap4MailBoxFiles::RemoveFile(std::string_view AName) {
  const auto Found = FByName.find(std::string(AName));
  if (Found == FByName.end()) return;
  TqxImap4MessageItem* Record = FFiles[Found->second].Record;
  FFiles.erase(FFiles.begin() + ptrdiff_t(Found->second));
  FByName.clear();
  FByFoldedName.clear();
  for (size_t I = 0; I < FFiles.size(); ++I) IndexFile(I);
  for (int I = 0; I < FRecords.Count(); ++I)
    if (&FRecords.Items(I) == Record) {
      FRecords.Delete(I);
      break;
    }
  FRecordsChanged = true;
}

void TqxImap4MailBoxFiles::Save() {
  bool Exists = false;
  if (FInfoChanged) TqxImap4MailBoxStore(FInfo).SaveToFile(InfoFileIn(FDir, FInfoFile, Exists));
  FInfoChanged = false;
  if (FRecordsChanged) TqxImap4MessageStore(FRecords).SaveToFile(InfoFileIn(FDir, FMessagesFile, Exists));
  FRecordsChanged = false;
}

}  // namespace qx
