/*
 * Tests the catalog decoder, the placeholder filler and the toast builder. catalog_without drops
 * one member from the built-in catalog, so the tests can show that each record needs only its own
 * keys. The malformed-record cases pin the reader's exact error texts and columns. The toast tests
 * pin the full XML, its escaping and the texts it refuses.
 */
#include "tray/tray_texts.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolv::tray {
namespace {

using ::testing::StartsWith;

// The built-in catalog with one member line taken out.
std::string catalog_without(std::string_view key) {
  std::string catalog(TRAY_MESSAGE_CATALOG);
  // The quotes keep the key from matching inside a longer key.
  const std::size_t at = catalog.find(fmt::format("\"{}\"", key));
  const std::size_t line_start = catalog.rfind('\n', at) + 1;
  // Erases from the start of the member's line through its newline.
  catalog.erase(line_start, catalog.find('\n', at) + 1 - line_start);
  // The last member must not keep a trailing comma.
  const std::size_t close = catalog.rfind('}');
  // Walks back from just before the final '}' over spaces and newlines. If the removed member was
  // the last, the new last member ends with a comma that JSON forbids; removing quitProduct, for
  // example, leaves the closeToTrayBody line ending in ','.
  const std::size_t last = catalog.find_last_not_of(" \n", close - 1);
  if (catalog[last] == ',') catalog.erase(last, 1);
  return catalog;
}

TEST(TrayTexts, BuiltInCatalogGivesTheTrayLabelsWithPlaceholders) {
  const TrayLabels expected{
      "Resume",
      "Pause",
      "Quit",
      "Quit {{product}} completely?",
      "{{product}} will stop running in this lightweight background mode and you will have to open {{product}} "
      "to start tunneling again.",
      "Quit {{product}} during your game?",
      "Your game is currently using {{product}}. Quitting will stop tunnelling and will interrupt your "
      "connection to the match.",
      "Quit {{product}}",
  };
  EXPECT_EQ(load_tray_texts().value(), expected);
  EXPECT_EQ(decode_close_labels(TRAY_MESSAGE_CATALOG).value(),
            (CloseLabels{"{{product}} is still running",
                         "{{product}} will keep running in a lightweight background mode after this window is "
                         "closed. Open {{product}} anytime from the system tray."}));
  // catalog_without relies on the catalog's last '}' being the closing brace of the object.
  EXPECT_TRUE(TRAY_MESSAGE_CATALOG.ends_with("}\n"));
}

TEST(TrayTexts, DecodeRejectsMalformedRecords) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string title = R"("serviceTray.closeToTrayTitle":"T")";
  const std::string body = R"("serviceTray.closeToTrayBody":"B")";
  // Columns are byte offsets. The title member alone is 34 characters, so {title} ends at 36,
  // where the missing body is reported; a non-object is refused at column 0, before anything is
  // read.
  const Case cases[] = {
      {"{" + title + "}", "missing field `serviceTray.closeToTrayBody` at line 1 column 36"},
      {"{" + title + "," + title + "," + body + "}", "duplicate field `serviceTray.closeToTrayTitle` at line 1 column 66"},
      {"{" + title + R"(,"serviceTray.closeToTrayBody":5})", "invalid type: integer `5`, expected a string at line 1 column 67"},
      {"{" + title + R"(,"serviceTray.closeToTrayBody":null})", "invalid type: null, expected a string at line 1 column 70"},
      {"[]", "invalid type: sequence, expected struct CloseLabels at line 1 column 0"},
      {"{" + title + "," + body + "} x", "trailing characters at line 1 column 72"},
      {"{" + title + "," + body, "EOF while parsing an object at line 1 column 69"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_close_labels(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error(), c.error) << c.json;
  }
}

TEST(TrayTexts, DecodeSkipsOtherKeysAndTrailingWhiteSpace) {
  const std::string json = R"( {"other":{"deep":[1,{"x":null}]},"serviceTray.closeToTrayBody":"B \"q\" \u00e9",)"
                           R"("serviceTray.closeToTrayTitle":"T","serviceTray.turnOn":7} )"
                           "\r\n\t";
  EXPECT_EQ(decode_close_labels(json).value(), (CloseLabels{"T", "B \"q\" \xc3\xa9"}));
}

