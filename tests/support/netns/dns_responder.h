#pragma once

// A minimal DNS server for namespace tests: answers UDP queries on
// `address`:53 inside a namespace, from a fixed table of A records, and
// remembers every name it was asked for. A queries for a name in the table
// get its address; any other type for a name in the table gets an empty
// answer; names outside the table get NXDOMAIN. It serves from a thread of
// the test process, so it listens once the constructor returns.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbrix::netns {

class DnsResponder {
 public:
  // `records`: lower-case names without the final dot -> IPv4 text.
  // Throws std::runtime_error when the socket cannot be bound.
  DnsResponder(const std::string& netns, const std::string& address,
               std::map<std::string, std::string> records);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // Every name asked so far, lower case, in order.
  std::vector<std::string> queries() const;
  // Waits until `name` was asked.
  bool waitForQuery(const std::string& name, std::chrono::milliseconds timeout);

 private:
  void serve();

  int fd_ = -1;
  int wakeFd_ = -1;
  std::map<std::string, std::string> records_;
  mutable std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace harbrix::netns
