#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxComponent.h"
#include "common/qxDateTime.h"
#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxEmailAddress.h"
#include "mail/qxMailHeader.h"
#include "mail/qxMessageBody.h"

namespace qx {

enum class TqxMessagePriority { mpLow, mpNormal, mpHigh };
enum class TqxMessageFormat { mfNone, mfMIME, mfUUencode };
enum class TqxMessageErrorProcessing { meExtractMaximumData, meIgnore, meStop };

class TqxMailMessage;
class TqxMessageBodies;
class TqxMessageBody;
class TqxAttachmentBody;

// Multipart bodies nested deeper than this keep their positions but get no
// nested bodies: a hostile message must not drive the parse (or the
// destructor) into unbounded recursion.
inline constexpr int MaxMultipartDepth = 100;

// The host's stream for an attachment's decoded data (OnSaveAttachment) or
// for the data to encode (OnLoadAttachment). The host keeps ownership; the
// stream must live until the event that hands it back (OnAttachmentSaved)
// or, when building, until BuildMessage returns. Leaving it null skips the
// data.
using TqxAttachmentStreamEvent =
    std::function<void(TqxMailMessage* Sender, TqxAttachmentBody* ABody, TqxStream*& AData)>;
using TqxAttachmentSavedEvent =
    std::function<void(TqxMailMessage* Sender, TqxAttachmentBody* ABody, TqxStream* AData)>;
// AData holds the body's decoded bytes, positioned at 0.
using TqxBodyDataAddedEvent = std::function<void(TqxMailMessage* Sender, TqxMessageBody* ABody, TqxStream* AData)>;
using TqxMailMessageEvent = std::function<void(TqxMailMessage* Sender)>;

// A signer/verifier the host may attach; parsing hands it the source once
// the bodies are parsed. Not owned by the message.
class TqxMessageDkim {
public:
  virtual ~TqxMessageDkim() = default;
  virtual void Verify(TqxMailMessage& AMessage, const TqxStringList& ASource) = 0;
};

// An Internet message: header properties and a tree of bodies. ParseMessage
// takes untrusted text: whatever the input it ends with a defined result
// and raises nothing, except a decoding error under meStop (the caller's
// explicit choice). Work is linear in the size of the source for a bounded
// nesting depth. Not thread-safe; one message per thread.
class TqxMailMessage : public TqxComponent {
public:
  TqxMailMessage();
  ~TqxMailMessage() override;
  TqxMailMessage(const TqxMailMessage&) = delete;
  TqxMailMessage& operator=(const TqxMailMessage&) = delete;

  TqxMessageBodies& Bodies() { return FBodies; }
  const TqxMessageBodies& Bodies() const { return FBodies; }

  const std::string& Subject() const { return FSubject; }
  void SetSubject(std::string AValue);
  TqxEmailAddressItem& From() { return FFrom; }
  const TqxEmailAddressItem& From() const { return FFrom; }
  void SetFrom(const TqxEmailAddressItem& AValue);
  TqxEmailAddressList& ToList() { return FToList; }
  const TqxEmailAddressList& ToList() const { return FToList; }
  TqxEmailAddressList& CCList() { return FCCList; }
  const TqxEmailAddressList& CCList() const { return FCCList; }
  TqxEmailAddressList& BCCList() { return FBCCList; }
  const TqxEmailAddressList& BCCList() const { return FBCCList; }
  TqxMessagePriority Priority() const { return FPriority; }
  void SetPriority(TqxMessagePriority AValue);
  // Local time.
  TDateTime Date() const { return FDate; }
  void SetDate(TDateTime AValue);
  const std::string& CharSet() const { return FCharSet; }
  // "iso-2022-jp" (any case) also sets Encoding to cm8Bit and AllowESC.
  void SetCharSet(std::string AValue);
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string AValue);
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(std::string AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(std::string AValue);
  TqxMessageFormat MessageFormat() const { return FMessageFormat; }
  void SetMessageFormat(TqxMessageFormat AValue);
  TqxEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqxEncodeMethod AValue);
  TqxEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
  void SetHeaderEncoding(TqxEncodeMethod AValue);
  const std::string& MimeOLE() const { return FMimeOLE; }
  void SetMimeOLE(std::string AValue);
  const std::string& Mailer() const { return FMailer; }
  void SetMailer(std::string AValue);
  const std::string& ReplyTo() const { return FReplyTo; }
  void SetReplyTo(std::string AValue);
  const std::string& ReadReceiptTo() const { return FReadReceiptTo; }
  void SetReadReceiptTo(std::string AValue);
  const std::string& ListUnsubscribe() const { return FListUnsubscribe; }
  void SetListUnsubscribe(std::string AValue);
  const std::string& MessageID() const { return FMessageID; }
  void SetMessageID(std::string AValue);
  const std::string& InReplyTo() const { return FInReplyTo; }
  void SetInReplyTo(std::string AValue);
  TqxStringList& References() { return FReferences; }
  const TqxStringList& References() const { return FReferences; }
  void SetReferences(const TqxStringList& AValue);
  TqxStringList& NewsGroups() { return FNewsGroups; }
  const TqxStringList& NewsGroups() const { return FNewsGroups; }
  void SetNewsGroups(const TqxStringList& AValue);
  // "Name: value" of every field that is not a known field.
  TqxStringList& ExtraFields() { return FExtraFields; }
  const TqxStringList& ExtraFields() const { return FExtraFields; }
  void SetExtraFields(const TqxStringList& AValue);
  int CharsPerLine() const { return FCharsPerLine; }
  // Below 1 keeps the old value.
  void SetCharsPerLine(int AValue);
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue);
  bool UseHeaderEncodingExtensions() const { return FUseHeaderEncodingExtensions; }
  void SetUseHeaderEncodingExtensions(bool AValue);
  TqxMessageErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TqxMessageErrorProcessing AValue);
  TqxMessageDkim* Dkim() const { return FDkim; }
  void SetDkim(TqxMessageDkim* AValue) { FDkim = AValue; }

  const std::string& Boundary() const { return FBoundary; }
  void SetBoundary(std::string AValue);
  const TqxStringList& RawHeader() const { return FRawHeader; }
  int BodyStart() const { return FBodyStart; }
  const TqxStringList& KnownFields() const;

  // More than one body, or a "multipart/" ContentType (any case).
  bool IsMultipart() const;
  // True while this message or one enclosing it is parsing.
  bool IsParse() const;
  // The enclosing message of a nested one, null at the top; Depth counts them.
  TqxMailMessage* Parent() const { return FParent; }
  int Depth() const { return FDepth; }

  // Loads the message from its source lines (without line ends). The
  // positions recorded in the bodies refer to ASource.
  void ParseMessage(const TqxStringList& ASource);
  // Every property to its default and no bodies.
  void Clear();
  // Writes the whole message (header, blank line, bodies) to ASource, which
  // is cleared first. A multipart message without a boundary gets one.
  void BuildMessage(TqxStringList& ASource);

  void BeginUpdate();
  void EndUpdate();

  // Events of nested messages are raised on the outermost message, with it
  // as the sender.
  TqxMailMessageEvent OnChanged;
  TqxAttachmentStreamEvent OnSaveAttachment;
  TqxAttachmentStreamEvent OnLoadAttachment;
  TqxAttachmentSavedEvent OnAttachmentSaved;
  TqxBodyDataAddedEvent OnDataAdded;
  TqxProgressEvent OnEncodingProgress;

  // The safe form of a file name: the characters a file system refuses
  // become "_", one trailing blank or "." goes.
  static std::string GetSafeFileName(std::string_view AName);
  // "Mark=_" with the tick count, half of it and a random number below 1000.
  static std::string GenerateBoundary();

