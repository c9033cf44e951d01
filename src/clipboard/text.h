// Private: the text conversions of the clipboard backends. Portable; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmir::clipboard {

// ValidUTF8 returns s with every byte that does not belong to a well-formed
// UTF-8 sequence (stray continuation bytes, overlong forms, surrogates, code
// points above U+10FFFF, cut sequences) replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// UpToNul returns the part of s before its first NUL character (all of s
// without one).
std::string_view UpToNul(std::string_view s);

// Latin1ToUTF8 reads s as ISO 8859-1 (the X STRING type).
std::string Latin1ToUTF8(std::string_view s);

// UTF8ToLatin1 writes valid UTF-8 s as ISO 8859-1; characters beyond U+00FF
// become '?'.
std::string UTF8ToLatin1(std::string_view s);

}  // namespace tavmir::clipboard
