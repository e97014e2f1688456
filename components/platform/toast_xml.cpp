/*
 * Checks text against the characters XML 1.0 allows, escapes text and attribute values, and writes
 * an XmlElement tree as XML text. write() appends recursively into one shared string, and to_xml()
 * starts that string empty.
 */
#include "platform/toast_xml.hpp"

#include "util/utf8.hpp"

namespace tolv::platform {

bool xml_character_data(std::string_view text) {
  // Walks the text one code point at a time. A decoded length of 0 is taken as malformed UTF-8 and
  // rejects the whole text. The allowed ranges leave out the other control characters below 0x20,
  // the surrogate range and U+FFFE/U+FFFF.
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Sequence s = util::decode_utf8_at(text, i);
    if (s.length == 0) return false;
    const char32_t cp = s.code_point;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
    i += s.length;
  }
  return true;
}

// Works byte by byte. Bytes of multi-byte UTF-8 sequences are all at least 0x80, so they never
// match these ASCII cases and pass through unchanged. The double quote is escaped only for
// attributes because their values are written inside double quotes.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
}

void XmlElement::write(std::string& out) const {
  out += '<';
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  // An element with neither text nor children self-closes. Otherwise the inner text is written
  // before every child, so text always precedes child elements.
  if (inner_text.empty() && children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  append_escaped(out, inner_text, false);
  for (const auto& child : children) child.write(out);
  out += "</";
  out += name;
  out += '>';
}

std::string XmlElement::to_xml() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace tolv::platform
