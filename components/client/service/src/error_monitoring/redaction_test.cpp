#include "error_monitoring/redaction.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace tolv::error_monitoring {
namespace {

TEST(RedactSensitiveText, ReplacesWhatMayIdentifyOrAuthenticate) {
  const struct {
    std::string_view input;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \t\r\n\u00a0\u3000", std::nullopt},
      // Credentials after a key.
      {"password=hunter2 next", "[redacted-token] next"},
      {"PASSWORD : 'two words' next", "[redacted-token] next"},
      {"login failed token=", "login failed [redacted-token]"},
      {"authorization: Bearer abc.def", "[redacted-token]"},
      {"secret=a,b", "[redacted-token],b"},
      {"token next", "token next"},
      {"token_hash=abc", "token_hash=abc"},
      {"tokens=abc", "tokens=abc"},
      {"token", "token"},
      {"token   ", "token"},
      {"password=\"unclosed value", "[redacted-token]"},
      // A key that ends an identifier.
      {"access_token=abc rest", "[redacted-token] rest"},
      {"refresh_token: abc", "[redacted-token]"},
      {"client_secret=abc", "[redacted-token]"},
      {"x_api_password=abc", "[redacted-token]"},
      {"accessToken=abc", "[redacted-token]"},
      {"X-Api-Token: abc", "[redacted-token]"},
      {"(access_token=abc) x", "([redacted-token] x"},
      {"api_key=sk_live_51Hq next", "[redacted-token] next"},
      {"API_KEY: abc", "[redacted-token]"},
      {"apiKey=abc", "[redacted-token]"},
      {"X-Api-Key: abc", "[redacted-token]"},
      {"key=abc", "[redacted-token]"},
      {"keys=abc key_id=abc", "keys=abc key_id=abc"},
      // Its separator percent-escaped, as in a URL's query.
      {"refresh_token%3Ds3cr3tvalue99", "[redacted-token]"},
      {"GET v1?refresh_token%3ds3cr3tvalue99 then", "GET v1?[redacted-token] then"},
      {"x-api-key%3A%20s3cr3tvalue99", "[redacted-token]"},
      {"tokens%3Dabc token%3Fabc", "tokens%3Dabc token%3Fabc"},
      // A key whose name ends with a key, whatever comes before.
      {"PGPASSWORD=hunter2 next", "[redacted-token] next"},
      {"APIKEY=abc", "[redacted-token]"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI next", "[redacted-token] next"},
      {"ACCESSTOKEN=abc", "[redacted-token]"},
      {"mytoken=abc", "[redacted-token]"},
      {"2token=abc", "[redacted-token]"},
      {"monkey=abc", "[redacted-token]"},
      {"db_passwd: abc", "[redacted-token]"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNzd29yZA== next", "[redacted-token] next"},
      // A key's value that is a scheme word takes the credential after it along.
      {"token=Bearer abcdefghijklmnop", "[redacted-token]"},
      {"password=Basic dXNlcjpwYXNzd29yZA==", "[redacted-token]"},
      {"X-Api-Token: Bearer abcdefghijklmnop", "[redacted-token]"},
      {"Authorization:// Bearer abcdefghijklmnop", "[redacted-token]"},
      {"Authorization: x Bearer abcdefghijklmnop", "[redacted-token]"},
      {"token=bearer a, next", "[redacted-token], next"},
      {"token=Basic, next", "[redacted-token], next"},
      {"token=abc Bearer", "[redacted-token] Bearer"},
      {"token:(Bearer abcdefghijklmnop", "[redacted-token]"},
      {"token=[Bearer abcdefghijklmnop]", "[redacted-token]"},
      {"token=<Bearer abcdefghijklmnop>", "[redacted-token]"},
      {"key=\\Basic dXNlcjpwYXNzd29yZA==", "[redacted-token]"},
      {"token: k'Bearer abcdefghijkl", "[redacted-token]"},
      {"password: x(Bearer abcdefghijkl", "[redacted-token]"},
      // The next key's name is no credential of a scheme word's or an authorization's: the
      // key is matched on its own, and its value goes.
      {"missing bearer X-Api-Token: s3cr3tvalue99", "missing bearer [redacted-token]"},
      {"Bearer password = hunter2 next", "Bearer [redacted-token] next"},
      {"Authorization: Bearer\nX-Api-Token: s3cr3tvalue99", "[redacted-token] [redacted-token]"},
      {"token=Bearer\napi_key: s3cr3tvalue99", "[redacted-token] [redacted-token]"},
      {"Authorization: Basic user:pass next", "[redacted-token] next"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA= next", "[redacted-token] next"},
      {"sent Bearer abcdefghijkl: 401", "sent [redacted-token]: 401"},
      // A key or a scheme word inside a credential takes its own value along: a value that
      // is a key's name and its separator, a scheme word as or in another's credential, a key
      // glued into a scheme word's credential with a quoted or bracketed value.
      {"token=key: 3c3e99", "[redacted-token]"},
      {"password=X-Api-Token: s3cr3tvalue99", "[redacted-token]"},
      {"expected token=X-Api-Key: s3cr3tvalue99", "expected [redacted-token]"},
      {"token=Bearer k'Bearer gklmtokl", "[redacted-token]"},
      {"token:Bearer (Bearer abcdenop", "[redacted-token]"},
      {"key=Basic +Basic +++++fet", "[redacted-token]"},
      {"key=Basic \\Basic efghijkl", "[redacted-token]"},
      {"Authorization:x Bearer Bearer cjklmnop", "[redacted-token]"},
      {"Bearer abcdefgh/api_key=\"sk_live_51Hq\"", "[redacted-token]"},
      {"Bearer /password=\"hunter2secret\"", "[redacted-token]"},
      {"Bearer abcdefgh.token=(s3cr3tvalue99)", "[redacted-token]"},
      {"token=a/key: 3c3e99, next", "[redacted-token], next"},
      {"token=Basic x'Basic y'Basic z'Bearer s3cr3tvalue99 next", "[redacted-token] next"},
      {"password='Bearer k' Bearer abcdefgh", "[redacted-token] [redacted-token]"},
      {"PASSWORD : 'basic words' next", "[redacted-token] next"},
      // An authorization scheme and its credential, with or without a key.
      {"sent Bearer eyJhbGciOiJIUzI1NiJ9 to", "sent [redacted-token] to"},
      {"BASIC dXNlcjpwYXNzd29yZA==", "[redacted-token]"},
      {"bearer\t12345678", "[redacted-token]"},
      {"bearer 1234567", "bearer 1234567"},
      {"sent%20Bearer abcdefghijkl next", "sent%20[redacted-token] next"},
      {"basic setup", "basic setup"},
      {"Bearers abcdefghijk", "Bearers abcdefghijk"},
      {"xbearer abcdefghijk", "xbearer abcdefghijk"},
      // URLs and paths.
      {"fetch https://api.example.com/v1?a=b, then", "fetch [redacted-url], then"},
      {"WSS://h/x;y", "[redacted-url];y"},
      {"open C:\\Program Files\\Tolv\\x.exe now\nnext", "open [redacted-path] next"},
      {"open C:/data/x.db, then", "open [redacted-path], then"},
      {"/usr/lib/x", "[redacted-path]"},
      {"at /Users/alice/x", "at [redacted-path]"},
      {"at /home/bob/y", "at [redacted-path]"},
      {"share \\\\server\\s", "share [redacted-path]"},
      {"//host/share", "[redacted-path]"},
      // A rooted Windows path without a drive.
      {"open \\Users\\maria\\notes.txt failed", "open [redacted-path]"},
      {"cannot read \"\\home\\maria\\x\"", "cannot read \"[redacted-path]\""},
      {"a\\b \\ c\\", "a\\b \\ c\\"},
      // Any absolute path, wherever it lives, up to the end of its line or the ": " of a reason.
      {"cannot create control socket directory /tmp/d/F/maria.schmidt/api_key=sk_live_51Hq: Not a directory",
       "cannot create control socket directory [redacted-path]: Not a directory"},
      {"open C:\\Users\\maria\\api_key=sk_live\\c.sock: denied", "open [redacted-path]: denied"},
      {"open /srv/a:b/x:y", "open [redacted-path]"},
      {"dir=/srv/maria/x, then", "dir=[redacted-path], then"},
      {"('/opt/maria/x.sock') gone", "('[redacted-path]') gone"},
      {"(/var/maria\nnext", "([redacted-path] next"},
      {"\u00a0/srv/maria", "[redacted-path]"},
      {"and/or TCP/IP 1/2 a / b ./x /", "and/or TCP/IP 1/2 a / b ./x /"},
      {"caf\u00e9/bar \u0432\u0432\u043e\u0434\u0430/\u0432\u044b\u0432\u043e\u0434\u0430",
       "caf\u00e9/bar \u0432\u0432\u043e\u0434\u0430/\u0432\u044b\u0432\u043e\u0434\u0430"},
      // After any opener that is no part of a word.
      {"cannot stat `/home/maria/notes.txt'", "cannot stat `[redacted-path]'"},
      {"\u2018/home/maria/notes.txt\u2019", "\u2018[redacted-path]"},
      {"\u00ab/home/maria/x\u00bb", "\u00ab[redacted-path]"},
      {"path=>/home/maria/x", "path=>[redacted-path]"},
      {"a|/home/maria/x", "a|[redacted-path]"},
      {"at*/home/maria/x", "at*[redacted-path]"},
      {"\u2026/maria/x", "\u2026[redacted-path]"},
      {"\uff62/home/maria/x\uff63", "\uff62[redacted-path]"},
      {"\uff5f/home/maria/x\uff60 \uff64/srv/x", "\uff5f[redacted-path]"},
      {"\uff08/home/maria/x\uff09", "\uff08[redacted-path]"},
      // Percent-escaped separators, and a home by its user's name.
      {"open %2Fhome%2Fmaria.schmidt%2Fx", "open [redacted-path]"},
      {"open%20%5cUsers%5Cmaria%5cx, then", "open%20[redacted-path], then"},
      {"and%2For 50%2F50", "and%2For 50%2F50"},
      {"open ~maria.schmidt/x", "open [redacted-path]"},
      {"open ~/x", "open [redacted-path]"},
      {"(~J\u00fcrgen\\x)", "([redacted-path]"},
      {"took ~5ms/frame, x~maria/y, ~maria", "took ~5ms/frame, x~maria/y, ~maria"},
      {"open %7Emaria.schmidt%2Fx, then", "open [redacted-path], then"},
      {"open %7emaria%25x%2fx", "open [redacted-path]"},
      {"took %7E5ms%2Fframe, x%7Emaria%2Fy", "took %7E5ms%2Fframe, x%7Emaria%2Fy"},
      // A credential after a path is no reason of the path's.
      {"config /etc/tolv/core.conf password: hunter2secret", "config [redacted-path] [redacted-token]"},
      {"fetch /v1/me token: abcdefghijkl", "fetch [redacted-path] [redacted-token]"},
      {"open /home/u/x api_key: sk_live_51Hq", "open [redacted-path] [redacted-token]"},
      {"open /home/u/my token file", "open [redacted-path]"},
      // Nor is a value after a key glued to the path by punctuation the path's reason.
      {"read /srv/app/.env:API_KEY: sk_live_51Hqabc", "read [redacted-path]"},
      {"open /etc/tolv/core.conf(password: hunter2secret)", "open [redacted-path]"},
      {"at /home/u/x.json#token: abcdefghijkl", "at [redacted-path]"},
      {"load /etc/tolv/env|TOKEN: abcdefghijkl", "load [redacted-path]"},
      {"GET /v1/me?access_token: abcdefghijkl", "GET [redacted-path]"},
      {"read /srv/.env:API_KEY : sk_live_51Hqabc: Permission denied", "read [redacted-path]: Permission denied"},
      // A name may hold ": ": the reason is after the last one that no separator follows.
      {"open /home/maria/a: b/notes.txt: Permission denied", "open [redacted-path]: Permission denied"},
      {"open /home/maria/a: b/notes.txt", "open [redacted-path]"},
      {"open C:\\Users\\maria\\a: b\\x.txt: denied", "open [redacted-path]: denied"},
      // So a reason that holds one goes with the name.
      {"read /srv/x: Input/output error", "read [redacted-path]"},
      // Addresses.
      {"peer 10.0.0.1:443 closed", "peer [redacted-ip] closed"},
      {"bind=[2001:db8::1]:27015", "[redacted-ip]"},
      {"(192.168.1.10)", "[redacted-ip]"},
      {"via fe80::1", "via [redacted-ip]"},
      {"[::ffff:10.1.2.3]", "[redacted-ip]"},
      {"fe80::1%3", "fe80::1%3"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"version 1.2.3", "version 1.2.3"},
      {"010.0.0.1", "010.0.0.1"},
      {"256.1.1.1", "256.1.1.1"},
      {"10.0.0.1:65536", "10.0.0.1:65536"},
      // E-mail addresses and token-like words.
      {"mail alice@example.com.", "mail [redacted-email]"},
      {"alice@localhost", "alice@localhost"},
      {"@example.com", "@example.com"},
      {"abcdefgh.abcdefgh.abcdefgh", "[redacted-token]"},
      {"abcdefg.abcdefgh.abcdefgh", "abcdefg.abcdefgh.abcdefgh"},
      {"abcdefgh.abcdefgh.abcdefgh.abcdefgh", "abcdefgh.abcdefgh.abcdefgh.abcdefgh"},
      // White space.
      {"  one\ttwo\r\n\nthree\u2003four  ", "one two three four"},
      // Bytes that are not UTF-8.
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const auto got = redact_sensitive_text(c.input);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*c.expected))) << c.input;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.input;
    }
  }
}

