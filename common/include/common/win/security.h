// Security descriptors for what must stay private to the user who made it.
#pragma once

#include <windows.h>

#include <string>

namespace common::win {

// The current process's user as a SID string ("S-1-5-21-…"); empty when it cannot be read.
std::wstring current_user_sid();

// A security descriptor given as SDDL text, for the creating calls; none for empty text.
class DescriptorFromSddl {
public:
    explicit DescriptorFromSddl(const std::string& sddl);
    ~DescriptorFromSddl();
    DescriptorFromSddl(const DescriptorFromSddl&) = delete;
    DescriptorFromSddl& operator=(const DescriptorFromSddl&) = delete;

    // False when the text did not convert (GetLastError says why).
    bool ok() const { return descriptor_ != nullptr; }
    // None for empty text: the object then inherits from its folder.
    SECURITY_ATTRIBUTES* attributes() { return ok() ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// A protected DACL that grants the current user and SYSTEM full access and nothing else:
// nothing is inherited from the folder it is created in. Pass attributes() to the
// creating call (CreateFileW, CreateDirectoryW); not ok() when the user cannot be read.
class OwnerOnlySecurity : public DescriptorFromSddl {
public:
    OwnerOnlySecurity();
};

}  // namespace common::win
