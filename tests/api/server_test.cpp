/*
 * Drives a live Server over a UNIX socket with hand-written HTTP/1.x bytes and checks the answers,
 * the closing of connections, and the counts of connections and worker threads. ServerFixture runs
 * Serve on a thread of its own while the test body plays the clients, so state shared with a
 * handler is atomic or guarded by a mutex. Tests avoid guessing at timing: a Gate holds handlers
 * at a known point, and an injected clock skips ahead. Waiters does the same for deferred answers,
 * keeping them until the test completes or drops them. Whatever a handler captures by reference is
 * declared before the fixture, whose destructor stops the server first.
 */
#include "api/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "server_fixture.h"

namespace kestrane::api {
namespace {

using namespace std::chrono_literals;
using restapi::CancelReason;
using restapi::Deferral;
using restapi::DeferredAnswer;
using testing::Echo;
using testing::Gate;
using testing::HttpClient;
using testing::ServerFixture;

// Short enough to let a test wait for the real time-out; the other options keep their defaults.
ServerOptions shortTimeouts() {
  ServerOptions options;
  options.readTimeout = 300ms;
  options.idleTimeout = 300ms;
  return options;
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnectionWithFraming) {
  ServerFixture fixture(Echo);
  HttpClient client(fixture.path());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    // The escaped slash must come back as %2F, which shows that the target reaches the handler
    // undecoded. The trace number differs in each round, so an answer left over from the round
    // before would be noticed.
    ASSERT_TRUE(client.Send("POST /tasks?x=%2F HTTP/1.1\r\nHost: h\r\nX-Trace: t" + std::to_string(i) +
                            "\r\nContent-Length: 5\r\n\r\nhello"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, "POST /tasks?x=%2F hello");
    // "POST " is 5 bytes, the target 12, the space 1 and "hello" 5, which makes 23.
    EXPECT_EQ(answer->header("content-length"), "23");
    EXPECT_EQ(answer->header("content-type"), "text/plain");
    EXPECT_EQ(answer->header("echo-x-trace"), "t" + std::to_string(i));
    // HTTP/1.1 connections persist by default, so keeping one open needs no header.
    EXPECT_EQ(answer->header("connection"), std::nullopt);
    ASSERT_TRUE(answer->header("date"));
    EXPECT_TRUE(answer->header("date")->ends_with(" GMT"));
  }
  // Still a single connection after three rounds, so the server reused it.
  EXPECT_EQ(fixture.server().LiveConnections(), 1u);
}

TEST(ServerTest, LargeAnswerIsWrittenWholeBeyondWhatTheSocketTakesAtOnce) {
  std::string big(2 << 20, '\0');
  // The letters repeat every 26 bytes, which does not divide the usual block sizes. A lost or
  // doubled 64 KiB block would shift the rest by 65536 % 26 = 16 letters and fail the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ServerFixture fixture([&](const restapi::Request& r) {
    restapi::Response response = Echo(r);
    if (r.target == "/big") response.body = big;
    return response;
  });
  HttpClient client(fixture.path());
  // The second request is already waiting while the 2 MiB body goes out; its answer shows that the
  // stream is still in step after the partial writes.
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MiB.
  EXPECT_TRUE(answer->body == big) << "the body arrived altered";
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");
}

// Descriptors of this process that a spawned program would inherit.
std::set<int> inheritable() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // The listing is a moving picture: a descriptor may be closed before fcntl sees it. That gives
    // -1, and the entry is skipped.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// Sockets this process has open.
std::size_t openSockets() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Links of sockets read "socket:[inode]". If the entry has vanished, the error_code overload
    // returns an empty path, which counts as no socket, instead of throwing.
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

