#pragma once

#include <string>
#include <string_view>

namespace tavel {

// Masking the one secret the program holds, the API key, in text that came
// from elsewhere: a server may echo the request's headers in its answer, an
// error may quote a URL that a redirect filled with the key.

// What stands for the key wherever text might carry it.
inline constexpr std::string_view kMaskedSecret = "********";

// Whether MaskSecret would change `text`, without the cut tail.
bool CarriesSecret(std::string_view text, std::string_view secret);

// `text` with every occurrence of `secret` replaced by kMaskedSecret, also
// in the form a JSON text may give it, with "/" written "\/" (the default
// of some servers' encoders). With `cut` (the text is only the start of a
// longer one), a tail of four bytes or more that could be the start of the
// secret is masked too, so that no telling part of the key shows where the
// text was cut. The secret counts without the blanks around it, which a
// header loses on its way; one of blanks alone masks nothing.
std::string MaskSecret(std::string text, std::string_view secret, bool cut = false);

}  // namespace tavel
