#include "store/qxImap4MailBoxFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <limits>
#include <utility>

#include "common/qxError.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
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

uint32_t HighestUID(const TqxImap4MessageJournal::TqxContents& AJournal) {
  uint32_t Highest = 0;
  for (const TqxImap4MessageJournal::TqxEntry& Entry : AJournal.Entries)
    if (Entry.Kind != TqxImap4MessageJournal::TqxKind::jkBase && IsUsableUID(Entry.UID))
      Highest = std::max(Highest, Entry.UID);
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
      FLogName(std::move(ALogName)), FLog(std::move(ALog)), FJournal(JournalFile()) {}

TqxImap4MailBoxFiles::~TqxImap4MailBoxFiles() {
  try {
    Sync();
  } catch (const std::exception&) {
    // The batch's end reports what it can; a destructor cannot.
  }
}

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
  if (!Exists) {
    FGeneration = 0;
    return TqxFileState::fsMissing;
  }
  TqxImap4MessageStore Store(ARecords);
  if (ReadStore(Store, FileName)) {
    FGeneration = Store.Generation();
    FInfo.HighestModSeq = std::max(FInfo.HighestModSeq, Store.HighestModSeq());
    return TqxFileState::fsLoaded;
  }
  ARecords.Clear();
  FGeneration = 0;
  return TqxFileState::fsDamaged;
}

