// The command line and environment block handed to CreateProcessW, read back the way the
// child reads them.
#include "common/win/process_text.h"
#include "common/win/text.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using common::win::narrow;

// The arguments after the program, as the child's runtime splits the line.
std::vector<std::string> split(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::vector<std::wstring> entries(const std::wstring& block) {
    std::vector<std::wstring> out;
    for (const wchar_t* p = block.c_str(); *p; p += std::wcslen(p) + 1) out.emplace_back(p);
    return out;
}

TEST(CommandLine, EveryArgumentComesBackUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "quote\"inside",
        "trailing\\",
        "ends with space \\",
        "\\\\server\\share\\",
        "back\\\\\"slashes",
        "tab\there",
        "--title=Pylk Remote Support",
        "Grüße €",
        "say \"hi\"",
        "C:\\my dir\\",
        "a\\\\\"b c",
        "--relay",
        "wss://r/t",
    };
    EXPECT_EQ(split(common::win::command_line(L"C:\\Program Files\\app.exe", args)), args);
}

TEST(EnvironmentBlock, ChangesApplyWithoutRegardToCaseAndTheBlockIsSorted) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"NIMBRA_BLOCK_TEST_Keep", L"kept"));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"NIMBRA_BLOCK_TEST_Gone", L"x"));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"Nimbra_Block_Test_Replaced", L"old"));
    const auto block = common::win::environment_block({
        {"NIMBRA_BLOCK_TEST_GONE", std::nullopt},
        {"NIMBRA_BLOCK_TEST_REPLACED", "new"},
        {"PYLK_PASSWORD", "0123abcd"},
    });
    ::SetEnvironmentVariableW(L"NIMBRA_BLOCK_TEST_Keep", nullptr);
    ::SetEnvironmentVariableW(L"NIMBRA_BLOCK_TEST_Gone", nullptr);
    ::SetEnvironmentVariableW(L"Nimbra_Block_Test_Replaced", nullptr);

    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
    const auto list = entries(block);
    std::vector<std::wstring> ours;
    for (const auto& e : list)
        if (::CompareStringOrdinal(e.c_str(), 17, L"NIMBRA_BLOCK_TEST", 17, TRUE) == CSTR_EQUAL) ours.push_back(e);
    EXPECT_EQ(ours, (std::vector<std::wstring>{L"NIMBRA_BLOCK_TEST_Keep=kept", L"NIMBRA_BLOCK_TEST_REPLACED=new"}));
    EXPECT_NE(std::find(list.begin(), list.end(), L"PYLK_PASSWORD=0123abcd"), list.end());
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto a = list[i - 1].substr(0, list[i - 1].find(L'=', 1));
        const auto b = list[i].substr(0, list[i].find(L'=', 1));
        EXPECT_EQ(::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE), CSTR_LESS_THAN)
            << narrow(a) << " " << narrow(b);
    }
}

}  // namespace
