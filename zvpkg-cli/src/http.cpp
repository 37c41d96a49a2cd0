/*
 * Sends an HTTP request through libcurl and streams the answer to a ResponseHandler, following
 * redirects itself so that each target can be checked first. Client::send makes one request per
 * turn of its loop; the header and body callbacks fill that turn's Transfer, and send reads it
 * once curl_easy_perform returns. The handler sees the final head and its body, while interim
 * heads and followed redirects are dropped. The bearer token is left out once a redirect leaves
 * the first origin. All hops and calls share one curl handle, so a Client must not run two sends
 * at the same time.
 */
#include "zvpkg-cli/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "support/utf8.hpp"

namespace zvpkg::http {

namespace {

// Counts the redirects followed, so one send makes at most 11 requests: the first and ten more.
constexpr int kMaxRedirects = 10;

std::unexpected<HttpError> failure(HttpError::Kind kind, std::string detail) {
  return std::unexpected(HttpError{kind, std::move(detail)});
}

// Folds ASCII letters only and ignores the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// CR and LF are cut at the end only, because libcurl hands over a header line with its line
// ending. The result points into text and must not outlive it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t';
  });
}

// Stricter than visible_ascii on tab, which it reports, and looser on bytes from 0x80 up, which it
// lets pass. It is used on the token, where a CR or LF would end the Authorization header early.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The parts of a URL that the token and redirect rules look at.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // explicit or the scheme's default
  bool operator==(const Origin&) const = default;
};

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::expected<Origin, std::string> parse_origin(const std::string& text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  Origin origin;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host}}) {
    char* value = nullptr;
    if (CURLUcode rc = curl_url_get(url.get(), part, &value, 0); rc != CURLUE_OK) {
      return std::unexpected(curl_url_strerror(rc));
    }
    *out = value;
    curl_free(value);
  }
  std::ranges::transform(origin.scheme, origin.scheme.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  std::ranges::transform(origin.host, origin.host.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin.port = port;
    curl_free(port);
  }
  if (origin.scheme != "http" && origin.scheme != "https") {
    return std::unexpected("unsupported URL scheme '" + origin.scheme + "'");
  }
  return origin;
}

// Other 3xx codes, 304 for example, are not followed and reach the handler as final answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request of the exchange (one hop).
struct Transfer {
  ResponseHandler& handler;
  // Stays 0 until a status line with a three-digit code has been read.
  long status = 0;
  std::optional<std::string> digest;
  // Set even when the value was refused, so that the first digest header decides and a later
  // duplicate cannot replace it.
  bool digest_seen = false;
  bool location_seen = false;
  bool redirect = false;        // the head ended as one to follow
  bool head_delivered = false;  // the final head went to the handler
  bool handler_stopped = false;
  // Why a callback gave up: no exception may unwind through libcurl, so what one throws ends
  // the transfer as a failure of its own.
  std::optional<std::string> callback_failure;
};

// Runs a callback's work; an exception becomes the transfer's failure, and the callback then
// returns `aborted`, which makes libcurl stop the transfer.
template <class F>
std::size_t guarded(Transfer& t, std::size_t aborted, F work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    t.callback_failure = "out of memory";
  } catch (const std::exception& e) {
    try {
      // Copying the text may throw as well, and nothing may leave this noexcept function.
      t.callback_failure = e.what();
    } catch (...) {
      t.callback_failure.reset();
    }
  } catch (...) {
    t.callback_failure.reset();
  }
  // A failure whose text could not be kept still stops the transfer.
  if (!t.callback_failure) t.callback_failure.emplace();
  return aborted;
}

