// The message catalogue: key -> Russian text. One process-wide catalogue; it only grows.
// A missing key is shown as the key itself.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.h"

namespace avto::base::lang {

// Parses a YAML mapping of keys to texts and adds it with Load.
Status LoadYaml(std::string_view yaml);

// Adds every pair; a key that is already present stops with
// "Lang resourse \"<key>\" has already been added" (pairs added before it stay).
Status Load(const std::map<std::string, std::string>& texts);

// Sets one text, replacing an existing one (used for the application title).
void Set(std::string_view key, std::string_view text);

// The text of a key, or the key itself.
std::string Text(std::string_view key);

// True when the catalogue has the key.
bool Has(std::string_view key);

// The text of a key with printf-style "%s" / "%v" / "%d" placeholders filled in order.
std::string Sprintf(std::string_view format, std::initializer_list<std::string> args);

template <class... Args>
std::string Format(std::string_view key, const Args&... args) {
  return Sprintf(Text(key), {fmt::format("{}", args)...});
}

// An Error whose text is the catalogue text of `key` filled with the arguments.
template <class... Args>
avto::Error Err(std::string_view key, const Args&... args) {
  return avto::Error(Format(key, args...));
}

// Empties the catalogue. A process starts empty; in-process restarts (tests) call this.
void Reset();

}  // namespace avto::base::lang
