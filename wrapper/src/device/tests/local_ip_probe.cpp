// Prints the local IPv4 address the device facts find, or "none".
#include "device/device.h"

#include <cstdio>

int main() {
    auto ip = nimbra::device::local_ip();
    std::printf("%s\n", ip ? ip->c_str() : "none");
}
