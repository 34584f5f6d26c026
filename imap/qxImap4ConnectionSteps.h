#pragma once

namespace qx {

class TqxImap4Server;
class TqxImap4CommandConnection;

// The base of the helpers that do a part of a command's work for one
// connection of TqxImap4Server (the storage and login steps, reading
// APPEND's messages, listing mailboxes, searching, CONDSTORE and QRESYNC,
// what a NOTIFY session is told, one message of a FETCH): the server, through
// which they reach its events and answers (they are its friends), and the
// connection. Made on the stack per use; it holds no state of its own.
class TqxImap4ConnectionSteps {
public:
  TqxImap4ConnectionSteps(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection) noexcept
      : FServer(AServer), FConnection(AConnection) {}

protected:
  TqxImap4Server& FServer;
  TqxImap4CommandConnection& FConnection;
};

}  // namespace qx
