#pragma once

#include <cstdint>
#include <functional>

namespace qx {

// Base of the configurable components (servers, stores, encoders): the
// sender that every event hands to its handler as the first argument.
class TqxComponent {
public:
  virtual ~TqxComponent() = default;
};

// Progress of one operation: bytes done so far out of the total.
using TqxProgressEvent =
    std::function<void(TqxComponent* Sender, int64_t ABytesProceed, int64_t ATotalBytes)>;

}  // namespace qx
