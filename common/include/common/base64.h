// Standard Base64 ("A".."Z", "a".."z", "0".."9", "+", "/", "=" as padding), written and
// read in its one canonical form only, so that a signature or a credential has exactly
// one spelling.
#pragma once

#include "common/result.h"

#include <string>
#include <string_view>

namespace common {

// The bytes `text` encodes. Refused (with a message saying why): a length that is not a
// multiple of 4, any character outside the alphabet (white space, line breaks and the
// URL-safe "-" and "_" included), padding anywhere but at the end or more of it than the
// last group needs, and unused low bits of the last data character that are not zero.
Result<std::string> decode_base64_canonical(std::string_view text);

// The canonical encoding of `bytes`, padded to a multiple of 4 characters.
std::string encode_base64(std::string_view bytes);

}  // namespace common
