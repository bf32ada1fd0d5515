/*
 * Tests the loopback server at two levels: the pure pieces (the access rule, event framing, the
 * token and the framework commands) are checked against tables, and a live Server is started on a
 * free port for each fixture test. The fixture's handler echoes each command, but it parks the
 * resolver of a "hold" command in held_ under mu_, so a test decides when that request is answered
 * and can keep a connection in service as long as it needs. The gate tests reuse the fixture but
 * skip its SetUp, so each one calls start() with its own GateLimits. Ordinary requests go through
 * httplib clients, and raw sockets are used wherever a test must control the bytes, the timing or
 * the source address.
 */
#include "apps/desktop/loopback/loopback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/assets/asset_table.h"
#include "apps/desktop/loopback/framework_commands.h"
#include "apps/desktop/loopback/loopback_test_support.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace verdanook::desktop::loopback {
namespace {

using namespace std::chrono_literals;
using namespace loopback_testing;

// Each row varies one input away from the accepted request for its endpoint, so a false result
// points at that input alone; the wrong-token and token-prefix rows show that the whole token must
// match, not just a leading part of it.
TEST(LoopbackAccessTest, Table) {
  const Access access{"127.0.0.1:4000", "http://127.0.0.1:4000", "00112233445566778899aabbccddeeff"};
  const std::string_view host = access.host, origin = access.origin, token = access.token;
  // An absent header, as distinct from an empty string value.
  const std::optional<std::string_view> none;
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string_view host;
    std::optional<std::string_view> origin, token;
    bool allowed;
  };
  // The rows follow the header's rule: invoke needs an exact Origin, events accept a missing
  // Origin but not a foreign one, and a page needs only the exact Host.
  const Case cases[] = {
      {"invoke from the page", Endpoint::Invoke, host, origin, token, true},
      {"invoke without Origin", Endpoint::Invoke, host, none, token, false},
      {"invoke from another site", Endpoint::Invoke, host, "http://attacker.example", token, false},
      {"invoke from another port", Endpoint::Invoke, host, "http://127.0.0.1:4001", token, false},
      {"invoke with a null Origin", Endpoint::Invoke, host, "null", token, false},
      {"invoke without a token", Endpoint::Invoke, host, origin, none, false},
      {"invoke with a wrong token", Endpoint::Invoke, host, origin, "00112233445566778899aabbccddeefe", false},
      {"invoke with a token prefix", Endpoint::Invoke, host, origin, "00112233445566778899aabbccddee", false},
      {"invoke through a rebound name", Endpoint::Invoke, "attacker.example:4000", origin, token, false},
      {"invoke through localhost", Endpoint::Invoke, "localhost:4000", origin, token, false},
      {"invoke without a port", Endpoint::Invoke, "127.0.0.1", origin, token, false},
      {"events without Origin", Endpoint::Events, host, none, token, true},
      {"events from the page", Endpoint::Events, host, origin, token, true},
      {"events from another site", Endpoint::Events, host, "http://attacker.example", token, false},
      {"events without a token", Endpoint::Events, host, none, none, false},
      {"page", Endpoint::Page, host, none, none, true},
      {"page through a rebound name", Endpoint::Page, "attacker.example:4000", none, none, false},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(allowed(access, c.endpoint, c.host, c.origin, c.token), c.allowed) << c.name;
  }
}

TEST(LoopbackEventFrameTest, Table) {
  // Every line-break form splits the data: "\n", "\r\n" and a lone "\r" each start a new data
  // line, so "[1,\r\n2,\r3]" becomes three data lines. An empty payload still yields one empty
  // "data: " line.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\":1}", "event: terminal://output\ndata: {\"a\":1}\n\n"},
      {"", "event: terminal://output\ndata: \n\n"},
      {"[1,\n2]", "event: terminal://output\ndata: [1,\ndata: 2]\n\n"},
      {"[1,\r\n2,\r3]", "event: terminal://output\ndata: [1,\ndata: 2,\ndata: 3]\n\n"},
  };
  for (const auto& [payload, frame] : cases) EXPECT_EQ(event_frame("terminal://output", payload), frame) << payload;
  // A line break in the event name must fail, because it would start another field in the frame.
  EXPECT_FALSE(event_frame("a\nevent: b", "1"));
}

