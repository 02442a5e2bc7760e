// The JSON text of tunnel messages as it crosses Redis: one codec driven by message descriptors.
//
// Example:
//   tarvex::agent::v2::TunnelServerToAgent m;
//   m.set_id(7);
//   m.mutable_noop_request();
//   std::string error;
//   std::optional<std::string> text = json::write(m, &error);  // {"id":"7","noopRequest":{}}
//   if (!json::read(*text, &m, &error)) { /* error says why; m is cleared */ }
//
// Other servers and services read and write the same text, so the form is fixed; the choices it
// makes where the proto3 JSON mapping leaves room are listed on Options.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::proto::json {

// How messages map to text. The mapping itself is not configurable; it is:
//  - keys are the fields' JSON names (lowerCamelCase); a reader also takes the declared names;
//  - fields are written in number order, the set member of a oneof after the others;
//  - singular, repeated and map fields are always written, defaults included; proto3 `optional`
//    and message fields only when present;
//  - int64 and uint64 are decimal strings, doubles are the shortest text that reads back exactly
//    (NaN, Infinity, -Infinity as strings), bytes are padded standard base64, enums are names;
//  - google.protobuf.Any is {"typeUrl": ..., "value": base64}, each key only when non-empty;
//    other well-known types get no special form;
//  - a reader skips unknown keys (except inside an Any), refuses a field given twice, and
//    produces a whole message or nothing.
struct Options {
  // Reading: the deepest nesting of objects and arrays accepted, counting the outermost object
  // and values under skipped keys. Bounds the memory a hostile text can make the reader use.
  int max_depth = 100;
};

// Writes m as one compact JSON object. Fails only for an enum field holding a number its enum
// does not name ("Invalid variant <n>") or a string field that is not UTF-8.
std::optional<std::string> write(const google::protobuf::Message& m, std::string* error,
                                 const Options& options = {});

// Reads one JSON object into m, which is cleared first. On failure m is left cleared and *error
// says why.
bool read(std::string_view text, google::protobuf::Message* m, std::string* error,
          const Options& options = {});

}  // namespace tarvex::proto::json
