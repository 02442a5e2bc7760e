// The serialized FileDescriptorSet of every schema file with its imports, built into the binary.
#pragma once

#include <string_view>

namespace tarvex::proto {

std::string_view embedded_descriptor_set();

}  // namespace tarvex::proto
