// The state file's encoding, private to the per-user state: a tree as CBOR and back.
//
// Texts, booleans, lists (arrays), branches (maps) and nulls are written as plain CBOR items.
// Every other kind would be merged with another one by a plain encoding (an Int and an Int64
// of the same value, a text map and a branch of texts), so it is written as a tagged byte
// string whose tag names the kind and whose bytes are the CBOR of the value's JSON form. A
// number without a tag never appears in a file of ours.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/states.h"

namespace avto::services::states::codec {

// The file's bytes for a whole tree. Errors: the library's text for a value it cannot write.
Result<std::vector<uint8_t>> EncodeTree(const Branch& tree);

// The tree of a file's bytes. Errors: the CBOR reader's text, "the state is not a map", or
// what makes an item no value of ours (an untagged number, an unknown kind tag, a tagged value
// of the wrong form, nesting deeper than kMaxDepth).
Result<Branch> DecodeTree(std::string_view bytes);

}  // namespace avto::services::states::codec
