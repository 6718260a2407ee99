// The two texts CreateProcessW takes from its caller: the command line, which the child's C
// runtime splits back into arguments, and the environment block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::win {

// One argument quoted so that the C runtime's parser reads it back unchanged (quotes,
// backslashes before quotes, spaces, the empty argument).
std::wstring quote_argument(std::wstring_view arg);

// `program` and `args`, UTF-8, as one command line.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args);

// Variables to set (a value) or remove (nothing) on top of this process's environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: names compared without regard to case (a change of "path"
// replaces "Path"), sorted as Windows keeps them, each "name=value" ended by a zero and the
// block by one more. The per-drive folders ("=C:=C:\x") are kept.
std::wstring environment_block(const EnvironmentChanges& changes);

}  // namespace common::win
