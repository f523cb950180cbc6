/*
 * Wipes memory with explicit_bzero, a store the compiler may not remove.
 */
#include "secure_memory.h"

#include <cstring>

PVOID SecureZeroMemory(PVOID destination, SIZE_T length) {
  explicit_bzero(destination, length);
  return destination;
}
