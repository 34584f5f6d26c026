#include "mail/qxContentTransferDecoder.h"

#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"

namespace qx {

namespace {

bool IsIdentity(std::string_view AEncoding) {
  return AEncoding.empty() || SameText(AEncoding, "7bit") || SameText(AEncoding, "8bit") ||
         SameText(AEncoding, "binary");
}

}  // namespace

bool TqxContentTransferDecoder::IsKnown(std::string_view AEncoding) {
  return IsIdentity(AEncoding) || SameText(AEncoding, "base64") || SameText(AEncoding, "quoted-printable");
}

std::string TqxContentTransferDecoder::Decode(std::string_view AEncoding, std::string_view ABody) {
  if (IsIdentity(AEncoding)) return std::string(ABody);
  TqxEncoder Decoder;
  if (SameText(AEncoding, "base64"))
    Decoder.SetEncodeMethod(TqxEncodeMethod::cmBase64);
  else if (SameText(AEncoding, "quoted-printable"))
    Decoder.SetEncodeMethod(TqxEncodeMethod::cmQuotedPrintable);
  else
    throw EqxUnknownTransferEncoding(std::string(AEncoding));
  Decoder.SetErrorProcessing(TqxEncodeErrorProcessing::epContinue);
  TqxMemoryStream Source(ABody);
  Source.SetPosition(0);
  TqxMemoryStream Decoded;
  Decoder.Decode(Source, Decoded);
  return Decoded.ToString();
}

}  // namespace qx
