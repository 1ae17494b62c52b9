/*
 * Copies text sequence by sequence, letting Boost.Locale judge each one and putting a replacement
 * character where decoding fails.
 */
#include "common/utf8_text.h"

#include <boost/locale/utf.hpp>

namespace tolvan_sim {

std::string validUtf8(const std::string& text, bool* replaced) {
  using traits = boost::locale::utf::utf_traits<char>;
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  bool any = false;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* const start = p;
    const boost::locale::utf::code_point c = traits::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
      // One replacement per bad byte, and the next byte is read afresh.
      out += REPLACEMENT;
      any = true;
      // decode() may have moved past several bytes. For E2 82 41, the E2 fails, then 82 fails
      // alone, and 41 is kept as "A": two replacements and a letter.
      p = start + 1;
    } else {
      out.append(start, p);
    }
  }
  if (replaced != nullptr) *replaced = any;
  return out;
}

}  // namespace tolvan_sim
