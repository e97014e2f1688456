#pragma once

// Reading the claims of a desktop access token (a JSON Web Token). The token
// is never verified here: the control plane does that. The subject only tells
// which desktop user a session belongs to.

#include <optional>
#include <string>
#include <string_view>

namespace tolv::desktop_auth {

// The "sub" claim when the token's claims can be read and the claim is a text
// with at least one character that is not white space.
std::optional<std::string> access_token_subject(std::string_view access_token);

}  // namespace tolv::desktop_auth