TEST(ServerTest, EveryDescriptorOfTheServerIsCloseOnExec) {
  // Taken before the fixture exists, so the difference is what the server and the client opened.
  // The client lives in this process too, so its socket has to be close-on-exec as well.
  const std::set<int> before = inheritable();  // what the test runner handed down
  ServerFixture fixture(Echo);
  HttpClient client(fixture.path());
  ASSERT_TRUE(client.Get("/x"));  // the accepted connection exists now
  EXPECT_EQ(inheritable(), before) << "new descriptors would leak into helper tools spawned meanwhile";
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ServerFixture fixture(Echo);
  HttpClient client(fixture.path());
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                  "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
                  "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                  "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto a = client.Read();
  // The client has to be told that this answers a HEAD; otherwise it would take the announced
  // length for a body and swallow the start of the next answer.
  auto b = client.Read(/*head=*/true);
  auto c = client.Read();
  auto d = client.Read();
  ASSERT_TRUE(a && b && c && d) << client.pending();
  EXPECT_EQ(a->body, "GET /a ");
  EXPECT_EQ(b->status, 200);
  // The echo would have been "HEAD /b ", 8 bytes.
  EXPECT_EQ(b->header("content-length"), "8") << "HEAD tells the length of the body it leaves out";
  // The chunks "abc" and "de" reach the handler joined, without their size lines.
  EXPECT_EQ(c->body, "POST /c abcde");
  EXPECT_EQ(d->body, "GET /d ");
  EXPECT_EQ(d->header("connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.pending(), "") << "HEAD answered without a body";
}

TEST(ServerTest, Http10ConnectionsCloseUnlessKeptAlive) {
  ServerFixture fixture(Echo);
  HttpClient kept(fixture.path());
  // HTTP/1.0 closes by default, so the client has to ask for persistence and the server has to
  // confirm it in its answer.
  ASSERT_TRUE(kept.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto answer = kept.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("connection"), "keep-alive");
  EXPECT_TRUE(kept.Get("/again")) << "still open";

  HttpClient plain(fixture.path());
  ASSERT_TRUE(plain.Send("GET /x HTTP/1.0\r\n\r\n"));
  answer = plain.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(plain.WaitClosed());
}

TEST(ServerTest, RequestsBeyondTheLimitsGetAPlainAnswerAndTheConnectionCloses) {
  ServerOptions options;
  // Small limits let each case go over one of them with little data. A case should stay within the
  // other limits, or it would not show which one was enforced.
  options.maxHeaderBytes = 4096;
  options.maxHeaderFields = 20;
  options.maxBodyBytes = 1000;
  std::atomic<int> handled{0};
  ServerFixture fixture(
      [&](const restapi::Request& r) {
        ++handled;
        return Echo(r);
      },
      options);

  std::string manyFields;
  // With Host this makes 22 fields against a limit of 20, yet only about 200 bytes, so the count
  // is what gets the request refused and not the size.
  for (int i = 0; i < 21; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Sizes sit just past the limits where that matters: the chunk size 3e9 is hexadecimal for 1001,
  // one byte over maxBodyBytes. That request declares no total length, so the excess shows only as
  // the chunk is read.
  const std::vector<Case> cases = {
      {"header bytes", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"header fields", "GET / HTTP/1.1\r\nHost: h\r\n" + manyFields + "\r\n", 431,
       "431 Request Header Fields Too Large"},
      // Only the headers are sent: the answer must come before any of the body.
      {"1 GiB body declared", "POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunked body over the limit",
       "POST /tasks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'b') + "\r\n",
       413, "413 Request Entity Too Large"},
      {"malformed request line", "GET\r\n\r\n", 400, "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "400 Bad Request"},
      {"version other than 1.x", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
  };
  // On a new connection, and as the next request of a kept-alive one.
  for (const bool afterAnAnswer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterAnAnswer ? ", after an answer" : ""));
      HttpClient client(fixture.path());
      if (afterAnAnswer) {
        // This request is handled normally and is the one call per case that the count after the
        // loops expects.
        ASSERT_TRUE(client.Get("/first"));
      }
      ASSERT_TRUE(client.Send(c.request));
      auto answer = client.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
      EXPECT_EQ(answer->header("connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // Seven cases give seven calls, all from "/first" in the second round; a refused request must
  // never reach the handler.
  EXPECT_EQ(handled, static_cast<int>(cases.size()));  // the first requests only
  handled = 0;

  // At the limit itself the request goes through.
  HttpClient client(fixture.path());
  // Exactly 1000 bytes against a limit of 1000: the limit is inclusive.
  ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c')));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(handled, 1);
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  ServerFixture fixture(Echo);
  HttpClient client(fixture.path());
  // The body is held back on purpose. A server that waited for it before sending the interim
  // answer would leave both sides waiting.
  ASSERT_TRUE(client.Send("POST /t HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("ok"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /t ok");
}

TEST(ServerTest, SlowClientsAreCutAtTheReadTimeoutAndHoldUpNobody) {
  ServerFixture fixture(Echo, shortTimeouts());
  HttpClient headers(fixture.path());
  HttpClient body(fixture.path());
  // One client stops in the middle of a header name, the other after 3 of its 10 body bytes, so
  // both stages of reading are put to the time-out.
  ASSERT_TRUE(headers.Send("GET / HTTP/1.1\r\nHo"));
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));

  HttpClient other(fixture.path());
  // Served while both slow clients are still holding their unfinished requests.
  auto answer = other.Get("/served");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /served ");

  EXPECT_TRUE(headers.WaitClosed());
  EXPECT_TRUE(body.WaitClosed());
  EXPECT_EQ(headers.pending(), "") << "cut without an answer";
  EXPECT_EQ(body.pending(), "");
}

TEST(ServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  // Of the short time-outs only the idle one stays at 300 ms.
  auto options = shortTimeouts();
  options.readTimeout = 10s;  // only the idle time-out can close it
  ServerFixture fixture(Echo, options);
  HttpClient client(fixture.path());
  ASSERT_TRUE(client.Get("/one"));
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, AnswerLaterThanTheWriteTimeoutIsDroppedButTheHandlerRan) {
  std::atomic<std::int64_t> skew{0};
  ServerOptions options;
  options.writeTimeout = 20s;
  // The server's clock is the real one plus the skew, so a handler can use up 21 s against a limit
  // of 20 s without the test sleeping. The skew is atomic because the handler changes it while the
  // server reads the clock.
  options.clock = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load()); };
  std::atomic<int> done{0};
  ServerFixture fixture(
      [&](const restapi::Request& r) {
        if (r.target == "/slow") skew += 21;  // the handler "takes" 21 s
        ++done;
        return Echo(r);
      },
      options);

  HttpClient slow(fixture.path());
  ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  // The connection closes with nothing sent, while the count shows that the handler did run: a
  // client cannot conclude from a missing answer that its request had no effect.
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_EQ(slow.pending(), "");
  EXPECT_EQ(done, 1);

  // The skew stays at 21 s. A deadline measured from any time before the jump would already have
  // passed here.
  HttpClient fast(fixture.path());
  EXPECT_TRUE(fast.Get("/fast")) << "the deadline counts from each request's headers";
}

TEST(ServerTest, BusyHandlerHoldsUpNoOtherConnection) {
  // Declared before the fixture, because handlers may still be inside the gate until the fixture's
  // destructor has stopped the server.
  Gate gate;
  ServerFixture fixture([&](const restapi::Request& r) {
    if (r.target == "/block") gate.Enter();
    return Echo(r);
  });
  std::vector<std::unique_ptr<HttpClient>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<HttpClient>(fixture.path()));
    ASSERT_TRUE(blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Without this wait the free request might be served before the handlers are occupied, and the
  // test would prove nothing.
  ASSERT_TRUE(gate.WaitEntered(4));
  HttpClient other(fixture.path());
  EXPECT_TRUE(other.Get("/free"));
  gate.Open();
  for (auto& c : blocked) EXPECT_TRUE(c->Read());
}

// Reads beyond the bound of read workers wait for one to be done; other requests are run at
// once all the same.
TEST(ServerTest, ReadsBeyondTheirBoundWaitWhileOtherRequestsRunAtOnce) {
  Gate gate;
  std::atomic<int> waitingRan{0};
  ServerOptions options;
  // Two blocked reads will use up this bound exactly, so the next GET has to queue.
  options.maxReadWorkers = 2;
  ServerFixture fixture(
      [&](const restapi::Request& r) {
        if (r.target == "/block") gate.Enter();
        if (r.target == "/waiting") ++waitingRan;
        return Echo(r);
      },
      options);
  std::vector<std::unique_ptr<HttpClient>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_unique<HttpClient>(fixture.path()));
    ASSERT_TRUE(blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(gate.WaitEntered(2));
  HttpClient waiting(fixture.path());
  // Sent before the POST, so by the time the POST is answered this read has had its chance to
  // overtake the bound.
  ASSERT_TRUE(waiting.Send("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n"));
  HttpClient writer(fixture.path());
  ASSERT_TRUE(writer.Send("POST /create HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx"));
  auto created = writer.Read();  // its worker is a thread of its own, beyond the readers' bound
  ASSERT_TRUE(created);
  EXPECT_EQ(created->body, "POST /create x");
  EXPECT_EQ(waitingRan, 0) << "a read ran beyond the bound";
  // The two blocked readers and the one worker of the POST.
  EXPECT_EQ(fixture.server().WorkerThreads(), 3u);
  gate.Open();
  auto answer = waiting.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /waiting ");
  for (auto& c : blocked) EXPECT_TRUE(c->Read());
  // The queued read ran on an existing worker or in place of one; it did not raise the total.
  EXPECT_LE(fixture.server().WorkerThreads(), 3u);
}

// Requests the handler answers at once are served without a worker, and in order with the
// requests of the same connection that a worker serves.
TEST(ServerTest, RequestsAnsweredAtOnceNeedNoWorkerAndKeepTheirOrder) {
  ServerOptions options;
  // Matches by prefix, so "/quick1" and "/quick2" below qualify and "/slow" does not.
  options.answersAtOnce = [](const restapi::Request& r) { return r.target.starts_with("/quick"); };
  ServerFixture fixture(Echo, options);
  HttpClient client(fixture.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("/quick"));
  // The worker count is still zero after three answers, so none of them started a thread.
  EXPECT_EQ(fixture.server().WorkerThreads(), 0u);

  // The middle request goes to a worker. If "/quick2" were answered as soon as it was parsed, it
  // could overtake "/slow" and the loop below would read the wrong body.
  const std::vector<std::string> targets = {"/quick1", "/slow", "/quick2"};
  std::string pipelined;
  for (const auto& target : targets) pipelined += "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(client.Send(pipelined));
  for (const auto& target : targets) {
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << target;
    EXPECT_EQ(answer->body, "GET " + target + " ");
  }
  EXPECT_EQ(fixture.server().WorkerThreads(), 1u);
}

// A request that comes in parts runs once it is whole, whichever part ends its head or body.
TEST(ServerTest, RequestInPartsRunsOnceWhole) {
  ServerFixture fixture(Echo);
  HttpClient client(fixture.path());
  const std::string request = "POST /parts HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world";
  // The cuts fall after "POST ", just before the blank line that ends the headers, and inside the
  // body, where "rld" is still to come.
  for (const std::size_t split : {std::size_t{5}, request.find("\r\n\r\n"), request.size() - 3}) {
    ASSERT_TRUE(client.Send(request.substr(0, split)));
    // The read must come back empty after 100 ms; this pause also makes it likely that the server
    // sees the two parts separately.
    ASSERT_FALSE(client.Read(false, 100ms)) << "answered before the request was whole";
    ASSERT_TRUE(client.Send(request.substr(split)));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << split;
    EXPECT_EQ(answer->body, "POST /parts hello world") << split;
  }
  EXPECT_EQ(fixture.server().LiveConnections(), 1u);
}

// Clients that go away after their answer leave no socket behind.
TEST(ServerTest, ClientsLeavingLeaveNoSocketBehind) {
  // Counted before the fixture opens its listener, so the final comparison covers the listening
  // socket as well as the connections.
  const std::size_t before = openSockets();
  ServerFixture fixture(Echo);
  for (int i = 0; i < 5; ++i) {
    HttpClient client(fixture.path());
    ASSERT_TRUE(client.Get("/slow"));
  }
  // Stop joins the serving thread, so the sockets are counted after Serve has returned. The server
  // object itself lives on in the fixture and can still be asked for its connections.
  EXPECT_OK(fixture.Stop(5s));
  EXPECT_EQ(fixture.server().LiveConnections(), 0u);
  EXPECT_EQ(openSockets(), before);
}

TEST(ServerTest, ShutdownWaitsForTheRequestInFlightAndClosesIdleConnections) {
  Gate gate;
  ServerFixture fixture([&](const restapi::Request& r) {
    if (r.target == "/block") gate.Enter();
    return Echo(r);
  });
  HttpClient idle(fixture.path());
  ASSERT_TRUE(idle.Get("/idle"));
  HttpClient busy(fixture.path());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered(1));

  // Stop blocks until the held request is finished, so it needs a thread of its own while this one
  // watches the steps and opens the gate.
  std::thread stopper([&] { EXPECT_OK(fixture.Stop(10s)); });
  EXPECT_TRUE(idle.WaitClosed()) << "idle connections are closed at once";
  // The socket file went with the listener before the idle connections were closed.
  EXPECT_FALSE(std::filesystem::exists(fixture.path()));
  EXPECT_FALSE(HttpClient(fixture.path()).connected());
  // Serve must not return while a handler is still held, even though the listener is already gone.
  EXPECT_FALSE(fixture.serveReturned());

  gate.Open();
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /block ");
  // The client did not ask for this; the shutdown turns the last answer on a connection into a
  // closing one.
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  // The result of Serve is a plain field written by the serving thread; Stop has joined that
  // thread, so it may be read after this line.
  stopper.join();
  EXPECT_TRUE(fixture.serveReturned());
  EXPECT_OK(fixture.served());
}

// A client that has just connected when the shutdown begins may still send its request: it is
// answered, with the connection closing, before the server stops.
TEST(ServerTest, ShutdownServesARequestOfAConnectionJustAccepted) {
  ServerFixture fixture(Echo);
  HttpClient fresh(fixture.path());
  // A connect succeeds as soon as the kernel has queued it. Without waiting for the server to take
  // the connection over, the shutdown could close the listener with this client still in its
  // queue.
  ASSERT_TRUE(fixture.WaitConnections(1));
  std::thread stopper([&] { EXPECT_OK(fixture.Stop(10s)); });
  // The missing socket file is the sign that the shutdown has begun, so the request below is
  // certain to arrive after that.
  ASSERT_TRUE(fixture.WaitShuttingDown());
  ASSERT_TRUE(fresh.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = fresh.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /late ");
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(fresh.WaitClosed());
  stopper.join();
}

TEST(ServerTest, ShutdownPastItsDeadlineReportsItAndLeavesTheRequestRunning) {
  Gate gate;
  ServerFixture fixture([&](const restapi::Request& r) {
    gate.Enter();
    return Echo(r);
  });
  HttpClient busy(fixture.path());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered(1));

  // Stop would go on to join the serving thread and hang here, since the gate is still closed;
  // this call only reports the shutdown's own result.
  Status status = fixture.ShutdownOnly(50ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "context deadline exceeded");
  // The deadline ends the waiting, not the request: its connection is still counted.
  EXPECT_EQ(fixture.server().LiveConnections(), 1u);

  gate.Open();
  auto answer = busy.Read();
  ASSERT_TRUE(answer) << "the connection was not forced closed";
  EXPECT_EQ(answer->status, 200);
  // The shutdown began before the gate opened, so Serve ends by itself once the request is done.
  // Joining first also makes its result readable.
  fixture.Join();
  EXPECT_OK(fixture.served());
}

TEST(ServerTest, TwoThousandIdleKeptAliveConnectionsDoNotStopOtherClients) {
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Clients and server share this process, so each connection takes two descriptors: 2 * 2000,
  // plus 100 for everything else, makes 4100.
  if (limit.rlim_max < 2 * kIdle + 100) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
  rlimit raised = limit;
  // A process may raise its soft limit up to the hard one without privileges. The old values are
  // put back after the inner block, when the sockets have been closed.
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  {
    // The first connections must still be open once the last one is: opening two thousand takes
    // longer than the default idle time-out on a loaded machine under the sanitizers.
    ServerOptions options;
    options.idleTimeout = 1h;
    ServerFixture fixture(Echo, options);
    // Declared after the fixture and so destroyed before it, but the clients are still open when
    // Stop is called below.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<HttpClient>(fixture.path()));
      ASSERT_TRUE(idle.back()->connected()) << i;
      ASSERT_TRUE(idle.back()->Get("/hello")) << i;  // answered, then kept alive and waiting
    }
    HttpClient other(fixture.path());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(other.Get("/other"));
    // The 2000 idle clients and the one that was just served.
    EXPECT_EQ(fixture.server().LiveConnections(), static_cast<std::size_t>(kIdle + 1));
    EXPECT_LT(fixture.server().WorkerThreads(), 64u) << "idle connections hold no thread";
    // The idle clients never hang up, so the server has to close their connections itself to
    // finish within the deadline.
    EXPECT_OK(fixture.Stop(10s));
    EXPECT_EQ(fixture.server().LiveConnections(), 0u);
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace kestrane::api

namespace kestrane::api {
namespace {

// Keeps the answers a handler deferred, as a long poll's waiting list would, and what their
// cancellations said.
class Waiters {
 public:
  // The handler: defers "/wait..." targets, answers the others at once.
  DeferringHandler Handler(bool completeOnShutdown = false) {
    return
        [this, completeOnShutdown](const restapi::Request& r, Deferral& deferral) -> std::optional<restapi::Response> {
          if (!r.target.starts_with("/wait")) return testing::Echo(r);
          DeferredAnswer later = deferral.Defer();
          // The callback is set before the answer goes into the list: once it is there, the test
          // may take it away, and the local object has been moved from.
          later.OnCancel([this, completeOnShutdown](CancelReason reason) {
            std::optional<DeferredAnswer> taken;
            {
              std::lock_guard lock(mutex_);
              reasons_.push_back(reason);
              // Takes the oldest answer, which need not be the one being cancelled; with a single
              // waiter the two are the same. The list may also be empty, for instance when the
              // test has already taken the answer.
              if (completeOnShutdown && reason == CancelReason::kShuttingDown && !waiting_.empty()) {
                taken = std::move(waiting_.front());
                waiting_.erase(waiting_.begin());
              }
              changed_.notify_all();
            }
            // Completed after the lock is released, so nothing that Complete sets off can run into
            // the mutex held here.
            if (taken) {
              restapi::Response response;
              response.body = "woken by the shutdown";
              EXPECT_TRUE(taken->Complete(std::move(response)));
            }
          });
          std::lock_guard lock(mutex_);
          waiting_.push_back(std::move(later));
          changed_.notify_all();
          // No response here means that it comes later, through the deferred answer.
          return std::nullopt;
        };
  }
  // Both counts are minimums and must hold together; false after 10 s. A cancelled answer stays in
  // the list unless it is taken, so a test can wait for one answer and one reason at once.
  bool WaitFor(std::size_t waiting, std::size_t reasons = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_.size() >= waiting && reasons_.size() >= reasons; });
  }
  // Hands over the oldest answer along with the duty to complete it: dropping the result
  // uncompleted counts as giving no answer. Returns nothing if none is waiting.
  std::optional<DeferredAnswer> Take() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    DeferredAnswer taken = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    return taken;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<CancelReason> Reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeferredAnswer> waiting_;
  std::vector<CancelReason> reasons_;
};

// A deferred answer holds no worker while it waits, and comes out before the answers to the
// requests the client sent after it.
TEST(ServerTest, DeferredAnswerHoldsNoWorkerAndKeepsItsPlaceInOrder) {
  Waiters waiters;
  // One read at a time: the other clients' reads below are served only if the deferred one
  // has given its worker back.
  api::ServerOptions options;
  options.maxReadWorkers = 1;
  ServerFixture fixture(waiters.Handler(), options);
  HttpClient waiting(fixture.path());
  // Both requests go out together, so the second is already with the server while the first is
  // deferred.
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(waiters.WaitFor(1));
  for (int i = 0; i < 3; ++i) {
    HttpClient other(fixture.path());
    auto answer = other.Get("/other");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /other ");
  }
  // Other clients have been answered in the meantime, so a read worker was available; only the
  // order within this connection holds "/after" back.
  EXPECT_FALSE(waiting.Read(false, 100ms)) << "the request after the deferred one was answered first";

  auto later = waiters.Take();
  ASSERT_TRUE(later);
  // Completes from a thread unknown to the server, as a real holder of deferred answers might. The
  // join keeps the captured local alive until that thread is done.
  std::thread completer([&] {
    restapi::Response response;
    response.body = "changed";
    EXPECT_TRUE(later->Complete(std::move(response)));
    EXPECT_FALSE(later->Complete(restapi::Response{}));  // once only
  });
  completer.join();
  auto first = waiting.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "changed");
  auto second = waiting.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /after ");
  // An answer completed normally must not be reported as cancelled.
  EXPECT_TRUE(waiters.Reasons().empty());
}

// A shutdown asks every deferred answer for itself at once; it is written, with the connection
// closing, before the server stops.
TEST(ServerTest, ShutdownAsksForDeferredAnswersAndWritesThemBeforeStopping) {
  Waiters waiters;
  ServerFixture fixture(waiters.Handler(/*completeOnShutdown=*/true));
  HttpClient client(fixture.path());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(waiters.WaitFor(1));
  // Succeeds only because the cancellation callback completes the answer; nobody else would, and
  // the shutdown would run into its deadline.
  EXPECT_OK(fixture.Stop(10s));
  // Read after the server has stopped: the answer was written before the close and waits in the
  // client's socket buffer.
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "woken by the shutdown");
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_EQ(waiters.Reasons(), std::vector<CancelReason>{CancelReason::kShuttingDown});
}

// A client that hangs up while its answer is deferred ends its connection; the holder is told,
// and a later answer goes nowhere.
TEST(ServerTest, ClientHangingUpAbandonsItsDeferredAnswer) {
  Waiters waiters;
  ServerFixture fixture(waiters.Handler());
  {
    // The client's destructor at the end of this block is the hang-up.
    HttpClient client(fixture.path());
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(waiters.WaitFor(1));
  }
  // Waits for the reason to be recorded, not just for the answer to be held, since the server
  // notices the hang-up at a time of its own.
  ASSERT_TRUE(waiters.WaitFor(1, 1));
  EXPECT_EQ(waiters.Reasons(), std::vector<CancelReason>{CancelReason::kConnectionClosed});
  auto later = waiters.Take();
  ASSERT_TRUE(later);
  // The holder may still hold and complete the answer after the hang-up; the result tells it that
  // nobody received it.
  EXPECT_FALSE(later->Complete(restapi::Response{}));
  EXPECT_TRUE(fixture.WaitNoConnections());
}

// A deferred answer dropped without an answer is a fault of the holder: its client gets a 500
// rather than a connection that waits for ever.
TEST(ServerTest, DroppedDeferredAnswerIsA500) {
  Waiters waiters;
  ServerFixture fixture(waiters.Handler());
  HttpClient client(fixture.path());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(waiters.WaitFor(1));
  // The reset destroys the only handle to the answer without completing it, while the server is
  // still running.
  waiters.Take().reset();
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  // The same connection goes on to serve another request, so the 500 did not cost the client its
  // connection.
  auto next = client.Get("/next");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");
}

}  // namespace
}  // namespace kestrane::api
