// The connector's REST calls: signing, the reply checks, and the masked
// failure and success lines.
#include "exchange/base/rest_call.h"

#include <algorithm>
#include <chrono>

#include "exchange/base/base_metrics.h"
#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"
#include "exchange/model/json_parse.h"
#include "exchange/model/log.h"
#include "exchange/net/http.h"
#include "log/mask.h"

namespace exchange::base {
namespace {

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void MaskJSON(Json& doc, const std::vector<std::string>& secret) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (Contains(secret, it.key()) && it->is_string()) {
        *it = logging::Mask(it->get<std::string>());
      } else {
        MaskJSON(*it, secret);
      }
    }
  } else if (doc.is_array()) {
    for (Json& item : doc) MaskJSON(item, secret);
  }
}

// The values of the secret pairs of a form or query text.
void SecretValues(std::string_view text, const std::vector<std::string>& secret,
                  std::vector<std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('&', start), text.size());
    size_t eq = text.find('=', start);
    if (eq < end && Contains(secret, text.substr(start, eq - start)) && eq + 1 < end) {
      out.emplace_back(text.substr(eq + 1, end - eq - 1));
    }
    start = end + 1;
  }
}

// The labels of a line after its fixed head, each with how many "%v" it takes.
std::vector<std::pair<std::string, int>> Labels(std::string_view line) {
  std::vector<std::pair<std::string, int>> labels;
  size_t at = 0;
  while ((at = line.find("\n ", at)) != std::string_view::npos) {
    at += 2;
    size_t colon = line.find(':', at);
    size_t next = line.find("\n ", at);
    if (colon == std::string_view::npos || colon > next) continue;
    std::string_view segment = line.substr(colon, next == std::string_view::npos ? next : next - colon);
    int count = 0;
    for (size_t v = segment.find("%v"); v != std::string_view::npos; v = segment.find("%v", v + 2)) {
      ++count;
    }
    labels.emplace_back(std::string(line.substr(at, colon - at)), count);
  }
  return labels;
}

}  // namespace

RestCaller::RestCaller(Base& base, const std::string* base_url, std::shared_ptr<Signer> signer,
                       ReplyCheck check)
    : base_(base), base_url_(base_url), signer_(std::move(signer)), check_(std::move(check)) {
  if (signer_) {
    secret_headers_ = signer_->SecretHeaders();
    secret_params_ = signer_->SecretParams();
  }
}

std::string RestCaller::MaskedHeader(const std::map<std::string, std::string>& header) const {
  Json shown = Json::object();
  for (const auto& [name, value] : header) {
    shown[name] = Contains(secret_headers_, name) ? logging::Mask(value) : value;
  }
  return shown.dump();
}

std::string RestCaller::MaskedParams(std::string text) const {
  if (secret_params_.empty() || text.empty()) return text;
  if (text.front() == '{' || text.front() == '[') {
    auto doc = ParseJSON(text);
    if (doc.ok()) {
      MaskJSON(*doc, secret_params_);
      return doc->dump();
    }
  }
  return MaskQueryValues(std::move(text),
                         [&](std::string_view name) { return Contains(secret_params_, name); });
}

std::string RestCaller::MaskedText(std::string text, const RestRequest& request) const {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : request.header) {
    if (Contains(secret_headers_, name) && !value.empty()) secrets.push_back(value);
  }
  SecretValues(request.query, secret_params_, secrets);
  SecretValues(request.body, secret_params_, secrets);
  for (const auto& [name, value] : request.params) {
    if (Contains(secret_params_, name) && !value.empty()) secrets.push_back(value);
  }
  for (const std::string& secret : secrets) {
    std::string masked = logging::Mask(secret);
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + masked.size())) {
      text.replace(at, secret.size(), masked);
    }
  }
  return text;
}

void RestCaller::Log(const logging::LevelLogger& logger, const logging::FormatWithLocation& line,
                     const Error* err, const RestRequest& request, const std::string& reply,
                     const std::map<std::string, std::vector<std::string>>& texts) const {
  std::vector<logging::FormatArg> args;
  args.push_back(logging::MakeArg(base_.String()));
  if (err) args.push_back(logging::MakeArg(MaskedText(err->Message(), request)));
  for (const auto& [label, count] : Labels(line.format)) {
    std::vector<std::string> values;
    if (auto given = texts.find(label); given != texts.end()) {
      values = given->second;
    } else if (label == "header") {
      values = {MaskedHeader(request.header)};
    } else if (label == "body") {
      values = {MaskedParams(request.body.empty() ? request.query : request.body)};
    } else if (label == "request") {
      values = {MaskedParams(request.Target())};
    } else if (label == "response") {
      values = {reply};
    }
    values.resize(static_cast<size_t>(count));
    for (const std::string& value : values) args.push_back(logging::MakeArg(value));
  }
  logger(logging::FormatWithLocation("%v", line.where),
         logging::FormatArgs(line.format, args.data(), args.size()));
}

Result<RestReply> RestCaller::Call(RestCall call) const {
  RestRequest& request = call.request;
  if (call.sign && signer_) {
    if (Error err = signer_->Sign(request)) return err;
  } else if (request.query.empty() && !request.params.empty()) {
    request.query = EncodeForm(request.params);
  }
  HttpHeader header(request.header.begin(), request.header.end());
  if (!request.body.empty() && !request.header.contains("Content-Type")) {
    header.emplace("Content-Type", request.content_type);
  }
  RestStats& stats =
      RestStatsFor(base_.Owner().OwnerType, RestOperation(request.method, request.path));
  const auto begin = std::chrono::steady_clock::now();
  auto sent = base_.Client->Do(request.method, *base_url_ + request.Target(), header, request.body);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  stats.latency.Observe(took.count());
  metrics::Bump(stats.calls);
  RestReply reply{std::move(sent).value(), Json(), {}};
  Error err = sent.err();
  if (!err && call.json) {
    auto doc = ParseReply(reply.text);
    if (doc.ok()) {
      reply.doc = std::move(doc).value();
    } else {
      err = doc.err();
    }
  }
  if (!err && call.json && check_) err = check_(reply.doc, reply.text);
  if (err) {
    metrics::Bump(stats.failures);
    // A secret quoted by the error (a signed address) is masked; the masked
    // error wraps the original, so callers still recognise a shared error.
    if (std::string masked = MaskedText(err.Message(), request); masked != err.Message()) {
      err = Error::Wrap(err, std::move(masked));
    }
    if (!call.fail_line.format.empty()) {
      Log(ErrorLogf, call.fail_line, &err, request, reply.text, call.texts);
    }
    reply.request = std::move(request);
    return Result<RestReply>(std::move(reply), err);
  }
  if (!call.success_line.format.empty()) {
    Log(Infof, call.success_line, nullptr, request, reply.text, call.texts);
  }
  reply.request = std::move(request);
  return reply;
}

}  // namespace exchange::base
