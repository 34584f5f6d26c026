/*
 * Turns mailbox settings and message lists into a stream of tagged values and back, and loads or
 * saves that stream as a file. TqxInfoWriter puts a type tag before each value; TqxInfoReader
 * reads the tag first and lets it decide how many bytes follow. The stores must read fields in the
 * order they write them, after a version number that has to match. Later additions sit at the end,
 * where an exhausted stream shows that they are absent. File contents pass through memory whole in
 * both directions.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/qxError.h"
#include "common/qxTranslator.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"

namespace qx {

namespace {

constexpr char cInvalidPropertyValue[] = "Invalid property value";
constexpr char cStreamReadError[] = "Stream read error";
// Each format stores its exponent with its own bias added, so the same number's stored exponent is
// 16383 - 1023 = 15360 higher in the extended form.
constexpr int cExtendedBias = 16383;
constexpr int cDoubleBias = 1023;
constexpr uint16_t cExtendedMaxExponent = 0x7FFF;
constexpr char cModSeqMarker[] = "QXMODSEQ1";

// Shifts instead of copying memory, so the bytes do not depend on the host's byte order: 0x0102 in
// two bytes becomes 02 01.
void PutLittleEndian(uint8_t* ATarget, uint64_t AValue, int ABytes) noexcept {
  for (int I = 0; I < ABytes; ++I) ATarget[I] = uint8_t(AValue >> (8 * I));
}

uint64_t GetLittleEndian(const uint8_t* ASource, int ABytes) noexcept {
  uint64_t Value = 0;
  for (int I = ABytes - 1; I >= 0; --I) Value = (Value << 8) | ASource[I];
  return Value;
}

bool IsAscii(std::string_view AText) noexcept {
  for (const char C : AText)
    if (static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

}  // namespace

// Exact for finite values, since 53 significant bits fit into 64. The result is the significand in
// 8 bytes, then exponent and sign in 2. For 1.0 the exponent 1023 becomes 16383 (0x3FFF) and the
// significand has only its top bit set, giving seven 00 bytes, 80, FF, 3F.
TqxExtended80 DoubleToExtended(double AValue) noexcept {
  const uint64_t Bits = std::bit_cast<uint64_t>(AValue);
  const uint16_t Sign = uint16_t((Bits >> 63) << 15);
  const int Exponent = int((Bits >> 52) & 0x7FF);
  const uint64_t Fraction = Bits & ((uint64_t(1) << 52) - 1);
  uint64_t Significand = 0;
  uint16_t ExtendedExponent = 0;
  if (Exponent == 0x7FF) {
    ExtendedExponent = cExtendedMaxExponent;
    // Infinity has a zero fraction and so keeps the top bit alone; a NaN keeps its fraction bits,
    // which is how ExtendedToDouble tells them apart.
    Significand = (uint64_t(1) << 63) | (Fraction << 11);
  } else if (Exponent != 0) {
    ExtendedExponent = uint16_t(Exponent - cDoubleBias + cExtendedBias);
    // A double leaves its leading 1 implied, while the extended form stores it as bit 63. The 52
    // fraction bits move up by 11 to sit right below it.
    Significand = (uint64_t(1) << 63) | (Fraction << 11);
  } else if (Fraction != 0) {
    // A subnormal double is a normal extended number: shift its leading
    // bit up to the explicit integer bit.
    const int Shift = std::countl_zero(Fraction);
    Significand = Fraction << Shift;
    // A subnormal is Fraction times 2^-1074, and its leading bit stood at 63 - Shift. For the
    // smallest, Fraction 1 and Shift 63 give 16383 + 63 - 1074 - 63 = 15309, which is 2^-1074.
    ExtendedExponent = uint16_t(cExtendedBias + 63 - 1074 - Shift);
  }
  // Zero arrives here with both parts 0 and keeps just its sign.
  TqxExtended80 Result{};
  PutLittleEndian(Result.data(), Significand, 8);
  PutLittleEndian(Result.data() + 8, uint16_t(ExtendedExponent | Sign), 2);
  return Result;
}

// Treats the significand as a 64-bit integer, hence the extra 63 taken from the exponent: for 1.0,
// 2^63 is scaled by 2^-63. Bits beyond a double's precision are rounded, and a value too large for
// a double becomes infinity.
double ExtendedToDouble(const TqxExtended80& AValue) noexcept {
  const uint64_t Significand = GetLittleEndian(AValue.data(), 8);
  const uint16_t SignExponent = uint16_t(GetLittleEndian(AValue.data() + 8, 2));
  const bool Negative = (SignExponent & 0x8000) != 0;
  const int Exponent = SignExponent & cExtendedMaxExponent;
  double Result;
  if (Exponent == cExtendedMaxExponent) {
    // The shift drops the explicit integer bit, so only the fraction decides between infinity and
    // NaN.
    Result = (Significand << 1) == 0 ? std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Exponent 0 holds the extended denormals, scaled like exponent 1.
    Result = std::ldexp(double(Significand), (Exponent == 0 ? 1 : Exponent) - cExtendedBias - 63);
  }
  return Negative ? -Result : Result;
}

void TqxInfoWriter::WriteTag(TqxValueTag ATag) {
  const uint8_t Tag = uint8_t(ATag);
  FStream.WriteBuffer(&Tag, 1);
}

void TqxInfoWriter::WriteInteger(int32_t AValue) {
  uint8_t Buffer[5];
  int Size;
  // The smallest signed form that holds the value is used: 127 takes one byte, while 128 already
  // needs two, as one byte would read back as -128.
  if (AValue >= -128 && AValue <= 127) {
    Buffer[0] = uint8_t(TqxValueTag::vaInt8);
    Size = 1;
  } else if (AValue >= -32768 && AValue <= 32767) {
    Buffer[0] = uint8_t(TqxValueTag::vaInt16);
    Size = 2;
  } else {
    Buffer[0] = uint8_t(TqxValueTag::vaInt32);
    Size = 4;
  }
  // The low bytes of the two's complement form are enough: -2 in one byte is FE, and the reader's
  // signed cast restores it.
  PutLittleEndian(Buffer + 1, uint64_t(uint32_t(AValue)), Size);
  FStream.WriteBuffer(Buffer, 1 + Size);
}

void TqxInfoWriter::WriteBoolean(bool AValue) { WriteTag(AValue ? TqxValueTag::vaTrue : TqxValueTag::vaFalse); }

void TqxInfoWriter::WriteFloat(double AValue) {
  WriteTag(TqxValueTag::vaExtended);
  const TqxExtended80 Bytes = DoubleToExtended(AValue);
  FStream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
}

void TqxInfoWriter::WriteString(std::string_view AValue) {
  if (AValue.size() > size_t(std::numeric_limits<int32_t>::max())) throw EqxStreamError("Stream write error");
  uint8_t Header[5];
  int HeaderSize;
  // The short form has a one-byte length, so 255 ASCII characters are its limit and 256 need the
  // four-byte length. Text with any non-ASCII byte takes the long form even when short, because
  // its tag must say UTF-8.
  if (IsAscii(AValue) && AValue.size() <= 255) {
    Header[0] = uint8_t(TqxValueTag::vaString);
    Header[1] = uint8_t(AValue.size());
    HeaderSize = 2;
  } else {
    // Native text is UTF-8, so its UTF-8 form is its bytes as they are; a
    // conversion would mangle the odd byte of a file name that is not valid
    // UTF-8, and the record would never match its file again.
    Header[0] = uint8_t(IsAscii(AValue) ? TqxValueTag::vaLString : TqxValueTag::vaUTF8String);
    PutLittleEndian(Header + 1, AValue.size(), 4);
    HeaderSize = 5;
  }
  FStream.WriteBuffer(Header, HeaderSize);
  FStream.WriteBuffer(AValue.data(), int64_t(AValue.size()));
}

// Any byte is accepted as a tag here; the integer and string readers reject those they do not
// know.
TqxValueTag TqxInfoReader::ReadTag() {
  uint8_t Tag = 0;
  FStream.ReadBuffer(&Tag, 1);
  return TqxValueTag(Tag);
}

// Takes a tag already read, so that ReadFloat can look at it first and still hand it on.
int32_t TqxInfoReader::ReadIntegerValue(TqxValueTag ATag) {
  uint8_t Buffer[4];
  switch (ATag) {
    case TqxValueTag::vaInt8: FStream.ReadBuffer(Buffer, 1); return int8_t(Buffer[0]);
    case TqxValueTag::vaInt16: FStream.ReadBuffer(Buffer, 2); return int16_t(GetLittleEndian(Buffer, 2));
    case TqxValueTag::vaInt32: FStream.ReadBuffer(Buffer, 4); return int32_t(uint32_t(GetLittleEndian(Buffer, 4)));
    default: throw EqxStreamError(cInvalidPropertyValue);
  }
}

std::string TqxInfoReader::ReadBytes(uint64_t ACount) {
  // A corrupt length must not turn into a huge allocation.
  const int64_t Remaining = FStream.Remaining();
  if (Remaining < 0 || ACount > uint64_t(Remaining)) throw EqxStreamError(cStreamReadError);
  std::string Bytes(size_t(ACount), '\0');
  FStream.ReadBuffer(Bytes.data(), int64_t(ACount));
  return Bytes;
}

int32_t TqxInfoReader::ReadInteger() { return ReadIntegerValue(ReadTag()); }

// The tag is the whole value, with no bytes after it. Any tag other than vaTrue reads as false.
bool TqxInfoReader::ReadBoolean() { return ReadTag() == TqxValueTag::vaTrue; }

double TqxInfoReader::ReadFloat() {
  const TqxValueTag Tag = ReadTag();
  // A number stored as an integer is accepted where a float is expected.
  if (Tag != TqxValueTag::vaExtended) return ReadIntegerValue(Tag);
  TqxExtended80 Bytes{};
  FStream.ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
  return ExtendedToDouble(Bytes);
}

std::string TqxInfoReader::ReadString() {
  const TqxValueTag Tag = ReadTag();
  uint8_t Length[4];
  switch (Tag) {
    case TqxValueTag::vaString: FStream.ReadBuffer(Length, 1); return ReadBytes(Length[0]);
    case TqxValueTag::vaLString:
    case TqxValueTag::vaUTF8String:
      // UTF-8 is the native text already.
      FStream.ReadBuffer(Length, 4);
      return ReadBytes(GetLittleEndian(Length, 4));
    case TqxValueTag::vaWString: {
      FStream.ReadBuffer(Length, 4);
      // The length counts 16-bit units, so 3 units are 6 bytes. The product is formed in 64 bits
      // and cannot overflow from a four-byte length.
      const std::string Bytes = ReadBytes(GetLittleEndian(Length, 4) * 2);
      std::u16string Wide(Bytes.size() / 2, u'\0');
      for (size_t I = 0; I < Wide.size(); ++I)
        Wide[I] = char16_t(GetLittleEndian(reinterpret_cast<const uint8_t*>(Bytes.data()) + 2 * I, 2));
      return TqxTranslator::WideToString(Wide, CP_ACP);
    }
    default: throw EqxStreamError(cInvalidPropertyValue);
  }
}

void TqxImap4InfoStore::LoadFromFile(const std::string& AFileName) {
  // One read into memory: the tagged values come a few bytes at a time.
  TqxMemoryStream Data(ReadFileData(AFileName));
  LoadFromStream(Data);
}

void TqxImap4InfoStore::SaveToFile(const std::string& AFileName) {
  TqxMemoryStream Data;
  // Everything is built in memory first, so a failure while serializing leaves the existing file
  // untouched.
  SaveToStream(Data);
  ReplaceFile(AFileName, Data.View());
}

bool TqxImap4InfoStore::OverwriteFile(const std::string& AFileName) {
  TqxMemoryStream Data;
  SaveToStream(Data);
  // The qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  return qx::OverwriteFile(AFileName, Data.View());
}

void TqxImap4MailBoxStore::LoadFromStream(TqxStream& AStream) {
  TqxInfoReader Reader(AStream);
  if (Reader.ReadInteger() != GetVersion()) throw EqxStreamError("Cannot load mailbox settings");
  FItem.Subscribed = Reader.ReadBoolean();
  // An unsigned UID is kept as the signed number with the same bits: 4294967295 is stored as -1,
  // and the cast brings it back.
  FItem.UIDNext = uint32_t(Reader.ReadInteger());
  FItem.UIDValidity = Reader.ReadString();
  // A negative stored number is raised to 0.
  FItem.LastMessageNumber = std::max(Reader.ReadInteger(), 0);
  // Files written before the special-use field end here.
  FItem.SpecialUse = AStream.Remaining() > 0 ? Reader.ReadString() : std::string();
}

void TqxImap4MailBoxStore::SaveToStream(TqxStream& AStream) {
  TqxInfoWriter Writer(AStream);
  Writer.WriteInteger(GetVersion());
  Writer.WriteBoolean(FItem.Subscribed);
  Writer.WriteInteger(int32_t(FItem.UIDNext));
  Writer.WriteString(FItem.UIDValidity);
  Writer.WriteInteger(FItem.LastMessageNumber);
  // Trailing, and only when set: earlier readers stop before it.
  if (!FItem.SpecialUse.empty()) Writer.WriteString(FItem.SpecialUse);
}

void TqxImap4MessageStore::LoadFromStream(TqxStream& AStream) {
  TqxInfoReader Reader(AStream);
  if (Reader.ReadInteger() != GetVersion()) throw EqxStreamError("Cannot load messages");
  // Cleared only once the version matches, so a file of another version leaves the current list as
  // it was.
  FList.Clear();
  const int32_t Count = Reader.ReadInteger();
  for (int32_t I = 0; I < Count; ++I) {
    std::string Name = Reader.ReadString();
    const int32_t UID = Reader.ReadInteger();
    const std::string Flags = Reader.ReadString();
    // All four values are read before the item is added, so a record that fails partway never
    // enters the list.
    const double Date = Reader.ReadFloat();
    // Added without a UID it goes to the end; the UID comes afterwards.
    TqxImap4MessageItem& Item = FList.Add(std::make_unique<TqxImap4MessageItem>(std::move(Name)));
    Item.UID = uint32_t(UID);
    // Whatever words can be read are kept; the system flags are found
    // anywhere in the text, as earlier readers found them.
    ParseFlagList(Flags, Item.Flags, Item.Keywords);
    Item.Flags |= StringToFlags(Flags);
    Item.Date = Date;
    // The default when no usable trailer follows; ReadTrailer replaces it otherwise.
    Item.ModSeq = 1;
  }
  FGeneration = 0;
  FHighestModSeq = 1;
  if (AStream.Remaining() > 0) ReadTrailer(Reader);
}

// The trailer is one string: marker, generation, highest number, then one number per message in
// list order. "QXMODSEQ1 3 9 7 9" gives generation 3, highest 9, and 7 and 9 to two messages. It
// is parsed into locals first, so it applies whole or not at all.
void TqxImap4MessageStore::ReadTrailer(TqxInfoReader& AReader) {
  std::string Text;
  try {
    Text = AReader.ReadString();
  } catch (const EqxStreamError&) {
    // An unreadable trailer is no error: the messages are loaded already and keep their defaults.
    return;
  }
  std::istringstream Words(Text);
  std::string Marker;
  uint64_t Generation = 0, Highest = 0;
  if (!(Words >> Marker >> Generation >> Highest) || Marker != cModSeqMarker) return;
  std::vector<uint64_t> ModSeqs;
  ModSeqs.reserve(size_t(FList.Count()));
  // Stops at the first word that is not a number, and the count check then rejects a list cut
  // short by it.
  for (uint64_t ModSeq = 0; Words >> ModSeq;) ModSeqs.push_back(ModSeq);
  // Numbers belong to messages by position alone, so with a different count none could be assigned
  // reliably.
  if (ModSeqs.size() != size_t(FList.Count())) return;
  FGeneration = Generation;
  FHighestModSeq = std::max<uint64_t>(Highest, 1);
  for (int I = 0; I < FList.Count(); ++I) {
    FList.Items(I).ModSeq = std::max<uint64_t>(ModSeqs[size_t(I)], 1);
    // The highest must not lie below any message's number: a stored 5 with a message at 9 becomes
    // 9.
    FHighestModSeq = std::max(FHighestModSeq, FList.Items(I).ModSeq);
  }
}

void TqxImap4MessageStore::SaveToStream(TqxStream& AStream) {
  TqxInfoWriter Writer(AStream);
  Writer.WriteInteger(GetVersion());
  Writer.WriteInteger(FList.Count());
  for (int I = 0; I < FList.Count(); ++I) {
    const TqxImap4MessageItem& Item = FList.Items(I);
    Writer.WriteString(Item.Name);
    Writer.WriteInteger(int32_t(Item.UID));
    // The keywords after the flag names: earlier readers ignore them.
    Writer.WriteString(FlagListToString(Item.Flags, Item.Keywords));
    Writer.WriteFloat(Item.Date);
  }
  std::string Trailer = std::string(cModSeqMarker) + ' ' + std::to_string(FGeneration) + ' ' +
                        std::to_string(FHighestModSeq);
  // Must follow the order of the records above, since the loader pairs them by position. A number
  // of 0 is written as 1, the lowest the loader accepts.
  for (int I = 0; I < FList.Count(); ++I) Trailer += ' ' + std::to_string(std::max<uint64_t>(FList.Items(I).ModSeq, 1));
  Writer.WriteString(Trailer);
}

}  // namespace qx
