#pragma once
// Toast documents are built element by element, as the Windows XML DOM builds them, and
// written as XML text. One writer for every toast the service shows.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::platform {

// Whether `text` is UTF-8 made only of characters an XML 1.0 document may hold.
[[nodiscard]] bool xml_character_data(std::string_view text);

// Escapes for text content and for double-quoted attribute values. A carriage return is
// written as a reference so that a reader's line-end handling keeps it.
void append_escaped(std::string& out, std::string_view text, bool attribute);

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // written in this order
  std::string inner_text;
  std::vector<XmlElement> children;

  void write(std::string& out) const;
  [[nodiscard]] std::string to_xml() const;
};

}  // namespace tolv::platform
