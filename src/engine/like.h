// SQLite's LIKE with letter case ignored for Cyrillic as for Latin. The built-in operator folds
// only ASCII letters, so "камаз" would not find "КамАЗ" in a Russian listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace avto::engine {

// Replaces like(pattern, value) and like(pattern, value, escape) on the connection; the
// wildcards keep their meaning ("%" any run of characters, "_" one character).
int RegisterLike(sqlite3* db);

// Every spelling of `text` that LIKE takes for the same (each letter in both cases), in byte
// order; empty when there would be more than `limit`.
std::vector<std::string> CaseVariants(std::string_view text, size_t limit);

// The matching itself, on UTF-8 texts; `escape` 0 means none.
bool LikeMatch(std::string_view pattern, std::string_view value, char32_t escape = 0);

}  // namespace avto::engine
