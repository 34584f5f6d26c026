#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/qxEncoder.h"
#include "common/qxStream.h"

// The bytes are a SASL response line as AUTHENTICATE reads it. Decoding
// either gives bytes or raises EqxEncoderError, which the commands answer
// with BAD; the string form (PLAIN, CRAM-MD5) and the stream form (NTLM)
// agree; and what the server encodes (its challenges) decodes to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Line(reinterpret_cast<const char*>(AData), ASize);
  std::string Decoded;
  bool Refused = false;
  try {
    Decoded = qx::TqxEncoder::DecodeString(Line, qx::TqxEncodeMethod::cmBase64);
  } catch (const qx::EqxEncoderError&) {
    Refused = true;
  }
  qx::TqxMemoryStream Token;
  bool StreamRefused = false;
  try {
    qx::TqxEncoder::DecodeToStream(Line, Token, qx::TqxEncodeMethod::cmBase64);
  } catch (const qx::EqxEncoderError&) {
    StreamRefused = true;
  }
  if (Refused != StreamRefused || (!Refused && Token.View() != Decoded)) abort();

  const std::string Encoded = qx::TqxEncoder::EncodeString(Line, qx::TqxEncodeMethod::cmBase64);
  if (Encoded.find_first_of("\r\n") != std::string::npos) abort();
  if (qx::TqxEncoder::DecodeString(Encoded, qx::TqxEncodeMethod::cmBase64) != Line) abort();
  return 0;
}
