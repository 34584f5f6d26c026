#include "mail/qxImapFetchBodyStructure.h"

#include "common/qxTextUtils.h"
#include "mail/qxImapFetchEnvelope.h"
#include "mail/qxImapString.h"

namespace qx {

namespace {

void AppendParameters(std::string& AOut, const std::vector<TqxMimeParameter>& AParameters) {
  if (AParameters.empty()) {
    AOut += "NIL";
    return;
  }
  AOut += '(';
  bool First = true;
  for (const TqxMimeParameter& Parameter : AParameters) {
    if (!First) AOut += ' ';
    First = false;
    AppendImapString(AOut, Parameter.Name);
    AOut += ' ';
    AppendImapString(AOut, Parameter.Value);
  }
  AOut += ')';
}

// Disposition, language and location: the extension data both kinds of
// body end with.
void AppendCommonExtensions(std::string& AOut, const TqxImap4BodyPart& APart) {
  AOut += ' ';
  if (APart.Disposition().empty()) {
    AOut += "NIL";
  } else {
    AOut += '(';
    AppendImapString(AOut, APart.Disposition());
    AOut += ' ';
    AppendParameters(AOut, APart.DispositionParameters());
    AOut += ')';
  }
  AOut += ' ';
  if (APart.Languages().empty()) {
    AOut += "NIL";
  } else {
    AOut += '(';
    bool First = true;
    for (const std::string& Language : APart.Languages()) {
      if (!First) AOut += ' ';
      First = false;
      AppendImapString(AOut, Language);
    }
    AOut += ')';
  }
  AOut += ' ';
  AppendImapStringOrNil(AOut, APart.Location());
}

void AppendPart(std::string& AOut, const TqxImap4BodyPart& APart, bool AExtensible) {
  AOut += '(';
  if (APart.IsMultipart()) {
    for (const auto& Child : APart.Parts()) AppendPart(AOut, *Child, AExtensible);
    AOut += ' ';
    AppendImapString(AOut, APart.SubType());
    if (AExtensible) {
      AOut += ' ';
      AppendParameters(AOut, APart.Parameters());
      AppendCommonExtensions(AOut, APart);
    }
    AOut += ')';
    return;
  }
  AppendImapString(AOut, APart.Type());
  AOut += ' ';
  AppendImapString(AOut, APart.SubType());
  AOut += ' ';
  AppendParameters(AOut, APart.Parameters());
  AOut += ' ';
  AppendImapStringOrNil(AOut, APart.Id());
  AOut += ' ';
  AppendImapStringOrNil(AOut, APart.Description());
  AOut += ' ';
  if (APart.Encoding().empty())
    AOut += "\"7BIT\"";
  else
    AppendImapString(AOut, APart.Encoding());
  AOut += ' ';
  AOut += std::to_string(APart.BodySize());
  if (const TqxImap4BodyPart* Message = APart.Message()) {
    AOut += ' ';
    TqxImap4FetchEnvelope::Append(AOut, Message->Header());
    AOut += ' ';
    AppendPart(AOut, *Message, AExtensible);
    AOut += ' ';
    AOut += std::to_string(APart.BodyLines());
  } else if (SameText(APart.Type(), "text")) {
    AOut += ' ';
    AOut += std::to_string(APart.BodyLines());
  }
  if (AExtensible) {
    AOut += ' ';
    AppendImapStringOrNil(AOut, APart.Md5());
    AppendCommonExtensions(AOut, APart);
  }
  AOut += ')';
}

}  // namespace

void TqxImap4FetchBodyStructure::Append(std::string& AOut, const TqxImap4BodyPart& APart, bool AExtensible) {
  AppendPart(AOut, APart, AExtensible);
}

}  // namespace qx
