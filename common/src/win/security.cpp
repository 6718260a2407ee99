#include "common/win/security.h"

#include "common/win/text.h"

#include <sddl.h>

#include <memory>

namespace common::win {

std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring text;
    if (size > 0) {
        auto buffer = std::make_unique<std::byte[]>(size);
        if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
            wchar_t* sid = nullptr;
            if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
                text = sid;
                ::LocalFree(sid);
            }
        }
    }
    ::CloseHandle(token);
    return text;
}

DescriptorFromSddl::DescriptorFromSddl(const std::string& sddl) {
    if (sddl.empty()) return;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &descriptor_,
                                                               nullptr))
        attributes_.lpSecurityDescriptor = descriptor_;
}

DescriptorFromSddl::~DescriptorFromSddl() {
    if (descriptor_) ::LocalFree(descriptor_);
}

OwnerOnlySecurity::OwnerOnlySecurity()
    : DescriptorFromSddl([] {
          const std::wstring user = current_user_sid();
          return user.empty() ? std::string() : "D:P(A;;FA;;;" + narrow(user) + ")(A;;FA;;;SY)";
      }()) {}

}  // namespace common::win
