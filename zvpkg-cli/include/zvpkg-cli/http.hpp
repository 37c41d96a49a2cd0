// One HTTP exchange at a time over libcurl, with the rules this tool holds for its bearer token.
//
// - HTTP/1.1 or newer; TLS 1.2 or newer, the server checked against the system's CA bundle.
// - Proxies come from the environment, as curl reads them (`https_proxy`, `no_proxy`, ...), for
//   https only: a plain-http request never goes through a proxy.
// - No time-out.
// - Redirects (301, 302, 303, 307, 308 with a location) are followed, at most 10, to https
//   only; when the first URL's host is loopback, also to loopback hosts over http. 301, 302 and
//   303 turn a POST into a GET without body.
// - The token goes only to the first URL's origin: after a redirect to another scheme, host or
//   port it is dropped for the rest of the exchange. It is never sent over plain http to a host
//   that is not loopback, and a token holding a control character is refused (it would end the
//   header line). It appears in no error text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvpkg::http {

struct HttpError {
  enum class Kind {
    Request,  // the exchange failed before the final response head arrived
    Body,     // the final head arrived, its body could not be read to the end
    Form,     // the multipart body could not be built
  };
  Kind kind;
  std::string detail;  // curl's text, or this module's own

  const std::string& message() const { return detail; }
};

// One part of a multipart form body.
struct FormPart {
  std::string name;
  std::string_view data;  // borrowed: must outlive the exchange
  std::optional<std::string> file_name;
  std::optional<std::string> media_type;
};

struct Request {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> bearer_token;
  std::vector<FormPart> form;  // Post: sent as multipart/form-data
};

// The head of the final response (the one not followed as a redirect).
struct ResponseHead {
  long status = 0;
  // The value of the first `x-package-digest` header, without surrounding blanks; absent when
  // there is none or it holds anything but visible ASCII.
  std::optional<std::string> package_digest;
};

// Receives the final response as it arrives. Called on the thread that runs `send`; an
// exception thrown here ends the exchange with its text as the error (`Request` before the head
// was delivered, `Body` after), and never unwinds through libcurl.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual void on_head(const ResponseHead& head) = 0;
  // A piece of the body; false ends the transfer (a `Body` error).
  virtual bool on_body(std::string_view bytes) = 0;
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;

  // Runs the exchange to its end; the result is the final head, with the body given to
  // `handler` piece by piece.
  std::expected<ResponseHead, HttpError> send(const Request& request, ResponseHandler& handler);

 private:
  void* handle_;  // CURL*; connections stay open between exchanges
};

// True for "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view host);

}  // namespace zvpkg::http
