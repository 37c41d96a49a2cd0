#include "loopback_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/digest.hpp"
#include "support/json_read.hpp"
#include "support/testing/run_program.hpp"

extern char** environ;

namespace zvpkg_test {

namespace {

const std::string kData = ZV_TEST_DATA;

// No request of the tests may leave this machine through a proxy of the environment.
class NoProxies : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// Registered during static initialization, so SetUp runs before the first test and later child
// processes inherit the cleaned environment. GoogleTest owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const kNoProxies =
    ::testing::AddGlobalTestEnvironment(new NoProxies);

// Makes a self-signed certificate with an unencrypted key. The IP entry in subjectAltName is
// needed because url names the host by address.
void make_certificate(const std::filesystem::path& dir) {
  auto ran = support::testing::run_program(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (ran.status != 0) throw std::runtime_error("openssl failed: " + ran.err);
}

}  // namespace

LoopbackServer::LoopbackServer(Transport transport) : dir_("zvpkg-server"), transport_(transport) {
  std::vector<std::string> args = {"python3", kData + "/ridevaz_server.py", dir_.path.string()};
  if (transport == Transport::Https) {
    make_certificate(dir_.path);
    args.insert(args.end(),
                {"--tls", (dir_.path / "cert.pem").string(), (dir_.path / "key.pem").string()});
  }
  int out[2];
  // Both ends close on exec, but the copy made on the child's stdout does not inherit that flag.
  // With the parent's write end closed too, a child that dies early ends the read loop instead of
  // hanging it.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The pointers lead into args, which must not change until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("the loopback server did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

LoopbackServer::~LoopbackServer() {
  // A pid of 0 or -1 would make kill signal a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Reaps the child, retrying when a signal interrupts, so it has exited before dir_ is destroyed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string LoopbackServer::url() const {
  return (transport_ == Transport::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_);
}

void LoopbackServer::respond(const std::vector<Response>& responses) const {
  // Appending keeps replies planned by earlier calls. The stream closes on return, so the lines
  // are written out by then.
  std::ofstream plan(dir_.path / "responses.jsonl", std::ios::app);
  for (const Response& r : responses) {
    support::json::Value line = {
        {"status", r.status},
        {"headers", support::json::Value::array()},
        {"body_hex", support::digest::to_hex(reinterpret_cast<const std::uint8_t*>(r.body.data()),
                                             r.body.size())},
        {"cut", r.cut},
        {"delay_ms", r.delay_ms}};
    for (const auto& [name, value] : r.headers) {
      // Latin-1 on the wire: each byte of the value is one code point.
      std::string latin1;
      // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC3 and 0xA9.
      for (unsigned char b : value) {
        if (b < 0x80) {
          latin1 += static_cast<char>(b);
        } else {
          latin1 += static_cast<char>(0xC0 | (b >> 6));
          latin1 += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      line["headers"].push_back({name, latin1});
    }
    plan << support::json::write_compact(line) << '\n';
  }
}

// A log that does not exist yet yields an empty list.
std::vector<support::json::Value> LoopbackServer::requests() const {
  std::ifstream log(dir_.path / "requests.jsonl");
  std::vector<support::json::Value> records;
  for (std::string line; std::getline(log, line);) {
    auto record = support::json::read_document<support::json::Value>(line);
    if (!record) throw std::runtime_error("bad request record: " + record.error().message());
    records.push_back(std::move(*record));
  }
  return records;
}

// Returns the first match, comparing names case-sensitively. The marker tells a missing header
// from an empty one.
std::string header(const support::json::Value& record, const std::string& name) {
  for (const auto& pair : record["headers"]) {
    if (pair[0] == name) return pair[1].get<std::string>();
  }
  return "<absent>";
}

// Turns "4a6b" into "Jk"; an odd last digit is dropped.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members) {
  support::json::Value spec = support::json::Value::array();
  for (const ZipMember& m : members) {
    support::json::Value member = {
        {"name", m.name},
        {"data_hex", support::digest::to_hex(reinterpret_cast<const std::uint8_t*>(m.data.data()),
                                             m.data.size())},
        {"repeat", m.repeat},
        {"method", m.method},
        {"corrupt", m.corrupt},
        {"encrypted", m.encrypted}};
    // A negative method_id is left out of the spec.
    if (m.method_id >= 0) member["method_id"] = m.method_id;
    spec.push_back(member);
  }
  const std::filesystem::path spec_file = out.string() + ".spec.json";
  // The temporary stream closes at the end of this statement, so the spec is complete before the
  // script starts.
  std::ofstream(spec_file) << support::json::write_compact(spec);
  auto ran =
      support::testing::run_program("python3", {kData + "/make_zip.py", out.string(), spec_file});
  // Removed before the status check, so a failed run leaves no spec behind.
  std::filesystem::remove(spec_file);
  if (ran.status != 0) throw std::runtime_error("make_zip.py failed: " + ran.err);
}

}  // namespace zvpkg_test
