// Text helpers shared by every module: UTF-8 decoding, the case folding
// that file listings sort by, quoting of outside text for the log, cutting
// text at a character boundary, and the form fingerprints are compared in.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavmir::base {

inline constexpr uint32_t kReplacementRune = 0xFFFD;

// DecodeRune reads one UTF-8 sequence at s[i] and stores its length in n;
// n = 0 for an invalid sequence (a stray or cut-short byte, an overlong
// form, a surrogate, a value beyond U+10FFFF). ASCII is n = 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& n);

// AppendRune writes r as UTF-8.
void AppendRune(std::string& out, uint32_t r);

// FoldCase is the lower-case form listings are ordered by: Latin, Greek,
// Cyrillic and Armenian letters (and full-width Latin) mapped to lower
// case, everything else unchanged. In text that is not plain ASCII, bytes
// that are not valid UTF-8 read as U+FFFD.
std::string FoldCase(std::string_view s);

// Quote writes s for the log: in double quotes, with \" \\ \n \t \r and
// the other C escapes, \xNN for control bytes and for bytes that are not
// valid UTF-8, and \uNNNN for invisible characters (C1 controls, soft
// hyphen, zero-width and direction marks, line and paragraph separators,
// the byte-order mark). A quoted text is always one line and can neither
// forge a log line nor steer a terminal.
std::string Quote(std::string_view s);

// CutUTF8 is the longest prefix of s of at most max bytes that does not end
// inside a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max);

// NormalizeFingerprint trims white space, drops ':' and blanks and lowers
// the case, so that "AB:CD ..." and "abcd..." compare equal.
std::string NormalizeFingerprint(std::string_view fp);

}  // namespace tavmir::base
