#include <algorithm>
#include <cstring>

#include "common/qxUtils.h"

namespace qx {

TqxBinaryData::TqxBinaryData(int64_t ASize) { Allocate(ASize); }

TqxBinaryData::~TqxBinaryData() {
  // Only the base FreeMemory is reachable here; a descendant has already
  // released its own memory (and nulled FData) in its destructor.
  if (FData != nullptr) TqxBinaryData::FreeMemory();
}

void TqxBinaryData::AllocateMemory(int64_t ASize) { FData = new uint8_t[size_t(ASize)]; }

void TqxBinaryData::FreeMemory() {
  delete[] FData;
  FData = nullptr;
}

void TqxBinaryData::Allocate(int64_t ASize) {
  if (FData != nullptr) FreeMemory();
  FDataSize = std::max<int64_t>(ASize, 0);
  if (FDataSize > 0) AllocateMemory(FDataSize);
}

void TqxBinaryData::LoadFromStream(TqxStream& AStream) {
  Allocate(AStream.Remaining());
  AStream.ReadBuffer(FData, FDataSize);
}

void TqxBinaryData::SaveToStream(TqxStream& AStream) const {
  if (FDataSize > 0) AStream.WriteBuffer(FData, FDataSize);
}

void TqxBinaryData::Reduce(int64_t ASize) {
  if (ASize >= 0 && ASize < FDataSize) FDataSize = ASize;
}

TBytes TqxBinaryData::ToBytes() const {
  if (FDataSize <= 0) return {};
  return TBytes(FData, FData + FDataSize);
}

void TqxBinaryData::FromBytes(const TBytes& ABytes, int64_t AStart, int64_t ACount) {
  const int64_t Available = AStart >= 0 ? int64_t(ABytes.size()) - AStart : 0;
  const int64_t Count = ACount < 0 ? Available : std::min(ACount, Available);
  Allocate(Count);
  if (FDataSize > 0) std::memcpy(FData, ABytes.data() + AStart, size_t(FDataSize));
}

std::u16string TqxBinaryData::ToWideString() const {
  std::u16string Result(size_t(FDataSize / 2), u'\0');
  for (size_t I = 0; I < Result.size(); ++I)
    Result[I] = char16_t(FData[2 * I] | (FData[2 * I + 1] << 8));
  if (!Result.empty() && Result.back() == u'\0') Result.pop_back();
  return Result;
}

}  // namespace qx
