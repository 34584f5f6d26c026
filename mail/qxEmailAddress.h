#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// One mail address: a display name and the address itself, and the
// one-line header form "Name <local@domain>" between them. Parsing never
// fails: it takes the most plausible address in any text and whatever is
// left, cleaned of quotes, as the name.
class TqxEmailAddressItem {
public:
  TqxEmailAddressItem() { InitDefaults(); }
  explicit TqxEmailAddressItem(std::string_view AFullAddress) : TqxEmailAddressItem() {
    SetFullAddress(AFullAddress);
  }
  TqxEmailAddressItem(const TqxEmailAddressItem& AOther) : TqxEmailAddressItem() { Assign(AOther); }
  TqxEmailAddressItem& operator=(const TqxEmailAddressItem& AOther) {
    Assign(AOther);
    return *this;
  }
  virtual ~TqxEmailAddressItem() = default;

  // Display name, unquoted and unescaped.
  const std::string& Name() const { return FName; }
  void SetName(std::string AValue) { FName = std::move(AValue); }
  // Local part, at sign and domain, as found.
  const std::string& Email() const { return FEmail; }
  void SetEmail(std::string AValue) { FEmail = std::move(AValue); }
  // Quoted name, separator and the address in angle brackets; the bare
  // address when there is no name or the name equals the address.
  std::string FullAddress() const;
  void SetFullAddress(std::string_view AValue);

  // Copies Name and Email; the separator stays.
  virtual void Assign(const TqxEmailAddressItem& AOther);
  // Name, or Email when there is no name.
  virtual std::string GetDisplayName() const;
  virtual void InitDefaults();
  virtual void Clear();

  static std::string ExtractEmail(std::string_view AText);
  static std::string ExtractName(std::string_view AText, std::string_view AEmail);
  // Escapes and quotes a name so that it reads back unchanged.
  static std::string QuoteName(std::string_view AName);
  // AAsciiOnly: whether the whole text being parsed is ASCII; in other text
  // everything but the angle brackets counts.
  static bool IsEmailChar(char C, bool AAsciiOnly);

private:
  std::string FName;
  std::string FEmail;
  std::string FSeparator;
};

// An owned, ordered collection of addresses. Item pointers stay valid until
// the item is deleted or the list cleared or destroyed.
class TqxEmailAddressList {
public:
  TqxEmailAddressList() = default;
  TqxEmailAddressList(const TqxEmailAddressList&) = delete;
  TqxEmailAddressList& operator=(const TqxEmailAddressList&) = delete;

  int Count() const { return int(FItems.size()); }
  TqxEmailAddressItem* Items(int AIndex) const { return FItems[size_t(AIndex)].get(); }
  TqxEmailAddressItem* operator[](int AIndex) const { return Items(AIndex); }

  TqxEmailAddressItem* Add();
  // A new item with its FullAddress set to AAddress.
  TqxEmailAddressItem* Add(std::string_view AAddress);
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TqxEmailAddressItem>> FItems;
};

// AText read as a FullAddress. AHasName tells whether a name was there; an
// empty name is given back as the address.
void ParseAddress(std::string_view AText, std::string& AName, std::string& AEmail, bool& AHasName);
// The FullAddress of an item with that name and address.
std::string FormatAddress(std::string_view AName, std::string_view AEmail);

}  // namespace qx