// Texts built of credentials nested in credentials, URLs and paths, each secret where a rule
// takes it: as a key's value, after a key's name used as a value, after a scheme word used as
// a value or glued into one, in quotes, after a key glued into a scheme word's credential.
TEST(RedactSensitiveText, NoNestedCredentialSurvives) {
  const std::vector<std::string> keys = {"token", "key", "X-Api-Token", "password", "api_key", "Authorization",
                                         "client_secret", "X-Api-Key", "PGPASSWORD", "accessToken"};
  const std::vector<std::string> separators = {"=", ":", " = ", ": ", " :", "=\t", ":\n", "%3D", "%3a"};
  const std::vector<std::string> schemes = {"Bearer", "Basic", "bearer", "BASIC"};
  const std::vector<std::string> glue = {"(", "'", "\\", "+", "/", "[", "<", "k'", "x(", ".", "{", "`", "|", "*",
                                         "=", "#", "!", "@", "-", "&", "?", "%", "^", "~", ">", ")", "]"};
  const std::vector<std::string> blanks = {" ", "  ", "\t", "\n", "\u00a0", "\u3000"};
  const std::vector<std::string> wraps = {"",       "",       "",  "https://h/?", "/srv/", "C:\\x\\", "\\\\s\\",
                                         "%2Fsrv%2F", "~maria/", "(", "{\"",         "k'"};
  const std::vector<std::string> prose = {"failed", "open",   "1.2.3", "Bearer", "basic setup",
                                          "and/or", "tokens", ",",     "a:b"};
  std::mt19937 random(85);
  const auto one = [&](const std::vector<std::string>& of) { return of[random() % of.size()]; };
  const std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (random() % (depth > 3 ? 2 : 9)) {
      case 0: return "s3cr3tvalue99";
      case 1: return random() % 2 ? "\"a b s3cr3tvalue99\"" : "'s3cr3tvalue99 c'";
      case 2: return one(keys) + one(separators) + value(depth + 1);
      case 3: return one(schemes) + one(blanks) + value(depth + 1);
      case 4: return one(glue) + one(schemes) + one(blanks) + value(depth + 1);
      case 5: return "k" + one(glue) + one(schemes) + one(blanks) + value(depth + 1);
      case 6: return one(glue) + one(keys) + one(separators) + value(depth + 1);
      case 7: return "abcdefgh" + one(glue) + one(keys) + (random() % 2 ? "=" : ":") + value(depth + 1);
      default: return one(glue) + "s3cr3tvalue99";
    }
  };
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    for (unsigned part = 0, parts = 1 + random() % 3; part < parts; ++part) {
      if (!text.empty()) text += one(blanks);
      if (random() % 3 == 0) text += one(prose) + one(blanks);
      text += one(wraps);
      switch (random() % 3) {
        case 0: text += one(keys) + one(separators) + value(0); break;
        case 1: text += "Authorization" + one(separators) + "x" + one(blanks) + value(0); break;
        default: text += one(schemes) + one(blanks) + "abcdefgh" + one(glue) + one(keys) + one(separators) + value(0);
      }
    }
    const auto redacted = redact_sensitive_text(text);
    ASSERT_TRUE(redacted);
    ASSERT_EQ(redacted->find("s3cr3t"), std::string::npos) << text << "\n" << *redacted;
  }
}

