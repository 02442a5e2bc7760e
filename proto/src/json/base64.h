// Base64 as tunnel JSON carries bytes fields: padded standard alphabet out, a tolerant reader in.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::proto::json {

// Appends the standard-alphabet, '='-padded base64 of bytes to *out.
void append_base64(std::string_view bytes, std::string* out);

// Decodes text into *out (replacing it). The standard alphabet is tried first and, when it fails
// on a '-' or '_', the URL-safe one. Padding may be complete or absent, never partial; a last
// character with non-zero unused bits is refused so that each byte string has one spelling.
bool decode_base64(std::string_view text, std::string* out);

}  // namespace tarvex::proto::json
