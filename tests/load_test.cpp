// Many clients at once against the in-process server: listings and saves of the same table
// mixed for a while, every request answered without error and every answered save kept.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk_server.h"

namespace avto {
namespace {

using nlohmann::json;

TEST(Load, FiftyClientsListAndSaveWithoutErrors) {
  test::DeskServer s;
  constexpr int kClients = 50;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  std::mutex mu;
  std::vector<std::string> saved;   // names of answered inserts
  std::vector<std::string> errors;  // every answer that was not a success
  std::atomic<int> listings{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto cli = s.Client();
      const httplib::Headers host = {{"Host", s.Host()}};
      auto fail = [&](const std::string& what) {
        std::lock_guard l(mu);
        errors.push_back(what);
      };
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // One save in three requests; the listing asks for the newest rows first.
        const bool save = (i + c) % 3 == 0;
        const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i);
        json body = save ? json{{"table", "reglament"},
                                {"id", "0"},
                                {"values", {{"name", name}, {"period", i}}}}
                         : json{{"table", "reglament"}, {"order", "id DESC"}};
        auto r = cli.Post(save ? "/api/dbupdate" : "/api/dbtable", host, body.dump(),
                          "application/json");
        if (!r) {
          fail("transport: " + httplib::to_string(r.error()) + " (client " + std::to_string(c) +
               ", request " + std::to_string(i) + ")");
          continue;
        }
        auto j = json::parse(r->body, nullptr, false);
        if (r->status != 200 || j.is_discarded() || j.contains("error")) {
          fail(std::to_string(r->status) + " " + r->body.substr(0, 200));
          continue;
        }
        if (save) {
          std::lock_guard l(mu);
          saved.push_back(name);
        } else {
          ++listings;
        }
      }
    });
  }
  for (auto& t : clients) t.join();

  std::string first;
  for (size_t i = 0; i < errors.size() && i < 5; ++i) first += "\n" + errors[i];
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, the first:" << first;
  EXPECT_GT(saved.size(), 0u);
  EXPECT_GT(listings.load(), 0);
  auto rows = s.Db().Sql().Query("SELECT name FROM reglament");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::set<std::string> present;
  for (const auto& r : rows->rows) present.insert(engine::sql::AsText(r[0]));
  size_t missing = 0;
  for (const auto& name : saved) missing += present.count(name) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << saved.size() << " answered saves";
}

}  // namespace
}  // namespace avto