TEST(TrayTexts, EachRecordNeedsOnlyItsOwnKeys) {
  // Without the close body, the tray labels still decode, but the close labels and the toast built
  // from them fail.
  const std::string catalog = catalog_without("serviceTray.closeToTrayBody");
  EXPECT_TRUE(decode_tray_labels(catalog));
  EXPECT_THAT(decode_close_labels(catalog).error(), StartsWith("missing field `serviceTray.closeToTrayBody` at line"));

  auto toast = show_close_to_tray_toast("Acme", catalog);
  ASSERT_FALSE(toast);
  EXPECT_THAT(toast.error(),
              StartsWith("read close notification messages: missing field `serviceTray.closeToTrayBody` at line"));

  // Removing the last member also exercises the trailing-comma cleanup in catalog_without.
  const std::string without_quit = catalog_without("serviceTray.quitProduct");
  EXPECT_TRUE(decode_close_labels(without_quit));
  EXPECT_THAT(decode_tray_labels(without_quit).error(), StartsWith("missing field `serviceTray.quitProduct`"));
}

TEST(TrayTexts, FillProductPlaceholder) {
  struct Case {
    std::string text;
    std::string product;
    std::string expected;
  };
  const std::string quit_body = load_tray_texts().value().quit_body;
  // Cases cover text with no placeholder, repeated placeholders, a name that is or completes the
  // placeholder (not expanded again), near-miss spellings left alone, an empty name and an empty
  // text.
  const Case cases[] = {
      {"Resume", "Acme", "Resume"},
      {quit_body, "Acme",
       "Acme will stop running in this lightweight background mode and you will have to open Acme to start "
       "tunneling again."},
      {quit_body, "{{product}}", quit_body},
      {"{{product}}{{product}}", "A", "AA"},
      {"{{product}}product}}", "{{", "{{product}}"},
      {"{{produc}} {product}", "Acme", "{{produc}} {product}"},
      {"x{{product}}y", "", "xy"},
      {"", "Acme", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_product_placeholder(c.text, c.product), c.expected) << c.text << " / " << c.product;
  }
}

TEST(CloseToTrayToast, HoldsTitleThenBodyWithTheProduct) {
  EXPECT_EQ(show_close_to_tray_toast("Acme").value(),
            "<toast><visual><binding template=\"ToastGeneric\">"
            "<text>Acme is still running</text>"
            "<text>Acme will keep running in a lightweight background mode after this window is closed. "
            "Open Acme anytime from the system tray.</text>"
            "</binding></visual></toast>");
}

TEST(CloseToTrayToast, EscapesTheTexts) {
  const std::string catalog = R"({"serviceTray.closeToTrayTitle":"{{product}} & co","serviceTray.closeToTrayBody":"a\r\nb \"{{product}}\""})";
  // The product "<&>" and the catalog's own '&' are escaped alike; a carriage return becomes
  // &#13;, while the newline and quotes stay as they are.
  EXPECT_EQ(show_close_to_tray_toast("<&>", catalog).value(),
            "<toast><visual><binding template=\"ToastGeneric\">"
            "<text>&lt;&amp;&gt; &amp; co</text>"
            "<text>a&#13;\nb \"&lt;&amp;&gt;\"</text>"
            "</binding></visual></toast>");
}

TEST(CloseToTrayToast, RefusesTextsXmlCannotCarry) {
  // Control characters, NUL and byte runs that are not acceptable UTF-8 for XML all fail the same
  // way, at the text-setting step.
  for (std::string product : {std::string("A\x01"), std::string("A\xff"), std::string("\xc0\xaf"),
                              std::string("\xed\xa0\x80"), std::string("\xef\xbf\xbe"), std::string("A\0B", 3)}) {
    auto toast = show_close_to_tray_toast(product);
    ASSERT_FALSE(toast);
    EXPECT_THAT(toast.error(), StartsWith("set close notification text: "));
  }
  // Multi-byte UTF-8 and a tab are accepted.
  EXPECT_TRUE(show_close_to_tray_toast("Caf\xc3\xa9 \xf0\x9f\x8e\xae\t"));
}

}  // namespace
}  // namespace tolv::tray
