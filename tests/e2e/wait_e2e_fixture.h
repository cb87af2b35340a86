// The service with requests that wait (GET ...?wait=): tasks that nothing runs, requests sent
// on connections of their own whose answers are read later. Test-only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "e2e/api_e2e_fixture.h"

namespace kestrane::testing {

class WaitE2E : public ApiE2E {
 protected:
  static constexpr std::chrono::seconds kAnswerDeadline{10};

  // Creates a task (status "new", nothing runs it) and returns its id.
  std::string createTask() {
    const HttpAnswer created = call("POST", "/tasks", {"Content-Type: application/json"},
                                    R"({"cmd":["/bin/true"],"description":"waited for","requestorId":"wait-test"})");
    EXPECT_EQ(created.status, 201) << created.body;
    const std::size_t at = created.body.find("\"id\":");
    if (at == std::string::npos) return "0";
    return std::to_string(std::stoll(created.body.substr(at + 5)));
  }

  // Sends GET `target` on a connection of its own and leaves the answer unread.
  std::unique_ptr<RawConnection> ask(const std::string& target) {
    auto connection = std::make_unique<RawConnection>(socket_);
    EXPECT_TRUE(connection->ok());
    EXPECT_TRUE(connection->Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    return connection;
  }

  static HttpAnswer answerOf(RawConnection& connection) {
    const std::optional<std::string> raw = connection.ReadToEnd(kAnswerDeadline);
    EXPECT_TRUE(raw.has_value()) << "no answer within " << kAnswerDeadline.count() << "s";
    return parseAnswer(raw.value_or("")).value_or(HttpAnswer{});
  }
};

}  // namespace kestrane::testing
