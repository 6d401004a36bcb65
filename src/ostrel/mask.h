// The one masking of secrets for everything shown or logged: values of password-like keys
// and the password of user information in URLs and connection strings become "****".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::string_view kMaskedSecret = "****";

// Whether a setting or variable of this name holds a secret: the one rule of the process.
// Any letter case; one of the name's words (split at characters other than letters and
// digits, before a capital that follows a small letter, and before the last capital of a
// run that a small letter follows) being pass, passwd, password, passphrase, pwd, secret(s),
// token(s), credential(s), auth or authorization; a key of a secret kind (api, private,
// priv, sign or signing before key(s), as one word or two); or the name containing
// password, passwd, passphrase, secret, credential or token. A name is secret for what it
// holds: "redis-key", "sortKey", "bypass", "author" and "monkey" are not secret names.
bool IsSecretName(std::string_view name);

// The text with secrets masked, for log lines, status texts, warning lists and pages:
// the values of secret names written as JSON members (also inside escaped JSON texts),
// name=value or name: value pairs, and the password of user information ("scheme://user:pw@",
// "scheme://pw@", "user:pw@host"). Keeps everything else byte for byte; the text handed in
// stays the one to compare with.
std::string MaskSecrets(std::string_view text);

// A URL or connection string with the password of its user information masked (the whole
// user information when it has no user name); nullopt when it has none. Not escaped.
std::optional<std::string> MaskUserInfo(std::string_view value);

// The same masking for a connection key in URL form encoding ("a=1&pass=x"): secret
// settings' values and the user-information passwords inside escaped values; the masked
// pieces stay escaped.
std::string MaskConnKeyPasswords(std::string_view key);

}  // namespace ostrel
