// Forced into every non-test source of the Windows build (cmake/windows.cmake): a
// std::string or std::string_view that becomes a std::filesystem::path there fails to
// compile. libstdc++ on Windows reads such text through the C library's locale, not as
// UTF-8, so "Öl.txt" names another file, one that does not exist ("Ã", U+0096, "l.txt");
// the text must go through common::path_from_utf8 instead. String literals still convert (they are ASCII in
// this tree), and so do wide and u8 strings, which convert exactly.
//
// The check declares a better match for the one internal function every narrow source
// passes through (path's constructors, operator/, /=, +=, append, concat, u8path), deleted.
// It is tied to the libstdc++ it was written against: another one is a configuration error
// here, not a silently missing check.
#pragma once

#include <bits/fs_fwd.h>
#include <string>
#include <string_view>

#if !defined(_GLIBCXX_RELEASE) || _GLIBCXX_RELEASE != 12
#error "cmake/narrow_path_check.h knows libstdc++ 12 only: check std::filesystem::__detail::__effective_range"
#endif

// The namespace macros confuse the formatter.
// clang-format off
namespace std _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION
namespace filesystem {
_GLIBCXX_BEGIN_NAMESPACE_CXX11
namespace __detail {

// Use common::path_from_utf8(text) where this is reported.
basic_string_view<char> __effective_range(const basic_string<char>&) = delete;
basic_string_view<char> __effective_range(const basic_string_view<char>&) = delete;

}  // namespace __detail
_GLIBCXX_END_NAMESPACE_CXX11
}  // namespace filesystem
_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std
// clang-format on
