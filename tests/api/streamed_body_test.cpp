// Answers whose body is produced in pieces (a body source): chunked to HTTP/1.1 clients and up to
// the close to HTTP/1.0 ones, with the keep-alive and HEAD answers of any other body; a source
// that fails leaves the body unended; each piece, not the whole answer, has the write time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/http_client.h"
#include "server_fixture.h"

namespace kestrane::api {
namespace {

using namespace std::chrono_literals;
using kestrane::testing::HttpClient;
using kestrane::testing::ServerFixture;

// Gives `count` pieces "<pad><n>;" after the response's own body, waiting `pause` before each (a
// slow store), then fails when `fails` (as a store gone away would), else ends.
struct Streams {
  int count = 3;
  bool fails = false;
  std::chrono::milliseconds pause{0};
  std::string pad;                                                                  // fills socket buffers
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);  // sources not yet let go

  Handler handler() const;
};

class Source final : public restapi::BodySource {
 public:
  explicit Source(Streams streams) : streams_(std::move(streams)) { ++*streams_.alive; }
  ~Source() override { --*streams_.alive; }

  Result<bool> Next(std::string& out) override {
    if (streams_.pause > 0ms) std::this_thread::sleep_for(streams_.pause);
    if (given_ == streams_.count) {
      if (streams_.fails) return Fail("the store is gone");
      return false;
    }
    out += streams_.pad + std::to_string(given_++) + ";";
    return given_ < streams_.count || streams_.fails;
  }

 private:
  const Streams streams_;
  int given_ = 0;
};

Handler Streams::handler() const {
  return [*this](const restapi::Request& request) {
    restapi::Response response;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = request.method == "HEAD" ? "" : "[";  // as the API's dispatch answers HEAD
    response.bodySource = std::make_shared<Source>(*this);
    return response;
  };
}

TEST(StreamedBodyTest, FramedChunkedForHttp11AndUpToTheCloseForHttp10WithTheHeadersOfAnyAnswer) {
  Streams streams;
  ServerFixture server(streams.handler());

  HttpClient http11(server.path());
  ASSERT_TRUE(http11.Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = http11.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("transfer-encoding"), "chunked");
  EXPECT_FALSE(first->header("content-length"));
  EXPECT_FALSE(first->header("connection"));
  EXPECT_EQ(first->header("content-type"), "application/json");
  EXPECT_TRUE(first->ended);
  EXPECT_EQ(first->body, "[0;1;2;");
  // The connection goes on after the last chunk, with answers of known length as before.
  ASSERT_TRUE(http11.Send("HEAD /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = http11.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->header("transfer-encoding"));
  EXPECT_FALSE(head->header("content-length"));  // as a HEAD answer with its body cleared
  EXPECT_EQ(http11.pending(), "");
  auto again = http11.Get("/tasks");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "[0;1;2;");

  for (const std::string keepAlive : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(keepAlive);
    HttpClient http10(server.path());
    ASSERT_TRUE(http10.Send("GET /tasks HTTP/1.0\r\n" + keepAlive + "\r\n"));
    auto answer = http10.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(answer->header("transfer-encoding"));
    EXPECT_FALSE(answer->header("content-length"));
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_EQ(answer->body, "[0;1;2;");
  }
  // Every source was let go, the HEAD's unasked.
  EXPECT_OK(server.Stop(5s));
  EXPECT_EQ(streams.alive->load(), 0);
}

TEST(StreamedBodyTest, SourceFailingAfterTheStatusLineLeavesTheBodyUnended) {
  Streams streams;
  streams.fails = true;
  ServerFixture server(streams.handler());

  HttpClient http11(server.path());
  ASSERT_TRUE(http11.Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = http11.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->ended);  // no last chunk
  EXPECT_EQ(answer->body, "[0;1;2;");
  EXPECT_TRUE(http11.WaitClosed());

  // HTTP/1.0: the body is cut where the source failed, so it is shorter than a whole one.
  HttpClient http10(server.path());
  ASSERT_TRUE(http10.Send("GET /tasks HTTP/1.0\r\n\r\n"));
  auto cut = http10.Read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "[0;1;2;");
}

TEST(StreamedBodyTest, ListWrittenAtFullSpeedOutlastsTheWriteTimeoutButAStalledClientIsCut) {
  Streams streams;
  streams.count = 20;
  streams.pause = 25ms;  // 0.5 s of pieces in all: the pause of a slow store, not a wait for the server
  ServerOptions options;
  options.writeTimeout = 200ms;
  ServerFixture server(streams.handler(), options);

  HttpClient reader(server.path());
  ASSERT_TRUE(reader.Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = reader.Read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ended);
  EXPECT_EQ(answer->body.substr(answer->body.size() - 3), "19;");

  // A client that stops reading: the server's pieces fill the socket, and the piece that does
  // not get through within the time-out ends the connection and lets its source go.
  Streams big;
  big.count = 100000;
  big.pad = std::string(16 * 1024, ' ');
  ServerFixture stalled(big.handler(), options);
  HttpClient sleeper(stalled.path());
  ASSERT_TRUE(sleeper.Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalled.WaitConnections(1));
  EXPECT_TRUE(stalled.WaitNoConnections());  // while the client reads nothing
  EXPECT_TRUE(sleeper.WaitClosed(10s));
  EXPECT_EQ(sleeper.pending().find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_OK(stalled.Stop(5s));
  EXPECT_EQ(big.alive->load(), 0);
}

TEST(StreamedBodyTest, ManyStreamsAtOnceAllComplete) {
  Streams streams;
  streams.count = 200;
  streams.pad = std::string(4096, ' ');
  ServerOptions options;
  options.maxStreamWorkers = 2;
  ServerFixture server(streams.handler(), options);

  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      HttpClient client(server.path());
      auto answer = client.Get("/tasks");
      if (answer && answer->ended && answer->body.ends_with(" 199;")) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), kClients);
}

}  // namespace
}  // namespace kestrane::api
