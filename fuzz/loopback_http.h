// A minimal HTTP/1.1 server on loopback for the fuzz targets that reach a
// connector's reply decoders: the connector's REST calls go through its real
// HTTP client, and the server answers each path with the text set for it
// (the fuzz input for the path under test, canned valid replies for the
// calls around it). Plain sockets, so that a fuzz build needs no test kit.
//
// Threads: one accept thread and one thread per connection; replies are set
// from the fuzzer's thread under `replies_lock_`.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace fuzzing {

class LoopbackHttp {
 public:
  // Listens on an ephemeral port; its threads live as long as the process.
  LoopbackHttp();

  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // The body answered (status 200 unless given) to every request of that
  // path, whatever its method and query; a path given as "METHOD /path"
  // answers only that method, before a reply set for the bare path.
  void Set(const std::string& path, std::string body, int status = 200);
  // The body answered to the next request of that path only.
  void SetOnce(const std::string& path, std::string body, int status = 200);

 private:
  struct Reply {
    int status;
    std::string body;
  };
  void Accept();
  void Serve(int fd);
  Reply Find(const std::string& method, const std::string& path);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex replies_lock_;
  std::map<std::string, Reply> replies_;  // by path; guarded by replies_lock_
  std::map<std::string, Reply> once_;     // by path; guarded by replies_lock_
};

}  // namespace fuzzing
