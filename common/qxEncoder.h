#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/qxComponent.h"
#include "common/qxError.h"
#include "common/qxStream.h"
#include "common/qxTranslator.h"

namespace qx {

enum class TqxEncodeMethod : int { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

// How the base64 decoder reacts to a character outside its alphabet.
enum class TqxEncodeErrorProcessing { epStop, epContinue };

// -1 "Unsupported format." (an EncodeMethod outside cmNone..cm8Bit),
// -2 "Wrong symbols in source stream." (bad base64 input under epStop).
class EqxEncoderError : public EqxError {
public:
  using EqxError::EqxError;
};

// Content transfer encodings of mail: base64, quoted-printable, uuencode,
// and the identity for 7bit/8bit data. The stream forms work from the
// source's position to its end and append to the destination; the string
// and byte forms wrap them. One operation at a time per instance.
class TqxEncoder : public TqxComponent {
public:
  TqxEncoder() = default;

  TqxEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  // Takes any value, so that a method read from outside that is not one of
  // ours is reported by Encode/Decode (-1) rather than silently dropped.
  void SetEncodeMethod(TqxEncodeMethod AValue) { FEncodeMethod = AValue; }
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  bool SuppressCrlf() const { return FSuppressCrlf; }
  void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
  int BatchSize() const { return FBatchSize; }
  // A size below 1 would never finish a read; it keeps the old value.
  void SetBatchSize(int AValue) {
    if (AValue >= 1) FBatchSize = AValue;
  }
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue) { FAllowESC = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
  TqxEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TqxEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }

  // Called on the thread that runs the operation.
  TqxProgressEvent OnProgress;

  // The line length the current method really uses for CharsPerLine.
  int GetCharsPerLine() const;

  void Encode(TqxStream& ASource, TqxStream& ADestination);
  void Decode(TqxStream& ASource, TqxStream& ADestination);

  // Text goes to bytes through CharSet before encoding, and the result back
  // to text through CharSet.
  std::string EncodeString(std::string_view AText);
  // The encoded bytes as they are, without a CharSet conversion.
  std::string EncodeStream(TqxStream& AStream);
  std::string EncodeBytes(const TBytes& ABytes);
  // At most the bytes there are from AStart on.
  std::string EncodeBytes(const TBytes& ABytes, int AStart, int ACount);

  // AText goes to bytes through CharSet before decoding.
  void DecodeToStream(std::string_view AText, TqxStream& ADestination);
  TBytes DecodeBytes(std::string_view AText);
  // The decoded bytes back to text through CharSet.
  std::string DecodeString(std::string_view AText);

  // cmNone, cmQuotedPrintable or cmBase64 for the rest of AStream; its
  // position is restored.
  TqxEncodeMethod GetPreferredEncoding(TqxStream& AStream);

  // One-off forms on a temporary encoder with defaults. The encoding ones
  // produce a single line (SuppressCrlf), except EncodeBytesInLines, which is
  // the line-broken form of EncodeBytes(ABytes, AMethod).
  static std::string EncodeString(std::string_view AText, TqxEncodeMethod AMethod);
  static std::string EncodeStream(TqxStream& AStream, TqxEncodeMethod AMethod);
  static std::string EncodeBytes(const TBytes& ABytes, TqxEncodeMethod AMethod);
  static std::string EncodeBytesInLines(const TBytes& ABytes, TqxEncodeMethod AMethod);
  static std::string DecodeString(std::string_view AText, TqxEncodeMethod AMethod);
  static void DecodeToStream(std::string_view AText, TqxStream& ADestination, TqxEncodeMethod AMethod);
  static TBytes DecodeBytes(std::string_view AText, TqxEncodeMethod AMethod);

protected:
  virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);

private:
  void CopyData(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void EncodeBase64(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void DecodeBase64(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void EncodeQuotedPrintable(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void DecodeQuotedPrintable(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void EncodeUU(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);
  void DecodeUU(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal);

  // DoProgress unless the value equals the one reported last in this operation.
  void ReportProgress(int64_t ADone, int64_t ATotal);
  // Up to ATotal bytes from ASource; fewer when the stream ends early.
  static TBytes ReadSource(TqxStream& ASource, int64_t ATotal);

  TqxEncodeMethod FEncodeMethod = TqxEncodeMethod::cmBase64;
  int FCharsPerLine = 76;
  bool FSuppressCrlf = false;
  int FBatchSize = 8192;
  bool FAllowESC = false;
  std::string FCharSet;
  TqxEncodeErrorProcessing FErrorProcessing = TqxEncodeErrorProcessing::epStop;
  int64_t FLastProgress = -1;
};

}  // namespace qx
