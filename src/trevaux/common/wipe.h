// Wiping secrets from memory in a way the compiler may not drop as a dead
// store. Every layer wipes what it held of a secret, so this stands below
// them all and includes nothing of the module.
#pragma once

#include <cstddef>
#include <string>

namespace trevaux {

inline void Wipe(void* memory, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

template <typename Char>
void WipeString(std::basic_string<Char>* text) {
  if (!text->empty()) Wipe(text->data(), text->size() * sizeof(Char));
  text->clear();
}

}  // namespace trevaux
