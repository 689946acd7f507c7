// The "message (os error N)" form of the operating system's errors.
#include "common/os_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <utility>

namespace {

/// A category whose message is chosen by the test, as a system's may end in
/// a line break or be empty.
class FixedMessage : public std::error_category {
 public:
  explicit FixedMessage(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* name() const noexcept override { return "fixed"; }
  [[nodiscard]] std::string message(int /*code*/) const override { return message_; }

 private:
  std::string message_;
};

TEST(OsError, IsTheTrimmedMessageAndTheCode) {
  const FixedMessage crlf("Access is denied.\r\n");
  const FixedMessage empty(" \n");
  EXPECT_EQ(qel::describe_os_error(std::error_code(5, crlf)), "Access is denied. (os error 5)");
  EXPECT_EQ(qel::describe_os_error(std::error_code(7, empty)), "unknown error (os error 7)");
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  EXPECT_EQ(qel::describe_os_error(busy),
            busy.message() + " (os error " + std::to_string(busy.value()) + ")");
}

}  // namespace
