/*
 * Pins the exact texts and order that the shared request helpers produce: header order and
 * sensitivity, Bearer replacement and refusal, body previews at and past the 512-character cut,
 * and the class and message of failed GETs.
 */
#include "control_plane/api/api_request.hpp"

#include <gtest/gtest.h>

#include "util/deployment_env.hpp"

namespace tolv::control_plane {
namespace {

// Renders each header as "name: value" with a marker when sensitive, so order and flags compare in
// one vector.
std::vector<std::string> header_lines(const tls::HttpRequest& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.name + ": " + h.value + (h.sensitive ? " [sensitive]" : ""));
  return out;
}

TEST(ApiClientHeaders, InOrderWithEitherCredential) {
  tls::HttpRequest basic;
  // Leading spaces and a trailing non-ASCII white space around the Basic credential must be
  // trimmed away.
  apply_api_client_headers(basic, state::ApiSession::basic("https://api", "  dXNlcjpwdw==\u3000 "),
                           client_instance_id_text(0));
  const std::string version = util::desktop_version();
  EXPECT_EQ(header_lines(basic),
            (std::vector<std::string>{"Authorization: Basic dXNlcjpwdw== [sensitive]",
                                      "X-Corvan-Client-Instance-ID: 0000000000000000", "X-Corvan-Client-Source: service",
                                      "X-Corvan-Client-Version: " + version}));

  tls::HttpRequest bearer;
  apply_api_client_headers(bearer, state::ApiSession::bearer("https://api", " tok ", std::nullopt),
                           client_instance_id_text(1234));
  // Not trimmed: the second space after "Bearer" is the token's own.
  EXPECT_EQ(bearer.headers[0].value, "Bearer  tok ") << "a bearer token is sent unchanged";
  EXPECT_TRUE(bearer.headers[0].sensitive);
  // 1234 as 16 upper-case hexadecimal digits.
  EXPECT_EQ(bearer.headers[1].value, "00000000000004D2");
}

TEST(ApiClientHeaders, BearerAuthorizationReplacesOrRefuses) {
  tls::HttpRequest r;
  r.body = "{}";
  // The instance id text is taken as given, so a plain "X" is enough here.
  apply_api_client_headers(r, state::ApiSession::bearer("https://api", "old", std::nullopt), "X");
  // A tab inside the token is allowed.
  auto replaced = bearer_authorization(r, "new\ttoken");
  ASSERT_TRUE(replaced);
  // Same count: the old Authorization value is replaced, not appended beside it.
  EXPECT_EQ(replaced->headers.size(), r.headers.size());
  EXPECT_EQ(replaced->headers[0].value, "Bearer new\ttoken");
  EXPECT_EQ(replaced->body, "{}");
  // Line feed, carriage return, DEL and another C0 byte are each refused as a message error.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("\x7f"), std::string("\x1f")}) {
    auto refused = bearer_authorization(r, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid api authorization header");
    EXPECT_EQ(refused.error().kind, ApiRequestError::Kind::Message);
  }
}

TEST(ResponseBodyPreview, Cases) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const Case cases[] = {
      {"", "<empty>"},
      {"\xFF\x41", "\xEF\xBF\xBD" "A"},
      {"a\r\nb", "a  b"},
      {"x\ty", "x y"},
      {std::string(512, 'z'), std::string(512, 'z')},
      {std::string(513, 'z'), std::string(512, 'z') + "..."},
      {std::string(511, 'z') + "\xC3\xA9\xC3\xA9", std::string(511, 'z') + "\xC3\xA9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(response_body_preview(c.body), c.preview) << c.body.size();
}

TEST(ClassifyGetFailure, Cases) {
  const std::string_view path = "/v1/client/bootstrap?include_packet_analysis=true";
  const auto http = [](tls::HttpErrorKind kind) { return ApiRequestError::from_http({kind, "boom"}); };
  struct Case {
    ApiRequestError error;
    std::uint16_t status;
    bool permanent;
    std::string message;
  };
  const std::string p(path);
  const Case cases[] = {
      {http(tls::HttpErrorKind::Transport), 404, true, "TOLV API GET " + p + " failed: http 404 response body failed: boom"},
      {http(tls::HttpErrorKind::Transport), 503, false, "TOLV API GET " + p + " failed: boom"},
      {http(tls::HttpErrorKind::Transport), 200, false, "TOLV API GET " + p + " failed: boom"},
      {http(tls::HttpErrorKind::Timeout), 0, false, "TOLV API GET " + p + " timed out after 5s"},
      {http(tls::HttpErrorKind::Timeout), 429, false, "TOLV API GET " + p + " timed out after 5s"},
      {http(tls::HttpErrorKind::RequestBuilding), 0, true, "TOLV API GET " + p + " failed: boom"},
      {http(tls::HttpErrorKind::RedirectPolicy), 0, true, "TOLV API GET " + p + " failed: boom"},
      {ApiRequestError::text("api authentication identity changed"), 0, true,
       "TOLV API GET " + p + " failed: api authentication identity changed"},
      {ApiRequestError::refresh_unavailable(), 0, false,
       "TOLV API GET " + p + " failed: api authentication refresh temporarily unavailable after http 401"},
  };
  for (const Case& c : cases) {
    const ApiCallError got = classify_get_failure(path, c.error, c.status);
    EXPECT_EQ(got.permanent, c.permanent) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

}  // namespace
}  // namespace tolv::control_plane
