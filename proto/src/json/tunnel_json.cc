// Descriptor-driven JSON writer and reader for tunnel messages.
#include "json/tunnel_json.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/base64.h"

namespace tarvex::proto::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// ---------------------------------------------------------------------------------------------
// Plans: what the codec needs to know about a message type, computed once per descriptor.

struct Plan;

// Maps each value name of an enum to its number, for reading quoted enum values. The keys view the
// descriptor's own name strings.
struct EnumNames {
  std::unordered_map<std::string_view, int> by_name;
};

struct FieldPlan {
  const FieldDescriptor* fd = nullptr;
  std::string key;  // "\"jsonName\":", ready to append
  std::string_view json_name;
  FieldDescriptor::CppType type = FieldDescriptor::CPPTYPE_INT32;
  // Both string and bytes fields have CPPTYPE_STRING; this flag sends bytes through base64 instead
  // of UTF-8 text.
  bool bytes = false;
  bool repeated = false;  // repeated and not a map
  bool map = false;
  bool presence = false;  // written only when present
  int slot = 0;           // bit of this field in the reader's seen-set
  int oneof_slot = -1;    // bit of its real oneof, or -1
  const Plan* message = nullptr;  // message fields; for maps, the entry
  const EnumDescriptor* enum_type = nullptr;
  const EnumNames* enum_names = nullptr;
};

// A per-type plan, shared by writer and reader. Nested message fields point to other plans, so one
// plan reaches every type below it.
struct Plan {
  const Descriptor* descriptor = nullptr;
  bool is_any = false;
  std::vector<FieldPlan> fields;  // outside real oneofs, in number order
  std::vector<const OneofDescriptor*> oneofs;
  std::vector<std::vector<FieldPlan>> oneof_members;  // by index_in_oneof
  // Both the JSON name and the proto name map to the same FieldPlan. The pointers target elements
  // of fields and oneof_members, which are not resized after indexing.
  std::unordered_map<std::string_view, const FieldPlan*> by_name;
  // One slot per field plus one per real oneof; the reader sizes its seen bit-set from this.
  int slots = 0;
};

// get holds one mutex around the whole build. The first request for a type therefore plans it and
// every type reachable from it under the lock, and later requests only look up the map.
class PlanRegistry {
 public:
  const Plan* get(const Descriptor* d) {
    std::lock_guard lock(mu_);
    return build(d);
  }

 private:
  // Inserts before recursing so that recursive message types terminate.
  Plan* build(const Descriptor* d) {
    // The entry is created before its fields are planned. On a recursive type, the inner lookup
    // finds it and returns the pointer to the plan still being filled.
    auto [it, inserted] = plans_.try_emplace(d);
    if (!inserted) return it->second.get();
    it->second = std::make_unique<Plan>();
    Plan* p = it->second.get();
    p->descriptor = d;
    p->is_any = d->full_name() == "google.protobuf.Any";

    // real_containing_oneof leaves out synthetic oneofs (proto3 optional), so those fields stay
    // plain fields with presence.
    std::vector<const FieldDescriptor*> plain;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->real_containing_oneof() == nullptr) plain.push_back(d->field(i));
    }
    // Sorting by number makes the writer emit plain fields in field-number order, whatever their
    // declaration order.
    std::sort(plain.begin(), plain.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });
    // Slots number the plain fields first, then the oneof members, then one slot per oneof. For
    // example, 3 plain fields and one oneof with 2 members give fields 0–2, members 3–4, oneof
    // slot 5 and slots = 6.
    int slot = 0;
    for (const FieldDescriptor* fd : plain) p->fields.push_back(field_plan(fd, slot++));
    // Real oneofs come before synthetic ones in protobuf's declaration order, so indexes below
    // real_oneof_decl_count are real oneofs.
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      const OneofDescriptor* od = d->oneof_decl(o);
      p->oneofs.push_back(od);
      auto& members = p->oneof_members.emplace_back();
      for (int i = 0; i < od->field_count(); ++i) members.push_back(field_plan(od->field(i), slot++));
    }
    for (int o = 0; o < static_cast<int>(p->oneofs.size()); ++o) {
      for (FieldPlan& f : p->oneof_members[o]) f.oneof_slot = slot + o;
    }
    p->slots = slot + static_cast<int>(p->oneofs.size());

    // Indexing waits until every vector is complete, because pushing into them afterwards could
    // move the FieldPlans these pointers refer to. When name and json_name are equal, the second
    // emplace does nothing.
    auto index = [p](const FieldPlan& f) {
      p->by_name.emplace(f.fd->json_name(), &f);
      p->by_name.emplace(f.fd->name(), &f);
    };
    for (const FieldPlan& f : p->fields) index(f);
    for (const auto& members : p->oneof_members) {
      for (const FieldPlan& f : members) index(f);
    }
    return p;
  }

  FieldPlan field_plan(const FieldDescriptor* fd, int slot) {
    FieldPlan f;
    f.fd = fd;
    // The key text is ready to append: json_name "mtuSize" becomes "\"mtuSize\":" with no
    // escaping.
    f.key = fmt::format("\"{}\":", fd->json_name());
    f.json_name = fd->json_name();
    f.type = fd->cpp_type();
    f.bytes = fd->type() == FieldDescriptor::TYPE_BYTES;
    f.map = fd->is_map();
    f.repeated = fd->is_repeated() && !f.map;
    // Repeated and map fields never count as having presence. Proto3 scalars without presence are
    // always written, even at their default value.
    f.presence = !fd->is_repeated() && fd->has_presence();
    f.slot = slot;
    // Recursing into build directly, rather than through get, avoids taking the mutex a second
    // time on the same thread.
    if (f.type == FieldDescriptor::CPPTYPE_MESSAGE) f.message = build(fd->message_type());
    if (f.type == FieldDescriptor::CPPTYPE_ENUM) {
      f.enum_type = fd->enum_type();
      f.enum_names = enum_names(fd->enum_type());
    }
    return f;
  }

  // Each enum's name table is built once and shared by every field of that enum type.
  const EnumNames* enum_names(const EnumDescriptor* e) {
    auto [it, inserted] = enums_.try_emplace(e);
    if (inserted) {
      it->second = std::make_unique<EnumNames>();
      for (int i = 0; i < e->value_count(); ++i) {
        it->second->by_name.emplace(e->value(i)->name(), e->value(i)->number());
      }
    }
    return it->second.get();
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<Plan>> plans_;
  std::unordered_map<const EnumDescriptor*, std::unique_ptr<EnumNames>> enums_;
};

