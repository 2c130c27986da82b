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
  routes_.push_back({std::regex(pattern), std::move(handler)});
}

HttpResponse HttpService::Dispatch(const HttpRequest& request) const {
  HttpResponse response;
  ApplyFilters(request, response);
  if (request.method == "OPTIONS" && !request.Header("Origin").empty()) return response;
  for (const auto& route : routes_) {
    if (std::regex_search(request.path, route.pattern)) {
      route.handler(request, response);
      break;
    }
  }
  return response;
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
