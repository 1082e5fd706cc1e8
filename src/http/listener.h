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
// - end after an answer that says "Connection: close" (see CloseAfterAnswer), read as the
//   connection writes it, whoever put it there; what the client still sends is read and
//   dropped for a short while, so that closing does not reset the connection under the answer.
// Keep-alive limits and timeouts are the library's settings.
class Listener : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Marks the answer to end its connection once written ("Connection: close"): for answers
// given before the request body was read, whose unread bytes must never be taken for a next
// request. The mark travels with the answer, so any thread that works on it may set it.
void CloseAfterAnswer(httplib::Response& res);
// Whether the answer says "Connection: close" (CloseAfterAnswer, or the library's own doing).
bool ClosingAfterAnswer(const httplib::Response& res);

}  // namespace avto::http