// Plans live as long as the descriptors they point to, which is the whole process.
const Plan* plan_for(const Descriptor* d) {
  // A function-local static is initialised once, even with concurrent first calls. It is never
  // deleted, so plans stay reachable during process exit.
  static PlanRegistry* registry = new PlanRegistry;
  return registry->get(d);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at p (not ASCII), or 0. Surrogates and overlong forms
// are refused, so what we accept protobuf accepts too.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // cont checks that byte i exists and lies in [lo, hi]. The narrower first-continuation ranges
  // encode the rules: E0 needs A0..BF (otherwise overlong), ED needs 80..9F (otherwise a
  // surrogate), F0 needs 90..BF (otherwise overlong), and F4 needs 80..8F (otherwise above
  // U+10FFFF).
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  // C0 and C1 would only start overlong two-byte forms. They, F5..FF and stray continuation bytes
  // all fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Walks ASCII one byte at a time and everything else one whole sequence at a time; an empty string
// is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Appends to *out and writes *error only when a value cannot be represented, such as invalid
  // UTF-8 or an unnamed enum number.
  Writer(std::string* out, std::string* error) : out_(*out), error_(*error) {}

  // Plain fields go first in number order, then each set oneof member in oneof declaration order.
  // Fields without presence are written even at their default, so an empty repeated field appears
  // as [] and a zero int32 as 0.
  bool message(const Message& m, const Plan& plan) {
    if (plan.is_any) return any(m, plan);
    const Reflection* r = m.GetReflection();
    out_.push_back('{');
    bool first = true;
    for (const FieldPlan& f : plan.fields) {
      if (f.presence && !r->HasField(m, f.fd)) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_.append(f.key);
      if (!field(m, r, f)) return false;
    }
    for (size_t o = 0; o < plan.oneofs.size(); ++o) {
      // Returns null when no member of the oneof is set, and the oneof is then left out entirely.
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, plan.oneofs[o]);
      if (set == nullptr) continue;
      // oneof_members is stored in index_in_oneof order, so this picks the plan of the member that
      // is set.
      const FieldPlan& f = plan.oneof_members[o][set->index_in_oneof()];
      if (!first) out_.push_back(',');
      first = false;
      out_.append(f.key);
      if (!value<false>(m, r, f, 0)) return false;
    }
    out_.push_back('}');
    return true;
  }

 private:
  bool field(const Message& m, const Reflection* r, const FieldPlan& f) {
    if (f.map) return map(m, r, f);
    if (!f.repeated) return value<false>(m, r, f, 0);
    out_.push_back('[');
    const int n = r->FieldSize(m, f.fd);
    for (int i = 0; i < n; ++i) {
      if (i != 0) out_.push_back(',');
      if (!value<true>(m, r, f, i)) return false;
    }
    out_.push_back(']');
    return true;
  }

  // One value of f: the singular value, or element i of a repeated field.
  template <bool kElement>
  bool value(const Message& m, const Reflection* r, const FieldPlan& f, int i) {
    // 32-bit integers are written as bare numbers and 64-bit ones as quoted strings, such as
    // "9007199254740993". The reader accepts either form for every integer type.
    switch (f.type) {
      case FieldDescriptor::CPPTYPE_INT32:
        number(kElement ? r->GetRepeatedInt32(m, f.fd, i) : r->GetInt32(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        number(kElement ? r->GetRepeatedUInt32(m, f.fd, i) : r->GetUInt32(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        quoted_number(kElement ? r->GetRepeatedInt64(m, f.fd, i) : r->GetInt64(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        quoted_number(kElement ? r->GetRepeatedUInt64(m, f.fd, i) : r->GetUInt64(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        floating(kElement ? r->GetRepeatedDouble(m, f.fd, i) : r->GetDouble(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_FLOAT:
        floating(kElement ? r->GetRepeatedFloat(m, f.fd, i) : r->GetFloat(m, f.fd));
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_.append((kElement ? r->GetRepeatedBool(m, f.fd, i) : r->GetBool(m, f.fd)) ? "true"
                                                                                      : "false");
        return true;
      case FieldDescriptor::CPPTYPE_ENUM:
        return enumeration(f, kElement ? r->GetRepeatedEnumValue(m, f.fd, i)
                                       : r->GetEnumValue(m, f.fd));
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        // The returned reference may point into scratch or into the message. Both stay valid until
        // s has been written out in this case.
        const std::string& s = kElement ? r->GetRepeatedStringReference(m, f.fd, i, &scratch)
                                        : r->GetStringReference(m, f.fd, &scratch);
        if (f.bytes) {
          out_.push_back('"');
          append_base64(s, &out_);
          out_.push_back('"');
          return true;
        }
        return string(s, f);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Nested messages recurse without any depth limit on the writing side.
        return message(kElement ? r->GetRepeatedMessage(m, f.fd, i) : r->GetMessage(m, f.fd),
                       *f.message);
    }
    return true;
  }

  // Entries come from the repeated view of the map, in whatever order it holds them.
  bool map(const Message& m, const Reflection* r, const FieldPlan& f) {
    // A map entry's plan sorts its fields by number, so the key (field 1) comes first and the
    // value (field 2) second.
    const FieldPlan& key = f.message->fields[0];
    const FieldPlan& val = f.message->fields[1];
    out_.push_back('{');
    const int n = r->FieldSize(m, f.fd);
    for (int i = 0; i < n; ++i) {
      if (i != 0) out_.push_back(',');
      const Message& entry = r->GetRepeatedMessage(m, f.fd, i);
      const Reflection* er = entry.GetReflection();
      if (key.type == FieldDescriptor::CPPTYPE_STRING) {
        std::string scratch;
        if (!string(er->GetStringReference(entry, key.fd, &scratch), key)) return false;
      } else {
        // JSON keys are strings: numbers and booleans are quoted.
        const size_t at = out_.size();
        if (!value<false>(entry, er, key, 0)) return false;
        if (out_[at] != '"') {
          out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at), '"');
          out_.push_back('"');
        }
      }
      out_.push_back(':');
      if (!value<false>(entry, er, val, 0)) return false;
    }
    out_.push_back('}');
    return true;
  }

  // Writes only the stored type URL and the raw value bytes in base64; the embedded message is not
  // expanded. Empty fields are left out, so an empty Any becomes {}. Relies on the plan's fields
  // being type_url (1) then value (2).
  bool any(const Message& m, const Plan& plan) {
    const Reflection* r = m.GetReflection();
    const FieldPlan& type_url = plan.fields[0];
    const FieldPlan& bytes = plan.fields[1];
    std::string scratch;
    out_.push_back('{');
    const std::string& url = r->GetStringReference(m, type_url.fd, &scratch);
    if (!url.empty()) {
      out_.append("\"typeUrl\":");
      if (!string(url, type_url)) return false;
    }
    const std::string& value = r->GetStringReference(m, bytes.fd, &scratch);
    if (!value.empty()) {
      out_.append(url.empty() ? "\"value\":\"" : ",\"value\":\"");
      append_base64(value, &out_);
      out_.push_back('"');
    }
    out_.push_back('}');
    return true;
  }

  bool enumeration(const FieldPlan& f, int number) {
    // A number with no named value makes the whole write fail, for example 7 in an enum that names
    // only 0 and 1.
    const EnumValueDescriptor* v = f.enum_type->FindValueByNumber(number);
    if (v == nullptr) {
      error_ = fmt::format("Invalid variant {}", number);
      return false;
    }
    out_.push_back('"');
    out_.append(v->name());
    out_.push_back('"');
    return true;
  }

  template <typename T>
  void number(T v) {
    // Twenty-four characters hold any 64-bit integer: at most 20 digits and a sign.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  template <typename T>
  void quoted_number(T v) {
    out_.push_back('"');
    number(v);
    out_.push_back('"');
  }

  // std::to_chars without a format gives the shortest text that reads back to the same value.
  template <typename T>
  void floating(T v) {
    // NaN and infinities have no JSON number form, so they are written as the quoted words the
    // reader accepts. Finite values use the shortest form that reads back unchanged: a float 0.1f
    // prints as 0.1, and 1e21 prints as 1e+21.
    if (std::isnan(v)) {
      out_.append("\"NaN\"");
    } else if (std::isinf(v)) {
      out_.append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else {
      char buf[32];
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
    }
  }

  bool string(std::string_view s, const FieldPlan& f) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes not yet copied
    while (p < end) {
      const unsigned char c = *p;
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
        ++p;
        continue;
      }
      if (c >= 0x80) {
        const size_t n = utf8_sequence(p, end);
        if (n == 0) {
          error_ = fmt::format("Field \"{}\" holds a string that is not UTF-8", f.json_name);
          return false;
        }
        p += n;
        continue;
      }
      out_.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
      }
      // After an escape, the next run starts just past the escaped byte.
      run = ++p;
    }
    out_.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(end));
    out_.push_back('"');
    return true;
  }

  std::string& out_;
  std::string& error_;
};

// ---------------------------------------------------------------------------------------------
// Reading text into values

// A JSON integer, or the text of a string holding one: "-"? digits, no fraction or exponent.
enum class IntParse { kOk, kNotInteger, kOutOfRange };

// Accepts only ASCII digits after an optional '-', so "+1", "1.0", "1e3" and " 1" are not
// integers. Leading zeros pass, so "007" gives 7, and "-" alone is refused. Because every
// character is a digit by then, from_chars can only fail by overflowing uint64.
IntParse parse_magnitude(std::string_view s, bool* negative, uint64_t* magnitude) {
  *negative = !s.empty() && s[0] == '-';
  if (*negative) s.remove_prefix(1);
  if (s.empty()) return IntParse::kNotInteger;
  for (char c : s) {
    if (c < '0' || c > '9') return IntParse::kNotInteger;
  }
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *magnitude);
  return res.ec == std::errc() ? IntParse::kOk : IntParse::kOutOfRange;
}

// For an int32, "-2147483648" gives mag 2147483648, which equals the limit 2147483647+1 and is
// accepted. For an unsigned type the limit is 0, so "-0" reads as 0 while "-1" is out of range.
template <typename T>
IntParse parse_integer(std::string_view s, T* out) {
  bool negative = false;
  uint64_t mag = 0;
  if (const IntParse p = parse_magnitude(s, &negative, &mag); p != IntParse::kOk) return p;
  if (negative) {
    // The most negative value has a magnitude one above the largest positive one.
    const uint64_t limit = std::is_signed_v<T> ? uint64_t{std::numeric_limits<T>::max()} + 1 : 0;
    if (mag > limit) return IntParse::kOutOfRange;
    *out = static_cast<T>(~mag + 1);  // two's complement negation, exact in C++20
  } else {
    if (mag > uint64_t{std::numeric_limits<T>::max()}) return IntParse::kOutOfRange;
    *out = static_cast<T>(mag);
  }
  return IntParse::kOk;
}

// lower must already be lowercase; only ASCII A–Z are folded.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// "-"? digits ("." digits)? ([eE] [+-]? digits)?, the JSON number form (leading zeros allowed).
bool is_decimal_number(std::string_view s) {
  // Used only for quoted floats; bare numbers reach the reader already checked by rapidjson. It
  // refuses forms such as "1.", ".5" and "+1" that from_chars would otherwise take or half-take.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Numbers beyond the type's range (either way) are refused rather than rounded to infinity or
// zero: a peer that wrote them meant something we cannot hold.
template <typename T>
bool parse_floating(std::string_view s, bool quoted, T* out) {
  // Inside quotes, the special words come first, matched without regard to case and with an
  // optional sign: "NaN", "-inf" and "+Infinity" are all accepted. A '+' is allowed only before
  // these words, since is_decimal_number checks the full text s.
  if (quoted) {
    std::string_view word = s;
    bool negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
      negative = word[0] == '-';
      word.remove_prefix(1);
    }
    if (equals_ignoring_case(word, "nan")) {
      *out = std::numeric_limits<T>::quiet_NaN();  // one NaN, whatever the sign written
      return true;
    }
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
      *out = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
      return true;
    }
    if (!is_decimal_number(s)) return false;
  }
  // from_chars reports out of range for both overflow and underflow, so "1e400" as a double and
  // "1e39" as a float are refused. The ptr check requires that the whole text was used.
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// ---------------------------------------------------------------------------------------------
// Reading: a SAX handler building the message through reflection

class Reader {
 public:
  // A SAX handler over a stack of frames. frames_ is reused, top_ counts the live frames, and
  // depth_ and the skip fields track nesting. A handler returning false stops rapidjson with
  // kParseErrorTermination after error_ has been set.
  Reader(Message* root, const Plan* plan, const Options& options, std::string* error)
      : root_(root), root_plan_(plan), options_(options), error_(*error) {}

  // rapidjson handler interface. Numbers arrive as text (kParseNumbersAsStringsFlag) so that
  // integers and doubles are converted exactly once, by the field's own rules.
  bool Null() { return skipping() || null(); }
  // Each value handler first asks whether it is being skipped; a skipped value is consumed with no
  // other effect.
  bool Bool(bool b) { return skipping() || boolean(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return skipping() || scalar(std::string_view(s, n), /*quoted=*/false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return skipping() || scalar(std::string_view(s, n), /*quoted=*/true);
  }
  // enter runs even inside skipped content, so max_depth also limits what is thrown away.
  bool StartObject() { return enter() && (skip_depth_ > 0 || start_object()); }
  // A skipped container has no frame, so only an unskipped one pops.
  bool EndObject(rapidjson::SizeType) { return leave() || end_container(); }
  bool StartArray() { return enter() && (skip_depth_ > 0 || start_array()); }
  bool EndArray(rapidjson::SizeType) { return leave() || end_container(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    return skip_depth_ > 0 || key(std::string_view(s, n));
  }
  // Never called with kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  // These handlers return false, which would abort the parse if one were ever called.
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  enum class Kind { kMessage, kRepeated, kMap, kAny };
  enum class AnyKey { kNone, kTypeUrl, kValue };

  // Frames are reused by push, which resets every member, so state from an earlier frame at the
  // same index does not carry over; the vectors keep their capacity.
  struct Frame {
    Kind kind = Kind::kMessage;
    Message* msg = nullptr;        // the message being filled; for kRepeated/kMap, its owner
    const Plan* plan = nullptr;    // kMessage, kAny
    const FieldPlan* field = nullptr;  // kMessage: the key just read (null: skip its value);
                                       // kRepeated, kMap: the field itself
    std::vector<uint64_t> seen;    // kMessage: field and oneof slots; kAny: AnyKey bits
    AnyKey any_key = AnyKey::kNone;
    Message* entry = nullptr;      // kMap: the entry whose value comes next
    std::vector<std::string> map_keys;  // kMap: keys in order, to keep the last of duplicates
    bool map_duplicates = false;
  };

  // Where the next value goes: a field of msg, or a new element when element is set.
  struct Target {
    // nullable is true only for fields with presence or in a oneof; for them, null just leaves the
    // field unset.
    Message* msg;
    const FieldPlan* f;
    bool element;
    bool nullable;
    std::string_view name;  // for errors: a map value is named after its map
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // A value quoted in an error, cut short: the text may come from anyone and be huge.
  static std::string excerpt(std::string_view s) {
    // Errors quote at most the first 64 bytes, followed by "...".
    constexpr size_t kMax = 64;
    return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
  }

  // Values under unknown keys are consumed without looking.
  bool skipping() {
    // skip_next_ covers the first scalar after an unknown key; a container in that place is
    // handled by enter instead.
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }

  bool enter() {
    // Depth is counted before the skip decision and includes the root. With max_depth 2,
    // {"a":{"b":{}}} fails on its third '{'.
    if (++depth_ > options_.max_depth) {
      return fail(fmt::format("Nesting deeper than {} levels", options_.max_depth));
    }
    // A container straight after an unknown key starts skipping at depth 1; containers inside it
    // deepen the skip.
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
    }
    return true;
  }

  // True when the container just closed was being skipped.
  bool leave() {
    --depth_;
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  // The returned reference becomes invalid once a later push grows frames_.
  Frame& push(Kind kind, Message* msg, const Plan* plan, const FieldPlan* field) {
    if (top_ == frames_.size()) frames_.emplace_back();
    Frame& fr = frames_[top_++];
    fr.kind = kind;
    fr.msg = msg;
    fr.plan = plan;
    fr.field = field;
    fr.any_key = AnyKey::kNone;
    fr.entry = nullptr;
    fr.map_keys.clear();
    fr.map_duplicates = false;
    // Message frames get ceil(slots/64) words: 6 slots need 1 word and 65 need 2. Any frames get
    // one word for the AnyKey bits 1 and 2, and array or map frames (plan null) get none.
    const size_t words = plan != nullptr ? (static_cast<size_t>(plan->slots) + 63) / 64 : 0;
    fr.seen.assign(kind == Kind::kAny ? 1 : words, 0);
    return fr;
  }

  static bool test_and_set(std::vector<uint64_t>& bits, int bit) {
    uint64_t& word = bits[static_cast<size_t>(bit) / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
  }

  // Callers handle Any frames before calling this, so its empty result is never used. For a map,
  // the value goes into the entry that map_key just added, through the entry plan's value field.
  Target target() {
    Frame& fr = frames_[top_ - 1];
    switch (fr.kind) {
      case Kind::kMessage:
        return {fr.msg, fr.field, false, fr.field->presence || fr.field->oneof_slot >= 0,
                fr.field->json_name};
      case Kind::kRepeated:
        return {fr.msg, fr.field, true, false, fr.field->json_name};
      case Kind::kMap:
        return {fr.entry, &fr.field->message->fields[1], false, false, fr.field->json_name};
      case Kind::kAny:
        break;
    }
    return {nullptr, nullptr, false, false, {}};
  }

  // A proto3 int32 without optional refuses null, and so do array elements and map values.
  bool null() {
    if (top_ == 0) return root_not_object();
    if (frames_[top_ - 1].kind == Kind::kAny) return any_null();
    const Target t = target();
    if (t.nullable) return true;
    return fail(fmt::format("Field \"{}\" cannot be null", t.name));
  }

  bool boolean(bool b) {
    if (top_ == 0) return root_not_object();
    if (frames_[top_ - 1].kind == Kind::kAny) return any_scalar(b ? "true" : "false", false);
    const Target t = target();
    // The repeated != element test accepts a singular field outside arrays or an element inside
    // its own array. So "tags": true, where tags is repeated, asks for an array.
    if (t.f->type != FieldDescriptor::CPPTYPE_BOOL || t.f->map || t.f->repeated != t.element) {
      return mismatch(t, b ? "true" : "false");
    }
    const Reflection* r = t.msg->GetReflection();
    t.element ? r->AddBool(t.msg, t.f->fd, b) : r->SetBool(t.msg, t.f->fd, b);
    return true;
  }

  // Integer fields take both 5 and "5". Floats also take the quoted words, enums take names when
  // quoted and numbers when bare, and strings take only quoted text.
  bool scalar(std::string_view s, bool quoted) {
    if (top_ == 0) return root_not_object();
    if (frames_[top_ - 1].kind == Kind::kAny) return any_scalar(s, quoted);
    const Target t = target();
    const FieldPlan& f = *t.f;
    if (f.map || f.repeated != t.element) return mismatch(t, quoted ? "a string" : "a number");
    Message* m = t.msg;
    const Reflection* r = m->GetReflection();
    switch (f.type) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t v = 0;
        if (!integer(t.name, s, &v)) return false;
        t.element ? r->AddInt32(m, f.fd, v) : r->SetInt32(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t v = 0;
        if (!integer(t.name, s, &v)) return false;
        t.element ? r->AddUInt32(m, f.fd, v) : r->SetUInt32(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v = 0;
        if (!integer(t.name, s, &v)) return false;
        t.element ? r->AddInt64(m, f.fd, v) : r->SetInt64(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v = 0;
        if (!integer(t.name, s, &v)) return false;
        t.element ? r->AddUInt64(m, f.fd, v) : r->SetUInt64(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double v = 0;
        if (!parse_floating(s, quoted, &v)) return bad_number(t.name, s);
        t.element ? r->AddDouble(m, f.fd, v) : r->SetDouble(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        float v = 0;
        if (!parse_floating(s, quoted, &v)) return bad_number(t.name, s);
        t.element ? r->AddFloat(m, f.fd, v) : r->SetFloat(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = 0;
        if (!enumeration(f, t.name, s, quoted, &v)) return false;
        t.element ? r->AddEnumValue(m, f.fd, v) : r->SetEnumValue(m, f.fd, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // A bare number is not accepted for a string or bytes field, for example "name": 5.
        if (!quoted) return mismatch(t, "a number");
        std::string v;
        if (f.bytes) {
          if (!decode_base64(s, &v)) {
            return fail(fmt::format("Field \"{}\" is not valid base64", t.name));
          }
        } else {
          // The parser is not given kParseValidateEncodingFlag, so string bytes are checked here.
          if (!valid_utf8(s)) {
            return fail(fmt::format("Field \"{}\" is not valid UTF-8", t.name));
          }
          v.assign(s);
        }
        t.element ? r->AddString(m, f.fd, std::move(v)) : r->SetString(m, f.fd, std::move(v));
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
    return mismatch(t, quoted ? "a string" : "a number");
  }

  template <typename T>
  bool integer(std::string_view name, std::string_view s, T* v) {
    switch (parse_integer(s, v)) {
      case IntParse::kOk:
        return true;
      case IntParse::kNotInteger:
        return fail(fmt::format("Field \"{}\" is not an integer: {}", name, excerpt(s)));
      case IntParse::kOutOfRange:
        break;
    }
    return fail(fmt::format("Field \"{}\" is out of range: {}", name, excerpt(s)));
  }

  bool bad_number(std::string_view name, std::string_view s) {
    return fail(fmt::format("Field \"{}\" is not a number in range: {}", name, excerpt(s)));
  }

  // Quoted text is looked up as a case-sensitive name, so "1" fails. A bare number must name a
  // defined value, so 7 in an enum without 7 is refused.
  bool enumeration(const FieldPlan& f, std::string_view name, std::string_view s, bool quoted,
                   int* v) {
    if (quoted) {
      const auto it = f.enum_names->by_name.find(s);
      if (it == f.enum_names->by_name.end()) {
        return fail(fmt::format("Field \"{}\" has no value named \"{}\"", name, excerpt(s)));
      }
      *v = it->second;
      return true;
    }
    if (!integer(name, s, v)) return false;
    if (f.enum_type->FindValueByNumber(*v) == nullptr) {
      return fail(fmt::format("Field \"{}\" has no value {}", name, *v));
    }
    return true;
  }

  // For example, "tags": 5, where tags is a repeated string, gives "Field \"tags\" wants an array,
  // not a number".
  bool mismatch(const Target& t, std::string_view got) {
    const FieldPlan& f = *t.f;
    std::string_view want = "a value";
    if (f.map) {
      want = "an object";
    } else if (f.repeated && !t.element) {
      want = "an array";
    } else {
      switch (f.type) {
        case FieldDescriptor::CPPTYPE_BOOL: want = "true or false"; break;
        case FieldDescriptor::CPPTYPE_STRING: want = "a string"; break;
        case FieldDescriptor::CPPTYPE_MESSAGE: want = "an object"; break;
        case FieldDescriptor::CPPTYPE_ENUM: want = "an enum name or number"; break;
        default: want = "a number"; break;
      }
    }
    return fail(fmt::format("Field \"{}\" wants {}, not {}", t.name, want, got));
  }

  bool root_not_object() {
    return fail(fmt::format("Expected a JSON object for {}", root_plan_->descriptor->full_name()));
  }

  // The first object becomes the root frame, which is an Any frame when the root type is
  // google.protobuf.Any.
  bool start_object() {
    if (top_ == 0) {
      push(root_plan_->is_any ? Kind::kAny : Kind::kMessage, root_, root_plan_, nullptr);
      return true;
    }
    // An object or array given for an Any key is refused with the "wants a string" error.
    if (frames_[top_ - 1].kind == Kind::kAny) return any_scalar("an object", false);
    const Target t = target();
    const FieldPlan& f = *t.f;
    // Map fields never have the repeated flag, so they never get a kRepeated frame; the kMap frame
    // keeps the owning message.
    if (f.map && !t.element) {
      push(Kind::kMap, t.msg, nullptr, &f);
      return true;
    }
    if (f.type != FieldDescriptor::CPPTYPE_MESSAGE || f.map || f.repeated != t.element) {
      return mismatch(t, "an object");
    }
    const Reflection* r = t.msg->GetReflection();
    // The seen bits refuse a second key for the same field or oneof, so MutableMessage reaches a
    // submessage that this read has not filled before.
    Message* child = t.element ? r->AddMessage(t.msg, f.fd) : r->MutableMessage(t.msg, f.fd);
    push(f.message->is_any ? Kind::kAny : Kind::kMessage, child, f.message, nullptr);
    return true;
  }

  bool start_array() {
    if (top_ == 0) return root_not_object();
    if (frames_[top_ - 1].kind == Kind::kAny) return any_scalar("an array", false);
    const Target t = target();
    // This refuses arrays for singular fields and arrays directly inside arrays, where the target
    // is already an element.
    if (!t.f->repeated || t.element) return mismatch(t, "an array");
    push(Kind::kRepeated, t.msg, nullptr, t.f);
    return true;
  }

  bool end_container() {
    Frame& fr = frames_[--top_];
    // Entries for a repeated key can be pruned only here, once every key of the object is known.
    if (fr.kind == Kind::kMap && fr.map_duplicates) drop_replaced_entries(fr);
    return true;
  }

  bool key(std::string_view k) {
    Frame& fr = frames_[top_ - 1];
    switch (fr.kind) {
      case Kind::kMessage: {
        const auto it = fr.plan->by_name.find(k);
        if (it == fr.plan->by_name.end()) {
          skip_next_ = true;
          return true;
        }
        const FieldPlan* f = it->second;
        // Accepting both spellings means "mtuSize" and "mtu_size" together count as one field
        // given twice. Two members of the same oneof clash on their shared oneof slot.
        if (test_and_set(fr.seen, f->slot) || (f->oneof_slot >= 0 && test_and_set(fr.seen, f->oneof_slot))) {
          return fail(fmt::format("Field \"{}\" is given more than once", f->json_name));
        }
        fr.field = f;
        return true;
      }
      case Kind::kMap:
        return map_key(fr, k);
      case Kind::kAny: {
        // Any accepts only its two keys, and unlike messages it refuses unknown ones.
        const bool url = k == "typeUrl" || k == "type_url";
        if (!url && k != "value") {
          return fail(fmt::format("Unknown key \"{}\" in a google.protobuf.Any", excerpt(k)));
        }
        fr.any_key = url ? AnyKey::kTypeUrl : AnyKey::kValue;
        // The AnyKey values kTypeUrl = 1 and kValue = 2 serve directly as bit indexes in the
        // frame's single word.
        if (test_and_set(fr.seen, static_cast<int>(fr.any_key))) {
          return fail(fmt::format("Field \"{}\" is given more than once", url ? "typeUrl" : "value"));
        }
        return true;
      }
      case Kind::kRepeated:
        break;
    }
    return fail("Unexpected key");  // the JSON grammar puts keys only in objects
  }

  bool map_key(Frame& fr, std::string_view k) {
    const Plan& entry_plan = *fr.field->message;
    const FieldPlan& kf = entry_plan.fields[0];
    const Reflection* r = fr.msg->GetReflection();
    // Every key adds its entry at once, before the key is checked; duplicates are pruned at the
    // end of the object.
    Message* entry = r->AddMessage(fr.msg, fr.field->fd);
    const Reflection* er = entry->GetReflection();
    std::string canonical;  // the key as written, so that "1" and "01" count as one
    switch (kf.type) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (!valid_utf8(k)) {
          return fail(fmt::format("Field \"{}\" has a key that is not UTF-8", fr.field->json_name));
        }
        canonical.assign(k);
        er->SetString(entry, kf.fd, canonical);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (k != "true" && k != "false") {
          return fail(fmt::format("Field \"{}\" has a key that is not true or false: {}",
                                  fr.field->json_name, excerpt(k)));
        }
        canonical.assign(k);
        er->SetBool(entry, kf.fd, k == "true");
        break;
      // 32-bit keys parse as 64-bit first and then again narrowed. "3000000000" for an int32 key
      // passes the first step and fails the second as out of range.
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v = 0;
        if (!integer(fr.field->json_name, k, &v)) return false;
        if (kf.type == FieldDescriptor::CPPTYPE_INT32) {
          int32_t narrow = 0;
          if (!integer(fr.field->json_name, k, &narrow)) return false;
          er->SetInt32(entry, kf.fd, narrow);
        } else {
          er->SetInt64(entry, kf.fd, v);
        }
        // The key is reprinted so that "01" and "1" compare equal, and "-0" becomes "0".
        canonical = std::to_string(v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v = 0;
        if (!integer(fr.field->json_name, k, &v)) return false;
        if (kf.type == FieldDescriptor::CPPTYPE_UINT32) {
          uint32_t narrow = 0;
          if (!integer(fr.field->json_name, k, &narrow)) return false;
          er->SetUInt32(entry, kf.fd, narrow);
        } else {
          er->SetUInt64(entry, kf.fd, v);
        }
        canonical = std::to_string(v);
        break;
      }
      default:
        return fail(fmt::format("Field \"{}\" has an unsupported key type", fr.field->json_name));
    }
    // Earlier keys are scanned only until the first duplicate is found.
    if (!fr.map_duplicates) {
      for (const std::string& earlier : fr.map_keys) {
        if (earlier == canonical) fr.map_duplicates = true;
      }
    }
    fr.map_keys.push_back(std::move(canonical));
    fr.entry = entry;
    return true;
  }

  // A key given twice keeps its last value: earlier entries are moved to the end and removed.
  void drop_replaced_entries(Frame& fr) {
    // keep[i] is true only for the last occurrence of each key, found by walking backward. Swaps
    // then pack the kept entries in their order and RemoveLast drops the rest. With keys a, b, a,
    // keep is false, true, true: entries b and the second a remain, w is 2 and one entry is
    // removed.
    const int n = static_cast<int>(fr.map_keys.size());
    // The views point into fr.map_keys, which is not changed here.
    std::unordered_set<std::string_view> later;
    std::vector<bool> keep(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) keep[i] = later.insert(fr.map_keys[i]).second;
    const Reflection* r = fr.msg->GetReflection();
    int w = 0;
    for (int i = 0; i < n; ++i) {
      if (!keep[i]) continue;
      if (w != i) r->SwapElements(fr.msg, fr.field->fd, w, i);
      ++w;
    }
    for (int i = w; i < n; ++i) r->RemoveLast(fr.msg, fr.field->fd);
  }

  bool any_null() {
    const Frame& fr = frames_[top_ - 1];
    return fail(fmt::format("Field \"{}\" cannot be null",
                            fr.any_key == AnyKey::kTypeUrl ? "typeUrl" : "value"));
  }

  // The value is stored as raw bytes; it is not checked against typeUrl or parsed as a message.
  // Both fields are found by number, 1 and 2.
  bool any_scalar(std::string_view s, bool quoted) {
    Frame& fr = frames_[top_ - 1];
    const std::string_view name = fr.any_key == AnyKey::kTypeUrl ? "typeUrl" : "value";
    if (!quoted) return fail(fmt::format("Field \"{}\" wants a string", name));
    const Reflection* r = fr.msg->GetReflection();
    const Descriptor* d = fr.plan->descriptor;
    if (fr.any_key == AnyKey::kTypeUrl) {
      if (!valid_utf8(s)) return fail("Field \"typeUrl\" is not valid UTF-8");
      r->SetString(fr.msg, d->FindFieldByNumber(1), std::string(s));
      return true;
    }
    std::string bytes;
    if (!decode_base64(s, &bytes)) return fail("Field \"value\" is not valid base64");
    r->SetString(fr.msg, d->FindFieldByNumber(2), std::move(bytes));
    return true;
  }

  Message* root_;
  const Plan* root_plan_;
  const Options& options_;
  std::string& error_;
  std::vector<Frame> frames_;
  size_t top_ = 0;
  int depth_ = 0;
  // Counts open containers under an unknown key; zero means nothing is being skipped.
  int skip_depth_ = 0;     // containers open under an unknown key
  bool skip_next_ = false;  // the value after an unknown key is still to come
};

}  // namespace

// Without an error pointer, a message is written to scratch and thrown away. On failure the
// partial output is discarded and nullopt returned.
std::optional<std::string> write(const Message& m, std::string* error, const Options&) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  std::string out;
  Writer writer(&out, error);
  if (!writer.message(m, *plan_for(m.GetDescriptor()))) return std::nullopt;
  return out;
}

// m is cleared first, so keys absent from the text leave fields unset. On any failure it is
// cleared again and never left half-filled.
bool read(std::string_view text, Message* m, std::string* error, const Options& options) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  m->Clear();
  Reader handler(m, plan_for(m->GetDescriptor()), options, error);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader parser;
  // The iterative flag has rapidjson parse with an explicit stack instead of recursion; the number
  // flag routes numbers to RawNumber.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = parser.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    // Termination means a handler already stored its own message; any other code is a syntax error
    // from rapidjson.
    if (result.Code() != rapidjson::kParseErrorTermination) {
      *error = result.Code() == rapidjson::kParseErrorDocumentRootNotSingular
                   ? fmt::format("Unexpected content after the JSON value at offset {}",
                                 result.Offset())
                   : fmt::format("Invalid JSON at offset {}: {}", result.Offset(),
                                 rapidjson::GetParseError_En(result.Code()));
    }
    m->Clear();
    return false;
  }
  // The parser stops at a NUL byte as if the text ended there.
  if (stream.Tell() != text.size()) {
    *error = fmt::format("Unexpected content after the JSON value at offset {}", stream.Tell());
    // For example, "{}\0x" parses as {} with Tell() at 2, short of the 4 input bytes, and is
    // refused.
    m->Clear();
    return false;
  }
  return true;
}

}  // namespace tarvex::proto::json