// Only the shape is checked (32 lower-case hex digits) and that two calls differ; randomness
// itself is not tested here.
TEST(LoopbackTokenTest, FreshHexPerLaunch) {
  std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(LoopbackFrameworkTest, Commands) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  // VERDANOOK_TEST_DIALOG stands in for the dialog's answer: unset and empty both give null, and a
  // set value comes back as a JSON string with its quote escaped.
  MapEnv no_dialog, dialog(Vars{{"VERDANOOK_TEST_DIALOG", "/tmp/a \"b\""}}), empty(Vars{{"VERDANOOK_TEST_DIALOG", ""}});
  // Each reply's json field holds JSON text, so the refusal is compared as a quoted string.
  const std::string refused = R"("only http and https links open outside")";
  struct Case {
    const Env& env;
    std::string_view cmd, args;
    bool ok;
    std::string json;
  };
  // open_external accepts http and https in any letter case, but refuses other schemes and a bare
  // "http:" with nothing after it. Argument errors are reported whatever the environment holds.
  const Case cases[] = {
      {no_dialog, "dialog_open", R"({"options":{"title":"Open","directory":true,"multiple":false}})", true, "null"},
      {empty, "dialog_open", R"({"options":{"title":"Open","directory":true,"multiple":false}})", true, "null"},
      {dialog, "dialog_open", R"({"options":{"title":"Open","directory":true,"multiple":false}})", true,
       R"("/tmp/a \"b\"")"},
      // Arguments are read as the window reads them, before any answer.
      {dialog, "dialog_open", "{}", false,
       R"("invalid args `options` for command `dialog_open`: command dialog_open missing required key options")"},
      {no_dialog, "window_start_dragging", "", true, "null"},
      {no_dialog, "open_external", R"({"url":"https://example.org/x"})", true, "null"},
      {no_dialog, "open_external", R"({"url":"HTTP://example.org"})", true, "null"},
      {no_dialog, "open_external", R"({"url":"file:///etc/passwd"})", false, refused},
      {no_dialog, "open_external", R"j({"url":"javascript:alert(1)"})j", false, refused},
      {no_dialog, "open_external", R"({"url":"http:"})", false, refused},
      {no_dialog, "open_external", R"({"url":7})", false,
       R"("invalid args `url` for command `open_external`: invalid type: integer `7`, expected a string at line 1 column 8")"},
      {no_dialog, "open_external", "", false,
       R"("invalid args `url` for command `open_external`: command open_external missing required key url")"},
  };
  for (const Case& c : cases) {
    auto reply = framework_command(c.env, c.cmd, c.args);
    ASSERT_TRUE(reply) << c.cmd;
    EXPECT_EQ(reply->ok, c.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(reply->json, c.json) << c.cmd << " " << c.args;
  }
  EXPECT_FALSE(framework_command(no_dialog, "planet_request", "{}"));
}

// A server whose commands echo their message, except "hold", which answers
// only when the test says so.
class LoopbackServerTest : public testing::Test {
 protected:
  // The default fixture uses the gate's default limits.
  void SetUp() override { start({}); }
  // Port 0 lets the system pick the port; authority_ is built from the port actually bound, so
  // page_request_ carries the exact Host that the access rule demands.
  void start(GateLimits limits) {
    auto started = Server::start(
        0, token_,
        [this](std::string_view cmd, std::string_view args, Resolver resolve) {
          // The resolver is stored without being called, so the request stays in service until the
          // test calls held_[i].
          if (cmd == "hold") {
            std::lock_guard lock(mu_);
            held_.push_back(std::move(resolve));
            return;
          }
          // The value is [cmd, args], with empty args written as null: for example, "echo" with
          // {"request":{"a":1}} gives ["echo",{"request":{"a":1}}]. "fail" answers with the JSON
          // string "no".
          resolve(cmd == "fail" ? Reply{false, "\"no\""}
                                : Reply{true, "[\"" + std::string(cmd) + "\"," +
                                                  std::string(args.empty() ? "null" : args) + "]"});
        },
        {}, limits);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    authority_ = "127.0.0.1:" + std::to_string(server_->port());
    page_request_ = "GET / HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
  }
  // A fresh client for each call, whose read timeout is kDeadline.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(kDeadline);
    return c;
  }
  // Both the token and the exact Origin, which together are what invoke requires.
  httplib::Headers api_headers() const { return {{"X-Verdanook-Token", token_}, {"Origin", "http://" + authority_}}; }
  httplib::Result invoke(std::string_view body, httplib::Headers headers) {
    return client().Post(std::string(kInvokePath), headers, std::string(body), "application/json");
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  template <class F>
  static bool eventually(F condition) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  // Each test gets its own fixture, and with it a fresh token.
  const std::string token_ = new_token();
  std::unique_ptr<Server> server_;
  std::string authority_;
  std::string page_request_;
  // Guards held_, because the handler runs on server threads while the test reads and calls the
  // stored resolvers.
  std::mutex mu_;
  std::vector<Resolver> held_;
};

TEST_F(LoopbackServerTest, LaunchAddress) {
  EXPECT_EQ(server_->launch_url(), "http://" + authority_ + "/#t=" + token_);
}

// The envelope inserts the handler's JSON verbatim: the value array as sent, and the error
// "\"no\"" as the JSON string "no".
TEST_F(LoopbackServerTest, CommandRoundTrip) {
  auto r = invoke(R"({"cmd":"echo","args":{"request":{"a":1}}})", api_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, R"({"ok":true,"value":["echo",{"request":{"a":1}}]})");
  r = invoke(R"({"cmd":"fail"})", api_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":false,"error":"no"})");
}

// Every refused case sends "hold", so a held() count of zero afterwards proves that none of them
// reached the handler. The two-tokens case is refused even though both copies are the right token.
TEST_F(LoopbackServerTest, RefusedCallersReachNothing) {
  const std::string origin = "http://" + authority_;
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no token", {{"Origin", origin}}},
      {"wrong token", {{"X-Verdanook-Token", new_token()}, {"Origin", origin}}},
      {"two tokens", {{"X-Verdanook-Token", token_}, {"X-Verdanook-Token", token_}, {"Origin", origin}}},
      {"foreign Origin", {{"X-Verdanook-Token", token_}, {"Origin", "http://attacker.example"}}},
      {"no Origin", {{"X-Verdanook-Token", token_}}},
      {"rebound Host", {{"X-Verdanook-Token", token_}, {"Origin", origin}, {"Host", "attacker.example"}}},
      {"localhost Host",
       {{"X-Verdanook-Token", token_}, {"Origin", origin}, {"Host", "localhost:" + std::to_string(server_->port())}}},
  };
  for (const Case& c : cases) {
    auto r = invoke(R"({"cmd":"hold"})", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->body, "forbidden") << c.name;
  }
  EXPECT_EQ(held(), 0u);

  // The event stream refuses a foreign Origin even when the token is right, a page refuses a
  // foreign Host, and an unknown path under the API prefix gets 403 rather than a page.
  auto events =
      client().Get(std::string(kEventsPath), {{"Origin", "http://attacker.example"}, {"X-Verdanook-Token", token_}});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  auto page = client().Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  auto unknown = client().Get("/__verdanook/test/record");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
}

// The oversized body is all spaces, which is not JSON either, so getting 413 rather than 400 shows
// that the size limit is applied first.
TEST_F(LoopbackServerTest, UnreadableAndOversizedMessages) {
  auto r = invoke("not json", api_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = invoke(std::string(kMaxBodyBytes + 1, ' '), api_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// An unknown path falls back to /index.html and carries the security headers; every asset in the
// table is then fetched and must come back with its own MIME type.
TEST_F(LoopbackServerTest, PagesFromTheAssetTable) {
  auto r = client().Get("/no/such/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const Asset& index = lookup_asset("/index.html");
  EXPECT_EQ(r->body, std::string(reinterpret_cast<const char*>(index.bytes.data()), index.bytes.size()));
  EXPECT_EQ(r->get_header_value("Content-Type"), index.mime);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  for (const Asset& asset : assets()) {
    auto file = client().Get(std::string(asset.path));
    ASSERT_TRUE(file) << asset.path;
    EXPECT_EQ(file->get_header_value("Content-Type"), asset.mime) << asset.path;
  }
}

TEST_F(LoopbackServerTest, EventsReachEveryStreamInOrder) {
  // Same-origin GETs come without Origin: the token guards them.
  StreamReader a(server_->port(), {{"X-Verdanook-Token", token_}});
  StreamReader b(server_->port(), api_headers());
  ASSERT_TRUE(eventually([&] { return server_->open_streams() == 2 && !a.text().empty() && !b.text().empty(); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(server_->emit("semantic://output", "{\"n\":" + std::to_string(i) + "}"));
  std::string expected = ": stream open\n\n";
  // Both streams must see the same text: the opening comment, then all 50 frames in the order they
  // were emitted.
  for (int i = 0; i < 50; ++i) expected += "event: semantic://output\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
  EXPECT_TRUE(eventually([&] { return a.text() == expected && b.text() == expected; })) << a.text();
}

TEST_F(LoopbackServerTest, ANewStreamBeyondTheLimitEndsTheOldest) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  // Waiting for each stream to register fixes the order in which they opened, so readers[0] is the
  // oldest.
  for (size_t i = 0; i < kMaxEventStreams; ++i) {
    readers.push_back(std::make_unique<StreamReader>(server_->port(), api_headers()));
    ASSERT_TRUE(eventually([&] { return server_->open_streams() == i + 1; }));
  }
  StreamReader newest(server_->port(), api_headers());
  EXPECT_TRUE(eventually([&] { return readers[0]->ended(); }));
  EXPECT_TRUE(eventually([&] { return server_->open_streams() == kMaxEventStreams; }));
  ASSERT_TRUE(server_->emit("terminal://exit", "1"));
  EXPECT_TRUE(eventually([&] { return newest.text().ends_with("data: 1\n\n"); }));
  // Only the oldest stream ends; the others at the cap keep running.
  for (size_t i = 1; i < readers.size(); ++i) EXPECT_FALSE(readers[i]->ended());
}

// The raw socket sends the event request with the token and no Origin, and then never reads from
// it.
TEST_F(LoopbackServerTest, AStreamThatStopsReadingIsDroppedNotWaitedFor) {
  // A page that opens the stream and never reads it again.
  common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET " + std::string(kEventsPath) + " HTTP/1.1\r\nHost: " + authority_ +
                        "\r\nX-Verdanook-Token: " + token_ + "\r\n\r\n";
  ASSERT_TRUE(common::write_all(sock.get(), request));
  ASSERT_TRUE(eventually([&] { return server_->open_streams() == 1; }));
  // Far more than the queue bound and the socket buffers hold: every emit
  // still returns, and the stream is given up.
  const std::string payload = "\"" + std::string(1024 * 1024, 'x') + "\"";
  // Each payload is 1 MiB plus its two quotes, so the loop makes about 72 emits, well past
  // kMaxQueuedEventBytes. Asserting on each emit shows that every one returns even though nothing
  // is being read.
  for (size_t sent = 0; sent < kMaxQueuedEventBytes + 8 * payload.size(); sent += payload.size()) {
    ASSERT_TRUE(server_->emit("terminal://output", payload));
  }
  EXPECT_TRUE(eventually([&] { return server_->open_streams() == 0; }));
}

TEST_F(LoopbackServerTest, StopAnswersWaitingCommandsAndEndsStreams) {
  StreamReader events(server_->port(), api_headers());
  ASSERT_TRUE(eventually([&] { return server_->open_streams() == 1; }));
  int status = 0;
  // invoke blocks until the command is answered, so it runs on its own thread while the test calls
  // stop().
  std::thread caller([&] {
    auto r = invoke(R"({"cmd":"hold"})", api_headers());
    status = r ? r->status : -1;
  });
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  server_->stop();
  caller.join();
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(eventually([&] { return events.ended(); }));
  // After stop() emit fails, which is the only case in which the header says it fails.
  EXPECT_FALSE(server_->emit("terminal://exit", "1"));
  // A late answer from a worker finds nobody waiting and harms nothing.
  std::lock_guard lock(mu_);
  // The stored resolver is still called under mu_, after the server has already answered 503.
  held_[0](Reply{true, "null"});
}

// Many peers that send their heads a line a second (without any token)
// hold nothing a valid request needs: it is answered at once, and below
// the cap none of them is dropped.
TEST_F(LoopbackServerTest, SlowHeadsDoNotHoldUpARequest) {
  constexpr size_t kSlow = 48;
  std::vector<common::UniqueFd> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(connect_from("127.0.0.2", server_->port()));
    ASSERT_TRUE(slow.back().valid());
    (void)::send(slow.back().get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  }
  std::atomic<bool> done{false};
  // One header line per peer each second for up to 60 s. MSG_DONTWAIT keeps a full buffer from
  // stalling the loop, and the 50 ms sleeps let done stop it quickly.
  std::thread trickle([&] {
    for (int second = 0; second < 60 && !done; ++second) {
      for (auto& fd : slow) (void)::send(fd.get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every slow head has begun
  // Only the valid request is timed; it must finish in under 10 s while the slow heads keep
  // arriving.
  const auto start = std::chrono::steady_clock::now();
  auto r = invoke(R"({"cmd":"echo"})", api_headers());
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 10s);
  size_t dropped = 0;
  // With 0ms the check looks once, without waiting; any peer found closed counts as dropped.
  for (auto& fd : slow) dropped += closed_within(fd.get(), 0ms);
  EXPECT_EQ(dropped, 0u);
}

// The gate's cap, at small limits.
class LoopbackGateTest : public LoopbackServerTest {
 protected:
  // Left empty so each gate test starts the server itself with its own limits.
  void SetUp() override {}
};

// At the cap each newcomer takes the place of the connection that has
// waited longest for its head, an idle kept-alive one included; newer ones
// keep theirs, whichever address they come from, and so do those being
// served.
TEST_F(LoopbackGateTest, AtTheCapTheLongestWaitingGivesWay) {
  // Four places, and a waiting connection may give way at once; the 60 s head deadline keeps any
  // of them from ending by deadline during the test.
  start({.head_deadline = 60s, .total = 4, .drop_after = 0ms});
  std::vector<common::UniqueFd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_from("127.0.0.2", server_->port()));
  common::UniqueFd kept = connect_from("127.0.0.1", server_->port());
  // After one page, kept waits for its next head, so it becomes the newest waiting connection,
  // behind the three silent ones.
  ASSERT_EQ(status_line(kept.get(), page_request_), "HTTP/1.1 200 OK");  // then waits for its next head
  // Each newcomer is served until the test answers it, so keeps its place.
  const std::string hold = invoke_request(authority_, token_, R"({"cmd":"hold"})", "Connection: close\r\n");
  std::vector<common::UniqueFd> newcomers;
  // Newcomer i displaces silent[i], the one waiting longest. The later silent ones and kept must
  // survive, and after three rounds kept is the only connection still waiting.
  for (size_t i = 0; i < silent.size(); ++i) {
    newcomers.push_back(connect_from("127.0.0.1", server_->port()));
    ASSERT_TRUE(common::send_all(newcomers.back().get(), hold));
    ASSERT_TRUE(eventually([&] { return held() == i + 1; })) << i;
    EXPECT_TRUE(closed_within(silent[i].get(), kDeadline)) << i;
    for (size_t later = i + 1; later < silent.size(); ++later) EXPECT_FALSE(closed_within(silent[later].get(), 0ms));
    EXPECT_FALSE(closed_within(kept.get(), 0ms));
  }
  // The fourth newcomer displaces kept, which leaves all four places in service.
  newcomers.push_back(connect_from("127.0.0.1", server_->port()));
  ASSERT_TRUE(common::send_all(newcomers.back().get(), hold));
  ASSERT_TRUE(eventually([&] { return held() == 4; }));
  EXPECT_TRUE(closed_within(kept.get(), kDeadline));
  // Every place is being served now: the next one waits for a place.
  newcomers.push_back(connect_from("127.0.0.1", server_->port()));
  ASSERT_TRUE(common::send_all(newcomers.back().get(), hold));
  for (size_t i = 0; i < newcomers.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return held() > i; })) << i;
    {
      std::lock_guard lock(mu_);
      held_[i](Reply{true, "null"});
    }
    // An empty string sends nothing more and only reads the status line of the answer.
    EXPECT_EQ(status_line(newcomers[i].get(), ""), "HTTP/1.1 200 OK") << i;
  }
}

// A connection that has just begun to wait does not give way, and one
// being served never does: a newcomer then waits in the listen backlog
// instead of being refused, and is served once a place comes free.
TEST_F(LoopbackGateTest, ANewcomerWaitsForAPlaceInsteadOfBeingRefused) {
  // Two places, and a connection must have waited 60 s before it can give way, so neither waits
  // nor served can be displaced.
  start({.head_deadline = 60s, .total = 2, .drop_after = 60s});
  common::UniqueFd waits = connect_from("127.0.0.1", server_->port());
  common::UniqueFd served = connect_from("127.0.0.1", server_->port());
  ASSERT_TRUE(common::write_all(served.get(),
                                invoke_request(authority_, token_, R"({"cmd":"hold"})", "Connection: close\r\n")));
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  // connect and write still succeed while the connection sits unaccepted in the listen backlog.
  common::UniqueFd newcomer = connect_from("127.0.0.1", server_->port());
  ASSERT_TRUE(newcomer.valid());
  ASSERT_TRUE(common::write_all(newcomer.get(), page_request_));
  {
    std::lock_guard lock(mu_);
    // Answering lets served close, because it asked for Connection: close; its place then goes to
    // the newcomer, while waits stays untouched.
    held_[0](Reply{true, "null"});
  }
  // 15 is the length of "HTTP/1.1 200 OK".
  EXPECT_EQ(answer(served.get(), "").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(newcomer.get(), ""), "HTTP/1.1 200 OK");
  EXPECT_FALSE(closed_within(waits.get(), 0ms));
}

// A head must be whole by its deadline, however steadily its lines come;
// one sent in pieces within it is served, and so is the next request on
// the same connection.
TEST_F(LoopbackGateTest, AHeadMustBeWholeByItsDeadline) {
  // A one-second deadline against a line every 200 ms or so: the connection must close, but not
  // before a full second has passed. The loop is bounded at 150 × 200 ms, which is 30 s.
  start({.head_deadline = 1s});
  const auto start_time = std::chrono::steady_clock::now();
  common::UniqueFd slow = connect_from("127.0.0.1", server_->port());
  ASSERT_TRUE(common::write_all(slow.get(), "GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 150 && !closed; ++i) {  // 30 s at most
    (void)::send(slow.get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    closed = closed_within(slow.get(), 200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 1s);

  common::UniqueFd pieces = connect_from("127.0.0.1", server_->port());
  // The two halves arrive 200 ms apart, within the deadline, and the request is answered; a second
  // request on the same connection is then answered too.
  const size_t half = page_request_.size() / 2;
  ASSERT_TRUE(common::write_all(pieces.get(), page_request_.substr(0, half)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_line(pieces.get(), page_request_.substr(half)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(pieces.get(), page_request_), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace verdanook::desktop::loopback
