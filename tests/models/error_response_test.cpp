/*
 * Checks how an error body is written as JSON, validated, and turned into its binary form and
 * back. A member can be absent, which differs from zero or empty: absent is written as null and
 * fails validation, while 0 and "" pass. Reading replaces the receiver as a whole or leaves it
 * alone.
 */
#include "models/error_response.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace kestrane::models {
namespace {

TEST(ErrorResponseWriteJSON, WritesAbsentMembersAsNull) {
  ErrorResponse handlerBody;
  handlerBody.Message = "Task with ID=7 is not found";
  EXPECT_EQ(WriteJSON(handlerBody), R"({"code":null,"description":null,"message":"Task with ID=7 is not found"})");

  EXPECT_EQ(WriteJSON(ErrorResponse{}), R"({"code":null,"description":null,"message":null})");
  // Angle brackets and the ampersand stay as they are; just the quotes are escaped.
  EXPECT_EQ(WriteJSON(ErrorResponse{404, "Object is not found", "<gone> & \"away\""}),
            R"({"code":404,"description":"Object is not found","message":"<gone> & \"away\""})");
}

TEST(ErrorResponseValidate, RequiresEveryMemberInOrder) {
  auto failures = Validate(ErrorResponse{});
  ASSERT_TRUE(failures.has_value());
  ASSERT_EQ(failures->errors.size(), 3u);
  EXPECT_EQ(failures->errors[0], (ValidationError{"code", "body", 602, "code in body is required"}));
  EXPECT_EQ(failures->errors[1], (ValidationError{"description", "body", 602, "description in body is required"}));
  EXPECT_EQ(failures->errors[2], (ValidationError{"message", "body", 602, "message in body is required"}));

  auto onlyMessage = Validate(ErrorResponse{std::nullopt, std::nullopt, "x"});
  ASSERT_TRUE(onlyMessage.has_value());
  EXPECT_EQ(onlyMessage->errors.size(), 2u);

  EXPECT_FALSE(Validate(ErrorResponse{0, "", ""}).has_value());
}

TEST(ErrorResponseBinary, RoundTripsAndKeepsTheReceiverOnFailure) {
  const ErrorResponse original{500, "Internal server error", "GetTaskByID failed: disk I/O error"};
  // The cast gives the null pointer a type to choose the function by. No object yields empty text,
  // not the JSON word null.
  EXPECT_EQ(MarshalBinary(static_cast<const ErrorResponse*>(nullptr)), "");

  ErrorResponse read;
  ASSERT_OK(UnmarshalBinary(read, MarshalBinary(&original)));
  EXPECT_EQ(read, original);

  // The receiver still holds the 500 record, so the nulls must clear its code and description.
  ASSERT_OK(UnmarshalBinary(read, R"({"code":null,"description":null,"message":"m"})"));
  EXPECT_EQ(read, (ErrorResponse{std::nullopt, std::nullopt, "m"}));

  EXPECT_FALSE(UnmarshalBinary(read, R"({"code":"500"})").has_value());
  EXPECT_EQ(read, (ErrorResponse{std::nullopt, std::nullopt, "m"}));
}

}  // namespace
}  // namespace kestrane::models
