// A certificate authority made for one test at run time: its own P-256 key and
// self-signed certificate, issuing server certificates for given IP addresses and host
// names. Nothing of it is kept beyond the test.
//
//   test_support::TestCa ca;
//   auto relay = ca.issue({"127.0.0.1", "localhost"});
//   relay.write(dir.path(), "relay");          // relay-cert.pem, relay-key.pem
//   client_context.add_certificate_authority(boost::asio::buffer(ca.certificate_pem()));
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct IssuedCertificate {
    std::string certificate_pem;
    std::string key_pem;
    std::filesystem::path certificate_file, key_file;  // set by `write`

    // Writes `<stem>-cert.pem` and `<stem>-key.pem` into `dir`.
    void write(const std::filesystem::path& dir, const std::string& stem);
};

class TestCa {
public:
    explicit TestCa(const std::string& name = "Nimbra Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificate_pem() const { return certificate_pem_; }
    // Writes the CA's certificate as `<name>` into `dir` and returns its path.
    std::filesystem::path write_certificate(const std::filesystem::path& dir, const std::string& name = "ca.pem") const;

    // A server certificate for each of `names` (IP literals become IP entries, the rest
    // DNS entries), valid from an hour ago for a day, signed by this CA.
    IssuedCertificate issue(const std::vector<std::string>& names) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificate_pem_;
};

}  // namespace test_support
