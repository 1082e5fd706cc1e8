// Picture scaling for stored JPEG uploads.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace avto::engine {

// Scales a JPEG picture so that its longer side is `longest` pixels (Lanczos, radius 3) and
// encodes it again as JPEG with quality 85. A picture whose sides are both at most `longest`
// comes back as the original bytes. Bytes that do not decode as JPEG give the decoder's error.
// Safe to call from several threads.
Result<std::string> Resize(std::string_view jpeg, int longest);

}  // namespace avto::engine
