#pragma once

namespace qx::test {

// A loopback port nobody listens on right now: bound to port 0 and
// released. Another process may take it before the caller does, so use it
// only for a program that must be told its port before it starts; a server
// in the test's own process listens on port 0 and reports BoundPort.
int FreeLoopbackPort();

}  // namespace qx::test