void TqxImap4MailBoxFiles::ReplayJournal(TqxImap4MessageList& ARecords, bool ABaseExists) {
  using TqxKind = TqxImap4MessageJournal::TqxKind;
  const TqxImap4MessageJournal::TqxContents Journal = TqxImap4MessageJournal::Read(JournalFile());
  FJournalSize = Journal.SoundSize;
  FJournalLines = Journal.Entries.size();
  // Even a journal that is not replayed gave its UIDs out once.
  FJournalHighestUID = HighestUID(Journal);
  if (Journal.FileSize == 0) return;
  // The first line names the writing of the info file the journal goes on
  // from; a journal of another one holds nothing that file lacks (it was
  // written whole after them) or belongs to a file an earlier version
  // rewrote. Without an info file, whatever the journal knows is kept.
  const bool Continues = !Journal.Entries.empty() && Journal.Entries.front().Kind == TqxKind::jkBase &&
                         Journal.Entries.front().ModSeq == FGeneration;
  if (ABaseExists && !Continues) {
    Log("Change journal of " + FLogName + " did not belong to its messages info and was ignored");
    FRecordsChanged = true;
    return;
  }
  if (Journal.Damaged()) {
    Log("Change journal of " + FLogName + " was cut short; the changes after its last sound line are lost");
    FRecordsChanged = true;
  }
  std::unordered_map<uint32_t, TqxImap4MessageItem*> ByUID;
  for (int I = 0; I < ARecords.Count(); ++I) ByUID[ARecords.Items(I).UID] = &ARecords.Items(I);
  for (const TqxImap4MessageJournal::TqxEntry& Entry : Journal.Entries) {
    // The base line's number is the info file's generation, no MODSEQ.
    if (Entry.Kind == TqxKind::jkBase) continue;
    FInfo.HighestModSeq = std::max(FInfo.HighestModSeq, Entry.ModSeq);
    if (!IsUsableUID(Entry.UID)) continue;
    const auto Found = ByUID.find(Entry.UID);
    TqxImap4MessageItem* Record = Found == ByUID.end() ? nullptr : Found->second;
    if (Entry.Kind == TqxKind::jkExpunge) {
      if (Record == nullptr) continue;
      FExpunges.Add(Entry.UID, Entry.ModSeq);
      for (int I = 0; I < ARecords.Count(); ++I)
        if (&ARecords.Items(I) == Record) {
          ARecords.Delete(I);
          break;
        }
      ByUID.erase(Found);
      continue;
    }
    if (Record == nullptr) {
      if (Entry.Kind != TqxKind::jkAppend) continue;
      Record = &ARecords.Add(std::make_unique<TqxImap4MessageItem>(Entry.Name));
      Record->UID = Entry.UID;
      ByUID[Entry.UID] = Record;
    }
    if (Entry.Kind == TqxKind::jkAppend) {
      Record->Name = Entry.Name;
      Record->Date = Entry.Date;
    }
    Record->Flags = {};
    Record->Keywords.clear();
    ParseFlagList(Entry.Flags, Record->Flags, Record->Keywords);
    Record->ModSeq = Entry.ModSeq;
  }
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

void TqxImap4MailBoxFiles::RaiseUIDNext() {
  const uint32_t Highest = std::max(FJournalHighestUID, FExpunges.HighestUID());
  if (Highest < FInfo.UIDNext) return;
  FInfo.UIDNext = Highest + 1;
  FInfoChanged = true;
}

void TqxImap4MailBoxFiles::LoadInfo(bool ADefaultSubscribed) {
  const TqxFileState State = ReadInfo();
  // Only their UIDs count here; the generation is the load's business.
  FExpunges.Load(ExpungesFile(), 0, 0, false);
  if (State == TqxFileState::fsLoaded) {
    CheckUIDValidity();
    FJournalHighestUID = HighestUID(TqxImap4MessageJournal::Read(JournalFile()));
    RaiseUIDNext();
    return;
  }
  TqxImap4MessageList Records(true);
  // UIDs the journal gave out count as much as those of the info file.
  const TqxFileState RecordsState = ReadRecords(Records);
  if (RecordsState != TqxFileState::fsDamaged) ReplayJournal(Records, RecordsState == TqxFileState::fsLoaded);
  // The records were read for their UIDs only: a journal the replay found
  // damaged is repaired by a full load, never by writing this object's
  // records, which it never loaded.
  FRecordsChanged = false;
  RebuildInfo(State, ADefaultSubscribed, Records, MessageFileNames(ReadDirectory(FDir)));
  RaiseUIDNext();
}

uint32_t TqxImap4MailBoxFiles::NextUID() {
  if (FInfo.UIDNext >= cMaxUID) throw EqxError("No UID left in mailbox " + FLogName);
  FCountersChanged = true;
  return FInfo.UIDNext++;
}

void TqxImap4MailBoxFiles::ReadStoredRecords(const std::string& ADir, TqxImap4MessageList& ARecords,
                                             const std::string& AMessagesFile) {
  TqxImap4MailBoxFiles Files(ADir, {}, AMessagesFile, {}, {});
  const TqxFileState State = Files.ReadRecords(ARecords);
  if (State != TqxFileState::fsDamaged) Files.ReplayJournal(ARecords, State == TqxFileState::fsLoaded);
}

uint64_t TqxImap4MailBoxFiles::NextModSeq() { return ++FInfo.HighestModSeq; }

void TqxImap4MailBoxFiles::Load() {
  // Stamps first: a change made while loading is seen at the next look.
  TakeStamps();
  const std::vector<TqxDirEntry> Entries = ReadDirectory(FDir);
  for (const TqxDirEntry& Entry : Entries) FTakenNames.insert(UpperCase(Entry.Name));
  const std::vector<std::string> FileNames = MessageFileNames(Entries);

  TqxImap4MessageList Stored(true);
  FInfo.HighestModSeq = 1;
  const bool NewMailBox = !EntryExists(JournalFile());
  const TqxFileState RecordsState = ReadRecords(Stored);
  FExpunges.Load(ExpungesFile(), FGeneration, FInfo.HighestModSeq,
                 NewMailBox && RecordsState == TqxFileState::fsMissing);
  if (RecordsState != TqxFileState::fsDamaged) ReplayJournal(Stored, RecordsState == TqxFileState::fsLoaded);
  const uint64_t HighestModSeq = FInfo.HighestModSeq;
  const TqxFileState InfoState = ReadInfo();
  FInfo.HighestModSeq = HighestModSeq;
  if (InfoState == TqxFileState::fsLoaded)
    CheckUIDValidity();
  else
    RebuildInfo(InfoState, false, Stored, FileNames);
  // Before the check below: a UID the journal gave out above the info
  // file's UIDNEXT is one the info file had not caught up with yet.
  RaiseUIDNext();
  const bool RecordsLost = RecordsState == TqxFileState::fsDamaged;
  if (RecordsLost) {
    RenewUIDValidity("Messages info of " + FLogName + " was damaged and has been rebuilt (new UIDVALIDITY, flags lost)");
    FRecordsChanged = true;
  }

  const std::vector<const TqxImap4MessageItem*> Matched = MatchRecords(Stored, FileNames, FDir);
  // A message whose file went behind the store's back is expunged all the
  // same, and a QRESYNC client must hear of it.
  {
    const std::unordered_set<const TqxImap4MessageItem*> Kept(Matched.begin(), Matched.end());
    for (int I = 0; I < Stored.Count(); ++I)
      if (!Kept.contains(&Stored.Items(I)) && IsUsableUID(Stored.Items(I).UID))
        FExpunges.Add(Stored.Items(I).UID, NextModSeq());
  }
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
      Record->ModSeq = Old->ModSeq;
    }
    if (Old == nullptr || !IsUsableUID(Old->UID)) {
      Record->UID = NextUID();
      Record->ModSeq = NextModSeq();
      if (!RecordsLost) Record->Flags.Include(TqxMailMessageFlag::mfRecent);
      FRecordsChanged = true;
    } else if (!Seen.insert(Old->UID).second) {
      Record->UID = NextUID();
      Record->ModSeq = NextModSeq();
      FRecordsChanged = true;
    }
    if (Record->Flags.Contains(TqxMailMessageFlag::mfRecent)) {
      Record->Flags.Exclude(TqxMailMessageFlag::mfRecent);
      FRecent.insert(Record->UID);
    }
    TqxMessageFile File{FileNames[I], &FRecords.Add(std::move(Record))};
    struct stat Info {};
    if (::stat((FDir + File.Name).c_str(), &Info) == 0) {
      File.Size = uint64_t(Info.st_size);
      File.FileDate = FileTimeToLocalDateTime(TimespecToFileTime(Info.st_mtim));
    }
    FFiles.push_back(std::move(File));
    IndexFile(FFiles.size() - 1);
  }
  // An info file of an earlier version is written once in this version's
  // form before the first journal line can follow it.
  if (RecordsState == TqxFileState::fsLoaded && FGeneration == 0) FRecordsChanged = true;
}

