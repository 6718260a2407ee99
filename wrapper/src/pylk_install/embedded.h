// The two symbols through which a program reaches the server it carries. A build links
// exactly one object that defines them (the real pylk for Nimbra-Support, a small payload
// for tests): see embed.cmake.
#pragma once

extern "C" {
// The size of the gzip member as a 64-bit number in the machine's byte order, then the member.
extern const unsigned char nimbra_embedded_pylk[];
// The SHA-256 of the unpacked file: 64 lowercase hexadecimal characters and a NUL.
extern const char nimbra_embedded_pylk_sha256[];
}
