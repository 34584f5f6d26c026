#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxMailHeader.h"

namespace qx {

class TqxMailMessage;
class TqxMessageBodies;

// One body of a message. Positions are indices into the source lines given
// to the outermost ParseMessage, at every depth of nesting; sizes count
// every content line with its CR LF. Bodies belong to their TqxMessageBodies
// and are created only through its Add.
class TqxMessageBody {
public:
  explicit TqxMessageBody(TqxMessageBodies& ACollection);
  virtual ~TqxMessageBody() = default;
  TqxMessageBody(const TqxMessageBody&) = delete;
  TqxMessageBody& operator=(const TqxMessageBody&) = delete;

  TqxMessageBodies& Collection() const { return FCollection; }
  // The message whose Bodies hold this body (for nested bodies, the nested
  // message of the enclosing multipart body).
  TqxMailMessage& Owner() const;

  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string AValue);
  TqxEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqxEncodeMethod AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(std::string AValue);
  TqxStringList& ExtraFields() { return FExtraFields; }
  const TqxStringList& ExtraFields() const { return FExtraFields; }
  void SetExtraFields(const TqxStringList& AValue);
  virtual const TqxStringList& KnownFields() const;
  // The part's header lines, not including the blank line.
  const TqxStringList& RawHeader() const { return FRawHeader; }

  int64_t EncodedSize() const { return FEncodedSize; }
  int EncodedLines() const { return FEncodedLines; }
  int EncodedStart() const { return FEncodedStart; }
  // 0 for the body of a single-part message. May equal the source's line
  // count for a delimiter on the last line: callers bound their reads.
  int HeaderStart() const { return FHeaderStart; }

  // The transfer encoding that really applies to the content.
  virtual TqxEncodeMethod GetEncoding() const;
  virtual void Clear();

  // Appends the part's header lines (no blank line) to AHeader.
  virtual void BuildHeader(TqxStringList& AHeader);
  // Appends the encoded content lines to AContent.
  virtual void BuildContent(TqxStringList& AContent) = 0;

protected:
  friend class TqxMailMessage;

  // Reads the part's own fields from AHeader, an index over its header
  // lines. AContentStart/AContentEnd: the lines [start, end) of ASource that
  // may follow the header, for bodies that look into their content.
  virtual void ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                              int AContentEnd);
  virtual bool RecordsSize() const { return true; }
  // Where decoded content goes; null skips decoding.
  virtual TqxStream* GetDataTarget() = 0;
  // Called with the target after the content was decoded into it.
  virtual void DataDecoded(TqxStream& ATarget) = 0;
  // Content bytes for building, before the transfer encoding.
  virtual TBytes GetSourceData() = 0;
  // GetSourceData, loaded once per build; an unset encoding is chosen for
  // the bytes here, so header and content agree.
  const TBytes& ContentData();
  void ReleaseContentData();
  void Changed();

  TqxMessageBodies& FCollection;
  std::string FContentType;
  TqxEncodeMethod FEncoding = TqxEncodeMethod::cmNone;
  std::string FContentDisposition;
  TqxStringList FExtraFields;
  TqxStringList FRawHeader;
  int64_t FEncodedSize = 0;
  int FEncodedLines = 0;
  int FEncodedStart = 0;
  int FHeaderStart = 0;
  TBytes FContentData;
  bool FContentLoaded = false;
};

class TqxTextBody : public TqxMessageBody {
public:
  explicit TqxTextBody(TqxMessageBodies& ACollection);

  // The decoded text, one line per entry.
  TqxStringList& Strings() { return FStrings; }
  const TqxStringList& Strings() const { return FStrings; }
  void SetStrings(const TqxStringList& AValue);
  // The part's charset parameter; empty when it had none.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string AValue);
  // The charset that applies: the body's own in a multipart message, the
  // message's otherwise. Empty for a part of a multipart message that named none.
  std::string GetCharSet() const;

