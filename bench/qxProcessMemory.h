#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/qxLoadSupport.h"

namespace qx::bench {

// A "Name:  123 kB" field of /proc/PID/status or /proc/PID/smaps_rollup;
// 0 when the process is gone.
inline long ProcKb(int APid, const char* AFile, const std::string& AField) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/" + AFile);
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind(AField, 0) == 0) return std::stol(Line.substr(AField.size()));
  return 0;
}

// The memory of the processes a server runs in: this one (the in-process
// server), or those of a Dovecot master. Summed resident sizes count the
// pages its processes share (libraries, the config) once per process; the
// proportional sizes (Pss) split each shared page among its users, so
// their sum is what the processes take from the machine.
class TMemoryProbe {
public:
  enum class TScope {
    scThisProcess,
    scImapProcesses,   // the master's children named imap: where mail is handled
    scAllOfTheMaster,  // the master and every child: login, auth, anvil, imap...
  };

  explicit TMemoryProbe(int ADovecotMaster, TScope AScope = TScope::scImapProcesses)
      : FMaster(ADovecotMaster), FScope(ADovecotMaster == 0 ? TScope::scThisProcess : AScope) {}

  std::vector<int> Pids() const {
    if (FScope == TScope::scThisProcess) return {int(::getpid())};
    std::vector<int> Pids;
    if (FScope == TScope::scAllOfTheMaster) Pids.push_back(FMaster);
    DIR* Proc = ::opendir("/proc");
    while (dirent* Entry = ::readdir(Proc)) {
      const int Pid = std::atoi(Entry->d_name);
      if (Pid <= 0) continue;
      std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
      std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
      // pid (comm) state ppid ...
      const size_t Close = Text.rfind(')');
      if (Close == std::string::npos) continue;
      if (FScope == TScope::scImapProcesses && Text.find("(imap)") == std::string::npos) continue;
      std::istringstream Rest(Text.substr(Close + 2));
      std::string State;
      int Parent = 0;
      Rest >> State >> Parent;
      if (Parent == FMaster) Pids.push_back(Pid);
    }
    ::closedir(Proc);
    return Pids;
  }
  // Resets the high-water marks (VmHWM) of the processes; false when the
  // kernel refused.
  bool ResetPeaks() const {
    for (const int Pid : Pids()) {
      std::ofstream ClearRefs("/proc/" + std::to_string(Pid) + "/clear_refs");
      ClearRefs << "5";
      if (!ClearRefs) return false;
    }
    return true;
  }
  // A field of /proc/PID/status ("VmRSS:", "VmHWM:") summed over the processes.
  long SumKb(const std::string& AField) const {
    long Sum = 0;
    for (const int Pid : Pids()) Sum += ProcKb(Pid, "status", AField);
    return Sum;
  }
  long SumPssKb() const {
    long Sum = 0;
    for (const int Pid : Pids()) Sum += ProcKb(Pid, "smaps_rollup", "Pss:");
    return Sum;
  }
  size_t Count() const { return Pids().size(); }

private:
  int FMaster;
  TScope FScope;
};

}  // namespace qx::bench
