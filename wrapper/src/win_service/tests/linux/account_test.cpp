// The Linux side of the account checks: root, with and without a login uid.
#include "platform/service_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The checks of this process, run in a child whose login uid is set first when `login`.
int checks_in_child(bool login) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (login) {
            int fd = ::open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(99);
            ::close(fd);
        }
        ::_exit((nimbra::platform::is_elevated() ? 1 : 0) | (nimbra::platform::is_local_system() ? 2 : 0));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AccountChecks, RootWithoutALoginIsTheServiceAccount) {
    if (::geteuid() != 0) {
        EXPECT_FALSE(nimbra::platform::is_elevated());
        EXPECT_FALSE(nimbra::platform::is_local_system());
        GTEST_SKIP() << "the login uid can only be set as root";
    }
    std::ifstream current("/proc/self/loginuid");
    std::string uid;
    current >> uid;
    if (uid == "4294967295") {
        EXPECT_EQ(checks_in_child(false), 3) << "root without a login";
    }
    int with_login = checks_in_child(true);
    if (with_login == 99) GTEST_SKIP() << "this kernel does not let us set the login uid";
    EXPECT_EQ(with_login, 1) << "root inside a login (sudo) is elevated but not the service account";
}

}  // namespace
