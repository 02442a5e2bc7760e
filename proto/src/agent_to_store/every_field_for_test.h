// For conversion tests: fills every field of a message through reflection with values that
// differ field by field, so a conversion that drops, swaps or loses the presence of any field
// shows up when its output is compared with the twin message parsed from the same bytes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace tarvex::proto::testing {

// Repeated fields get two elements; nested messages are filled to `depth` levels.
inline void set_every_field(google::protobuf::Message* message, int& counter, int depth = 3) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message->GetDescriptor();
  const auto* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_map()) continue;  // none of the converted messages has one
    int times = field->is_repeated() ? 2 : 1;
    for (int n = 0; n < times; ++n) {
      int v = ++counter;
      bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string text = field->name() + "-" + std::to_string(v);
          repeated ? reflection->AddString(message, field, text) : reflection->SetString(message, field, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
          // Alternate, but never leave a singular bool at its default only by chance of order.
          repeated ? reflection->AddBool(message, field, v % 2) : reflection->SetBool(message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          repeated ? reflection->AddUInt32(message, field, v) : reflection->SetUInt32(message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          repeated ? reflection->AddUInt64(message, field, v) : reflection->SetUInt64(message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          repeated ? reflection->AddDouble(message, field, v + 0.5) : reflection->SetDouble(message, field, v + 0.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          repeated ? reflection->AddFloat(message, field, v + 0.5f) : reflection->SetFloat(message, field, v + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          // A number past the named values: conversions must carry it unchanged.
          repeated ? reflection->AddEnumValue(message, field, 40 + v)
                   : reflection->SetEnumValue(message, field, 40 + v);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth > 0) {
            auto* inner = repeated ? reflection->AddMessage(message, field) : reflection->MutableMessage(message, field);
            set_every_field(inner, counter, depth - 1);
          }
          break;
      }
    }
  }
}

}  // namespace tarvex::proto::testing