void TqxImap4MailBoxFiles::IndexFile(size_t AIndex) {
  const std::string& Name = FFiles[AIndex].Name;
  FByName[Name] = AIndex;
  FByFoldedName.emplace(UpperCase(Name), AIndex);
  if (const TqxImap4MessageItem* Record = FFiles[AIndex].Record) FByUID[Record->UID] = AIndex;
}

TqxImap4MailBoxFiles::TqxMessageFile* TqxImap4MailBoxFiles::FindFile(std::string_view AName) {
  if (const auto Found = FByName.find(std::string(AName)); Found != FByName.end()) return &FFiles[Found->second];
  if (const auto Found = FByFoldedName.find(UpperCase(AName)); Found != FByFoldedName.end())
    return &FFiles[Found->second];
  return nullptr;
}

TqxImap4MailBoxFiles::TqxMessageFile* TqxImap4MailBoxFiles::FindFileByUID(uint32_t AUID) {
  const auto Found = FByUID.find(AUID);
  return Found == FByUID.end() ? nullptr : &FFiles[Found->second];
}

TqxImap4MessageItem* TqxImap4MailBoxFiles::FindRecord(std::string_view AName) {
  TqxMessageFile* File = FindFile(AName);
  return File == nullptr ? nullptr : File->Record;
}

bool TqxImap4MailBoxFiles::IsNameTaken(std::string_view AName) const {
  return FTakenNames.contains(UpperCase(AName));
}

std::string TqxImap4MailBoxFiles::RecordFlags(const TqxImap4MessageItem& ARecord) const {
  TqxMailMessageFlags Flags = ARecord.Flags;
  if (IsRecent(ARecord.UID)) Flags.Include(TqxMailMessageFlag::mfRecent);
  return FlagListToString(Flags, ARecord.Keywords);
}

void TqxImap4MailBoxFiles::Journal(TqxImap4MessageJournal::TqxKind AKind, const TqxImap4MessageItem& ARecord) {
  FChanges.Note(ARecord.UID, AKind == TqxImap4MessageJournal::TqxKind::jkExpunge);
  TqxImap4MessageJournal::TqxEntry& Entry = FPending.emplace_back();
  Entry.Kind = AKind;
  Entry.UID = ARecord.UID;
  Entry.ModSeq = ARecord.ModSeq;
  if (AKind == TqxImap4MessageJournal::TqxKind::jkExpunge) return;
  Entry.Flags = RecordFlags(ARecord);
  if (AKind != TqxImap4MessageJournal::TqxKind::jkAppend) return;
  Entry.Name = ARecord.Name;
  Entry.Date = ARecord.Date;
}