  void Clear() override;
  void BuildHeader(TqxStringList& AHeader) override;
  void BuildContent(TqxStringList& AContent) override;

protected:
  void ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                      int AContentEnd) override;
  TqxStream* GetDataTarget() override;
  void DataDecoded(TqxStream& ATarget) override;
  TBytes GetSourceData() override;

private:
  TqxStringList FStrings;
  std::string FCharSet;
  TqxMemoryStream FData;
};

class TqxAttachmentBody : public TqxMessageBody {
public:
  explicit TqxAttachmentBody(TqxMessageBodies& ACollection);

  // Already in safe form when it came from a description, a name or a subject.
  const std::string& FileName() const { return FFileName; }
  virtual void SetFileName(std::string AValue);
  // Without angle brackets.
  const std::string& ContentID() const { return FContentID; }
  void SetContentID(std::string AValue);

  // Adds Content-Description and Content-ID.
  const TqxStringList& KnownFields() const override;
  void Clear() override;
  void BuildHeader(TqxStringList& AHeader) override;
  void BuildContent(TqxStringList& AContent) override;

protected:
  void ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                      int AContentEnd) override;
  TqxStream* GetDataTarget() override;
  void DataDecoded(TqxStream& ATarget) override;
  TBytes GetSourceData() override;
  // "attachment" or "inline" when building and no disposition is set.
  virtual std::string DefaultDisposition() const { return "attachment"; }

  std::string FFileName;
  std::string FContentID;
  // The host's stream between GetDataTarget and DataDecoded; not owned.
  TqxStream* FTarget = nullptr;
};

class TqxImageBody : public TqxAttachmentBody {
public:
  explicit TqxImageBody(TqxMessageBodies& ACollection);

  // An image without a content type takes "image/" + the extension.
  void SetFileName(std::string AValue) override;

protected:
  void ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                      int AContentEnd) override;
  std::string DefaultDisposition() const override { return "inline"; }
};

class TqxMultipartBody : public TqxMessageBody {
public:
  explicit TqxMultipartBody(TqxMessageBodies& ACollection);
  ~TqxMultipartBody() override;

  // The nested message that holds the parts; its Bodies are this body's.
  TqxMailMessage& NestedMessage() const { return *FNested; }
  TqxMessageBodies& Bodies() const;
  const std::string& Boundary() const;
  void SetBoundary(std::string AValue);
  // The "type" parameter of Content-Type.
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(std::string AValue);

  void Clear() override;
  void BuildHeader(TqxStringList& AHeader) override;
  void BuildContent(TqxStringList& AContent) override;

protected:
  void ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                      int AContentEnd) override;
  bool RecordsSize() const override { return false; }
  TqxStream* GetDataTarget() override { return nullptr; }
  void DataDecoded(TqxStream&) override {}
  TBytes GetSourceData() override { return {}; }

private:
  std::unique_ptr<TqxMailMessage> FNested;
  std::string FContentSubType;
};

// The owned, ordered bodies of one message.
class TqxMessageBodies {
public:
  explicit TqxMessageBodies(TqxMailMessage& AOwner) : FOwner(AOwner) {}
  TqxMessageBodies(const TqxMessageBodies&) = delete;
  TqxMessageBodies& operator=(const TqxMessageBodies&) = delete;

  TqxMailMessage& Owner() const { return FOwner; }
  int Count() const { return int(FItems.size()); }
  TqxMessageBody* Items(int AIndex) const { return FItems[size_t(AIndex)].get(); }
  TqxMessageBody* operator[](int AIndex) const { return Items(AIndex); }

  // Creates a body of class T at the end of the list.
  template <class T>
  T* Add() {
    auto Body = std::make_unique<T>(*this);
    T* Result = Body.get();
    FItems.push_back(std::move(Body));
    return Result;
  }
  void Delete(int AIndex);
  void Clear();

private:
  TqxMailMessage& FOwner;
  std::vector<std::unique_ptr<TqxMessageBody>> FItems;
};

}  // namespace qx
