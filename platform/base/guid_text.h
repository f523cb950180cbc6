// Text forms shared by the layer: GUIDs as Windows writes them, and ASCII
// upper case for names Windows compares ignoring case.
#pragma once

#include <string>

#include "win_types.h"

namespace platform {

std::string GuidText(const GUID& guid);               // "{...}" lower case
bool ParseGuid(const std::string& text, GUID* guid);  // with or without braces; false on a malformed text
std::string UpperAscii(std::string text);

}  // namespace platform
