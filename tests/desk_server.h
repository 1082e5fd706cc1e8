// The desktop-mode test server (every API request acts as user 1 of workspace 0), its first
// page already served; every JSON answer must come with status 200.
#pragma once

#include <string>

#include "engine/db.h"
#include "test_server.h"

namespace avto::test {

class DeskServer : public TestServer {
 public:
  explicit DeskServer(std::string extraConfig = "") : TestServer(2, std::move(extraConfig)) {
    expectOk_ = true;
    // The first page creates workspace 0 with user 1.
    App().SetFirstStart(true);
    auto r = Get("/");
    EXPECT_TRUE(r && r->status == 200);
  }

  using TestServer::Exec;
  void Exec(const std::string& sql) { TestServer::Exec(0, sql); }
  // Reloads the in-memory copy of a memory table after rows were written with Exec.
  void Memory(const std::string& table) {
    const engine::Table* t = Db().TableSchema(table);
    ASSERT_NE(t, nullptr) << table;
    Status st = Db().InMemory(*t);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
};

}  // namespace avto::test
