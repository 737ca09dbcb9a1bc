/*
 * Converts between bytes and padded base64 through OpenSSL's block functions, fed in slices
 * because their lengths are ints. Encoding grows the output string once and writes into it in
 * place. Decoding checks length and alphabet itself before OpenSSL sees the text, then cuts off
 * the bytes that padding stands for.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace parlevo::base64 {

void AppendEncoded(std::string* out, std::string_view data) {
  size_t w = out->size();
  out->resize(w + 4 * ((data.size() + 2) / 3));
  // EVP_EncodeBlock takes an int length; encode in slices so that any size works.
  constexpr size_t kSlice = 3 * (1 << 20);
  for (size_t r = 0; r < data.size(); r += kSlice) {
    size_t n = std::min(kSlice, data.size() - r);
    // EVP_EncodeBlock also writes a NUL that its count leaves out. The next slice overwrites it,
    // and the last one lands on the string's own terminator.
    w += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out->data() + w),
                                             reinterpret_cast<const unsigned char*>(data.data() + r),
                                             static_cast<int>(n)));
  }
  out->resize(w);
}

std::string Encode(std::string_view data) {
  std::string out;
  AppendEncoded(&out, data);
  return out;
}

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("base64: illegal length");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // A table lookup per byte: files of a send run to megabytes.
  static constexpr auto kAlphabet = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
    t['+'] = t['/'] = true;
    return t;
  }();
  // For "TQ==" pad is 2 and body is 2. An '=' inside the body is not in the table and is refused,
  // so padding can stand only at the end.
  const size_t body = text.size() - pad;
  bool all = true;
  // This check is needed because EVP_DecodeBlock itself skips surrounding whitespace. The position
  // is searched for only after a failure: "QUJ*" reports byte 3.
  for (size_t i = 0; i < body; ++i) all &= kAlphabet[static_cast<unsigned char>(text[i])];
  if (!all) {
    for (size_t i = 0; i < body; ++i)
      if (!kAlphabet[static_cast<unsigned char>(text[i])])
        return Fail("base64: illegal data at input byte " + std::to_string(i));
  }
  std::string out;
  bool failed = false;
  // Written straight into the string, without zeroing it first.
  out.resize_and_overwrite(3 * (text.size() / 4), [&](char* buf, size_t) {
    // A multiple of 4 keeps every group of four characters within one slice.
    constexpr size_t kSlice = 4 * (1 << 20);
    size_t w = 0;
    for (size_t r = 0; r < text.size(); r += kSlice) {
      size_t n = std::min(kSlice, text.size() - r);
      int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf + w),
                                reinterpret_cast<const unsigned char*>(text.data() + r), static_cast<int>(n));
      if (got < 0) {
        failed = true;
        return size_t{0};
      }
      w += static_cast<size_t>(got);
    }
    return w - pad;  // EVP_DecodeBlock counts the padding as zero bytes
  });
  if (failed) return Fail("base64: illegal data");
  return out;
}

}  // namespace parlevo::base64
