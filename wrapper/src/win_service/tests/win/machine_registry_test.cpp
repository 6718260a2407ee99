// The machine registry on Windows is the registry itself: values written under a key of
// this test's own, read back, and the key removed again.
#include "common/random.h"
#include "common/win/text.h"
#include "platform/machine_registry.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

namespace p = nimbra::platform;
using Outcome = p::MachineValue::Outcome;

class MachineRegistry : public ::testing::Test {
protected:
    ~MachineRegistry() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, common::win::widen(key).c_str()); }
    const std::string key = R"(SOFTWARE\NimbraSupportTest\)" + common::random_hex(6);
};

TEST_F(MachineRegistry, ValuesAreWrittenAndReadInTheRegistry) {
    EXPECT_EQ(p::read_machine_value(key, "SoftwareSASGeneration").outcome, Outcome::absent) << "no key";
    ASSERT_TRUE(p::write_machine_value(key, "SoftwareSASGeneration", 1));
    ASSERT_TRUE(p::write_machine_value(key, "Another", 4294967295u));
    ASSERT_TRUE(p::write_machine_value(key, "SoftwareSASGeneration", 3));
    auto sas = p::read_machine_value(key, "SoftwareSASGeneration");
    EXPECT_EQ(sas.outcome, Outcome::found);
    EXPECT_EQ(sas.value, 3u);
    EXPECT_EQ(p::read_machine_value(key, "Another").value, 4294967295u);
    EXPECT_EQ(p::read_machine_value(key, "Missing").outcome, Outcome::absent) << "no value";
    // The same key named from the root, as the registry editor shows it.
    EXPECT_EQ(p::read_machine_value("HKEY_LOCAL_MACHINE\\" + key, "SoftwareSASGeneration").value, 3u);
    ASSERT_TRUE(p::write_machine_value("HKEY_LOCAL_MACHINE\\" + key, "FromTheRoot", 7));
    EXPECT_EQ(p::read_machine_value(key, "FromTheRoot").value, 7u);

    // Seen by the system's own tools, in the 64-bit view.
    DWORD value = 0, bytes = sizeof value;
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, common::win::widen(key).c_str(), L"SoftwareSASGeneration",
                             RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);

    // A value of another type is not what the writer writes.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, common::win::widen(key).c_str(), L"Text", REG_SZ, L"1",
                                2 * sizeof(wchar_t)),
              ERROR_SUCCESS);
    EXPECT_EQ(p::read_machine_value(key, "Text").outcome, Outcome::failed);
}

}  // namespace
