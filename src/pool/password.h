// Password hashes: bcrypt (cost 12) written as lower-case hexadecimal, the form kept in the
// workspace register and in the users table.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace avto::pool {

// The hexadecimal bcrypt hash of a password.
Result<std::string> HashPassword(std::string_view password);

// Whether the password matches a hexadecimal hash text. Accepts hashes made by any bcrypt
// implementation ("$2a$", "$2b$", "$2y$"); a text that is not valid hexadecimal never matches.
bool CheckPassword(std::string_view hexHash, std::string_view password);

}  // namespace avto::pool
