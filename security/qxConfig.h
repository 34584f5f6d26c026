#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/qxStringList.h"

namespace qx {

class TqxConfigObject;

// A class reference: makes a new object of one class derived from
// TqxConfigObject. Empty (nullptr) names no class.
using TqxConfigObjectClass = std::unique_ptr<TqxConfigObject> (*)();

// Base of every configurable cryptographic class, so that an object can be
// made from its class reference.
class TqxConfigObject {
public:
  TqxConfigObject() = default;
  virtual ~TqxConfigObject() = default;
  TqxConfigObject(const TqxConfigObject&) = delete;
  TqxConfigObject& operator=(const TqxConfigObject&) = delete;
};

// The class reference of T.
template <class T> TqxConfigObjectClass ConfigClassOf() noexcept {
  return []() -> std::unique_ptr<TqxConfigObject> { return std::make_unique<T>(); };
}

// Settings as name=value lines and a registry of names bound to classes.
// Names of the type list compare ignoring ASCII case, like the settings'
// names. Not thread-safe: fill it before it is shared.
class TqxConfig {
public:
  TqxConfig() = default;
  virtual ~TqxConfig() = default;
  TqxConfig(const TqxConfig&) = delete;
  TqxConfig& operator=(const TqxConfig&) = delete;

  TqxStringList& Settings() noexcept { return FSettings; }
  const TqxStringList& Settings() const noexcept { return FSettings; }

  // The value of the setting AName; empty when there is none.
  virtual std::string GetConfig(const std::string& AName) const;
  // A new object of the class bound to AName; none when the name is not bound.
  virtual std::unique_ptr<TqxConfigObject> CreateInstance(const std::string& AName) const;

  // AClass given binds AName (replacing an earlier binding); none removes
  // the name.
  void RegisterType(const std::string& AName, TqxConfigObjectClass AClass);
  // The names bound, in the order they were first registered.
  const TqxStringList& Types() const noexcept { return FTypeNames; }

private:
  TqxStringList FSettings;
  TqxStringList FTypeNames;
  std::vector<TqxConfigObjectClass> FTypeClasses;  // parallel to FTypeNames
};

}  // namespace qx
