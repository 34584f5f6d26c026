/*
 * Looks up settings by name and makes objects from a registry kept in two parallel lists, where a
 * name's index in FTypeNames is also the index of its class reference in FTypeClasses.
 */
#include "security/qxConfig.h"

namespace qx {

std::string TqxConfig::GetConfig(const std::string& AName) const { return FSettings.Values(AName); }

std::unique_ptr<TqxConfigObject> TqxConfig::CreateInstance(const std::string& AName) const {
  const int Index = FTypeNames.IndexOf(AName);
  if (Index < 0) return nullptr;
  return FTypeClasses[size_t(Index)]();
}

void TqxConfig::RegisterType(const std::string& AName, TqxConfigObjectClass AClass) {
  const int Index = FTypeNames.IndexOf(AName);
  if (AClass == nullptr) {
    if (Index >= 0) {
      // Both lists drop the same index, or later names would pair with the wrong class.
      FTypeNames.Delete(Index);
      FTypeClasses.erase(FTypeClasses.begin() + Index);
    }
  } else if (Index >= 0) {
    FTypeClasses[size_t(Index)] = AClass;
  } else {
    FTypeNames.Add(AName);
    FTypeClasses.push_back(AClass);
  }
}

}  // namespace qx
