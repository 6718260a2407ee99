// Build tool: packs a program file as one gzip member with a fixed header (no name,
// modification time 0, operating system 255; best compression, so extra flags 2) and
// writes the lowercase SHA-256 of the unpacked file beside it.
//   gzip_member <input> <output.gz> <output.sha256>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string sha256_hex(const std::vector<unsigned char>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xf]);
    }
    return out;
}

bool compress(const std::vector<unsigned char>& input, std::vector<unsigned char>& output) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    gz_header header{};
    header.time = 0;
    header.os = 255;
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        deflateEnd(&stream);
        return false;
    }
    output.resize(deflateBound(&stream, input.size()) + 64);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    int status = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gzip_member <input> <output.gz> <output.sha256>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::vector<unsigned char> input(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size >= 0) {
        in.seekg(0);
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    if (size < 0 || !in || input.size() > 0xffffffffu) {
        std::cerr << "gzip_member: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<unsigned char> output;
    if (!compress(input, output)) {
        std::cerr << "gzip_member: compression failed\n";
        return 1;
    }
    std::string digest = sha256_hex(input);
    if (!write_file(argv[2], output.data(), output.size()) || !write_file(argv[3], digest.data(), digest.size())) {
        std::cerr << "gzip_member: cannot write the output\n";
        return 1;
    }
    return 0;
}
