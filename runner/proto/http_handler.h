// Plain HTTP request and response records for the host's HTTP handlers, kept
// free of any HTTP library so that handlers are easy to test.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/codec/query.h"

namespace runner {

using exchange::EncodeQuery;
using exchange::ParseQuery;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path, without the query
  std::string query;   // raw query text, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(const std::string& name, const std::string& value);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace runner
