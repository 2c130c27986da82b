// The host's HTTP service: filters, routing, and the server's life.
#include "runner/http_service.h"

#include <ctime>

#include "runner/http_server.h"
#include "runner/listener.h"

namespace runner {
namespace {

std::string HttpDate(std::time_t when) {
  std::tm gmt{};
  gmtime_r(&when, &gmt);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return text;
}

void ApplyFilters(const HttpRequest& request, HttpResponse& response) {
  if (!request.Header("Origin").empty()) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Allow-Headers",
                       "Origin, X-Requested-With, Content-Type, Accept");
    response.SetHeader("Access-Control-Allow-Methods", "GET, POST");
  }
  response.SetHeader("Expires", "Tue, 01 Jan 1980 00:00:00 GMT");
  response.SetHeader("Last-Modified", HttpDate(std::time(nullptr)));
  response.SetHeader("Cache-Control", "no-cache, must-revalidate, post-check=0, pre-check=0");
  response.SetHeader("Pragma", "no-cache");
}

}  // namespace

struct HttpService::Impl {
  Listener listener;  // bound by Listen, handed to the server by Serve
  std::unique_ptr<HttpServer> server;
};

HttpService::HttpService(HttpLimits limits) : limits_(limits), impl_(std::make_unique<Impl>()) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Handle(const std::string& pattern, HttpHandler handler) {
  routes_.push_back({std::regex(pattern), std::move(handler), nullptr, nullptr});
}

void HttpService::HandleCall(const std::string& pattern, CallHandler handler) {
  routes_.push_back({std::regex(pattern), nullptr, std::move(handler), nullptr});
}

void HttpService::HandleUpgrade(const std::string& pattern, UpgradeHandler handler) {
  routes_.push_back({std::regex(pattern), nullptr, nullptr, std::move(handler)});
}

const HttpService::Route* HttpService::Match(const std::string& path) const {
  for (const auto& route : routes_) {
    if (!route.upgrade && std::regex_search(path, route.pattern)) return &route;
  }
  return nullptr;
}

namespace {

void RunCall(const exchange::HttpMux::CallHandler& call, const HttpRequest& request,
             HttpResponse& response) {
  exchange::HttpAnswer answer =
      call({request.method, request.path, request.query, request.headers, request.body});
  response.status = answer.status;
  response.SetHeader("Content-Type", answer.content_type);
  response.body = std::move(answer.body);
}

bool Preflight(const HttpRequest& request) {
  return request.method == "OPTIONS" && !request.Header("Origin").empty();
}

}  // namespace

HttpResponse HttpService::Dispatch(const HttpRequest& request) const {
  HttpResponse response;
  ApplyFilters(request, response);
  if (Preflight(request)) return response;
  if (const Route* route = Match(request.path)) {
    if (route->handler) {
      route->handler(request, response);
    } else {
      RunCall(route->call, request, response);
    }
  }
  return response;
}

std::function<HttpResponse()> HttpService::Blocking(const HttpRequest& request) const {
  if (Preflight(request)) return nullptr;
  const Route* route = Match(request.path);
  if (!route || !route->call) return nullptr;
  return [route, request] {
    HttpResponse response;
    ApplyFilters(request, response);
    RunCall(route->call, request, response);
    return response;
  };
}

std::function<void(int, std::string)> HttpService::Upgrade(const HttpRequest& request) const {
  for (const auto& route : routes_) {
    if (!route.upgrade || !std::regex_search(request.path, route.pattern)) continue;
    return [route = &route, request](int fd, std::string remote) {
      std::string target = request.path;
      if (!request.query.empty()) target += "?" + request.query;
      route->upgrade({fd, request.method, target, request.headers, std::move(remote)});
    };
  }
  return nullptr;
}

exchange::Error HttpService::Listen(const std::string& address) {
  auto opened = OpenListener(address);
  if (!opened.ok()) return opened.err();
  impl_->listener = std::move(*opened);
  return {};
}

std::string HttpService::Address() const { return impl_->listener.address; }

void HttpService::Serve(std::function<void(const exchange::Error&)> on_fail) {
  impl_->server = std::make_unique<HttpServer>(
      limits_, [this](const HttpRequest& request) { return Dispatch(request); });
  impl_->server->blocking_ = [this](const HttpRequest& request) { return Blocking(request); };
  impl_->server->upgrade_ = [this](const HttpRequest& request) { return Upgrade(request); };
  // The server takes the socket; the address stays readable here.
  Listener listener = impl_->listener;
  impl_->listener.fd = -1;
  impl_->listener.socket_file.clear();
  impl_->server->Start(std::move(listener), std::move(on_fail));
}

void HttpService::Stop() {
  if (impl_->server) impl_->server->Stop();
  CloseListener(impl_->listener);
}

size_t HttpService::Connections() const { return impl_->server ? impl_->server->Connections() : 0; }

}  // namespace runner