protected:
  virtual void DoChanged();
  virtual void DoSaveAttachment(TqxAttachmentBody* ABody, TqxStream*& AData);
  virtual void DoLoadAttachment(TqxAttachmentBody* ABody, TqxStream*& AData);
  virtual void DoAttachmentSaved(TqxAttachmentBody* ABody, TqxStream* AData);
  virtual void DoDataAdded(TqxMessageBody* ABody, TqxStream* AData);

private:
  friend class TqxMessageBody;
  friend class TqxTextBody;
  friend class TqxAttachmentBody;
  friend class TqxMultipartBody;
  explicit TqxMailMessage(TqxMailMessage* AParent);
  TqxMailMessage& Root();
  void Changed();
  void ResetProperties(bool AKeepEncodings);
  void ParseHeader(const TqxStringList& ASource);
  void ParseBodies(const TqxStringList& ASource);
  // The parts between the lines "--" Boundary in [AFirst, AEnd) of ASource.
  void SplitAtBoundary(const TqxStringList& ASource, int AFirst, int AEnd);
  void ParseSinglePart(const TqxStringList& ASource);
  // Finishes ABody over its content lines [EncodedStart, AEnd) of ASource.
  void FinishPart(TqxMessageBody& ABody, TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AEnd);
  // Records the sizes (ALines > 0) and decodes ABuffer, the content with
  // its final CR LF, into the body's target.
  void FinishBody(TqxMessageBody& ABody, std::string& ABuffer, int ALines);
  void DecodeContent(TqxMessageBody& ABody, std::string_view AContent, TqxStream& ATarget);
  TqxMailHeaderFieldList MakeHeaderList() const;
  void EnsureBoundary();
  void BuildBodies(TqxStringList& ALines);

  TqxMessageBodies FBodies;
  std::string FSubject;
  TqxEmailAddressItem FFrom;
  TqxEmailAddressList FToList;
  TqxEmailAddressList FCCList;
  TqxEmailAddressList FBCCList;
  TqxMessagePriority FPriority = TqxMessagePriority::mpNormal;
  TDateTime FDate = 0;
  std::string FCharSet;
  std::string FContentType;
  std::string FContentSubType;
  std::string FContentDisposition;
  TqxMessageFormat FMessageFormat = TqxMessageFormat::mfNone;
  TqxEncodeMethod FEncoding = TqxEncodeMethod::cmNone;
  TqxEncodeMethod FHeaderEncoding = TqxEncodeMethod::cmNone;
  std::string FMimeOLE;
  std::string FMailer;
  std::string FReplyTo;
  std::string FReadReceiptTo;
  std::string FListUnsubscribe;
  std::string FMessageID;
  std::string FInReplyTo;
  TqxStringList FReferences;
  TqxStringList FNewsGroups;
  TqxStringList FExtraFields;
  int FCharsPerLine = 76;
  bool FAllowESC = false;
  bool FUseHeaderEncodingExtensions = false;
  TqxMessageErrorProcessing FErrorProcessing = TqxMessageErrorProcessing::meExtractMaximumData;
  TqxMessageDkim* FDkim = nullptr;

  std::string FBoundary;
  TqxStringList FRawHeader;
  int FBodyStart = 0;
  int FUpdateCount = 0;
  int FParseCount = 0;
  TqxMailMessage* FParent = nullptr;
  int FDepth = 0;
};

}  // namespace qx
