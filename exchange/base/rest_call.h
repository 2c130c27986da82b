// One REST call of a connector, the way every exchange call goes: sign the
// request with the exchange's signer, send it with the base's HTTP client,
// check the status and the exchange's reply code, parse the JSON, and on
// failure write the connector's failure line with every secret masked.
//
//   auto reply = rest_.Call({
//       .request = {.method = "POST", .path = Conf.Order, .params = form},
//       .fail_line = "Binance(%v) place order fail with %v\n header:%v\n body:%v\n"
//                    " request:%v\n response:%v",
//       .success_line = "Binance(%v) place order success with\n header:%v\n ...",
//       .texts = {{"request", {ToJSON(*request)}}}});
//
// The lines are the connector's own texts. The first "%v" is the connector's
// owner; in a failure line the "%v" after "fail with" is the error; every
// other "%v" belongs to the label before it ("\n header:%v"), filled by:
//   header    the request's headers after signing, as JSON, secret ones masked
//   body      the body sent, or the query when there is no body, secrets masked
//   request   the path and query, secrets masked
//   response  the reply's text
// unless the call gives the label's texts itself (a label may take several:
// "request:%v,%v").
//
// Threads: any number of calls at once; the caller is immutable after set-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/base.h"
#include "exchange/codec/form.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"
#include "log/logger.h"

namespace exchange::base {

struct RestRequest {
  std::string method = "GET";
  std::string path{};  // after the base address, without the query
  Form params{};       // the query, or the form body, as the signer decides
  std::string query{};  // the encoded query; EncodeForm(params) when empty and unsigned
  std::string body{};
  std::map<std::string, std::string> header{};
  // The Content-Type of a non-empty body, unless the header names one; not
  // shown in log lines.
  std::string content_type = "application/json";

  // The path with its query.
  std::string Target() const { return query.empty() ? path : path + "?" + query; }
};

// An exchange's request signature.
class Signer {
 public:
  virtual ~Signer() = default;
  // Signs the request in place: headers, parameters, the encoded query and body.
  virtual Error Sign(RestRequest& request) = 0;
  // Names of headers and of query, form or JSON body members whose values
  // are secrets (keys, signatures, passphrases): masked in every log line and
  // error text.
  virtual std::vector<std::string> SecretHeaders() const { return {}; }
  virtual std::vector<std::string> SecretParams() const { return {}; }
};

// The exchange's verdict on a decoded reply: an error for a reply that
// reports a failure (a "code" other than success, "success": false).
using ReplyCheck = std::function<Error(const Json& doc, std::string_view text)>;

struct RestCall {
  RestRequest request{};
  bool sign = true;
  // Whether the reply is JSON (parsed and checked) or taken as text.
  bool json = true;
  logging::FormatWithLocation fail_line = "";
  logging::FormatWithLocation success_line = "";
  std::map<std::string, std::vector<std::string>> texts{};
};

struct RestReply {
  std::string text{};     // the reply's body, also with a failure when one was read
  Json doc{};             // the parsed reply when json
  RestRequest request{};  // the request as sent (signed); log it only masked
};

class RestCaller {
 public:
  // base_url points at the connector's endpoint record, which may be changed
  // until the connector starts; check may be null.
  RestCaller(Base& base, const std::string* base_url, std::shared_ptr<Signer> signer,
             ReplyCheck check);

  Result<RestReply> Call(RestCall call) const;

  // The text of a request's headers as log lines show them.
  std::string MaskedHeader(const std::map<std::string, std::string>& header) const;
  // A form, query or JSON text with the secret members' values masked.
  std::string MaskedParams(std::string text) const;
  // Any text (an error quoting an address) with the request's secrets masked.
  std::string MaskedText(std::string text, const RestRequest& request) const;

 private:
  void Log(const logging::LevelLogger& logger, const logging::FormatWithLocation& line,
           const Error* err, const RestRequest& request, const std::string& reply,
           const std::map<std::string, std::vector<std::string>>& texts) const;

  Base& base_;
  const std::string* base_url_;
  std::shared_ptr<Signer> signer_;
  ReplyCheck check_;
  std::vector<std::string> secret_headers_;
  std::vector<std::string> secret_params_;
};

}  // namespace exchange::base
