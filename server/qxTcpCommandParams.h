#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/qxStringList.h"

namespace qx {

class TqxLiteralSink;
struct TqxProcessLineContext;
struct TqxProcessMultiLineContext;

// One received command: a command line, a continuation line or a data
// block. Made per command by the server's CreateCommandParams and freed
// after the command ran; descendants derive their own (OnCreateCommandParams
// or an override of DoCreateCommandParams) and override Parse.
class TqxTcpCommandParams {
public:
  virtual ~TqxTcpCommandParams() = default;

  // From a trimmed, non-empty command line: the word before the first blank,
  // upper-cased, is the command; everything after that blank, unchanged, the
  // parameters.
  virtual void Parse(const std::string& ALine);
  // From a continuation line: the command is the entry's name, the
  // parameters the line.
  virtual void AssignLine(const TqxProcessLineContext& AContext);
  // From a data block: the command is the entry's name; DataLines refers to
  // the block's lines.
  virtual void AssignData(const TqxProcessMultiLineContext& AContext);

  const std::string& Command() const noexcept { return FCommand; }
  void SetCommand(std::string AValue) { FCommand = std::move(AValue); }
  const std::string& Params() const noexcept { return FParams; }
  void SetParams(std::string AValue) { FParams = std::move(AValue); }
  const std::string& CommandLine() const noexcept { return FCommandLine; }
  void SetCommandLine(std::string AValue) { FCommandLine = std::move(AValue); }
  // The literals the command carried, in the order they came; the
  // parameters hold each one's announcement ("{n}") where it stood.
  const std::vector<std::string>& Literals() const noexcept { return FLiterals; }
  void SetLiterals(std::vector<std::string> AValue) noexcept { FLiterals = std::move(AValue); }
  // Beside Literals, one entry each: the sink a literal's bytes went to
  // (its text in Literals is then empty), or null. Empty when none did.
  const std::vector<std::shared_ptr<TqxLiteralSink>>& LiteralSinks() const noexcept { return FLiteralSinks; }
  void SetLiteralSinks(std::vector<std::shared_ptr<TqxLiteralSink>> AValue) noexcept {
    FLiteralSinks = std::move(AValue);
  }
  // The sink of literal AIndex, or null.
  TqxLiteralSink* LiteralSink(size_t AIndex) const noexcept {
    return AIndex < FLiteralSinks.size() ? FLiteralSinks[AIndex].get() : nullptr;
  }
  // The lines of a received data block; not owned (the block's context
  // holds them while the command runs). None otherwise.
  const TqxStringList* DataLines() const noexcept { return FDataLines; }
  void SetDataLines(const TqxStringList* AValue) noexcept { FDataLines = AValue; }

private:
  std::string FCommand;
  std::string FParams;
  std::string FCommandLine;
  std::vector<std::string> FLiterals;
  std::vector<std::shared_ptr<TqxLiteralSink>> FLiteralSinks;
  const TqxStringList* FDataLines = nullptr;
};

}  // namespace qx
