// Embeds the descriptor set that protoc wrote at build time; reflection answers from it.
#include "descriptor_set.h"

#include <cstddef>

// .incbin keeps the bytes out of the compiler's hands: no generated array, no size limit.
__asm__(".section .rodata\n"
        ".balign 8\n"
        "tarvex_descriptor_set_begin:\n"
        ".incbin \"" TARVEX_DESCRIPTOR_SET_PATH "\"\n"
        "tarvex_descriptor_set_end:\n"
        ".previous\n");

extern "C" const char tarvex_descriptor_set_begin[];
extern "C" const char tarvex_descriptor_set_end[];

namespace tarvex::proto {

std::string_view embedded_descriptor_set() {
  return {tarvex_descriptor_set_begin,
          static_cast<std::size_t>(tarvex_descriptor_set_end - tarvex_descriptor_set_begin)};
}

}  // namespace tarvex::proto
