#pragma once

// The socket layer in one include: each class has its own header, named
// after it; this one keeps the units that include the whole layer working.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qxComponent.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "net/qxConnection.h"
#include "net/qxHostResolver.h"
#include "net/qxIpAddress.h"
#include "net/qxNetworkStream.h"
#include "net/qxSocketHandle.h"
#include "net/qxSocketUtils.h"
#include "net/qxSyncConnection.h"
#include "net/qxTcpConnection.h"
#include "net/qxUdpConnection.h"