// Takes one header line per call. A status line starts a head afresh, and a blank line closes it
// and decides what it was: with "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK", the first
// blank line is passed over and the second delivers status 200 to the handler.
std::size_t take_header(Transfer& t, char* data, std::size_t length) {
  if (t.head_delivered || t.redirect) return length;  // trailers, or a redirect being dropped
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx may come before the real one.
    t.status = 0;
    // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302, "HTTP/2
    // 200" gives 200. Anything but three digits leaves 0, which is delivered as a final head.
    if (auto space = line.find(' '); space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 &&
          std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
        t.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    // What an interim head carried must not count for the head after it.
    t.digest.reset();
    t.digest_seen = t.location_seen = false;
    return length;
  }
  if (trim_blanks(line).empty()) {
    if (t.status >= 100 && t.status < 200) return length;
    // A redirect status without a Location header is a final answer, and its body goes to the
    // handler.
    if (is_redirect(t.status) && t.location_seen) {
      t.redirect = true;
      return length;
    }
    t.handler.on_head(ResponseHead{t.status, t.digest});
    // Set after the call: if on_head throws, send still reports the failure as one of the request
    // and not of the body.
    t.head_delivered = true;
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_blanks(line.substr(colon + 1));
  if (iequals(name, "x-package-digest") && !t.digest_seen) {
    t.digest_seen = true;
    if (visible_ascii(value)) t.digest.emplace(value);
  } else if (iequals(name, "location")) {
    t.location_seen = true;
  }
  return length;
}

std::size_t take_body(Transfer& t, char* data, std::size_t length) {
  if (!t.head_delivered) return length;  // the body of a redirect
  if (!t.handler.on_body(std::string_view(data, length))) {
    t.handler_stopped = true;
    return 0;
  }
  return length;
}

// libcurl's callbacks: any count other than `length` stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The aborting count has to differ from length: 0 does for a chunk with bytes, but for an empty
  // chunk it would mean success, so 1 is used there.
  return guarded(t, length == 0 ? 1 : 0, [&] { return take_header(t, data, length); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return guarded(t, length == 0 ? 1 : 0, [&] { return take_body(t, data, length); });
}

// A borrowed part body, read by curl through callbacks so that it is not copied and can be
// sent again after a 307 or 308.
struct PartReader {
  // Not owned: the request's form data must stay alive until send returns.
  std::string_view data;
  std::size_t offset = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto& r = *static_cast<PartReader*>(arg);
    // Never reads past the end: with 10 bytes left and room for 4, the calls yield 4, 4, 2 and
    // then 0, which tells libcurl that the part is complete.
    std::size_t n = std::min(size * count, r.data.size() - r.offset);
    std::memcpy(buffer, r.data.data() + r.offset, n);
    r.offset += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto& r = *static_cast<PartReader*>(arg);
    // An offset equal to the size is valid and means the end of the data.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r.data.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    r.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The parts keep pointers to the elements of readers, so readers must start empty, must not be
// changed while the form is in use, and must outlive it.
std::expected<std::unique_ptr<curl_mime, MimeFree>, HttpError> build_form(
    CURL* handle, const std::vector<FormPart>& parts, std::vector<PartReader>& readers) {
  std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(handle));
  if (!mime) return failure(HttpError::Kind::Form, "out of memory");
  readers.reserve(parts.size());  // the readers' addresses must not move
  for (const FormPart& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (p == nullptr) return failure(HttpError::Kind::Form, "out of memory");
    PartReader& reader = readers.emplace_back(PartReader{part.data});
    CURLcode rc = curl_mime_name(p, part.name.c_str());
    if (rc == CURLE_OK) {
      // The null argument is the free callback: readers owns the object, so libcurl has nothing to
      // release.
      rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &PartReader::read,
                             &PartReader::seek, nullptr, &reader);
    }
    if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(p, part.file_name->c_str());
    if (rc == CURLE_OK && part.media_type) rc = curl_mime_type(p, part.media_type->c_str());
    // Once a step fails the later ones are skipped, so rc still holds the first error here.
    if (rc != CURLE_OK) return failure(HttpError::Kind::Form, curl_easy_strerror(rc));
  }
  return mime;
}

void global_init() {
  // A static local is initialized once, even when several threads create their first client
  // together.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

Client::Client() {
  global_init();
  // The constructor reports no error; a null handle is noticed by send.
  handle_ = curl_easy_init();
}

Client::~Client() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The source is left with a null handle, so its destructor frees nothing and a send on it returns
// an error.
Client::Client(Client&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Returns the final head after its body has been handed on. An HTTP error status such as 404 is
// still a result and not an HttpError. Failures before the final head are of kind Request, or Form
// while the form is built; later ones are of kind Body.
std::expected<ResponseHead, HttpError> Client::send(const Request& request,
                                                    ResponseHandler& handler) {
  using Kind = HttpError::Kind;
  auto* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) return failure(Kind::Request, "the HTTP client could not be created");

  auto first = parse_origin(request.url);
  if (!first) return failure(Kind::Request, first.error());
  // Judged by the first URL for the whole exchange, so a request that began elsewhere cannot be
  // led to a loopback host over plain http.
  const bool loopback = is_loopback_host(first->host);
  std::optional<std::string> authorization;
  if (request.bearer_token) {
    if (has_control_character(*request.bearer_token)) {
      return failure(Kind::Request, "the token contains a control character");
    }
    if (first->scheme == "http" && !loopback) {
      return failure(Kind::Request, "refusing to send the token over plain http to " + first->host);
    }
    authorization = "Authorization: Bearer " + *request.bearer_token;
  }

  // Declared before form so that it is destroyed after it, as the form's parts point into it.
  std::vector<PartReader> readers;
  std::unique_ptr<curl_mime, MimeFree> form;
  bool post = request.method == Request::Method::Post;

  std::string url = request.url;
  bool plain_http = first->scheme == "http";
  // A turn either returns or sets url, authorization, post and plain_http for the next request.
  for (int hop = 0;; ++hop) {
    // "Expect:" without a value removes the header that libcurl may add to a POST, and with it the
    // wait for a 100 answer.
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Expect:"));
    if (headers && authorization) {
      // Appending to a non-empty list returns the same head, so headers goes on owning it. After a
      // failure the list is dropped and the check below reports the error.
      curl_slist* grown = curl_slist_append(headers.get(), authorization->c_str());
      if (grown == nullptr) headers.reset();
    }
    if (!headers) return failure(Kind::Request, "out of memory");

    Transfer t{handler};
    std::array<char, CURL_ERROR_SIZE> error{};
    // Clears the options of the hop before, with their pointers to its headers, form and error
    // buffer, so every option has to be set again.
    curl_easy_reset(handle);  // keeps the open connections
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Plain http goes to loopback hosts only, and never through a proxy, which would see the
    // token in the clear; https keeps the environment's proxies, the token inside the tunnel.
    if (plain_http) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // The loop below follows redirects itself, after checking the target and deciding about the
    // token.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // This is the lowest version accepted; a newer one can still be negotiated.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps the Authorization header out of the CONNECT request to a proxy.
    curl_easy_setopt(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    // Without this, a proxy's answer to CONNECT would reach on_header and be taken for the final
    // head.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    if (post) {
      // A fresh form for every request: curl does not rewind a form it has sent once.
      form.reset();
      readers.clear();
      auto built = build_form(handle, request.form, readers);
      if (!built) return std::unexpected(built.error());
      form = std::move(*built);
      curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(handle);
    // Checked before rc, which would only say that a callback stopped the transfer and hide the
    // reason.
    if (t.callback_failure) {
      std::string detail = t.callback_failure->empty()
                               ? std::string("the response could not be taken")
                               : std::move(*t.callback_failure);
      return failure(t.head_delivered ? Kind::Body : Kind::Request, std::move(detail));
    }
    if (rc != CURLE_OK) {
      if (t.handler_stopped) return failure(Kind::Body, "the transfer was stopped");
      std::string detail = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc);
      return failure(t.head_delivered ? Kind::Body : Kind::Request, std::move(detail));
    }
    if (t.head_delivered) return ResponseHead{t.status, t.digest};
    if (!t.redirect) return failure(Kind::Request, "the server sent no response");

    char* location = nullptr;
    // libcurl resolves a relative Location against the current URL. The string belongs to the
    // handle, which is reset in the next turn, hence the copy below.
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return failure(Kind::Request, "redirect without a usable location");
    if (hop + 1 > kMaxRedirects) return failure(Kind::Request, "too many redirects");
    std::string next = location;
    auto target = parse_origin(next);
    const bool allowed =
        target && (target->scheme == "https" || (loopback && is_loopback_host(target->host)));
    if (!allowed) {
      return failure(Kind::Request, "refused redirect to " + support::utf8::printable(next) +
                                        ": redirects are followed to https only");
    }
    // Scheme, host and port all count, so another port on the same host loses the token too. Once
    // dropped it stays dropped, even if a later hop returns to the first origin.
    if (*target != *first) authorization.reset();
    // 307 and 308 repeat the POST with its form; after any other redirect the rest of the chain
    // uses GET.
    if (post && t.status != 307 && t.status != 308) post = false;
    plain_http = target->scheme == "http";
    url = std::move(next);
  }
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // A dotted IPv4 address in 127.0.0.0/8.
  int parts = 0;
  // -1 means that the current part has no digit yet, which is how "127..0.1" is refused.
  int value = -1;
  bool first_is_127 = false;
  // Goes one step past the end, so that the last part is closed by the same branch as a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first_is_127 = value == 127;
      ++parts;
      value = -1;
    } else if (host[i] >= '0' && host[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      // Checked at every digit, so that a long run of digits cannot overflow value.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first_is_127;
}

}  // namespace zvpkg::http
