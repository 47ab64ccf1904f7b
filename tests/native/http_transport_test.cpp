// The exchange with libcurl against a tiny loopback server, without Python:
// these run under the sanitizers too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"

namespace http = kelvane::core::http;
using namespace std::chrono_literals;

namespace {

// Answers each connection's first request with `answer`, then closes it
// (after `hold` when given, to play a silent server).
class LoopbackServer {
 public:
  // Binding with a zero port lets the kernel pick a free one, which getsockname then reads back
  // into port_. The accepting thread starts last, so fd_, port_ and answer_ are already set when
  // run() first reads them.
  LoopbackServer(std::string answer, std::chrono::milliseconds hold = 0ms) : answer_(std::move(answer)), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Raising stop_ before the shutdown means a failed accept ends run(); the shutdown wakes an
  // accept that is blocked. The join also waits for every worker, so a held answer keeps the
  // destructor waiting until its hold has passed.
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  // Each connection gets its own worker, so a held answer does not delay the others. The loop ends
  // once accept fails, which the destructor causes.
  void run() {
    std::vector<std::thread> workers;
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      workers.emplace_back([this, c] {
        std::string in;
        char buf[4096];
        // Only the headers are awaited; any request body beyond the blank line is left unread. End
        // of stream or an error also stops the read, and the answer is sent anyway.
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (hold_ > 0ms) std::this_thread::sleep_for(hold_);
        // send may write only part of the answer, so the loop resumes at off. MSG_NOSIGNAL keeps a
        // client that already hung up (as in the early-close test) from raising SIGPIPE in the
        // test process.
        for (std::size_t off = 0; off < answer_.size();) {
          ssize_t n = send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        close(c);
      });
    }
    for (auto& w : workers) w.join();
  }

  std::string answer_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The announced length may differ from the body's real length, e.g. sized(5000 bytes, 100000)
// promises 100000 bytes but sends 5000 before the close.
std::string sized(const std::string& body, std::size_t announced) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
}

}  // namespace

TEST(HttpTransport, StreamsALargeBodyInBoundedChunks) {
  std::string body;
  // Counters joined by commas until the body reaches 3u << 20 = 3145728 bytes, so lost, repeated
  // or reordered chunks change the comparison below.
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  LoopbackServer server(sized(body, body.size()));
  http::Client client;
  auto response = client.send(client.build_request("GET", server.url()));
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->http_version(), "HTTP/1.1");
  std::string got, chunk;
  while (response->next_raw(chunk)) {
    EXPECT_LE(chunk.size(), 256u * 1024);
    got += chunk;
  }
  EXPECT_EQ(got, body);
  EXPECT_TRUE(response->is_closed());
}

TEST(HttpTransport, BodyCutShortIsAReadError) {
  // The connection closes 95000 bytes short of the announced length, after the request went out.
  LoopbackServer server(sized(std::string(5000, 'x'), 100000));
  http::Client client;
  auto response = client.send(client.build_request("GET", server.url()));
  std::string chunk;
  try {
    while (response->next_raw(chunk)) {
    }
    FAIL() << "no failure";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind(), http::FailureKind::kReadError);
    EXPECT_TRUE(e.request_sent());
  }
}

TEST(HttpTransport, RefusedAndSilentServers) {
  int port;
  {
    LoopbackServer gone("");
    port = std::stoi(gone.url().substr(17));
  }
  http::Client client;
  try {
    client.send(client.build_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
    FAIL() << "no failure";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind(), http::FailureKind::kConnectError);
    EXPECT_FALSE(e.request_sent());
  }

  // The answer comes only after 600 ms, so the 0.3 s timeout must fire first, within 300 to 400
  // ms.
  LoopbackServer silent(sized("late", 4), 600ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send(client.build_request("GET", silent.url(), {}, {}, {}, http::Timeout::all(0.3))),
               http::ReadTimeout);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 400ms);
}

TEST(HttpTransport, ConcurrentSendsAndEarlyClose) {
  LoopbackServer server(sized(std::string(200000, 'z'), 200000));
  http::Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Odd threads read one chunk and close early while even ones read all 200000 bytes; 4 threads of
  // 5 sends each give 20 successes, after which a closed client must refuse to send.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto response = client.send(client.build_request("GET", server.url()));
        if (t % 2) {
          std::string chunk;
          response->next_raw(chunk);  // read a little, then drop the answer
          response->close();
          ++ok;
        } else if (response->read().size() == 200000) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 20);
  client.close();
  EXPECT_THROW(client.send(client.build_request("GET", server.url())), http::ClientClosed);
}
