#pragma once
// A certificate authority and a certificate for localhost / 127.0.0.1 signed by it,
// made fresh with OpenSSL for one test run and written into a private temporary
// folder. Nothing here is fixed key material.

#include <string>

namespace harbrix {

class TestCertificates {
 public:
  // Generates the keys and certificates and writes ca.pem, server.pem and
  // server-key.pem into a new folder under the system's temporary directory.
  // Throws std::runtime_error when OpenSSL or the file system fails.
  TestCertificates();
  // Removes the folder.
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& caPem() const { return caPem_; }
  const std::string& folder() const { return folder_; }
  std::string caPath() const { return folder_ + "/ca.pem"; }
  std::string certificatePath() const { return folder_ + "/server.pem"; }
  std::string keyPath() const { return folder_ + "/server-key.pem"; }

 private:
  std::string folder_;
  std::string caPem_;
};

}  // namespace harbrix