TEST(RedactSensitiveText, CapsOnCharacterBoundaries) {
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "word ";
  const auto capped = redact_sensitive_text(words);
  ASSERT_TRUE(capped);
  EXPECT_LE(capped->size(), kRedactedTextLimit);
  EXPECT_GE(capped->size(), kRedactedTextLimit - 5);

  // A three-byte character that would straddle byte 512 is left out whole.
  const std::string straddling = std::string(510, 'a') + "\u20ac" + " tail";
  const auto cut = redact_sensitive_text(straddling);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(510, 'a'));
  EXPECT_TRUE(util::is_valid_utf8(*cut));

  // Ten megabytes: the rest past the cap is never read into the result.
  std::string large;
  large.reserve(10 << 20);
  while (large.size() < (10u << 20)) large += "\u00e9t\u00e9 token=abc 10.0.0.1 ";
  const auto big = redact_sensitive_text(large);
  ASSERT_TRUE(big);
  EXPECT_LE(big->size(), kRedactedTextLimit);
  EXPECT_TRUE(util::is_valid_utf8(*big));
  EXPECT_TRUE(big->starts_with("\u00e9t\u00e9 [redacted-token] [redacted-ip] \u00e9t\u00e9 [redacted-token]")) << *big;

  // One span of four megabytes with a key or a scheme word every few bytes, each taking a
  // value to the end: every position is looked at once, or this would not end.
  const struct {
    std::string_view unit;
    std::string_view expected;
  } nested[] = {
      {"key=", "[redacted-token]"},
      {"key=Basic x'", "[redacted-token]"},
      {"/a/key= ", "[redacted-path]"},
      {"https://h/?token= ", "[redacted-url]"},
  };
  for (const auto& c : nested) {
    std::string text;
    while (text.size() < (4u << 20)) text += c.unit;
    EXPECT_EQ(redact_sensitive_text(text), std::string(c.expected)) << c.unit;
  }
}

}  // namespace
}  // namespace tolv::error_monitoring
