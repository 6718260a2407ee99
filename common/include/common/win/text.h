// Text and paths at the Windows API: UTF-8 inside the programs, UTF-16 at every call.
// Only for the Windows sides of the platform seams.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace common::win {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD, never a truncated or dropped string.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// A path for the wide file calls: absolute ones take the "\\?\" form (and "\\?\UNC\" for
// shares), so that names longer than MAX_PATH work and no name is reinterpreted (trailing
// dots and spaces, device names).
std::wstring extended_path(const std::filesystem::path& path);

// The system's text for an error code of GetLastError (in English where the system has
// it), without the trailing line break; "error <code>" when it has none.
std::string error_text(unsigned long code);
// The error of a failed call: the system's text for its code.
inline Error system_error(unsigned long code) { return make_error(error_text(code)); }

// A failed call's HRESULT as the programs write it: the system's text and the code,
// "Access is denied. HRESULT(80070005)", or the code form alone when the system has no text.
std::string hresult_text(long hr);

}  // namespace common::win
