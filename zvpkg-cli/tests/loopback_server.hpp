// The Ridevaz stand-in of the tests (data/ridevaz_server.py), run on 127.0.0.1 for one test,
// and the ZIP fixtures (data/make_zip.py).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/json_write.hpp"
#include "support/testing/temp_dir.hpp"

namespace zvpkg_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool cut = false;  // the body ends early and the connection closes
  int delay_ms = 0;  // the answer waits this long
};

class LoopbackServer {
 public:
  enum class Transport { Http, Https };
  // Starts the server and waits until it accepts connections. Https makes a fresh self-signed
  // certificate for 127.0.0.1 (with the openssl program) that nothing trusts.
  explicit LoopbackServer(Transport transport = Transport::Http);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Queues answers: each request takes the next one; without one the reply is 599.
  void respond(const std::vector<Response>& responses) const;
  // The requests received so far, as the server recorded them.
  std::vector<support::json::Value> requests() const;

 private:
  support::testing::TempDir dir_;
  Transport transport_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The value of the first header of that (lower-case) name in a recorded request or part, or
// "<absent>".
std::string header(const support::json::Value& record, const std::string& name);
std::string from_hex(const std::string& hex);

struct ZipMember {
  std::string name;
  std::string data;
  std::uint64_t repeat = 1;       // the data, this many times
  std::string method = "stored";  // deflate, bzip2, lzma
  bool corrupt = false;           // the member's first stored byte inverted
  bool encrypted = false;         // marked encrypted
  int method_id = -1;             // when >= 0, written as the method number instead
};
// Writes a ZIP archive with these members, in order.
void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members);

}  // namespace zvpkg_test
