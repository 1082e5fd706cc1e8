// The server's connections end after an answer that says "Connection: close", whoever marked
// it and on whatever thread: the mark travels with the answer, not with the thread that runs
// the handler.
#include "http/listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace avto::http {
namespace {

// How many answers (status lines of a final answer) a raw exchange holds.
size_t Answers(const std::string& raw) {
  size_t n = 0;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
       at = raw.find("HTTP/1.1 ", at + 1)) {
    if (raw.compare(at + 9, 1, "1") != 0) ++n;
  }
  return n;
}

// A Listener on a free port of 127.0.0.1, serving until the fixture ends.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mark set on another thread than the handler's (work handed to a helper).
    server_.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
      std::thread([&res] { CloseAfterAnswer(res); }).join();
      res.set_content("marked", "text/plain");
    });
    server_.Get("/says-close", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");
      res.set_content("said", "text/plain");
    });
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    // The library reads the body before this handler; the interim answer comes first.
    server_.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
      std::thread([&res] { CloseAfterAnswer(res); }).join();
      res.set_content("taken", "text/plain");
    });
    server_.set_expect_100_continue_handler(
        [](const httplib::Request&, httplib::Response&) { return 100; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  Listener server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(ListenerTest, AnAnswerThatSaysCloseEndsItsConnection) {
  // Each first request is followed at once by a second one on the same connection, which
  // itself asks the connection to end: it is answered only when the first answer kept the
  // connection open.
  const std::string next = "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    size_t answers;
    const char* body;  // of the first answer
  };
  const Case cases[] = {
      {"marked on another thread", "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 1, "marked"},
      {"the header set by the handler", "GET /says-close HTTP/1.1\r\nHost: x\r\n\r\n", 1, "said"},
      {"not marked", "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", 2, "plain"},
      {"marked after an interim answer",
       "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd",
       1, "taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = test::RawExchange(port_, c.first + next);
    EXPECT_EQ(Answers(raw), c.answers) << raw;
    const size_t body = raw.find(c.body);
    EXPECT_NE(body, std::string::npos) << raw;
    if (c.answers == 1) {
      const size_t final = raw.rfind("HTTP/1.1 200");
      ASSERT_NE(final, std::string::npos) << raw;
      EXPECT_EQ(test::ParseAnswer(raw.substr(final)).Header("Connection"), "close") << raw;
      // Nothing follows the first answer's body.
      EXPECT_EQ(raw.substr(body), c.body) << raw;
    }
  }
}

TEST(ListenerMarkTest, ClosingAfterAnswerReadsTheAnswersHeader) {
  struct Case {
    std::vector<std::string> values;  // of "Connection" headers
    bool closing;
  };
  const Case cases[] = {
      {{}, false},
      {{"close"}, true},
      {{"Close"}, true},
      {{"keep-alive"}, false},
      {{"keep-alive, close"}, true},
      {{"keep-alive", "close"}, true},
      {{"closed"}, false},
  };
  for (const Case& c : cases) {
    httplib::Response res;
    std::string shown;
    for (const std::string& v : c.values) {
      res.headers.emplace("Connection", v);
      shown += "[" + v + "]";
    }
    EXPECT_EQ(ClosingAfterAnswer(res), c.closing) << shown;
    CloseAfterAnswer(res);
    EXPECT_TRUE(ClosingAfterAnswer(res)) << shown;
    EXPECT_EQ(res.get_header_value_count("Connection"), 1u) << shown;
  }
}

}  // namespace
}  // namespace avto::http
