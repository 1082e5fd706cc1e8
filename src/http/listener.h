// The server's connections: the HTTP library parses and answers the requests, but the bytes
// of each connection pass through here, so that the request head can be corrected before the
// library reads it.
#pragma once

#include <httplib.h>

namespace avto::http {

// An httplib::Server whose connections
// - drop every "Range" header line: answers are always whole (200 or the error status), never
//   a fragment that a client or a cache could take for the whole body;
// - keep the Referer as the client sent it (the library percent-decodes header values);
// - end after an answer when the handler asked for it (CloseAfterAnswer).
// Keep-alive limits and timeouts are the library's settings.
class Listener : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Ends the connection of the request handled on this thread once its answer is written: for
// answers given before the request body was read, whose unread bytes must never be taken for
// a next request. Without effect outside a Listener's request.
void CloseAfterAnswer();
// Whether CloseAfterAnswer was called for the request handled on this thread.
bool ClosingAfterAnswer();

}  // namespace avto::http
