/*
 * Decodes, checks and encodes UTF-8. decode_utf8_char holds the rules for what is well-formed;
 * decode_utf8_replace and is_valid_utf8 walk their input by the length it returns, taking ASCII
 * bytes on a shorter path. append_utf8 is the reverse direction and also writes the replacement
 * character.
 */
#include "base/utf8.h"

namespace meshlark::base {

// The lead byte gives the top bits and each further byte adds six. For E2 82 AC the value goes
// from 0x2 to 0x82 to 0x20AC, with length 3.
Utf8Char decode_utf8_char(std::string_view bytes) {
  if (bytes.empty()) return {kReplacementCharacter, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // Continuation count and the permitted range of the second byte, which is
  // where overlong forms, surrogates and values past U+10FFFF are excluded.
  std::size_t trailing = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    // E0 followed by less than A0 would encode a value below U+0800, which has a shorter form; ED
    // followed by more than 9F would be a surrogate.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};  // stray continuation, C0, C1 or F5..FF
  }

  for (std::size_t i = 1; i <= trailing; ++i) {
    if (i >= bytes.size()) return {kReplacementCharacter, i, false};  // cut short
    const unsigned char next = byte(i);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    // The offending byte is not consumed, so it is read afresh as the next start: in E2 82 41 the
    // first two bytes are one ill-formed piece and the 41 is still read as "A".
    if (next < low || next > high) return {kReplacementCharacter, i, false};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, trailing + 1, true};
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy ASCII runs and well-formed sequences as they stand.
    std::size_t run = i;
    while (run < bytes.size()) {
      if (static_cast<unsigned char>(bytes[run]) < 0x80) {
        ++run;
        continue;
      }
      const Utf8Char c = decode_utf8_char(bytes.substr(run));
      if (!c.valid) break;
      run += c.length;
    }
    out.append(bytes.data() + i, run - i);
    i = run;
    // Bytes left over here mean that the run stopped at an ill-formed piece. For 61 FF 62 the "a"
    // is copied, FF becomes one U+FFFD, and the next pass copies the "b".
    if (i < bytes.size()) {
      i += decode_utf8_char(bytes.substr(i)).length;
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(bytes.substr(i));
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  // A surrogate or too large value is swapped before the length is chosen, so it takes the
  // three-byte branch as EF BF BD.
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    code_point = kReplacementCharacter;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // Four bits go into the lead byte and six into each of the others: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace meshlark::base
