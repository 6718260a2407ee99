// nimbra-update-sign: signs an update package for the relay. Writes DIR/update.json and
// copies the package into DIR (unless it lies there already), so that
// `nimbra-relay --update-dir DIR` serves both.
#include "sign.h"

#include "common/arguments.h"
#include "common/path_text.h"
#include "updater/manifest.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: nimbra-update-sign --key PRIVATE.pem --version V --package FILE --out DIR\n"
    "                          [--notes TEXT] [--released-at TEXT] [--platform KEY] [--url URL]\n";

int fail(const std::string& text) {
    std::cerr << "nimbra-update-sign: " << text << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    nimbra::update_sign::SignRequest request;
    request.platform_key = std::string(nimbra::updater::platform_key);
    std::filesystem::path key_file, out_dir;
    const std::vector<std::string> args = common::program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", arg));
        const std::string& value = args[++i];
        if (arg == "--key") key_file = common::path_from_utf8(value);
        else if (arg == "--version") request.version = value;
        else if (arg == "--package") request.package = common::path_from_utf8(value);
        else if (arg == "--out") out_dir = common::path_from_utf8(value);
        else if (arg == "--notes") request.notes = value;
        else if (arg == "--released-at") request.released_at = value;
        else if (arg == "--platform") request.platform_key = value;
        else if (arg == "--url") request.url = value;
        else return fail(fmt::format("unknown option {}", arg));
    }
    if (key_file.empty() || request.version.empty() || request.package.empty() || out_dir.empty())
        return fail("--key, --version, --package and --out are required");

    std::ifstream key_in(key_file, std::ios::binary);
    if (!key_in) return fail("cannot read " + common::path_to_utf8(key_file));
    std::stringstream pem;
    pem << key_in.rdbuf();
    request.private_key_pem = pem.str();

    auto signed_text = nimbra::update_sign::make_signed_manifest(request);
    if (!signed_text) {
        std::cerr << "nimbra-update-sign: " << signed_text.error() << "\n";
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    const auto target = out_dir / request.package.filename();
    if (!std::filesystem::equivalent(request.package, target, ec)) {
        std::filesystem::copy_file(request.package, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            std::cerr << "nimbra-update-sign: cannot copy the package: " << ec.message() << "\n";
            return 1;
        }
    }
    std::ofstream out(out_dir / "update.json", std::ios::binary | std::ios::trunc);
    out << *signed_text;
    out.close();
    if (!out) {
        std::cerr << "nimbra-update-sign: cannot write " << common::path_to_utf8(out_dir / "update.json") << "\n";
        return 1;
    }
    std::cout << common::path_to_utf8(out_dir / "update.json") << "\n";
    return 0;
}
