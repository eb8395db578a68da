// Every RequestError kind: exact status, content type and body bytes.
#include <gtest/gtest.h>

#include "web_api/errors.hpp"

namespace {

using quillon_backend::web_api::into_response;
using quillon_backend::web_api::RequestError;

struct Case {
  RequestError kind;
  unsigned status;
  const char* body;
};

const Case kCases[] = {
    {RequestError::Unknown, 500, R"({"error_id":0,"message":"unknown error occurred"})"},
    {RequestError::InvalidArguments, 400, R"({"error_id":1,"message":"invalid arguments"})"},
    {RequestError::InvalidConnectionType, 409, R"({"error_id":2,"message":"invalid connection type"})"},
    {RequestError::ConfigureConnectionFailed, 500, R"({"error_id":3,"message":"failed to configure connection"})"},
    {RequestError::NoConnection, 409, R"({"error_id":4,"message":"there is no connection"})"},
    {RequestError::OpenConnectionFailed, 400, R"({"error_id":5,"message":"failed to open a connection"})"},
    {RequestError::DisconnectFailed, 500, R"({"error_id":6,"message":"failed to disconnect"})"},
    {RequestError::AlreadyExists, 400, R"({"error_id":7,"message":"already exists"})"},
    {RequestError::InvalidAcquisitionName, 400, R"({"error_id":8,"message":"acquisition name is invalid"})"},
    {RequestError::NoSuchAcquisition, 400, R"({"error_id":9,"message":"no acquisition with the given name"})"},
    {RequestError::EventIndexOutOfBounds, 400, R"({"error_id":10,"message":"event index out of bounds"})"},
    {RequestError::EventReadFailed, 500, R"({"error_id":11,"message":"event could not be read"})"},
    {RequestError::WorkersNotStarted, 412, R"({"error_id":12,"message":"workers were not started"})"},
    {RequestError::ResponseTimeout, 408, R"({"error_id":13,"message":"timed out while waiting for a response"})"},
};

TEST(RequestErrorTest, EveryKindHasItsStatusAndExactBody) {
  ASSERT_EQ(std::size(kCases), quillon_backend::web_api::kRequestErrorKinds);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto response = into_response(c.kind);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
  }
}

TEST(RequestErrorTest, MessageIsTheBareText) {
  EXPECT_EQ(quillon_backend::web_api::message_of(RequestError::ResponseTimeout),
            "timed out while waiting for a response");
  EXPECT_EQ(quillon_backend::web_api::message_of(RequestError::OpenConnectionFailed),
            "failed to open a connection");
}

}  // namespace
