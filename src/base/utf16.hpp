// Decoding text files that Windows programs write: UTF-16LE (with or without a byte-order mark),
// UTF-8, or an 8-bit code page, always into valid UTF-8; UTF-16BE for the peers that send it.
#pragma once

#include <string>
#include <string_view>

namespace parlevo {

enum class TextEncoding {
  kUTF8,     // also plain ASCII
  kUTF16LE,  // Windows' "Unicode"
  k8Bit,     // bytes that are not UTF-8, read as Windows-1252 (Western European)
};

// Guesses the encoding from the first bytes of a file: a UTF-16LE or UTF-8 byte-order mark, or
// UTF-16LE text without one (ASCII characters with zero high bytes). Otherwise kUTF8 when head is
// valid UTF-8 and k8Bit when it is not.
TextEncoding SniffEncoding(std::string_view head);

// Length of the byte-order mark at the start of bytes for enc (0 when there is none).
size_t ByteOrderMarkSize(std::string_view bytes, TextEncoding enc);

// bytes as UTF-8. UTF-16LE: unpaired surrogates become U+FFFD and an odd last byte is dropped.
// kUTF8: invalid sequences are read as Windows-1252 instead, so nothing is lost or rejected.
// A byte-order mark is not removed; see DecodeText(bytes).
std::string DecodeAs(std::string_view bytes, TextEncoding enc);

// A whole file's bytes as UTF-8 without its byte-order mark.
std::string DecodeText(std::string_view bytes);

// Decodes the code point at s[*pos] and advances *pos past it. A malformed or truncated
// sequence, an encoded surrogate or an overlong form yields U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t* pos);
// Appends the UTF-8 encoding of r (surrogates and values past U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// UTF-16 bytes of either order as UTF-8, without looking for a byte-order mark: unpaired
// surrogates become U+FFFD and an odd last byte is dropped.
std::string DecodeUTF16LE(std::string_view bytes);
std::string DecodeUTF16BE(std::string_view bytes);
// UTF-8 text as UTF-16LE bytes, without a byte-order mark; invalid bytes become U+FFFD.
std::string EncodeUTF16LE(std::string_view text);
std::string DecodeWindows1252(std::string_view bytes);
bool IsValidUTF8(std::string_view bytes);

}  // namespace parlevo
