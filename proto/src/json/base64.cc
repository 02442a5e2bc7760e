// Base64 encoding and the decoding rules of tunnel JSON bytes fields.
#include "json/base64.h"

#include <array>
#include <cstdint>

namespace tarvex::proto::json {
namespace {

// The two alphabets differ only in their last two characters, values 62 and 63; the encoder writes
// only the standard one.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Builds a 256-entry reverse table at compile time. Each byte maps to its 6-bit value in alphabet,
// or to -1 when it is not one of the 64 characters. For example, with kStandard 'A' maps to 0, 'a'
// to 26 and '/' to 63, while '=' and whitespace map to -1.
constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

enum class Outcome { kOk, kBadForm, kBadChar };

// On kBadChar, *bad holds the offending character so the caller can pick the other alphabet.
Outcome decode_with(std::string_view text, const DecodeTable& table, std::string* out, char* bad) {
  // Strips at most two trailing '='. With "====", two are stripped and the remaining '=' then
  // fails as a bad character.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  // tail counts the characters in the last, partial group. One character carries only 6 bits,
  // which is no whole byte. With padding, the group must come to exactly four: "Zg==" has tail 2
  // and pad 2, while "Zg=" and "Zm9v=" are refused.
  const size_t tail = data.size() % 4;
  if (tail == 1) return Outcome::kBadForm;
  if (pad != 0 && (tail == 0 || tail + pad != 4)) return Outcome::kBadForm;

  out->clear();
  out->reserve(data.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      *bad = c;
      return Outcome::kBadChar;
    }
    // Bits gather six at a time; once eight are present, the top eight leave as a byte, so bits
    // stays in 0..7. For "Zg", acc is 25<<6|32 = 1632 and the byte is (1632>>4)&0xFF = 'f'. The
    // four bits left over are zero, so the text is accepted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits belong to no byte; they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return Outcome::kBadForm;
  return Outcome::kOk;
}

}  // namespace

// Appends rather than replacing. Every started group of three bytes becomes four characters: 4
// bytes give (4+2)/3*4 = 8. The buffer is sized once up front and then filled through p.
void append_base64(std::string_view bytes, std::string* out) {
  const size_t start = out->size();
  out->resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[(v >> 12) & 63];
    *p++ = kStandard[(v >> 6) & 63];
    *p++ = kStandard[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three and "=". The
  // missing low bits are zero-filled, which is exactly what the decoder demands.
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[(v >> 12) & 63];
    *p++ = kStandard[(v >> 6) & 63];
    *p++ = '=';
  }
}

// When this returns false, *out may be unchanged (form refused before decoding) or may hold a
// partial decode.
bool decode_base64(std::string_view text, std::string* out) {
  char bad = 0;
  const Outcome standard = decode_with(text, kStandardTable, out, &bad);
  if (standard == Outcome::kOk) return true;
  // Only '-' or '_' triggers the URL-safe retry. "+/-_" fails both ways: the standard table stops
  // at '-', and the URL-safe table then stops at '+'.
  if (standard == Outcome::kBadChar && (bad == '-' || bad == '_')) {
    return decode_with(text, kUrlSafeTable, out, &bad) == Outcome::kOk;
  }
  return false;
}

}  // namespace tarvex::proto::json