TqxImap4MessageItem& TqxImap4MailBoxFiles::AddFile(const std::string& AName, TqxMailMessageFlags AFlags,
                                                  const TqxKeywordList& AKeywords, uint64_t ASize,
                                                  TDateTime AFileDate) {
  RemoveFile(AName);
  auto Record = std::make_unique<TqxImap4MessageItem>(AName);
  Record->UID = NextUID();
  Record->ModSeq = NextModSeq();
  Record->Date = AFileDate;
  if (AFlags.Contains(TqxMailMessageFlag::mfRecent)) FRecent.insert(Record->UID);
  AFlags.Exclude(TqxMailMessageFlag::mfRecent);
  Record->Flags = AFlags;
  Record->Keywords = AKeywords;
  TqxImap4MessageItem& Added = FRecords.Add(std::move(Record));
  FFiles.push_back({AName, &Added, ASize, AFileDate});
  FTakenNames.insert(UpperCase(AName));
  IndexFile(FFiles.size() - 1);
  Journal(TqxImap4MessageJournal::TqxKind::jkAppend, Added);
  FStampsMoved |= cDirStamp;
  return Added;
}

void TqxImap4MailBoxFiles::RemoveFile(std::string_view AName) {
  const auto Found = FByName.find(std::string(AName));
  if (Found == FByName.end()) return;
  TqxMessageFile& File = FFiles[Found->second];
  TqxImap4MessageItem* Record = File.Record;
  File.Record = nullptr;
  if (const auto Folded = FByFoldedName.find(UpperCase(AName)); Folded != FByFoldedName.end() &&
                                                                 Folded->second == Found->second)
    FByFoldedName.erase(Folded);
  if (const auto ByUID = FByUID.find(Record->UID); ByUID != FByUID.end() && ByUID->second == Found->second)
    FByUID.erase(ByUID);
  FByName.erase(Found);
  Record->ModSeq = NextModSeq();
  FExpunges.Add(Record->UID, Record->ModSeq);
  Journal(TqxImap4MessageJournal::TqxKind::jkExpunge, *Record);
  FStampsMoved |= cDirStamp;
  FRecent.erase(Record->UID);
  for (int I = FRecords.Count() - 1; I >= 0; --I)
    if (&FRecords.Items(I) == Record) {
      FRecords.Delete(I);
      break;
    }
  // Removed entries are dropped once they are the larger part.
  if (FFiles.size() > 64 && FByName.size() < FFiles.size() / 2) {
    std::erase_if(FFiles, [](const TqxMessageFile& AFile) { return AFile.Record == nullptr; });
    FByName.clear();
    FByFoldedName.clear();
    FByUID.clear();
    for (size_t I = 0; I < FFiles.size(); ++I) IndexFile(I);
  }
}

void TqxImap4MailBoxFiles::SetFlags(TqxImap4MessageItem& ARecord, TqxMailMessageFlags AFlags,
                                    TqxKeywordList AKeywords) {
  AFlags.Exclude(TqxMailMessageFlag::mfRecent);
  if (AFlags == ARecord.Flags && AKeywords == ARecord.Keywords) return;
  ARecord.Flags = AFlags;
  ARecord.Keywords = std::move(AKeywords);
  ARecord.ModSeq = NextModSeq();
  Journal(TqxImap4MessageJournal::TqxKind::jkFlags, ARecord);
}

void TqxImap4MailBoxFiles::Compact() {
  // The info file on disk first: the records written next never name a
  // UID at or above a UIDNEXT that a power cut could still take back.
  if (FInfoUnsynced) SaveInfo();
  bool Exists = false;
  const std::string FileName = InfoFileIn(FDir, FMessagesFile, Exists);
  // Records carry \Recent for the messages no session has claimed, so an
  // earlier version, or this one after a restart, still shows it.
  TqxImap4MessageList Written(false);
  std::vector<std::unique_ptr<TqxImap4MessageItem>> WithRecent;
  for (int I = 0; I < FRecords.Count(); ++I) {
    TqxImap4MessageItem& Record = FRecords.Items(I);
    if (!IsRecent(Record.UID)) {
      Written.Add(&Record);
      continue;
    }
    auto Copy = std::make_unique<TqxImap4MessageItem>(Record);
    Copy->Flags.Include(TqxMailMessageFlag::mfRecent);
    Written.Add(Copy.get());
    WithRecent.push_back(std::move(Copy));
  }
  TqxImap4MessageStore Store(Written);
  static thread_local std::mt19937_64 Random{std::random_device{}()};
  uint64_t Generation = 0;
  while (Generation == 0 || Generation == FGeneration) Generation = Random();
  Store.SetGeneration(Generation);
  Store.SetHighestModSeq(FInfo.HighestModSeq);
  // First: should the info file not follow, the records name a generation
  // that never came and are trusted no further than the old file's MODSEQ.
  FExpunges.Save(ExpungesFile(), Generation);
  Store.SaveToFile(FileName);
  FStampsMoved |= cDirStamp | cMessagesStamp | cJournalStamp;
  FGeneration = Generation;
  // A journal left behind now names the old generation and is ignored.
  FJournal.Close();
  ::unlink(JournalFile().c_str());
  FJournalSize = 0;
  FJournalLines = 0;
  FUnsynced = false;
  FRecordsChanged = false;
  FPending.clear();
}

