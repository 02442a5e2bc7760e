// Field copies that keep explicit presence: an optional field is set on the store record only
// when the agent set it. Shared by the agent-to-store conversions, which use `from` and `to`.
#pragma once

#include <utility>

// Moves an optional string or message field when the agent set it.
#define TARVEX_MOVE_OPTIONAL(field) \
  if (from.has_##field()) to.set_##field(std::move(*from.mutable_##field()))
// Copies an optional scalar field when the agent set it.
#define TARVEX_COPY_OPTIONAL(field) \
  if (from.has_##field()) to.set_##field(from.field())
// Converts each element of a repeated field, moving it.
#define TARVEX_CONVERT_EACH(field, convert)                \
  to.mutable_##field()->Reserve(from.field##_size());     \
  for (auto& element : *from.mutable_##field()) *to.add_##field() = convert(std::move(element))
