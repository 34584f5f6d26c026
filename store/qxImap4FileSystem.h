#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File-system steps the store's sources share. Directory arguments end with
// "/" or are empty (the current directory). Names compare ignoring ASCII
// case where the store's first platform did.
namespace qx {

enum class TqxEntryKind {
  ekDirectory,        // a real directory, not a link to one
  ekLinkedDirectory,  // a directory, possibly through a link (host territory)
  ekFile,             // a regular file, not a link to one
};

struct TqxDirEntry {
  std::string Name;
  bool IsDirectory = false;  // real directory
  bool IsFile = false;       // regular file
};

// Ascending name order: ignoring ASCII case, then byte order, so the order
// does not depend on which spelling a name has.
bool EntryNameLess(std::string_view A, std::string_view B) noexcept;
// The entries of ADir other than "." and "..", in EntryNameLess order;
// empty when it cannot be read.
std::vector<TqxDirEntry> ReadDirectory(const std::string& ADir);
bool EntryIs(const std::string& APath, TqxEntryKind AKind);
// Something (of any kind, a dangling link included) is there.
bool EntryExists(const std::string& APath);
// The entry of ADir named AName: the exact spelling when it is of the kind,
// else the first entry of the kind whose name matches ignoring ASCII case.
std::optional<std::string> FindEntry(const std::string& ADir, std::string_view AName, TqxEntryKind AKind);
// "*" any run, "?" one character, letters ignoring ASCII case.
bool MatchesMask(std::string_view AName, std::string_view AMask) noexcept;

// The whole file. Raises 'Cannot open file "<name>". <reason>' or "Stream
// read error. <reason>" (EqxFileStreamError); a read that fails is never
// taken for a short file.
std::string ReadFileData(const std::string& AFileName);

// Writes AData to a new temporary file in AFileName's directory, flushes
// it and renames it over AFileName. Raises 'Cannot create file "<name>".
// <reason>' (EqxFileStreamError) or "Stream write error. <reason>"
// (EqxStreamError); both carry the errno in ErrorCode. The temporary file
// stays behind only when the process dies meanwhile.
void ReplaceFile(const std::string& AFileName, std::string_view AData);
// AData over the existing AFileName in one write, not waited for: for a
// small file whose loss in a power cut something durable makes good. A
// reader may meet a file cut short only then. False (nothing written)
// when there is no such file; write errors are raised as ReplaceFile's.
bool OverwriteFile(const std::string& AFileName, std::string_view AData);
// The same as ReplaceFile, but never replaces: false (and nothing written) when
// AFileName already exists. With AModified, the file has that access and
// modification time, synced with its data.
bool CreateNewFile(const std::string& AFileName, std::string_view AData, const struct timespec* AModified = nullptr);
// A new, empty file in ADir for a message written as it arrives, named so
// that no listing takes it for a message; returns its path. Raises 'Cannot
// create file' as CreateNewFile.
std::string CreateIncomingFile(const std::string& ADir);
// Whether AFileName names a file CreateIncomingFile made in ADir.
bool IsIncomingFile(const std::string& ADir, const std::string& AFileName);
// AFrom (a complete file) renamed to AFileName, never over an existing
// file: false, with AFrom left, when AFileName exists. Raises 'Cannot create
// file' for another failure.
bool MoveNewFile(const std::string& AFrom, const std::string& AFileName);
// Removes the files of CreateIncomingFile in ADir that nobody has written
// for at least AIdleSeconds (a process died taking a message); returns how
// many.
int RemoveAbandonedIncomingFiles(const std::string& ADir, int64_t AIdleSeconds);
// Removes the temporary files an interrupted ReplaceFile or CreateNewFile
// left in ADir; returns how many there were. Only safe while no write to
// ADir is under way.
int RemoveTemporaryFiles(const std::string& ADir);

}  // namespace qx