void TqxImap4MailBoxFiles::SaveInfo() {
  bool Exists = false;
  TqxImap4MailBoxStore(FInfo).SaveToFile(InfoFileIn(FDir, FInfoFile, Exists));
  FStampsMoved |= cDirStamp | cInfoStamp;
  FInfoChanged = false;
  FCountersChanged = false;
  FInfoUnsynced = false;
}

void TqxImap4MailBoxFiles::Save(bool ASync) {
  if (FInfoChanged) {
    SaveInfo();
  } else if (FCountersChanged) {
    // Still written each time, not only when the journal is folded: an
    // earlier version reads UIDNEXT from this file alone and knows nothing
    // of the journal, so a lagging one would have it hand out used UIDs.
    bool Exists = false;
    const std::string FileName = InfoFileIn(FDir, FInfoFile, Exists);
    if (Exists && TqxImap4MailBoxStore(FInfo).OverwriteFile(FileName)) {
      FStampsMoved |= cInfoStamp;
      FCountersChanged = false;
      FInfoUnsynced = true;
    } else {
      SaveInfo();
    }
  }
  if (FRecordsChanged || (!FPending.empty() && FGeneration == 0)) {
    Compact();
  } else if (!FPending.empty()) {
    if (FJournalLines == 0) {
      // A new journal file moves the directory's stamp.
      FStampsMoved |= cDirStamp;
      TqxImap4MessageJournal::TqxEntry Base;
      Base.Kind = TqxImap4MessageJournal::TqxKind::jkBase;
      Base.ModSeq = FGeneration;
      FPending.insert(FPending.begin(), Base);
    }
    const uint64_t Written = FJournal.Append(FPending, ASync, FJournalSize);
    FJournalSize += Written;
    FJournalLines += FPending.size();
    FPending.clear();
    FStampsMoved |= cJournalStamp;
    FUnsynced = FUnsynced || !ASync;
    // Written whole once the journal outgrows the mailbox: each change
    // still costs the same on average, and loading stays quick.
    if (FJournalLines > std::max<size_t>(256, FRecords.Count())) Compact();
  }
  if (FStampsMoved != 0) TakeStamps(FStampsMoved);
}

void TqxImap4MailBoxFiles::Flush() {
  if (FJournalLines > 0 || Changed()) {
    Save(true);
    if (FJournalLines > 0) Compact();
  }
  if (FInfoUnsynced) {
    SaveInfo();
    TakeStamps();
  }
}

void TqxImap4MailBoxFiles::Sync() {
  if (!FUnsynced) return;
  FJournal.Sync();
  FUnsynced = false;
}

TqxImap4MailBoxFiles::TqxStamp TqxImap4MailBoxFiles::StampOf(const std::string& APath) {
  struct stat Info {};
  if (::stat(APath.c_str(), &Info) != 0) return {};
  return {uint64_t(Info.st_ino), int64_t(Info.st_size),
          int64_t(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec};
}

void TqxImap4MailBoxFiles::TakeStamps(unsigned AWhich) {
  // Only what this object wrote: a file it did not write keeps the stamp
  // it had, so a change made behind its back is still seen by IsCurrent.
  bool Exists = false;
  if (AWhich & cInfoStamp) {
    FInfoPath = InfoFileIn(FDir, FInfoFile, Exists);
    FInfoStamp = StampOf(FInfoPath);
  }
  if (AWhich & cMessagesStamp) {
    FMessagesPath = InfoFileIn(FDir, FMessagesFile, Exists);
    FMessagesStamp = StampOf(FMessagesPath);
  }
  if (AWhich & cDirStamp) FDirStamp = StampOf(FDir);
  if (AWhich & cJournalStamp) FJournalStamp = StampOf(JournalFile());
  FStampsMoved = 0;
}

bool TqxImap4MailBoxFiles::IsCurrent() const {
  // The info file is written in place, where a change within one clock
  // tick may keep its stamp; the journal line that comes with it always
  // makes the journal longer.
  return StampOf(FDir) == FDirStamp && StampOf(FInfoPath) == FInfoStamp &&
         StampOf(FMessagesPath) == FMessagesStamp && StampOf(JournalFile()) == FJournalStamp;
}

}  // namespace qx
