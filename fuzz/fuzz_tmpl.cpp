// The template engine. The input is split at zero bytes into the text of "a.html", the text
// of "b.html" and the JSON data; "a.html" is parsed with the other and run with the data.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "fuzz_util.h"
#include "http/tmpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = avto::fuzz::Text(data, size);
  std::map<std::string, std::string> files;
  files["a.html"] = std::string(avto::fuzz::Next(rest));
  files["b.html"] = std::string(avto::fuzz::Next(rest));
  nlohmann::json values = {{"Title", "<t>"}, {"A", {{"B", "x\"y"}}}, {"N", 3}, {"Ok", true}};
  if (auto parsed = avto::ParseJson(rest); parsed.ok()) values = std::move(parsed).value();

  auto set = avto::http::Templates::Parse(
      files, [](std::string_view key) { return "«" + std::string(key) + "»"; });
  if (!set.ok()) return 0;
  (void)set->Execute("a.html", values);
  (void)set->Execute("b.html", values);
  return 0;
}
